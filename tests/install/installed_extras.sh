#!/usr/bin/env bash
# What `cmake --install` puts beside the command and the libraries: the
# scheduled scrub's systemd units (checked by systemd-analyze verify, with the
# installed command as their program) and the shell completion for bash, zsh
# and fish (each loaded by its shell, and asked to complete). A tool that is
# not installed is skipped with a message.
#   tests/install/installed_extras.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/varnostil-extras.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
failed=0
fail() { echo "FAILED: $*"; failed=1; }
skip() { echo "skipped: $*"; }

# The units.
for kind in system user; do
    for unit in varnostil-scrub@.service varnostil-scrub@.timer; do
        f=$prefix/lib/systemd/$kind/$unit
        [ -f "$f" ] || { fail "$f not installed"; continue; }
        grep -q "^ExecStart=$prefix/bin/varnostil scrub --quiet " "$f" ||
            { [ "${unit##*.}" = timer ] || fail "$f does not run $prefix/bin/varnostil scrub --quiet"; }
    done
done
grep -q '^OnCalendar=monthly$' "$prefix/lib/systemd/system/varnostil-scrub@.timer" ||
    fail "the timer is not monthly"
if command -v systemd-analyze >/dev/null; then
    for kind in system user; do
        # An instance, as systemctl would name it for /tmp.
        mkdir -p "$work/$kind"
        instance=$(systemd-escape --path /tmp 2>/dev/null || echo tmp)
        for ext in service timer; do
            cp "$prefix/lib/systemd/$kind/varnostil-scrub@.$ext" "$work/$kind/varnostil-scrub@$instance.$ext"
        done
        scope=()
        [ $kind = user ] && scope=(--user) && mkdir -m 700 "$work/run" && export XDG_RUNTIME_DIR=$work/run
        if out=$(cd "$work/$kind" && systemd-analyze verify "${scope[@]}" --man=no \
                "varnostil-scrub@$instance.timer" "varnostil-scrub@$instance.service" 2>&1); then
            [ -z "$out" ] || { echo "$out"; fail "systemd-analyze verify warned about the $kind units"; }
        elif echo "$out" | grep -qiE 'failed to (connect|initialize|start)|no such file or directory.*bus|not booted'; then
            skip "systemd-analyze verify --$kind cannot run here: $(echo "$out" | head -1)"
        else
            echo "$out"
            fail "systemd-analyze verify refused the $kind units"
        fi
    done
else
    skip "no systemd-analyze: the units were not verified"
fi

# Completion, from where each shell looks for it.
bash_file=$prefix/share/bash-completion/completions/varnostil
zsh_file=$prefix/share/zsh/vendor-completions/_varnostil
fish_file=$prefix/share/fish/vendor_completions.d/varnostil.fish
for f in "$bash_file" "$zsh_file" "$fish_file"; do [ -f "$f" ] || fail "$f not installed"; done

got=$(bash -c '
    [ -f /usr/share/bash-completion/bash_completion ] && . /usr/share/bash-completion/bash_completion
    . "$1" || exit 1
    complete -p varnostil >/dev/null || exit 1
    ask() { COMP_LINE=$1; COMP_POINT=${#1}; read -ra COMP_WORDS <<<"$1"; COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
            COMPREPLY=(); _varnostil varnostil; echo "${COMPREPLY[*]}"; }
    ask "varnostil sc"; ask "varnostil scrub --q"
' bash "$bash_file" 2>&1) || fail "bash could not load its completion: $got"
[ "$got" = $'scrub\n--quiet' ] || fail "bash completed: $got"

if command -v zsh >/dev/null; then
    got=$(zsh -f -c '
        fpath=("$1:h" $fpath); autoload -Uz compinit; compinit -u -d "$2/zcompdump"
        autoload -Uz _varnostil && (( $+functions[_varnostil] || 1 )) && print -r -- $_comps[varnostil]
    ' zsh "$zsh_file" "$work" 2>&1) || fail "zsh could not load its completion: $got"
    [ "$got" = _varnostil ] || fail "zsh did not take _varnostil for varnostil: $got"
    zsh -n "$zsh_file" || fail "zsh: syntax error in $zsh_file"
else
    skip "no zsh"
fi

if command -v fish >/dev/null; then
    fish -n "$fish_file" || fail "fish: syntax error in $fish_file"
    got=$(HOME=$work fish --no-config -c 'source $argv[1]; and complete -C"varnostil scr"; and complete -C"varnostil scrub --qu"' "$fish_file" 2>&1) ||
        fail "fish could not load its completion: $got"
    echo "$got" | grep -qP '^scrub\t' || fail "fish did not complete scrub: $got"
    echo "$got" | grep -qP '^--quiet\t' || fail "fish did not complete --quiet: $got"
else
    skip "no fish"
fi

[ $failed -eq 0 ] && echo "units and completion: passed"
exit $failed
