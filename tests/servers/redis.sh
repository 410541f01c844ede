#!/usr/bin/env bash
# Redis under `varnostil run`, as its own unprivileged user, in a temporary
# directory, on a Unix socket only, with an append-only file and RDB saves
# (made by forked children) under redis-benchmark; restarted, its DEBUG
# DIGEST is the one it had before, and scrub finds every file it wrote
# intact.
#
#   redis.sh VARNOSTIL_COMMAND
set -euo pipefail
command=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
. "$here/server_support.sh"

if ! command -v redis-server >/dev/null || ! command -v redis-benchmark >/dev/null; then
    echo "skipped: Redis (redis-server, redis-benchmark) is not installed"
    exit 77
fi
user=$(server_user)
make_work_dir
data=$work/data
mkdir -p "$data"
[ "$(id -u)" -ne 0 ] || chown "$user:" "$data"
sock=$work/redis.sock
pid=

cli() {
    as_user redis-cli -s "$sock" "$@"
}
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        cli shutdown nosave >/dev/null 2>&1 || kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

start() {
    protected redis-server --port 0 --unixsocket "$sock" --dir "$data" \
        --appendonly yes --appendfsync everysec --save "1 100" \
        --enable-debug-command yes --logfile "$work/redis.log" &
    pid=$!
    for _ in $(seq 1 200); do
        [ "$(cli ping 2>/dev/null)" = PONG ] && [ "$(cli info persistence | grep -c '^loading:0')" = 1 ] && return
        kill -0 "$pid" 2>/dev/null || fail "the server ended at its start: $(tail -n 5 "$work/redis.log")"
        sleep 0.1
    done
    fail "the server did not start"
}
stop() {
    cli shutdown >/dev/null 2>&1 || true
    wait "$pid" || fail "the server ended with status $?: $(tail -n 5 "$work/redis.log")"
    pid=
}

start
as_user redis-benchmark -s "$sock" -n 20000 -r 5000 -c 8 -t set,incr,lpush,hset,sadd -q >"$work/bench.log" 2>&1 ||
    fail "redis-benchmark: $(tail -n 5 "$work/bench.log")"
cli bgsave >/dev/null
cli bgrewriteaof >/dev/null
as_user redis-benchmark -s "$sock" -n 10000 -r 5000 -c 4 -t set,lpush -q >>"$work/bench.log" 2>&1 ||
    fail "redis-benchmark: $(tail -n 5 "$work/bench.log")"
# The forked children's saves are done before the digest is taken.
for _ in $(seq 1 100); do
    info=$(cli info persistence)
    echo "$info" | grep -q 'rdb_bgsave_in_progress:1\|aof_rewrite_in_progress:1' || break
    sleep 0.1
done
before=$(cli debug digest)
keys=$(cli dbsize)
stop

start
after=$(cli debug digest)
[ "$after" = "$before" ] || fail "the data changed across a restart: $before, then $after"
echo "restart: $keys keys, the same digest $after"
stop
grep -q "Error\|error" "$work/redis.log" && fail "the server reported an error: $(grep -i error "$work/redis.log" | head -n 3)"
all_intact "$data"
