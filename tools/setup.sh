#!/usr/bin/env bash
# Installs the Debian packages the project needs that are not installed yet,
# through apt-get (with sudo when not root). Run by tools/demo.sh, tools/test.sh
# and .ci/run; running it again installs nothing.
#
#   tools/setup.sh demo   what the command, the libraries and the demonstration need
#   tools/setup.sh test   that, and everything the tests and benchmarks use (default)
set -euo pipefail

# What building the command and the two libraries needs, and what the
# demonstration runs besides them.
demo_packages=(
    cmake g++ make libcli11-dev nlohmann-json3-dev
    coreutils python3 git
)

# What the tests, the benchmarks and CI use besides: one package a line or
# several, in any order.
test_packages=(
    libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
    binutils xfsprogs btrfs-progs util-linux mount
    sqlite3 rsync vim ed xz-utils gzip tar perl sed dash strace
    libjemalloc2 libgoogle-perftools4 fio
    postgresql postgresql-contrib redis-server
    systemd bash-completion zsh fish tmux debootstrap
    glusterfs-server glusterfs-client
    e2fsprogs
)

what=${1:-test}
case $what in
    demo) wanted=("${demo_packages[@]}") ;;
    test) wanted=("${demo_packages[@]}" "${test_packages[@]}") ;;
    *) echo "usage: tools/setup.sh [demo|test]" >&2; exit 3 ;;
esac

say() { echo "tools/setup.sh: $*" >&2; }

if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
    say "this is not a Debian system (no dpkg-query or apt-get): install by hand what provides these Debian packages, then run this again:"
    say "  ${wanted[*]}"
    exit 1
fi

missing=()
for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
        say "these packages are missing and you are not root (and there is no sudo); as root, run:"
        say "  apt-get update && apt-get install -y ${missing[*]}"
        exit 1
    fi
    as_root=(sudo)
    # Without a terminal sudo cannot ask for a password: fail rather than hang.
    [ -t 0 ] || as_root=(sudo -n)
fi
say "installing: ${missing[*]}"
if ! "${as_root[@]}" apt-get update -qq ||
    ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null; then
    say "could not install: ${missing[*]}"
    say "install them as root (apt-get update && apt-get install -y ${missing[*]}), then run this again"
    exit 1
fi
