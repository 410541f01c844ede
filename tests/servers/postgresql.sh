#!/usr/bin/env bash
# PostgreSQL under `varnostil run`, as its own unprivileged user, in a
# temporary directory, on a Unix socket only: initdb (with data checksums),
# start, pgbench -i -s 5 and a pgbench run, stop; start again, the tables'
# checksum the same and amcheck clean; then one block of a table's file
# damaged while the server is down is repaired at the next start, and
# scrub finds every file the server wrote intact. Last, the server started
# without the library reads the same data.
#
#   postgresql.sh VARNOSTIL_COMMAND        (PGBENCH_SECONDS: the run's length, 15)
set -euo pipefail
command=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
. "$here/server_support.sh"

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ] || ! command -v pgbench >/dev/null; then
    echo "skipped: PostgreSQL (initdb, pg_ctl, pgbench) is not installed"
    exit 77
fi
user=$(server_user)
make_work_dir
data=$work/data
sock=$work/sock
mkdir -p "$sock"
[ "$(id -u)" -ne 0 ] || chown "$user:" "$sock"

stop_server() {
    as_user "$bindir/pg_ctl" -D "$data" -m fast -w stop >/dev/null 2>&1 || true
}
cleanup() {
    stop_server
    rm -rf "$work"
}
trap cleanup EXIT

start() { # start [plain]
    local run=protected
    [ "${1:-}" != plain ] || run=as_user
    $run "$bindir/pg_ctl" -D "$data" -l "$work/server.log" -w -t 60 \
        -o "-k $sock -c listen_addresses='' -p 5432" start >/dev/null ||
        fail "the server did not start: $(tail -n 5 "$work/server.log")"
}
stop() {
    protected "$bindir/pg_ctl" -D "$data" -m fast -w stop >/dev/null || fail "the server did not stop"
}
sql() {
    protected "$bindir/psql" -h "$sock" -p 5432 -d postgres -X -A -t -q -v ON_ERROR_STOP=1 -c "$1"
}
# The content of the pgbench tables, summed so that any changed row shows.
checksum="SELECT (SELECT sum(hashtext(a::text)::bigint) FROM pgbench_accounts a),
                 (SELECT sum(hashtext(b::text)::bigint) FROM pgbench_branches b),
                 (SELECT sum(hashtext(t::text)::bigint) FROM pgbench_tellers t),
                 (SELECT count(*) FROM pgbench_history)"

protected "$bindir/initdb" -D "$data" -A trust -U "$user" --data-checksums >"$work/initdb.log" 2>&1 ||
    fail "initdb: $(tail -n 5 "$work/initdb.log")"
start
protected pgbench -h "$sock" -p 5432 -i -s 5 -q postgres >"$work/pgbench.log" 2>&1 ||
    fail "pgbench -i: $(tail -n 5 "$work/pgbench.log")"
protected pgbench -h "$sock" -p 5432 -c 4 -j 2 -T "${PGBENCH_SECONDS:-15}" postgres >>"$work/pgbench.log" 2>&1 ||
    fail "pgbench: $(tail -n 5 "$work/pgbench.log")"
grep -E "number of transactions actually processed|tps" "$work/pgbench.log" | head -n 2
before=$(sql "$checksum")
stop

start
after=$(sql "$checksum")
[ "$after" = "$before" ] || fail "the tables changed across a restart: $before, then $after"
sql "CREATE EXTENSION IF NOT EXISTS amcheck" >/dev/null
protected "$bindir/pg_amcheck" -h "$sock" -p 5432 -d postgres --heapallindexed >"$work/amcheck.log" 2>&1 ||
    fail "pg_amcheck: $(head -n 5 "$work/amcheck.log")"
echo "restart: the same checksum, amcheck clean"
table=$data/$(sql "SELECT pg_relation_filepath('pgbench_accounts')")
stop

# One block of the accounts table damaged while the server is down.
printf 'varnostil damage' | dd of="$table" bs=1 seek=$((37 * 4096 + 1000)) conv=notrunc status=none
set +e
as_user env HOME="$work" "$command" --home "$work/home" check "$table" >"$work/check.log" 2>&1
status=$?
set -e
[ "$status" -eq 1 ] || fail "check of the damaged table: status $status: $(cat "$work/check.log")"
start
after=$(sql "$checksum")
[ "$after" = "$before" ] || fail "the repaired table reads differently: $before, then $after"
if grep -E "invalid page|checksum verification failed" "$work/server.log"; then
    fail "the server met the damage"
fi
echo "damage: one block of $(basename "$table") repaired at the start, the same checksum"
stop
all_intact "$data"

# The same data read without the library.
start plain
plain=$(as_user "$bindir/psql" -h "$sock" -p 5432 -d postgres -X -A -t -q -c "$checksum")
[ "$plain" = "$before" ] || fail "without the library the tables read differently: $plain"
echo "without the library: the same checksum"
