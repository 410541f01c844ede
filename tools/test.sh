#!/usr/bin/env bash
# The README's test command: installs what the build and the tests need when
# it is missing, then configures, builds and runs every test (the default
# workflow: a Release build with the tests and benchmarks).
#
# VARNOSTIL_QUICK_TESTS=1 leaves out the tests labelled slow (the fresh-machine
# check sets it: the same commit's CI run has just run them all).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh test
if [ "${VARNOSTIL_QUICK_TESTS:-}" = 1 ]; then
    cmake --preset default
    cmake --build --preset default
    ctest --preset default -LE slow
else
    cmake --workflow --preset default
fi
