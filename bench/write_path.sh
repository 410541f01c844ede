#!/usr/bin/env bash
# What the library costs a host on its normal path: dd writing and cat reading
# a file with and without the library, in MB/s, and the system calls the
# library adds per write call (counted with strace where it is installed).
#
#   bench/write_path.sh [LIBRARY] [MEGABYTES]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
lib=${1:-$here/build/default/libvarnostil.so}
mb=${2:-64}
[ -f "$lib" ] || { echo "build the library first (cmake --workflow --preset default)" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/home"
export VARNOSTIL_HOME=$dir/home

rate() { # seconds for MB megabytes -> MB/s
    python3 -c "import sys; print('%8.1f' % ($mb / max(float(sys.argv[1]), 1e-9)))" "$1"
}
timed() { # prints elapsed seconds of a command
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$start" "$end"
}

printf '%-34s %12s %12s\n' "$mb MiB" "plain MB/s" "library MB/s"
for bs in 1M 4096 1000; do
    count=$(python3 -c "
bs = {'1M': 1 << 20}.get('$bs') or int('$bs')
print(($mb << 20) // bs)")
    rm -f "$dir/F" "$dir"/home/*
    plain=$(timed dd if=/dev/zero of="$dir/F" bs=$bs count=$count)
    rm -f "$dir/F" "$dir"/home/*
    lib_t=$(timed env LD_PRELOAD="$lib" dd if=/dev/zero of="$dir/F" bs=$bs count=$count)
    printf '%-34s %12s %12s\n' "dd write, bs=$bs" "$(rate "$plain")" "$(rate "$lib_t")"
done
plain=$(timed cat "$dir/F")
lib_t=$(timed env LD_PRELOAD="$lib" cat "$dir/F")
printf '%-34s %12s %12s\n' "cat read (checked)" "$(rate "$plain")" "$(rate "$lib_t")"

if command -v strace >/dev/null; then
    # Overwrite 1000 blocks of the existing file, 4096 bytes a call.
    strace -f -c -o "$dir/trace" env LD_PRELOAD="$lib" \
        dd if=/dev/zero of="$dir/F" bs=4096 count=1000 conv=notrunc status=none
    calls=$(awk '$NF == "total" { print $4 }' "$dir/trace")
    strace -f -c -o "$dir/trace" dd if=/dev/zero of="$dir/F" bs=4096 count=1000 conv=notrunc status=none
    base=$(awk '$NF == "total" { print $4 }' "$dir/trace")
    echo "system calls for 1000 overwrites of 4096 bytes: plain $base, library $calls" \
         "($(python3 -c "print('%.1f' % (($calls - $base) / 1000))") more a write, open check included)"
fi
