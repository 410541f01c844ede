#!/usr/bin/env python3
"""The library beside the file system a user would pick instead.

Runs one table of everyday work side by side in one run: a loop-mounted ext4
image without protection, the same image under each library (eight names and
full), and btrfs loop images with crc32c (and sha256) data checksums. Every
case is repeated (BENCH_REPEATS, 3) with the configurations taken in turn
within each repeat, so a busy machine slows them alike; a cell is the median.
Every ratio is printed beside its goal. The images are made and removed here;
where loop mounts are refused (not root, no loop devices), the btrfs columns
are skipped with a message and the ext4 columns run in a plain directory.

  bench/beside_btrfs.py [--only CASE,...] [--list]

Environment:
  BENCH_BUILD      the build directory (build/default)
  BENCH_DIR        where the images and sources go (TMPDIR or /var/tmp)
  BENCH_PREFIX     the name prefix of images, mounts and directories
  BENCH_REPEATS    repeats per case (3)
  BENCH_FILES      files in the tree (20000)
  BENCH_SHA256     0: no btrfs sha256 image
  BENCH_LARGE_GIB  the large file of the open+close case (4; 0 skips it)
  BENCH_WHOLE      0: do not run bench/whole_process.sh at the end
"""

import argparse
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("BENCH_BUILD", os.path.join(TOP, "build", "default")))
REPEATS = int(os.environ.get("BENCH_REPEATS", "3"))
FILES = int(os.environ.get("BENCH_FILES", "20000"))
LARGE_GIB = int(os.environ.get("BENCH_LARGE_GIB", "4"))
GIB = 1 << 30
COMMAND = os.path.join(BUILD, "varnostil")
LIBS = {"eight": os.path.join(BUILD, "libvarnostil.so"),
        "full": os.path.join(BUILD, "libvarnostil-full.so")}


def sh(cmd, cwd=None, env=None, check=True, quiet=True):
    out = subprocess.DEVNULL if quiet else None
    r = subprocess.run(cmd, shell=True, cwd=cwd, env=env, stdout=out, stderr=out if quiet else None,
                       executable="/bin/bash")
    if check and r.returncode != 0:
        raise RuntimeError("failed (%d): %s" % (r.returncode, cmd))
    return r.returncode


def capture(cmd, cwd=None, env=None):
    return subprocess.run(cmd, shell=True, cwd=cwd, env=env, capture_output=True, text=True,
                          executable="/bin/bash")


def log(text):
    print(text, flush=True)


# ---------------------------------------------------------------- file systems

class Mount:
    """A loop image mounted at a directory of its own, or a plain directory."""

    def __init__(self, root, name, kind, csum=None):
        self.name, self.kind, self.csum = name, kind, csum
        self.image = os.path.join(root, name + ".img")
        self.path = os.path.join(root, name)
        self.device = None
        os.makedirs(self.path)

    def make(self, gib):
        with open(self.image, "wb") as f:
            f.truncate(gib * GIB)
        if self.kind == "ext4":
            sh("mkfs.ext4 -q -F %s" % self.image)
        else:
            sh("mkfs.btrfs -q -f --csum %s %s" % (self.csum, self.image))
        # Direct I/O on the backing file: the host's page cache keeps no copy,
        # so a remount is a cold start and the cache is not held twice.
        r = capture("losetup -f --show --direct-io=on %s" % self.image)
        if r.returncode != 0:
            r = capture("losetup -f --show %s" % self.image)
        if r.returncode != 0:
            raise RuntimeError(r.stderr.strip())
        self.device = r.stdout.strip()
        r = capture("mount %s %s" % (self.device, self.path))
        if r.returncode != 0:
            sh("losetup -d %s" % self.device, check=False)
            self.device = None
            raise RuntimeError(r.stderr.strip())

    def cold(self):
        """Drops what the page cache holds of this file system."""
        if self.device is None:
            sh("sync; echo 3 > /proc/sys/vm/drop_caches", check=False)
            return
        sh("umount %s" % self.path)
        try:
            fd = os.open(self.image, os.O_RDONLY)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(fd)
        except OSError:
            pass
        sh("mount %s %s" % (self.device, self.path))

    def sync(self):
        sh("sync -f %s" % self.path, check=False)

    def remove(self):
        if self.device is not None:
            sh("umount %s" % self.path, check=False)
            sh("losetup -d %s" % self.device, check=False)
            self.device = None
        if os.path.exists(self.image):
            os.unlink(self.image)
        shutil.rmtree(self.path, ignore_errors=True)


