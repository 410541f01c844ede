#!/usr/bin/env bash
# Fuzzes the readers of the metadata directory's files with libFuzzer (clang,
# ASan and UBSan): the intent reader, the meta loader and the classifier of
# the metadata directory's names, each for SECONDS
# (default 60), starting from the committed corpus. New inputs go to a scratch
# copy, not the repository; crashes are left in the build directory.
#   tools/fuzz.sh [SECONDS] [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${2:-1}
build=build/fuzz
CXX=${CXX:-clang++} CC=${CC:-clang} cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVARNOSTIL_FUZZ=ON -DVARNOSTIL_SANITIZE=ON -DVARNOSTIL_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_intent fuzz_meta fuzz_home_name -j 4 >/dev/null
for target in intent meta home_name; do
    corpus=$(mktemp -d)
    cp tests/fuzz/corpus/$target/* "$corpus"/
    echo "== fuzz_$target for ${seconds}s"
    (cd "$build" && ./tests/fuzz_$target -max_total_time="$seconds" -jobs="$jobs" \
        -workers="$jobs" -max_len=65536 -print_final_stats=1 "$corpus" 2>&1 | tail -12)
    echo "corpus grew from $(ls tests/fuzz/corpus/$target | wc -l) to $(ls "$corpus" | wc -l) inputs"
    rm -rf "$corpus"
done
