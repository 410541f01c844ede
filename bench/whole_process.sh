#!/usr/bin/env bash
# What the library costs real programs, as ratios against md5sum or against the
# same program without the library, each printed beside its goal. A file of
# BENCH_MB MiB (256) sits in the page cache; hyperfine times the two commands
# of each case in one invocation (BENCH_RUNS runs each, after a warm-up), and
# the ratio is of their medians. Last, the memory an open 1 GiB file adds.
#
#   bench/whole_process.sh [LIBRARY]
#
# BENCH_DIR: where the files go (default: a new directory under TMPDIR or
# /tmp; it should be a disk-backed file system with room for 1.1 GiB).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
lib=$(realpath "${1:-$here/build/default/libvarnostil.so}")
hold_open=$here/build/default/bench/bench_hold_open
mb=${BENCH_MB:-256}
runs=${BENCH_RUNS:-5}
[ -f "$lib" ] || { echo "build the library first (cmake --workflow --preset default)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is needed (apt-get install hyperfine)" >&2; exit 1; }

dir=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/whole_process.XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/home" "$dir/small"
on="env LD_PRELOAD=$lib VARNOSTIL_HOME=$dir/home"
off="env"

echo "library: $lib"
echo "files in: $dir ($(df -T "$dir" | awk 'NR == 2 { print $2 }')), $mb MiB, $runs runs per command"
# F is read; G is overwritten under the library and P without it, each run
# with the other of two sources (E, F), so that every write changes the bytes.
for f in E F G P; do head -c $((mb << 20)) /dev/urandom >"$dir/$f"; done
for i in $(seq 1 2000); do head -c 4096 /dev/urandom >"$dir/small/$i"; done
echo 0 >"$dir/turn"
# Meta files for everything under the library, all of it in the page cache.
$on cat "$dir/E" "$dir/F" "$dir/G" >/dev/null
(cd "$dir/small" && $on cat -- * >/dev/null)
# The source for this run: E and F by turns.
source_now='$( [ "$(cat turn)" = 0 ] && echo 1 >turn && echo E || { echo 0 >turn; echo F; } )'


# median seconds of command i (0 or 1) in a hyperfine JSON export
median() { python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['results'][int(sys.argv[2])]['median'])" "$1" "$2"; }

printf '\n%-44s %9s %9s %8s %8s\n' case "library" "against" ratio goal
row() { # name goal library-command reference-command
    local json=$dir/run.json
    hyperfine --style none --warmup 1 --runs "$runs" --export-json "$json" "$3" "$4" >/dev/null 2>&1 ||
        { printf '%-44s failed\n' "$1"; return; }
    local a b
    a=$(median "$json" 0)
    b=$(median "$json" 1)
    python3 -c "
import sys
a, b, goal = float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
r = a / b
print('%-44s %8.3fs %8.3fs %8.2f %8s  %s' % (sys.argv[1], a, b, r, '<= %g' % goal, 'met' if r <= goal else 'NOT MET'))
" "$1" "$a" "$b" "$2"
}

cd "$dir"
row "open+close / md5sum" 0.12 "$on dd if=F of=/dev/null count=0 status=none" "md5sum F"
row "open+close / md5sum, one core" 0.30 "taskset -c 0 $on dd if=F of=/dev/null count=0 status=none" \
    "taskset -c 0 md5sum F"
row "cat / md5sum" 0.40 "$on cat F" "md5sum F"
row "dd bs=1M overwrite / md5sum" 1.0 "$on dd if=$source_now of=G bs=1M conv=notrunc status=none" \
    "md5sum F"
row "dd bs=4096 / plain dd" 6 "$on dd if=$source_now of=G bs=4096 conv=notrunc status=none" \
    "$off dd if=$source_now of=P bs=4096 conv=notrunc status=none"
row "dd bs=1000 / plain dd" 5 "$on dd if=$source_now of=G bs=1000 conv=notrunc status=none" \
    "$off dd if=$source_now of=P bs=1000 conv=notrunc status=none"
row "cat of 2,000 4 KiB files / plain" 1.6 "cd small && $on cat -- * >/dev/null" \
    "cd small && $off cat -- * >/dev/null"

# Memory: the growth of a process's resident set (and of its peak) across the
# open of a 1 GiB file whose meta file exists, against a table of its blocks
# (16 bytes each: 4 MiB) plus 1 MiB.
rm -f E F G P
dd if=/dev/urandom of=H bs=1M count=1024 status=none
$on cat H >/dev/null
if [ -x "$hold_open" ]; then
    read -r rss0 rss1 hwm0 hwm1 < <($on "$hold_open" H)
    table_kib=$(( ($(stat -c %s H) + 4095) / 4096 * 16 / 1024 ))
    python3 -c "
import sys
rss, hwm, table = (int(sys.argv[2]) - int(sys.argv[1]), int(sys.argv[4]) - int(sys.argv[3]), int(sys.argv[5]))
goal = table + 1024
# What the open file holds is what stays resident once it is open; the peak
# also counts the buffers of the check's helper threads, given back after.
print('%-44s %7d KiB; goal <= %d KiB (table %d KiB + 1 MiB)  %s; peak during the open %d KiB' % (
    'extra memory of an open 1 GiB file', rss, goal, table, 'met' if rss <= goal else 'NOT MET', hwm))
" "$rss0" "$rss1" "$hwm0" "$hwm1" "$table_kib"
else
    echo "extra memory: build bench_hold_open first"
fi
