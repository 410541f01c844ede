#!/usr/bin/env bash
# varnostil scrub beside md5sum over the same files, from the page cache: a
# tree of 2,000 small files, and one 1 GiB file. Prints the seconds of each
# and the ratio. Usage: bench/scrub.sh [DIR] (default: a directory under
# TMPDIR, removed afterwards).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
command=$top/build/default/varnostil
if [ ! -x "$command" ]; then
    cmake --preset default >/dev/null
    cmake --build --preset default --target varnostil_command >/dev/null
fi
work=${1:-$(mktemp -d "${TMPDIR:-/tmp}/varnostil-scrub-bench.XXXXXX")}
[ -n "${1:-}" ] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree" "$work/big" "$work/meta"
varnostil() { "$command" --home "$work/meta" "$@"; }

echo "== making 2,000 files of 1 to 64 KiB and one 1 GiB file in $work"
python3 - "$work/tree" <<'PY'
import os, random, sys
random.seed(1)
for i in range(2000):
    d = os.path.join(sys.argv[1], "d%02d" % (i % 40))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%04d" % i), "wb") as f:
        f.write(os.urandom(random.randint(1, 64) * 1024))
PY
head -c 1073741824 /dev/urandom > "$work/big/file"
varnostil protect -r "$work/tree" "$work/big" > /dev/null

seconds() { # the best of three runs of "$@", in seconds
    local best=""
    for _ in 1 2 3; do
        local start end
        start=$(date +%s.%N)
        "$@" > /dev/null
        end=$(date +%s.%N)
        best=$(python3 -c "import sys; a=float(sys.argv[1]); b='$best'; print(min(a, float(b)) if b else a)" \
            "$(python3 -c "print($end - $start)")")
    done
    echo "$best"
}

cores=$(nproc)
report() { # label, bytes, scrub seconds, scrub -j1 seconds, md5sum seconds
    python3 - "$@" <<'PY'
import sys
label, size, s, s1, m = sys.argv[1], float(sys.argv[2]), *map(float, sys.argv[3:])
mb = size / 1e6
print(f"{label}: {mb:.0f} MB")
print(f"  varnostil scrub        {s:7.3f} s  {mb / s:7.0f} MB/s")
print(f"  varnostil scrub -j 1   {s1:7.3f} s  {mb / s1:7.0f} MB/s")
print(f"  md5sum                 {m:7.3f} s  {mb / m:7.0f} MB/s")
print(f"  scrub / md5sum: {s / m:.2f} (all cores), {s1 / m:.2f} (one core)")
PY
}

tree_bytes=$(du -sb --apparent-size "$work/tree" | cut -f1)
cat "$work"/tree/*/* > /dev/null # into the page cache
echo "== ($cores cores)"
report "2,000 small files" "$tree_bytes" \
    "$(seconds varnostil scrub "$work/tree")" \
    "$(seconds varnostil scrub -j 1 "$work/tree")" \
    "$(seconds sh -c "md5sum $work/tree/*/*")"
cat "$work/big/file" > /dev/null
report "one 1 GiB file" 1073741824 \
    "$(seconds varnostil scrub "$work/big")" \
    "$(seconds varnostil scrub -j 1 "$work/big")" \
    "$(seconds md5sum "$work/big/file")"
