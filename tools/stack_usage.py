#!/usr/bin/env python3
"""Prints the largest stack frames of the library, from the .su files that
GCC writes with -fstack-usage, and fails when a frame is above a budget.

    tools/stack_usage.py BUILD_DIR [--top N] [--budget BYTES] [--under SRC_DIR]

BUILD_DIR is searched for .su files (a build configured with
-DVARNOSTIL_STACK_USAGE=ON writes them for the library's code). Only frames
of functions defined under SRC_DIR (default: the repository's src/) are
counted. With --budget, the exit status is 1 when any frame is larger, and
the frames above it are listed first.
"""
import argparse
import os
import sys


def frames(build_dir, under):
    seen = {}
    for root, _, files in os.walk(build_dir):
        for name in files:
            if not name.endswith(".su"):
                continue
            with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                for line in f:
                    parts = line.rstrip("\n").split("\t")
                    if len(parts) != 3:
                        continue
                    where, size, kind = parts
                    if under and not where.startswith(under):
                        continue
                    try:
                        size = int(size)
                    except ValueError:
                        continue
                    # The same inline function may be listed by several units.
                    if seen.get(where, (-1, ""))[0] < size:
                        seen[where] = (size, kind)
    return sorted(((s, k, w) for w, (s, k) in seen.items()), reverse=True)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--top", type=int, default=20)
    parser.add_argument("--budget", type=int, default=None)
    parser.add_argument("--under", default=os.path.join(os.path.dirname(here), "src"))
    args = parser.parse_args()

    under = os.path.abspath(args.under) + os.sep if args.under else ""
    found = frames(args.build_dir, under)
    if not found:
        print("no .su files for %s under %s (configure with -DVARNOSTIL_STACK_USAGE=ON)"
              % (under or "any source", args.build_dir), file=sys.stderr)
        return 2
    over = [f for f in found if args.budget is not None and f[0] > args.budget]
    for size, kind, where in over:
        print("OVER %6d  %-16s %s" % (size, kind, where[len(under):]))
    for size, kind, where in found[:args.top]:
        print("%6d  %-16s %s" % (size, kind, where[len(under):]))
    print("%d frames, largest %d bytes%s" % (
        len(found), found[0][0],
        "" if args.budget is None else ", %d above the budget of %d" % (len(over), args.budget)))
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
