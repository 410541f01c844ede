#!/bin/sh
# The command needs the C library and the C++ runtime at run time, nothing else.
set -eu
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
if [ "$needed" != "libc.so.6 libstdc++.so.6 " ]; then
    echo "the command needs: $needed" >&2
    exit 1
fi
