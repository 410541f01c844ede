#!/usr/bin/env bash
# The README's test command: installs what the build and the tests need when
# it is missing, then configures, builds and runs every test (the default
# workflow: a Release build with the tests and benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh test
cmake --workflow --preset default
