#!/bin/sh
# A preload library defines exactly its interposed names and needs only libc:
# the eight names, or those of the exports list MAP (check_exports.sh LIB [MAP]).
set -eu
lib=$1
expected="close ftruncate lseek open read truncate unlink write"
if [ $# -ge 2 ]; then
    expected=$(sed -n '/global:/,/local:/p' "$2" | grep -v ':' | tr -d ' ;' | grep -v '^$' | sort | tr '\n' ' ' | sed 's/ $//')
fi
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
    echo "exported: $actual"
    echo "expected: $expected"
    exit 1
fi
needed=$(readelf -d "$lib" | awk '/NEEDED/ {print $5}' | tr -d '[]' | tr '\n' ' ' | sed 's/ $//')
if [ "$needed" != "libc.so.6" ]; then
    echo "needed: $needed (expected libc.so.6 alone)"
    exit 1
fi
echo "exports and dependencies as expected"
