#!/usr/bin/env bash
# What keeping the metadata durable costs, beside plain runs: sqlite3 with
# synchronous=FULL (1,000 update transactions on a 64 MiB database), fio
# random 4 KiB writes on a 256 MiB file with and without fsync after each,
# dd over 256 MiB with bs=4096 and bs=1M, and 2,000 small files written. Each
# is run without a library and under the library (the full one where the
# program writes with pwrite), best of three, in seconds; the ratio is printed
# beside its goal: work that syncs at most 1.3 times plain. With BASELINE set
# to the build directory of an earlier version, that version's library is
# run too, and the rest is held to at most 1.1 times it. (The version before
# the records were ordered for power cuts: git archive 5a2983f~1, built with
# cmake -DVARNOSTIL_TESTS=OFF -DVARNOSTIL_BENCH=OFF.)
#
#   bench/durability.sh [BUILD_DIR] [DIR]     (DIR: where the files go; default
#                                             a directory under /var/tmp)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/default}
[ -f "$build/libvarnostil.so" ] || { echo "build first (cmake --workflow --preset default)" >&2; exit 1; }
work=${2:-$(mktemp -d /var/tmp/varnostil-durability.XXXXXX)}
[ -n "${2:-}" ] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
for tool in sqlite3 fio dd python3; do
    command -v "$tool" >/dev/null || { echo "no $tool: tools/setup.sh installs it" >&2; exit 1; }
done

# LIB is "", or a library to preload.
seconds() { # LIB COMMAND... -> the best of three runs, in seconds
    local lib=$1 best=""
    shift
    for _ in 1 2 3; do
        prepare
        local start end
        start=$(date +%s.%N)
        if [ -n "$lib" ]; then
            LD_PRELOAD=$lib VARNOSTIL_HOME=$work/home "$@" >/dev/null 2>&1
        else
            "$@" >/dev/null 2>&1
        fi
        end=$(date +%s.%N)
        best=$(python3 -c "b='$best'; t=$end-$start; print(t if not b else min(float(b), t))")
    done
    echo "$best"
}

libraries() { # eight|full -> the libraries to run: plain, this build, the baseline
    local name=libvarnostil.so
    [ "$1" = full ] && name=libvarnostil-full.so
    echo "$build/$name" ${BASELINE:+"$BASELINE/$name"}
}

printf '%-44s %9s %9s %9s %7s %s\n' "work" "plain s" "library s" "before s" "ratio" "goal"
row() { # NAME eight|full syncs|plain COMMAND...
    local name=$1 which=$2 kind=$3
    shift 3
    local plain ours before=- ratio goal
    plain=$(seconds "" "$@")
    read -r lib base < <(libraries "$which")
    ours=$(seconds "$lib" "$@")
    # The earlier version beside every row (for work that syncs, to tell
    # what the syncs cost from what the rest of the library does).
    [ -z "${base:-}" ] || before=$(seconds "$base" "$@")
    if [ "$kind" = syncs ]; then
        ratio=$(python3 -c "print('%.2f' % ($ours / $plain))")
        goal="<= 1.30 x plain"
    elif [ -n "${base:-}" ]; then
        ratio=$(python3 -c "print('%.2f' % ($ours / $before))")
        goal="<= 1.10 x before"
    else
        ratio=$(python3 -c "print('%.2f' % ($ours / $plain))")
        goal="(x plain; set BASELINE for the goal)"
    fi
    [ "$before" = - ] || before=$(printf '%.3f' "$before")
    printf '%-44s %9.3f %9.3f %9s %7s %s\n' "$name" "$plain" "$ours" "$before" "$ratio" "$goal"
}

# Every run starts from the same protected files, written out.
prepare() { :; }
reset_home() { rm -rf "$work/home" && mkdir "$work/home"; }

# sqlite3: a 64 MiB database, 1,000 update transactions.
python3 - "$work" <<'PY'
import sys
w = sys.argv[1]
with open(w + "/updates.sql", "w") as f:
    f.write("PRAGMA synchronous=FULL;\n")
    for i in range(1000):
        f.write("UPDATE t SET v=randomblob(900) WHERE k=%d;\n" % (1 + (i * 7919) % 60000))
PY
sqlite3 "$work/db.orig" "PRAGMA journal_mode=DELETE; CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB);
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<60000)
INSERT INTO t SELECT x, randomblob(1000) FROM c;" >/dev/null
protect() { "$build/varnostil" --home "$work/home" protect "$@" >/dev/null; sync; }
prepare() { reset_home; cp "$work/db.orig" "$work/db"; rm -f "$work/db-journal"; protect "$work/db"; }
row "sqlite3 FULL, 1,000 updates, 64 MiB" full syncs sqlite3 "$work/db" ".read $work/updates.sql"

# fio: random 4 KiB writes on 256 MiB; with fsync=1, 2,000 of them.
head -c 268435456 /dev/urandom >"$work/big.orig"
prepare() { reset_home; cp "$work/big.orig" "$work/big"; protect "$work/big"; }
fio_run() { # FSYNC SIZE
    fio --name=r --filename="$work/big" --rw=randwrite --bs=4k --size=256m --io_size="$2" \
        --fsync="$1" --ioengine=psync --randrepeat=1 --overwrite=1 --end_fsync=0 >/dev/null
}
row "fio randwrite 4 KiB, fsync=1 (2,000 writes)" full syncs fio_run 1 8m
row "fio randwrite 4 KiB, 256 MiB, no fsync" full plain fio_run 0 256m

# dd over a protected 256 MiB file.
dd_run() { dd if=/dev/zero of="$work/big" bs="$1" count="$2" conv=notrunc status=none; }
row "dd bs=4096 over 256 MiB" eight plain dd_run 4096 65536
row "dd bs=1M over 256 MiB" eight plain dd_run 1M 256

# 2,000 small files written, each 4 to 16 KiB.
prepare() { reset_home; rm -rf "$work/small"; mkdir "$work/small"; sync; }
small_files() {
    python3 -c '
import os, sys
d = sys.argv[1]
data = os.urandom(16384)
for i in range(2000):
    fd = os.open("%s/f%04d" % (d, i), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, data[: 4096 * (1 + i % 4)])
    os.close(fd)
' "$work/small"
}
row "2,000 small files written" full plain small_files
