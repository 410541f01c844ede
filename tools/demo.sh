#!/usr/bin/env bash
# A host protected by the library: write a file through it, damage one block
# behind its back, read the file back repaired; damage two and see the read
# refused; kill a writer mid-write and see none of its writes undone.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
lib=$top/build/default/libvarnostil.so
if [ ! -f "$lib" ]; then
    echo "== building the library"
    cmake --preset default >/dev/null
    cmake --build --preset default --target varnostil >/dev/null
fi

demo=$(mktemp -d /tmp/varnostil-demo.XXXXXX)
trap 'rm -rf "$demo"' EXIT
mkdir "$demo/meta"
cd "$demo"
protected() { LD_PRELOAD=$lib VARNOSTIL_HOME=$demo/meta "$@"; }

echo "== writing a 40 KB file through dd under the library"
head -c 40000 /dev/urandom > original
protected dd if=original of=file bs=4096 status=none
meta=meta/$(printf '%016x' "$(stat -c %i file)")
echo "its meta file: $meta, $(stat -c %s "$meta") bytes (a 4096-byte parity block, 16 bytes a slot)"

echo "== damaging block 3 behind the library's back"
printf 'DAMAGE' | dd of=file bs=1 seek=$((3 * 4096 + 100)) conv=notrunc status=none
cmp -s file original || echo "file on disk now differs from the original"

echo "== reading it back with cat under the library"
protected cat file > read-back
cmp -s read-back original && echo "cat returned the original content"
cmp -s file original && echo "and the file on disk is repaired"

echo "== damaging two blocks: more than the parity can rebuild"
printf 'DAMAGE' | dd of=file bs=1 seek=$((1 * 4096)) conv=notrunc status=none
printf 'DAMAGE' | dd of=file bs=1 seek=$((6 * 4096)) conv=notrunc status=none
if protected cat file > /dev/null 2> error; then
    echo "unexpected: the damaged file was read"
    exit 1
fi
echo "cat said: $(cat error)"
echo "the read was refused rather than returning damaged data"

echo "== a writer killed with SIGKILL in the middle of its writes"
head -c 1048576 /dev/urandom > log-original
protected dd if=log-original of=log bs=4096 status=none
# dd rewrites the file block by block from a slow pipe, and is killed part way.
(for _ in $(seq 256); do head -c 4096 /dev/zero | tr '\0' W || break; sleep 0.01; done) |
    env LD_PRELOAD="$lib" VARNOSTIL_HOME="$demo/meta" \
        dd of=log bs=4096 iflag=fullblock conv=notrunc status=none 2>/dev/null &
writer=$!
sleep 0.5
kill -9 "$writer" 2>/dev/null || true
wait "$writer" 2>/dev/null || true
rewritten=$(python3 -c "
d = open('log', 'rb').read()
print(sum(d[i:i + 4096] == b'W' * 4096 for i in range(0, len(d), 4096)))")
echo "dd was killed after rewriting $rewritten of 256 blocks, before it could store the meta file"
protected cat log > log-read 2> error || { echo "unexpected: $(cat error)"; exit 1; }
cmp -s log-read log && echo "the next reader got every block as dd left it: no write undone, nothing refused"
