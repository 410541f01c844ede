#!/usr/bin/env bash
# What the full library's further doors cost beside the plain read and write:
# a file written and read back in chunks through write/read, pwrite/pread,
# writev/readv of one buffer and of two halves, without a library, under the
# eight-name library (whose doors are only read and write) and under the full
# one, in MB/s, and the full library's rate through each door as a ratio of
# its rate through read and write.
#
#   bench/doors.sh [BUILD_DIR] [MEGABYTES]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/default}
mb=${2:-64}
host=$build/bench/bench_io_doors
[ -x "$host" ] || { echo "build first (cmake --workflow --preset default)" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/home"
export VARNOSTIL_HOME=$dir/home

run() { # LIBRARY CHUNK CALL -> "write_seconds read_seconds", best of three
    local best_w=999 best_r=999 w r
    for _ in 1 2 3; do
        rm -f "$dir"/home/0*
        read -r w r < <(env ${1:+LD_PRELOAD=$1} "$host" "$dir/F" "$mb" "$2" "$3")
        best_w=$(python3 -c "print(min($best_w, $w))")
        best_r=$(python3 -c "print(min($best_r, $r))")
    done
    echo "$best_w $best_r"
}
rate() { python3 -c "print('%9.1f' % ($mb / max($1, 1e-9)))"; }

for chunk in 4096 65536; do
    printf '\n%d MiB in %d-byte chunks      %9s %9s %9s %9s %9s %9s %7s %7s\n' "$mb" "$chunk" \
        "plain w" "plain r" "eight w" "eight r" "full w" "full r" "w/base" "r/base"
    base_w= base_r=
    for call in plain positioned vector split; do
        read -r pw pr < <(run "" "$chunk" "$call")
        ew=- er=-
        if [ "$call" = plain ]; then
            read -r a b < <(run "$build/libvarnostil.so" "$chunk" "$call")
            ew=$(rate "$a") er=$(rate "$b")
        fi
        read -r fw fr < <(run "$build/libvarnostil-full.so" "$chunk" "$call")
        [ -n "$base_w" ] || { base_w=$fw; base_r=$fr; }
        printf '  %-30s %9s %9s %9s %9s %9s %9s %7s %7s\n' "$call" "$(rate "$pw")" "$(rate "$pr")" \
            "$ew" "$er" "$(rate "$fw")" "$(rate "$fr")" \
            "$(python3 -c "print('%.2f' % ($base_w / $fw))")" \
            "$(python3 -c "print('%.2f' % ($base_r / $fr))")"
    done
done