class Config:
    """One column: a file system, with or without a library."""

    def __init__(self, label, mount, lib=None):
        self.label, self.mount, self.lib = label, mount, lib
        self.base = os.path.join(mount.path, label.replace(" ", "-"))

    def env(self, home):
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        env["LC_ALL"] = "C"
        if self.lib:
            env["LD_PRELOAD"] = self.lib
            env["VARNOSTIL_HOME"] = home
        return env

    def home(self, name):
        return os.path.join(self.mount.path, "home-" + name)


# ---------------------------------------------------------------- the table

class Table:
    def __init__(self, columns):
        self.columns = columns
        self.rows = []

    def add(self, work, cells, ratios):
        """cells: column -> text; ratios: [(label, value, goal)]"""
        self.rows.append((work, cells, ratios))
        self.print_row(work, cells, ratios)

    def print_head(self):
        log("\n%-46s " % "work" + " ".join("%13s" % c for c in self.columns) + "   ratios")

    def print_row(self, work, cells, ratios):
        text = "%-46s " % work + " ".join("%13s" % cells.get(c, "-") for c in self.columns)
        parts = []
        for label, value, goal in ratios:
            if value is None:
                parts.append("%s -" % label)
                continue
            verdict = "" if goal is None else (" (<= %g %s)" % (goal, "met" if value <= goal else "NOT MET"))
            shown = "%d" % value if isinstance(value, int) else "%.2f" % value
            parts.append("%s %s%s" % (label, shown, verdict))
        log(text + "   " + "; ".join(parts))

    def print_all(self):
        log("\n== the whole table (medians of %d; seconds unless marked)" % REPEATS)
        self.print_head()
        for row in self.rows:
            self.print_row(*row)


def median_seconds(samples):
    return statistics.median(samples) if samples else None


def secs(value):
    return "-" if value is None else "%.3fs" % value


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def timed(cmd, cwd, env, statuses=(0,)):
    start = time.perf_counter()
    status = sh(cmd, cwd=cwd, env=env, check=False)
    took = time.perf_counter() - start
    if status not in statuses:
        raise RuntimeError("failed (%d): %s" % (status, cmd))
    return took


# ---------------------------------------------------------------- sources

def make_tree_source(root, files):
    """A tarball of FILES files of 1 to 16 KiB in 100 directories."""
    path = os.path.join(root, "tree.tar")
    random.seed(25)
    staging = os.path.join(root, "tree-src")
    os.makedirs(staging)
    for i in range(files):
        d = os.path.join(staging, "d%03d" % (i % 100))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%05d" % i), "wb") as f:
            f.write(os.urandom(random.randint(1024, 16384)))
    with tarfile.open(path, "w") as t:
        t.add(staging, arcname="tree")
    shutil.rmtree(staging)
    return path


def make_random(root, name, gib):
    path = os.path.join(root, name)
    sh("head -c %d /dev/urandom > %s" % (gib * GIB, path))
    return path


# ---------------------------------------------------------------- the cases

