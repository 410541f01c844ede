#!/usr/bin/env bash
# Builds the Debian package: build/package/varnostil_VERSION_ARCH.deb, which
# `apt install ./build/package/varnostil_*.deb` installs (the command, both
# libraries, manual pages, systemd units, shell completion, documentation).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh demo
cmake --preset package >/dev/null
cmake --build --preset package -j "$(nproc)" >/dev/null
(cd build/package && cpack -G DEB >/dev/null)
ls build/package/varnostil_*.deb
