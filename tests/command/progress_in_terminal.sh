#!/usr/bin/env bash
# The progress line of a scrub, as a person sees it in a terminal: tmux runs
# the scrub of a tree (slowed down by strace's delay injection, so that it
# lasts a few seconds), the screen is read while it runs and again at the
# end. The line must be there, move on, and be gone once the summary is
# printed. Skipped with a message without tmux or strace.
#   tests/command/progress_in_terminal.sh VARNOSTIL_COMMAND
set -euo pipefail
command=$1
for tool in tmux strace; do
    command -v $tool >/dev/null || { echo "skipped: no $tool"; exit 0; }
done
work=$(mktemp -d /tmp/varnostil-progress.XXXXXX)
socket=varnostil-progress-$$
cleanup() { tmux -L "$socket" kill-server 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/tree" "$work/meta"
for i in $(seq 1 400); do head -c $((16384 + i)) /dev/urandom > "$work/tree/f$i"; done
"$command" --home "$work/meta" protect -r "$work/tree" >/dev/null

# Each read of a file's content waits 5 ms: 400 files, one worker, about 2 s.
tmux -L "$socket" new-session -d -x 120 -y 10 \
    "strace -f -o /dev/null -e trace=pread64,read -e inject=pread64:delay_enter=5000 \
        '$command' --home '$work/meta' scrub -j 1 '$work/tree'; echo \"scrub ended: \$?\"; sleep 60"
screen() { tmux -L "$socket" capture-pane -p; }
progress_re='\[#* *\] +[0-9]+%  .* / .*  [0-9]+/400 files  .*/s  .* left'

seen=()
for _ in $(seq 1 300); do
    s=$(screen)
    if grep -q 'scrub ended' <<<"$s"; then break; fi
    line=$(grep -E "$progress_re" <<<"$s" || true)
    if [ -n "$line" ] && { [ ${#seen[@]} -eq 0 ] || [ "$line" != "${seen[-1]}" ]; }; then
        seen+=("$line")
    fi
    sleep 0.05
done
final=$(screen)
for _ in $(seq 1 100); do grep -q 'scrub ended' <<<"$final" && break; sleep 0.1; final=$(screen); done

failed=0
fail() { echo "FAILED: $*"; failed=1; }
[ ${#seen[@]} -ge 2 ] || fail "the progress line was seen ${#seen[@]} times, not updating (screen: $final)"
[ ${#seen[@]} -ge 1 ] && echo "first: ${seen[0]}" && echo "last:  ${seen[-1]}"
grep -q 'scrub ended: 0' <<<"$final" || fail "the scrub did not end with status 0: $final"
grep -qE '^scrubbed 400 files, .*: 400 intact' <<<"$final" || fail "no summary line: $final"
if grep -qE '%  .* files  .* left' <<<"$final"; then fail "the progress line was left on the screen: $final"; fi
[ $failed -eq 0 ] && echo "progress line: passed (${#seen[@]} states seen)"
exit $failed