class Bench:
    def __init__(self, root, only):
        self.root, self.only = root, only
        self.mounts, self.configs = [], []
        self.sources = {}

    def wanted(self, case):
        return not self.only or case in self.only

    # -- set-up

    def set_up(self):
        prefix = os.environ.get("BENCH_PREFIX", "varnostil-bench")
        loops = os.geteuid() == 0 and shutil.which("losetup") and shutil.which("mkfs.btrfs")
        csums = ["crc32c"] + ([] if os.environ.get("BENCH_SHA256", "1") == "0" else ["sha256"])
        ext4 = Mount(self.root, prefix + "-ext4", "ext4")
        large = LARGE_GIB if self.wanted("openclose") else 0
        if loops:
            try:
                ext4.make(12 + large)
            except RuntimeError as e:
                log("loop mounts refused (%s): the btrfs columns are skipped, ext4's run in %s" % (e, ext4.path))
                loops = False
        else:
            log("loop mounts need root, losetup and mkfs.btrfs: the btrfs columns are skipped, "
                "ext4's run in %s" % ext4.path)
        self.mounts.append(ext4)
        self.configs.append(Config("ext4", ext4))
        for name, lib in LIBS.items():
            if os.path.exists(lib):
                self.configs.append(Config(name, ext4, lib))
            else:
                log("%s is not built: its column is skipped" % lib)
        if loops:
            for csum in csums:
                m = Mount(self.root, "%s-btrfs-%s" % (prefix, csum), "btrfs", csum)
                try:
                    m.make(8)
                except RuntimeError as e:
                    log("btrfs %s refused (%s): skipped" % (csum, e))
                    m.remove()
                    continue
                self.mounts.append(m)
                self.configs.append(Config("btrfs " + csum, m))
        for c in self.configs:
            os.makedirs(c.base, exist_ok=True)
        log("columns: " + ", ".join(c.label for c in self.configs))
        log("making the sources (%d files, 1 GiB of random bytes) in %s" % (FILES, self.root))
        self.sources["tree"] = make_tree_source(self.root, FILES)
        self.sources["1g"] = make_random(self.root, "random-1g", 1)

    def tear_down(self):
        for m in self.mounts:
            m.remove()

    def column(self, label):
        for c in self.configs:
            if c.label == label:
                return c
        return None

    def btrfs_columns(self):
        return [c for c in self.configs if c.label.startswith("btrfs")]

    def goal_ratios(self, values, goal_btrfs, goal_ext4, higher_is_better=False):
        """full / btrfs crc32c and full / ext4, from medians (times, or rates)."""
        def r(a, b):
            if higher_is_better:
                return ratio(values.get(b), values.get(a))
            return ratio(values.get(a), values.get(b))
        out = [("full/btrfs-crc32c", r("full", "btrfs crc32c"), goal_btrfs)]
        if goal_ext4 is not False:
            out.append(("full/ext4", r("full", "ext4"), goal_ext4))
        out.append(("eight/btrfs-crc32c", r("eight", "btrfs crc32c"), None))
        return out

    def run_all(self, table):
        cases = [("tar", self.case_tar), ("git", self.case_git), ("cat1g", self.case_cat_large),
                 ("fio", self.case_fio), ("coldcat", self.case_cold_tree), ("openclose", self.case_open_close),
                 ("memory", self.case_memory), ("repair", self.case_repair), ("scrub", self.case_scrub),
                 ("syscalls", self.case_syscalls)]
        for name, case in cases:
            if self.wanted(name):
                log("\n-- %s" % name)
                try:
                    case(table)
                except Exception as e:  # one case failing leaves the others
                    log("case %s failed: %s" % (name, e))

    # -- small files

    def extract(self, c, dest, home):
        for p in (dest, home):
            shutil.rmtree(p, ignore_errors=True)
        os.makedirs(dest)
        os.makedirs(home)
        c.mount.sync()
        return timed("tar -xf %s" % self.sources["tree"], dest, c.env(home))

    def case_tar(self, table):
        samples = {c.label: [] for c in self.configs}
        for _ in range(REPEATS):
            for c in self.configs:
                samples[c.label].append(self.extract(c, os.path.join(c.base, "tarx"), c.home("tarx-" + c.label)))
        med = {k: median_seconds(v) for k, v in samples.items()}
        table.add("tar x of %d files of 1-16 KiB" % FILES, {k: secs(v) for k, v in med.items()},
                  self.goal_ratios(med, 1.5, 2.0))

    def git(self, args):
        return ("git -c user.name=bench -c user.email=bench@example.invalid -c gc.auto=0 "
                "-c core.hooksPath=/dev/null " + args)

    def case_git(self, table):
        add = {c.label: [] for c in self.configs}
        for _ in range(REPEATS):
            for c in self.configs:
                dest = os.path.join(c.base, "repo")
                home = c.home("repo-" + c.label)
                self.extract(c, dest, home)
                env = c.env(home)
                env["HOME"] = self.root
                env["GIT_CONFIG_NOSYSTEM"] = "1"
                sh(self.git("init -q -b a ."), dest, env)
                add[c.label].append(timed(self.git("add -A . && ") + self.git("commit -q -m tree"), dest, env))
        med = {k: median_seconds(v) for k, v in add.items()}
        table.add("git add + commit of %d files" % FILES, {k: secs(v) for k, v in med.items()},
                  self.goal_ratios(med, None, None))
        # A second branch that rewrites every tenth file: 2,000 files change.
        changed = 0
        for c in self.configs:
            dest = os.path.join(c.base, "repo")
            env = c.env(c.home("repo-" + c.label))
            env["HOME"] = self.root
            env["GIT_CONFIG_NOSYSTEM"] = "1"
            sh(self.git("checkout -q -b b"), dest, env)
            names = sorted(os.path.join(r, f) for r, _, fs in os.walk(os.path.join(dest, "tree")) for f in fs)
            changed = len(names[::10])
            listing = os.path.join(self.root, "rewrite.list")
            with open(listing, "w") as f:
                f.write("\n".join(names[::10]) + "\n")
            script = os.path.join(self.root, "rewrite.py")
            with open(script, "w") as f:
                f.write("import os,sys\nfor n in open(sys.argv[1]).read().split():\n"
                        "    s=os.path.getsize(n)\n    open(n,'wb').write(os.urandom(s))\n")
            sh("python3 %s %s" % (script, listing), dest, env)
            sh(self.git("commit -q -a -m changed") + " && " + self.git("checkout -q a") + " && "
               + self.git("checkout -q b"), dest, env)
        checkout = {c.label: [] for c in self.configs}
        for turn in range(REPEATS * 2):
            for c in self.configs:
                env = c.env(c.home("repo-" + c.label))
                env["HOME"] = self.root
                env["GIT_CONFIG_NOSYSTEM"] = "1"
                checkout[c.label].append(timed(self.git("checkout -q %s" % ("a" if turn % 2 == 0 else "b")),
                                               os.path.join(c.base, "repo"), env))
        med = {k: median_seconds(v) for k, v in checkout.items()}
        table.add("git checkout changing %d files" % changed, {k: secs(v) for k, v in med.items()},
                  self.goal_ratios(med, 1.5, 2.0))

    def case_cold_tree(self, table):
        samples = {c.label: [] for c in self.configs}
        for c in self.configs:  # the tree and its meta files, stored and written out
            dest = os.path.join(c.base, "tarx")
            if not os.path.isdir(dest):
                self.extract(c, dest, c.home("tarx-" + c.label))
            c.mount.sync()
        for _ in range(REPEATS):
            for c in self.configs:
                c.mount.cold()
                samples[c.label].append(timed("find . -type f -print0 | xargs -0 cat > /dev/null",
                                              os.path.join(c.base, "tarx"), c.env(c.home("tarx-" + c.label))))
        med = {k: median_seconds(v) for k, v in samples.items()}
        table.add("cat of the %d files, cold" % FILES, {k: secs(v) for k, v in med.items()},
                  self.goal_ratios(med, 1.5, False))

    # -- one large file

    def large_file(self, c, name="big1", gib=1):
        """A file of GIB GiB with its meta file (for a library column): on ext4
        one file serves all three ext4 columns, with one metadata directory."""
        d = os.path.join(c.mount.path, "read%d" % gib)
        path = os.path.join(d, name)
        home = os.path.join(c.mount.path, "home-read")
        if not os.path.exists(path):
            os.makedirs(d, exist_ok=True)
            os.makedirs(home, exist_ok=True)
            full = Config("full", c.mount, LIBS["full"]) if c.mount.kind == "ext4" else c
            src = self.sources["1g"]
            sh("for i in $(seq %d); do cat %s; done | dd of=%s bs=1M iflag=fullblock status=none"
               % (gib, src, path), env=full.env(home))
            c.mount.sync()
        return path, home

    def case_cat_large(self, table):
        samples = {c.label: [] for c in self.configs}
        for c in self.configs:
            path, home = self.large_file(c)
            sh("cat %s > /dev/null" % path, env=c.env(home))
        for _ in range(REPEATS):
            for c in self.configs:
                path, home = self.large_file(c)
                samples[c.label].append(timed("cat %s > /dev/null" % path, None, c.env(home)))
        med = {k: median_seconds(v) for k, v in samples.items()}
        table.add("cat of a 1 GiB file, warm", {k: secs(v) for k, v in med.items()},
                  self.goal_ratios(med, 2.0, None))

    def case_fio(self, table):
        if not shutil.which("fio"):
            log("fio is not installed: skipped")
            return
        samples = {c.label: [] for c in self.configs}
        for _ in range(REPEATS):
            for c in self.configs:
                path, home = self.large_file(c)
                sh("cat %s > /dev/null" % path, env=c.env(home))
                r = capture("fio --name=randread --filename=%s --rw=randread --bs=4k --ioengine=psync "
                            "--invalidate=0 --size=1g --time_based --runtime=4 --output-format=json"
                            % path, env=c.env(home))
                if r.returncode != 0:
                    raise RuntimeError("fio: " + r.stderr.strip()[-300:])
                samples[c.label].append(json.loads(r.stdout[r.stdout.index("{"):])["jobs"][0]["read"]["iops"])
        med = {k: median_seconds(v) for k, v in samples.items()}
        table.add("4 KiB random reads, warm (fio psync)",
                  {k: "%.0fk iops" % (v / 1000) for k, v in med.items() if v},
                  self.goal_ratios(med, 2.0, None, higher_is_better=True))

    def case_open_close(self, table):
        ext4 = self.column("ext4")
        sizes = [1] + ([LARGE_GIB] if LARGE_GIB > 1 else [])
        for gib in sizes:
            cols = [c for c in self.configs if c.label != "ext4" and (gib == 1 or c.mount.kind == "ext4")]
            samples = {c.label: [] for c in cols}
            md5 = []
            plain_one_core = []
            for c in cols:
                path, home = self.large_file(c, "big%d" % gib, gib)
                sh("cat %s > /dev/null" % path, env=c.env(home))
            for _ in range(REPEATS):
                for c in cols:
                    path, home = self.large_file(c, "big%d" % gib, gib)
                    samples[c.label].append(timed("dd if=%s of=/dev/null count=0 status=none" % path, None,
                                                  c.env(home)))
                path, home = self.large_file(ext4, "big%d" % gib, gib)
                md5.append(timed("md5sum %s" % path, None, ext4.env(home)))
                plain_one_core.append(timed("taskset -c 0 cat %s > /dev/null" % path, None, ext4.env(home)))
            med = {k: median_seconds(v) for k, v in samples.items()}
            m, p = median_seconds(md5), median_seconds(plain_one_core)
            cells = {k: secs(v) for k, v in med.items()}
            cells["ext4"] = "md5 %s" % secs(m)
            ratios = [("full/md5sum", ratio(med.get("full"), m), 0.07),
                      ("full/plain cat on one core", ratio(med.get("full"), p), 1.0),
                      ("eight/md5sum", ratio(med.get("eight"), m), None)]
            table.add("open+close of a %d GiB file, warm" % gib, cells, ratios)

    def case_memory(self, table):
        host = os.path.join(BUILD, "bench", "bench_hold_open")
        full = self.column("full") or self.column("eight")
        if full is None or not os.path.exists(host):
            log("memory: needs a library and bench_hold_open")
            return
        path, home = self.large_file(full)
        out = capture("%s %s" % (host, path), env=full.env(home)).stdout.split()
        rss0, rss1, hwm0, hwm1 = map(int, out[:4])
        grown = rss1 - rss0
        table.add("memory an open 1 GiB file adds (%s)" % full.label,
                  {full.label: "%d KiB" % grown},
                  [("KiB / (4 MiB + 1 MiB)", grown / 5120.0, 1.0)])

    # -- damage, repair and scrub

    def damage(self, path, block):
        fd = os.open(path, os.O_WRONLY)
        os.pwrite(fd, os.urandom(4096), block * 4096)
        os.close(fd)

    def reads_of(self, cmd, env, path):
        """Bytes read from PATH (by any descriptor naming it), from strace -y:
        a call another thread interrupted is counted where it resumes."""
        trace = os.path.join(self.root, "trace")
        capture("strace -f -qq -y -s 0 -e trace=read,pread64,preadv,preadv2 -e signal=none -o %s %s"
                % (trace, cmd), env=env)
        total = calls = 0
        opened = re.compile(r"^(\d+)\s+(?:read|pread64|preadv2?)\(\d+<([^>]*)>")
        result = re.compile(r"=\s+(-?\d+)")
        real = os.path.realpath(path)
        waiting = {}  # pid -> the path of its unfinished call
        with open(trace) as f:
            for line in f:
                pid = line.split(None, 1)[0]
                m = opened.match(line)
                if "resumed>" in line:
                    named = waiting.pop(pid, None)
                elif m:
                    named = m.group(2)
                    if "<unfinished" in line:
                        waiting[pid] = named
                        continue
                else:
                    continue
                got = result.search(line.rsplit(")", 1)[-1])
                if named == real and got and int(got.group(1)) > 0:
                    total += int(got.group(1))
                    calls += 1
        os.unlink(trace)
        return total, calls

    def case_repair(self, table):
        full = self.column("full")
        if full is None or not os.path.exists(COMMAND) or not shutil.which("strace"):
            log("repair: needs the full library, the command and strace")
            return
        d = os.path.join(full.base, "repair")
        home = full.home("repair")
        os.makedirs(d, exist_ok=True)
        os.makedirs(home, exist_ok=True)
        path = os.path.join(d, "big1")
        sh("dd if=%s of=%s bs=1M status=none" % (self.sources["1g"], path), env=full.env(home))
        ways = {"command": "%s --home %s repair %s" % (COMMAND, home, path),
                "open": "dd if=%s of=/dev/null count=0 status=none" % path}
        for way, cmd in ways.items():
            times = []
            for i in range(REPEATS):
                self.damage(path, 1000 + i * 7919)
                sh("cat %s > /dev/null" % path)
                # The command's status 1 says it repaired a block.
                times.append(timed(cmd, None, full.env(home), statuses=(0, 1)))
            self.damage(path, 99991)
            got, calls = self.reads_of(cmd, full.env(home), path)
            if way == "command":
                r = capture("%s --home %s check %s" % (COMMAND, home, path))
                if r.returncode != 0:
                    raise RuntimeError("the repaired file does not check clean: " + r.stdout.strip())
            table.add("repair of one block of 1 GiB, warm (%s)" % way,
                      {"full": secs(median_seconds(times))},
                      # Once, and a few blocks (the rebuilt one checked and read back).
                      [("reads of the file", round(got / GIB, 5), 1.0001), ("read calls", calls, None)])

    def case_scrub(self, table):
        full = self.column("full")
        if full is None or not os.path.exists(COMMAND):
            log("scrub: needs the command")
            return
        # varnostil scrub over the ext4 image: the 1 GiB file, and the tree
        # extracted under the full library, each beside its meta files.
        path, home = self.large_file(full)
        tree = os.path.join(full.base, "tarx")
        tree_home = full.home("tarx-full")
        if not os.path.isdir(tree):
            self.extract(full, tree, tree_home)
        full.mount.sync()
        targets = {"one 1 GiB file": ("%s --home %s scrub %s" % (COMMAND, home, os.path.dirname(path))),
                   "the tree": ("%s --home %s scrub %s" % (COMMAND, tree_home, tree))}
        # btrfs scrub of images that hold just the same content.
        scrub_mounts = {}
        for c in self.btrfs_columns():
            for what in targets:
                m = Mount(self.root, "%s-scrub-%s-%s" % (os.environ.get("BENCH_PREFIX", "varnostil-bench"),
                                                         c.mount.csum, "file" if "file" in what else "tree"),
                          "btrfs", c.mount.csum)
                try:
                    m.make(3)
                except RuntimeError as e:
                    log("btrfs scrub image refused: %s" % e)
                    m.remove()
                    continue
                self.mounts.append(m)
                if "file" in what:
                    sh("dd if=%s of=%s/big1 bs=1M status=none" % (self.sources["1g"], m.path))
                else:
                    sh("tar -xf %s -C %s" % (self.sources["tree"], m.path))
                m.sync()
                scrub_mounts[(c.label, what)] = m
        for what, cmd in targets.items():
            for temp in ("cold", "warm"):
                ours, theirs = [], {c.label: [] for c in self.btrfs_columns()}
                for _ in range(REPEATS):
                    if temp == "cold":
                        full.mount.cold()
                    else:
                        sh(cmd, check=False)
                    ours.append(timed(cmd, None, None))
                    for c in self.btrfs_columns():
                        m = scrub_mounts.get((c.label, what))
                        if m is None:
                            continue
                        if temp == "cold":
                            m.cold()
                        theirs[c.label].append(timed("btrfs scrub start -B %s" % m.path, None, None))
                med = {k: median_seconds(v) for k, v in theirs.items()}
                med["full"] = median_seconds(ours)
                cells = {k: secs(v) for k, v in med.items()}
                table.add("scrub of %s, %s" % (what, temp), cells,
                          [("varnostil/btrfs scrub (crc32c)", ratio(med["full"], med.get("btrfs crc32c")), 1.2),
                           ("(sha256)", ratio(med["full"], med.get("btrfs sha256")), None)])

    # -- system calls per created file

    def case_syscalls(self, table):
        if not shutil.which("strace"):
            log("syscalls: strace is not installed")
            return
        full = self.column("full")
        ext4 = self.column("ext4")
        if full is None:
            return
        count = min(FILES, 2000)
        names = capture("tar -tf %s | grep -v '/$' | head -%d" % (self.sources["tree"], count)).stdout.split()
        lst = os.path.join(self.root, "small.list")
        with open(lst, "w") as f:
            f.write("\n".join(names) + "\n")
        counts = {}
        for c in (ext4, full):
            dest = os.path.join(c.base, "strace")
            home = c.home("strace-" + c.label)
            for p in (dest, home):
                shutil.rmtree(p, ignore_errors=True)
                os.makedirs(p)
            summary = os.path.join(self.root, "summary")
            sh("strace -f -c -o %s tar -xf %s -T %s" % (summary, self.sources["tree"], lst), dest, c.env(home))
            calls = {}
            with open(summary) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 5 and parts[-1] not in ("total", "syscall") and parts[0][0].isdigit():
                        calls[parts[-1]] = int(parts[3])
            counts[c.label] = calls
        total = {k: sum(v.values()) / count for k, v in counts.items()}
        stores = sum(n for name, n in counts["full"].items() if name.startswith("rename")) / count
        table.add("system calls per created file (tar x, strace)",
                  {k: "%.1f" % v for k, v in total.items()},
                  [("full/ext4", ratio(total["full"], total["ext4"]), 2.0),
                   ("meta stores (renames) per file", round(stores, 3), 1.0)])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", default="", help="comma-separated cases")
    parser.add_argument("--list", action="store_true", help="list the cases")
    args = parser.parse_args()
    cases = "tar git cat1g fio coldcat openclose memory repair scrub syscalls".split()
    if args.list:
        print(" ".join(cases))
        return 0
    only = set(filter(None, args.only.split(",")))
    if only - set(cases):
        parser.error("unknown cases: %s (known: %s)" % (", ".join(sorted(only - set(cases))), " ".join(cases)))
    if not os.path.exists(LIBS["eight"]):
        log("build the libraries first (cmake --preset default && cmake --build --preset default)")
        return 1
    base = os.environ.get("BENCH_DIR", os.environ.get("TMPDIR", "/var/tmp"))
    root = tempfile.mkdtemp(prefix=os.environ.get("BENCH_PREFIX", "varnostil-bench") + ".", dir=base)
    bench = Bench(root, only)
    columns = None
    try:
        bench.set_up()
        columns = [c.label for c in bench.configs]
        table = Table(columns)
        log("%d cores, load %s, %d repeats" % (os.cpu_count(), open("/proc/loadavg").read().split()[0], REPEATS))
        table.print_head()
        bench.run_all(table)
        table.print_all()
        if os.environ.get("BENCH_WHOLE", "1") != "0" and not only:
            log("\n== bench/whole_process.sh (on the ext4 image)")
            whole = os.path.join(bench.root, "whole")
            os.makedirs(whole, exist_ok=True)
            env = dict(os.environ, BENCH_DIR=bench.mounts[0].path)
            sh(os.path.join(TOP, "bench", "whole_process.sh"), env=env, check=False, quiet=False)
    finally:
        bench.tear_down()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
