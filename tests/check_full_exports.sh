#!/bin/sh
# The full library defines exactly the names of its exports list and needs only libc.
set -eu
lib=$1
map=$2
expected=$(sed -n '/global:/,/local:/p' "$map" | grep -v ':' | tr -d ' ;' | grep -v '^$' | sort | tr '\n' ' ' | sed 's/ $//')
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
