# Shared by the server tests: a temporary directory the server's user owns,
# that user (an unprivileged one when the tests run as root), and the verdict
# of varnostil scrub over what the server wrote. Sourced, with $command set
# to the varnostil command.

# The user the servers run as: vnsrv (made when missing) under root, else
# whoever runs the tests.
server_user() {
    if [ "$(id -u)" -ne 0 ]; then
        id -un
        return
    fi
    id vnsrv >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin vnsrv
    echo vnsrv
}

# Runs a command as the server's user, with the environment given.
as_user() {
    if [ "$(id -u)" -ne 0 ]; then
        "$@"
    else
        setpriv --reuid="$user" --regid="$user" --clear-groups -- "$@"
    fi
}

# A directory of the user's own under TMPDIR, removed at exit.
make_work_dir() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/vnsrv.XXXXXX")
    chmod 755 "$work"
    [ "$(id -u)" -ne 0 ] || chown "$user:" "$work"
    mkdir -p "$work/home"
    chmod 700 "$work/home"
    [ "$(id -u)" -ne 0 ] || chown "$user:" "$work/home"
    # The command and its libraries, copied where the user can reach them
    # (the build tree may lie in a directory only its owner may enter); the
    # command finds the libraries beside itself.
    mkdir -p "$work/bin"
    cp "$command" "$(dirname "$command")"/libvarnostil*.so "$work/bin/"
    chmod -R a+rX "$work/bin"
    command=$work/bin/$(basename "$command")
}

# Protected, with the user's metadata: the server runs as the user, under
# the full library, with the test's metadata directory.
protected() {
    as_user env HOME="$work" "$command" --home "$work/home" run -- "$@"
}

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# Every regular file under DIR that is not empty is intact under the
# library's meta files; the scrub's JSON lines are kept in $work/scrub.json.
all_intact() {
    local dir=$1
    as_user env HOME="$work" "$command" --home "$work/home" scrub --json "$dir" \
        > "$work/scrub.json" || fail "varnostil scrub $dir exited with $?: $(grep -v '"intact"' "$work/scrub.json" | head -5)"
    local bad
    bad=$(python3 - "$work/scrub.json" <<'PY'
import json, sys
bad = []
for line in open(sys.argv[1]):
    r = json.loads(line)
    if "verdict" not in r or r.get("size", 1) == 0:
        continue
    if r["verdict"] != "intact":
        bad.append(f'{r.get("path")}: {r["verdict"]}')
print("\n".join(bad[:10]))
PY
)
    [ -z "$bad" ] || fail "not intact after the run: $bad"
    echo "scrub: every file under $dir is intact ($(grep -c '"intact"' "$work/scrub.json") files)"
}
