#!/usr/bin/env bash
# The varnostil command at work: a program writes a file under the library,
# a block is damaged behind its back, check finds it and the program reads it
# back repaired; two damaged blocks are beyond repair and the read is
# refused; a writer killed mid-write has none of its writes undone; git's
# commits fail under the eight-name library and are made under the full one,
# which sees the calls git writes and reads through; scrub and status look
# over the lot.
#
#   tools/demo.sh                   installs what is missing, builds the command
#                                   and the libraries (build/command), and runs
#   tools/demo.sh --command PATH    runs an installed command (e.g. /usr/bin/varnostil)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = --command ]; then
    [ $# -eq 2 ] || { echo "usage: tools/demo.sh [--command PATH]" >&2; exit 3; }
    vn=$(command -v "$2") || { echo "tools/demo.sh: no command $2" >&2; exit 3; }
else
    [ $# -eq 0 ] || { echo "usage: tools/demo.sh [--command PATH]" >&2; exit 3; }
    "$top/tools/setup.sh" demo
    echo "== building the command and the libraries"
    log=$(mktemp /tmp/varnostil-build.XXXXXX)
    if ! (cd "$top" && cmake --preset command && cmake --build --preset command -j "$(nproc)") >"$log" 2>&1; then
        cat "$log"
        rm -f "$log"
        exit 1
    fi
    rm -f "$log"
    vn=$top/build/command/varnostil
fi

demo=$(mktemp -d /tmp/varnostil-demo.XXXXXX)
trap 'rm -rf "$demo"' EXIT
cd "$demo"
varnostil() { "$vn" --home "$demo/meta" "$@"; }
status_of() { set +e; "$@"; echo "(exit status $?)"; set -e; }

echo "== writing a 40 KB file through dd, run protected"
head -c 40000 /dev/urandom > original
varnostil run -- dd if=original of=file bs=4096 status=none
varnostil check file

echo "== damaging block 3 behind the library's back"
printf 'DAMAGE' | dd of=file bs=1 seek=$((3 * 4096 + 100)) conv=notrunc status=none
status_of varnostil check file

echo "== reading it back with cat under the library"
varnostil run -- cat file > read-back
cmp -s read-back original && echo "cat returned the original content"
cmp -s file original && echo "and the file on disk is repaired"

echo "== damaging two blocks: more than the parity can rebuild"
printf 'DAMAGE' | dd of=file bs=1 seek=$((1 * 4096)) conv=notrunc status=none
printf 'DAMAGE' | dd of=file bs=1 seek=$((6 * 4096)) conv=notrunc status=none
status_of varnostil repair file
if varnostil run -- cat file > /dev/null 2> error; then
    echo "unexpected: the damaged file was read"
    exit 1
fi
echo "cat said: $(cat error)"
echo "the read was refused rather than returning damaged data"

echo "== a writer killed with SIGKILL in the middle of its writes"
head -c 1048576 /dev/urandom > log-original
varnostil run -- dd if=log-original of=log bs=4096 status=none
# dd rewrites the file block by block from a slow pipe, and is killed part way.
(for _ in $(seq 256); do head -c 4096 /dev/zero | tr '\0' W || break; sleep 0.01; done) |
    "$vn" --home "$demo/meta" run -- \
        dd of=log bs=4096 iflag=fullblock conv=notrunc status=none 2>/dev/null &
writer=$!
sleep 0.5
kill -9 "$writer" 2>/dev/null || true
wait "$writer" 2>/dev/null || true
rewritten=$(python3 -c "
d = open('log', 'rb').read()
print(sum(d[i:i + 4096] == b'W' * 4096 for i in range(0, len(d), 4096)))")
echo "dd was killed after rewriting $rewritten of 256 blocks, before it could store the meta file"
varnostil check log
varnostil run -- cat log > log-read 2> error || { echo "unexpected: $(cat error)"; exit 1; }
cmp -s log-read log && echo "the next reader got every block as dd left it: no write undone, nothing refused"

echo "== three commits with git, under the eight-name library and under the full one"
# git writes its commit message through a stream and reads it back through
# open64: the eight-name library sees neither.
export GIT_AUTHOR_NAME=demo GIT_AUTHOR_EMAIL=demo@example.com
export GIT_COMMITTER_NAME=demo GIT_COMMITTER_EMAIL=demo@example.com GIT_CONFIG_NOSYSTEM=1
for library in eight full; do
    flag=$([ $library = eight ] && echo --eight || true)
    mkdir "repo-$library"
    (
        cd "repo-$library"
        git init -q
        for n in 1 2 3; do
            varnostil run $flag -- sh -c "echo 'change $n' >> notes"
            varnostil run $flag -- git add notes
            varnostil run $flag -- git commit -qm "commit $n" 2> ../error || true
        done
        made=$(git rev-list --count HEAD 2>/dev/null || echo 0)
        if [ "$made" = 3 ]; then
            echo "$library: 3 of 3 commits made"
        else
            echo "$library: $made of 3 commits made ($(tail -1 ../error))"
        fi
    )
done

echo "== scrub of the whole directory, and what the metadata directory holds"
status_of varnostil scrub -v "$demo"
varnostil status "$demo"
