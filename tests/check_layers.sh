#!/usr/bin/env bash
# The layers of src/ depend downward only: frame, blocks, home, whole_file,
# calls, then the command (which writes through the core's calls). Code outside home/ reaches the
# metadata directory's protocol through its face header, home/home.h, alone.
# check_layers.sh SOURCE_DIR prints every include that breaks this.
set -euo pipefail
cd "$1"
rank() {
    case "$1" in
    frame) echo 0 ;;
    blocks) echo 1 ;;
    home) echo 2 ;;
    whole_file) echo 3 ;;
    calls) echo 4 ;;
    command) echo 5 ;;
    *) echo -1 ;;
    esac
}
status=0
for file in src/*/*.cpp src/*/*.h; do
    layer=$(basename "$(dirname "$file")")
    own=$(rank "$layer")
    for included in $(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file"); do
        other=${included%%/*}
        theirs=$(rank "$other")
        [ "$theirs" -ge 0 ] || continue
        if [ "$theirs" -gt "$own" ]; then
            echo "$file includes $included, of a layer above its own"
            status=1
        fi
        if [ "$other" = home ] && [ "$layer" != home ] && [ "$included" != home/home.h ]; then
            echo "$file includes $included: outside home/, only home/home.h"
            status=1
        fi
    done
done
exit $status
