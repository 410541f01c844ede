#!/usr/bin/env bash
# Builds the Debian package: build/command/varnostil_VERSION_ARCH.deb, which
# `apt install ./build/command/varnostil_*.deb` installs (the command, both
# libraries, manual pages, systemd units, shell completion, documentation).
# It is made from the build of the command and the libraries that the
# demonstration uses (the command preset), installed under /usr.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh demo
cmake --preset command >/dev/null
cmake --build --preset command -j "$(nproc)" >/dev/null
rm -f build/command/varnostil_*.deb
(cd build/command && cpack -G DEB -D CPACK_INSTALL_PREFIX=/usr >/dev/null)
ls build/command/varnostil_*.deb
