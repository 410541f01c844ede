#!/usr/bin/env bash
# A fresh Debian machine: a minimal bookworm root (debootstrap --variant=minbase)
# with the compiler, CMake and git added and nothing else. The project, cloned
# into it from this checkout's HEAD, runs exactly the two commands at the top
# of the README there: the test command with VARNOSTIL_QUICK_TESTS=1, so that
# it sets up, builds and runs every test but those labelled slow (servers,
# power cuts, fio: CI has run them all on the same commit before this).
# VARNOSTIL_FRESH_ALL_TESTS=1 runs them all here too. Then the Debian package built there is installed with
# apt into a second fresh root (without compiler), and the demonstration runs
# against the installed command, with no environment set.
#
#   tests/fresh_machine.sh          as root; skipped with a message where
#                                   debootstrap cannot run
#
# The minimal root is kept as a tarball in $VARNOSTIL_FRESH_CACHE (default
# /var/tmp/varnostil-fresh-cache) for a week, so a second run only downloads
# the packages the commands install.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mirror=${VARNOSTIL_FRESH_MIRROR:-http://deb.debian.org/debian}
cache=${VARNOSTIL_FRESH_CACHE:-/var/tmp/varnostil-fresh-cache}

skip() { echo "fresh machine: skipped: $*"; exit 0; }
say() { echo "== fresh machine: $*"; }

# Inside a mount namespace of our own (below): every mount made here goes
# away with it.
if [ "${1:-}" = --inside ]; then
    root=$2; shift 2
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/run"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 TERM=dumb CI="${CI:-}" /bin/bash -euo pipefail -c "$1"
fi

[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, chroot, mounts)"
command -v debootstrap >/dev/null || skip "no debootstrap (apt-get install debootstrap)"
command -v unshare >/dev/null || skip "no unshare (util-linux)"
unshare --mount true 2>/dev/null || skip "no mount namespace can be made here"

work=$(mktemp -d /var/tmp/varnostil-fresh.XXXXXX)
cleanup() { rm -rf --one-file-system "$work"; }
trap cleanup EXIT
in_root() { unshare --mount --propagation private "$0" --inside "$1" "$2"; }
started=$SECONDS
lap() { echo "   ($((SECONDS - started)) s so far)"; }

# The minimal base, from the cache when it is less than a week old.
base=$cache/bookworm-minbase.tar.gz
if [ ! -f "$base" ] || [ -n "$(find "$base" -mtime +7)" ]; then
    say "debootstrap --variant=minbase bookworm from $mirror"
    mkdir -p "$work/base"
    if ! debootstrap --variant=minbase bookworm "$work/base" "$mirror" >"$work/debootstrap.log" 2>&1; then
        tail -5 "$work/debootstrap.log"
        skip "debootstrap could not make a root (above)"
    fi
    rm -rf "$work/base/var/cache/apt/archives/"*.deb "$work/base/var/lib/apt/lists/"*_Packages
    mkdir -p "$cache"
    tar -C "$work/base" -czf "$base.$$" . && mv "$base.$$" "$base"
    rm -rf --one-file-system "$work/base"
    lap
fi
fresh_root() { mkdir "$1" && tar -C "$1" -xzf "$base"; }

# The README's two commands: the lines of its first code block, without
# their comments.
mapfile -t commands < <(awk '/^```/ { if (open) exit; open = 1; next } open' "$top/README.md" |
    sed 's/[[:space:]]*#.*$//' | grep -v '^[[:space:]]*$')
[ ${#commands[@]} -eq 2 ] || { echo "fresh machine: the README's first block has ${#commands[@]} commands, not 2"; exit 1; }

say "a machine with the compiler, CMake and git"
fresh_root "$work/build"
in_root "$work/build" "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq g++ cmake git >/dev/null"
# Where other users reach it too: tests run hosts of the build tree as
# other users.
git clone -q "$top" "$work/build/srv/varnostil"
lap
for c in "${commands[@]}"; do
    say "$c"
    quick=1
    [ "${VARNOSTIL_FRESH_ALL_TESTS:-}" = 1 ] && quick=
    in_root "$work/build" "cd /srv/varnostil && VARNOSTIL_QUICK_TESTS=$quick $c" >"$work/command.log" 2>&1 || {
        tail -40 "$work/command.log"
        echo "fresh machine: FAILED: $c"
        exit 1
    }
    tail -3 "$work/command.log"
    lap
done

say "the Debian package"
in_root "$work/build" "cd /srv/varnostil && tools/package.sh" >"$work/command.log" 2>&1 || {
    tail -40 "$work/command.log"; echo "fresh machine: FAILED: tools/package.sh"; exit 1; }
deb=$(ls "$work"/build/srv/varnostil/build/command/varnostil_*.deb)
lap

say "apt install ./$(basename "$deb") on a machine without the compiler"
fresh_root "$work/user"
cp "$deb" "$work/user/root/"
in_root "$work/user" "cd /root && apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ./$(basename "$deb") python3 git >/dev/null
    if command -v g++; then echo 'a compiler is installed'; exit 1; fi
    for f in /usr/bin/varnostil /usr/lib/varnostil/libvarnostil.so /usr/lib/varnostil/libvarnostil-full.so \
        /usr/share/man/man1/varnostil.1 /usr/share/man/man7/varnostil.7 \
        /usr/lib/systemd/system/varnostil-scrub@.service /usr/lib/systemd/system/varnostil-scrub@.timer \
        /usr/lib/systemd/user/varnostil-scrub@.service /usr/lib/systemd/user/varnostil-scrub@.timer \
        /usr/share/bash-completion/completions/varnostil /usr/share/zsh/vendor-completions/_varnostil \
        /usr/share/fish/vendor_completions.d/varnostil.fish \
        /usr/share/doc/varnostil/README.md /usr/share/doc/varnostil/design.md \
        /usr/share/doc/varnostil/examples/demo.sh; do
        [ -e \$f ] || { echo \"missing: \$f\"; exit 1; }
    done
    varnostil --version
    # No environment: the metadata directory is ~/.local/share/varnostil.
    head -c 10000 /dev/urandom > file
    varnostil run -- dd if=file of=copy status=none
    varnostil check copy
    test -d /root/.local/share/varnostil" || {
    echo "fresh machine: FAILED: the package's install"; exit 1; }
say "the demonstration against the installed command"
in_root "$work/user" "cd /root && /usr/share/doc/varnostil/examples/demo.sh --command varnostil" \
    >"$work/command.log" 2>&1 || {
    tail -40 "$work/command.log"; echo "fresh machine: FAILED: the demonstration with the installed command"; exit 1; }
grep -E 'cat returned the original|the read was refused|3 of 3 commits' "$work/command.log"
say "passed in $((SECONDS - started)) s"
