#!/usr/bin/env bash
# Runs the whole-process tests (the command's among them) with TMPDIR on each
# of xfs, btrfs (loop-mounted images) and tmpfs. A file system that cannot be
# made or mounted here (no privilege, no kernel support) is skipped with a
# message; everything mounted is unmounted and removed on exit.
#
#   tests/filesystems.sh BUILD_DIR [FS...]     (FS: xfs btrfs tmpfs)
set -euo pipefail
build=$(cd "${1:?usage: filesystems.sh BUILD_DIR [FS...]}" && pwd)
shift
systems=("$@")
[ ${#systems[@]} -gt 0 ] || systems=(xfs btrfs tmpfs)

# Tests that fail on a file system for a reason another piece of work is
# mending; each entry: FS:REGEX.
known=(
)

scratch=$(mktemp -d "${VARNOSTIL_FS_SCRATCH:-/var/tmp}/varnostil-fs.XXXXXX")
chmod 755 "$scratch"
mounted=()
cleanup() {
    for m in "${mounted[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
    rm -rf "$scratch"
}
trap cleanup EXIT

mount_fs() { # FS DIR
    local fs=$1 dir=$2
    mkdir -p "$dir"
    case $fs in
    tmpfs) mount -t tmpfs -o size=2g,mode=1777 tmpfs "$dir" ;;
    xfs | btrfs)
        command -v "mkfs.$fs" >/dev/null || { echo "no mkfs.$fs"; return 1; }
        # xfs needs 300 MB at least; the images are sparse.
        truncate -s 1G "$scratch/$fs.img"
        "mkfs.$fs" -q -f "$scratch/$fs.img" >/dev/null || return 1
        mount -o loop "$scratch/$fs.img" "$dir" || return 1
        ;;
    *) echo "unknown file system $fs"; return 1 ;;
    esac
    mounted+=("$dir")
    # Tests run hosts as a second user too.
    chmod 1777 "$dir"
}

status=0
for fs in "${systems[@]}"; do
    dir=$scratch/$fs
    if ! mount_fs "$fs" "$dir" 2>"$scratch/$fs.err"; then
        echo "== $fs: skipped, it could not be mounted here: $(tr '\n' ' ' <"$scratch/$fs.err")"
        continue
    fi
    exclude=""
    for k in "${known[@]}"; do
        [ "${k%%:*}" = "$fs" ] && exclude="${exclude:+$exclude|}${k#*:}"
    done
    echo "== $fs: the whole-process tests with TMPDIR=$dir${exclude:+ (known on $fs: $exclude)}"
    args=(--test-dir "$build" -L "process|command" -j 4 --output-on-failure --timeout 600)
    [ -n "$exclude" ] && args+=(-E "$exclude")
    if ! TMPDIR=$dir ctest "${args[@]}"; then
        echo "== $fs: FAILED"
        status=1
    fi
done
exit $status
