#!/usr/bin/env bash
# What opening a large sparse file costs: a 16 GiB file with one byte written
# (BENCH_GIB to change the size), opened and read for 16 bytes by head under
# the library: the first open generates the metadata, later ones check the
# file against it. Holes are known from SEEK_DATA and are neither read nor
# hashed, so both stay well under a second. Prints the median seconds of each,
# beside the same head without the library.
#
#   bench/sparse_open.sh [LIBRARY]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
lib=$(realpath "${1:-$here/build/default/libvarnostil.so}")
gib=${BENCH_GIB:-16}
runs=${BENCH_RUNS:-5}
[ -f "$lib" ] || { echo "build the library first (cmake --workflow --preset default)" >&2; exit 1; }

dir=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/sparse_open.XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/home"
echo "library: $lib"
echo "file in: $dir ($(df -T "$dir" | awk 'NR == 2 { print $2 }')), $gib GiB sparse, one byte written"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
seconds() { # command...: seconds of one run
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null
    t1=$(date +%s.%N)
    echo "$t1 - $t0" | bc -l
}
fresh() {
    rm -f "$dir/S" "$dir"/home/*
    truncate -s "${gib}G" "$dir/S"
    printf x | dd of="$dir/S" bs=1 seek=$((5 * 4096 + 7)) conv=notrunc status=none
}
on="env LD_PRELOAD=$lib VARNOSTIL_HOME=$dir/home"

first=$(for _ in $(seq "$runs"); do fresh; seconds $on head -c 16 "$dir/S"; done | median)
later=$(for _ in $(seq "$runs"); do seconds $on head -c 16 "$dir/S"; done | median)
plain=$(for _ in $(seq "$runs"); do seconds head -c 16 "$dir/S"; done | median)
printf '%-42s %8.3f s\n' "first open (metadata generated)" "$first"
printf '%-42s %8.3f s\n' "later open (checked)" "$later"
printf '%-42s %8.3f s\n' "without the library" "$plain"
printf '%-42s %8s\n' "meta file" "$(du -h --apparent-size "$dir"/home/0* | cut -f1)"
