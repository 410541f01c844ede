// A day's work with ordinary programs, under each library. Every job runs
// twice from the same inputs: without the library (the reference) and under
// it. Under the full library every output must end exactly as in the
// reference, every file the job wrote must have a meta file in step with it,
// and one damaged block in each output must be repaired by the next read.
// The eight-name library sees only its eight calls: its hosts must still end
// as they would, and the jobs written with those calls alone must end right.
#include "harness.h"

#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;

namespace {

// One row of the table the test walks by index. The script runs once in each of two directories,
// so outputs are given relative to the job's directory, and the same relative path finds both the
// reference copy and the copy made under the library.
struct job {
    const char *name;
    std::vector<std::string> tools; // the job is skipped when one is missing
    const char *script;             // run by bash in the job's directory
    std::vector<std::string> outputs;
    bool eight_keeps = false; // the eight-name library keeps the outputs too
};

// Outputs are compared byte for byte with those of another run in another directory, so a script
// must not let time, owner or directory order into them: hence gzip -n, tar with --sort=name and
// --mtime=@0, and fixed git dates in the environment. The names become part of the test names, so
// they must be unique and hold only letters, digits and underscores.
const job jobs[] = {
    {"shell_redirections",
     {"bash", "dash"},
     R"(echo one > r; echo two >> r
for i in $(seq 3000); do echo "line $i"; done >> r
printf '%s\n' a b c > p; cat in.txt >> p
dash -c 'echo three >> r; echo x > d; cat in.txt >> d; cat in.bin > d2; cat v1 >> d2'
exec 3>>r; echo four >&3; exec 3>&-)",
     {"r", "p", "d", "d2"}},
    {"copies_and_moves",
     {"cp", "mv"},
     R"(cp v1 f; cat f > /dev/null; cp v2 f
cp v1 g; cp v2 g; cp in.bin h
cp -r dir dir2; cp -r dir/. dir2/; cp in.bin dir2/sub/c; mv dir2/a dir2/moved)",
     {"f", "g", "h", "dir2/moved", "dir2/b", "dir2/sub/c"}},
    {"text_tools",
     {"sed", "sort", "tee", "split", "perl", "ed", "vim"},
     R"(sed -i 's/line 1/LINE 1/' in.txt
sort -o sorted in.txt; sort -r -o in.txt in.txt
tee -a teed < in.txt > /dev/null; tee -a teed < v1 > /dev/null
split -b 7000 in.bin part_; cat part_* > joined
perl -pi -e 's/line 2/PERL 2/' in.txt
printf ',s/line 3/ED 3/\nw\nq\n' | ed -s in.txt
vim -u NONE -i NONE -N -es -c '%s/line 4/VIM 4/' -c 'wq' in.txt)",
     {"in.txt", "sorted", "teed", "joined", "part_aa", "part_ae"}},
    {"archives_and_blocks",
     {"gzip", "xz", "tar", "rsync", "dd", "truncate", "shred"},
     R"(gzip -k -n in.bin; xz -k -T1 in.bin; gzip -dc in.bin.gz > unz; xz -dc in.bin.xz > unx
tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf a.tar dir
mkdir x; tar -xf a.tar -C x
rsync -a dir/ r/; echo more >> dir/a; rsync -a dir/ r/
dd if=in.bin of=dd.out bs=1000 count=50 status=none
dd if=v1 of=dd.out bs=4096 seek=3 conv=notrunc status=none
cp v1 tr; truncate -s 30000 tr; truncate -s +5000 tr
cp v2 sh; shred -n 0 -z sh)",
     {"in.bin.gz", "in.bin.xz", "unz", "unx", "a.tar", "x/dir/a", "x/dir/sub/c", "r/a", "r/sub/c",
      "dd.out", "tr", "sh"}},
    {"sqlite",
     {"sqlite3", "tar", "rsync"},
     R"(sqlite3 db "create table t(k integer primary key, v text);
  with recursive c(x) as (select 1 union all select x + 1 from c where x < 10000)
  insert into t select x, printf('value %08d', x) from c;"
sqlite3 db "update t set v = 'changed' where k = 5000;"
sqlite3 db "vacuum;"
sqlite3 db "pragma journal_mode = wal; insert into t values (10001, 'wal row');
  update t set v = 'w' where k = 20;" > /dev/null
sqlite3 db ".backup bak"
tar --mtime=@0 --owner=0 --group=0 --numeric-owner -cf db.tar db bak
rsync -a db db.rs; cp db db.cp
sqlite3 db.cp "pragma integrity_check; select count(*), sum(k) from t;" > check.txt)",
     {"db", "bak", "db.tar", "db.rs", "db.cp", "check.txt"}},
    {"git",
     {"git"},
     R"(git -c init.defaultBranch=master init -q repo; cd repo
echo one > a; git add a; git commit -qm one
echo two >> a; cp ../in.txt t; git add a t; git commit -qm two
git checkout -qb side; echo three > b; git add b; git commit -qm three
git checkout -q master; echo four >> a; git commit -qam four
git merge -q --no-edit side; git gc -q
git checkout -q HEAD~1; git checkout -q master
git log --format='%H %s' > ../log.txt; git fsck --full > ../fsck.txt 2>&1)",
     {"log.txt", "fsck.txt", "repo/a", "repo/t", "repo/b"}},
    {"make_with_gcc",
     {"make", "gcc"},
     R"(mkdir src; cd src
for n in a b c; do printf 'int %s(int x) { return x * %d; }\n' $n ${#n} > $n.c; done
printf 'int a(int); int b(int); int c(int);\n#include <stdio.h>\nint main(void) { printf("%%d\\n", a(1) + b(2) + c(3)); return 0; }\n' > main.c
printf 'prog: a.o b.o c.o main.o\n\tgcc -o prog $^\n%%.o: %%.c\n\tgcc -O1 -c -o $@ $<\n' > Makefile
make -s -j3; ./prog > ../out.txt)",
     {"out.txt", "src/a.o", "src/main.o", "src/prog"}},
    {"python",
     {"python3"},
     R"(python3 - <<'EOF'
import os, mmap, shutil
with open('p1', 'wb') as f: f.write(bytes(range(256)) * 200)
with open('p1', 'ab') as f: f.write(b'appended' * 1000)
fd = os.open('p1', os.O_RDWR); os.ftruncate(fd, 40000); os.pwrite(fd, b'Z' * 5000, 10000); os.close(fd)
with open('p1', 'r+b') as f:
    m = mmap.mmap(f.fileno(), 0); m[100:110] = b'0123456789'; m[30000:30004] = b'mmap'
    m.flush(); m.close()
shutil.copy('p1', 'p2'); shutil.copyfile('in.bin', 'p3'); shutil.copytree('dir', 'pdir')
with open('p3', 'r+b') as f: f.seek(50000); f.write(b'python' * 100)
EOF)",
     {"p1", "p2", "p3", "pdir/a", "pdir/sub/c"}},
    {"fork_exec_threads",
     {"python3", "dd"},
     R"(python3 - <<'EOF'
import os, threading
fd = os.open('shared', os.O_RDWR | os.O_CREAT, 0o644)
def part(n):
    for i in range(20):
        os.pwrite(fd, bytes([65 + n]) * 3000, (n * 20 + i) * 3000)
threads = [threading.Thread(target=part, args=(n,)) for n in range(4)]
for t in threads: t.start()
for t in threads: t.join()
pid = os.fork()
if pid == 0:
    os.writev(fd, [b'child ' * 500, b'writes ' * 700])
    os.posix_fallocate(fd, 0, 300000)
    os._exit(0)
os.waitpid(pid, 0)
os.lseek(fd, 0, os.SEEK_END); os.write(fd, b'parent again' * 100)
pid = os.fork()
if pid == 0:
    os.execvp('dd', ['dd', 'if=v1', 'of=shared', 'bs=4096', 'seek=10', 'conv=notrunc', 'status=none'])
os.waitpid(pid, 0)
os.close(fd)
EOF)",
     {"shared"}},
    {"dd_and_cat",
     {"dd", "cat"},
     R"(dd if=in.bin of=o1 bs=4096 status=none; dd if=v1 of=o1 bs=1000 seek=7 conv=notrunc status=none
dd if=v2 of=o2 bs=512 status=none; cat o2 > /dev/null)",
     {"o1", "o2"},
     true},
};

// Asks through sh because "command -v" is a shell builtin, not a program to run. The tool's name
// goes into the command unquoted, so the table must hold plain words.
bool have(const std::string &tool) {
    options opt;
    // The probe is about the machine alone, so no library is loaded into it.
    opt.preload = false;
    return run({"sh", "-c", "command -v " + tool}, opt).status == 0;
}

// The same inputs in every directory: random blocks, text, a small tree.
void prepare(const std::string &dir) {
    // Fixed seeds give the reference and the work directory equal inputs; different seeds keep v1
    // and v2 apart, so copying one over the other really changes blocks. 100000 bytes are 24 full
    // blocks and a tail of 1696, while 65536 are exactly 16 blocks, so both file endings occur.
    write_file(dir + "/in.bin", random_bytes(100000, 1));
    write_file(dir + "/v1", random_bytes(65536, 2));
    write_file(dir + "/v2", random_bytes(65536, 3));
    std::string text;
    // 7919 shares no factor with 3000, so each number from 0 to 2999 comes up exactly once in
    // scattered order: 0, 1919, 838 and so on. That leaves the sort commands real work, with no
    // equal lines.
    for (int i = 0; i < 3000; ++i)
        text += "line " + std::to_string((i * 7919) % 3000) + "\n";
    write_file(dir + "/in.txt", text);
    // mkdir makes no parents and fails on an existing directory, so dir comes before dir/sub and
    // prepare needs a directory that does not hold them yet.
    ASSERT_EQ(mkdir((dir + "/dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/dir/sub").c_str(), 0755), 0);
    write_file(dir + "/dir/a", random_bytes(10000, 4));
    write_file(dir + "/dir/b", random_bytes(5000, 5));
    write_file(dir + "/dir/sub/c", random_bytes(20000, 6));
}

// Every regular file under dir, as paths relative to it.
void files_under(const std::string &dir, const std::string &prefix, std::set<std::string> *out) {
    // The recursion keeps dir fixed and lengthens prefix, so a file two levels down is inserted as
    // "dir/sub/c". The top call passes an empty prefix.
    DIR *d = opendir((dir + "/" + prefix).c_str());
    // A directory that cannot be opened counts as empty.
    if (d == nullptr) return;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string rel = prefix.empty() ? name : prefix + "/" + name;
        struct stat st;
        // lstat does not follow symbolic links: a link is neither listed nor descended into, so a
        // link to a parent cannot make the walk endless.
        if (lstat((dir + "/" + rel).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            files_under(dir, rel, out);
        else if (S_ISREG(st.st_mode))
            out->insert(rel);
    }
    closedir(d);
}

enum class which { eight, full };

// The parameter is a pair: the library to load and an index into jobs.
class day_of_work : public process_test,
                    public ::testing::WithParamInterface<std::tuple<which, size_t>> {
  protected:
    // The base goes first because the paths here are built on root. The user and tmp directories
    // must exist before a job runs, since job_options names them as HOME and TMPDIR.
    void SetUp() override {
        process_test::SetUp();
        reference = root + "/reference";
        ASSERT_EQ(mkdir(reference.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/user").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/tmp").c_str(), 0755), 0);
    }

    // Both runs get the same environment and differ only in cwd, until the test adds LD_PRELOAD.
    // An empty HOME and GIT_CONFIG_NOSYSTEM keep the machine's git settings out, LC_ALL=C fixes
    // the sort order, and fixed names and dates make the commit hashes in log.txt repeat.
    options job_options(const std::string &cwd) const {
        options opt;
        opt.cwd = cwd;
        opt.timeout_seconds = 300;
        opt.env = {{"HOME", root + "/user"},
                   {"TMPDIR", root + "/tmp"},
                   {"LC_ALL", "C"},
                   {"TZ", "UTC"},
                   {"GIT_AUTHOR_NAME", "A U Thor"},
                   {"GIT_AUTHOR_EMAIL", "author@example.com"},
                   {"GIT_COMMITTER_NAME", "A U Thor"},
                   {"GIT_COMMITTER_EMAIL", "author@example.com"},
                   {"GIT_AUTHOR_DATE", "2020-01-01T00:00:00Z"},
                   {"GIT_COMMITTER_DATE", "2020-01-01T00:00:00Z"},
                   {"GIT_CONFIG_NOSYSTEM", "1"},
                   {"PYTHONDONTWRITEBYTECODE", "1"}};
        return opt;
    }

    // The file holds its meta file's digests and parity: the meta file exists,
    // its parity and the slots of the file's blocks are what the content gives,
    // and any further slots are zero (their count follows the allocation).
    ::testing::AssertionResult protected_now(const std::string &name) const {
        std::string meta_file = meta_of(name);
        if (!exists(meta_file)) return ::testing::AssertionFailure() << "no meta file for " << name;
        std::string meta = read_file(meta_file);
        std::string expected = expected_meta(path(name));
        // Rounds up, so a partial last block counts: 10000 bytes give 3 blocks and used = 4096 +
        // 16 * 3 = 4144. An empty file gives 0 blocks, and only the first 4096 bytes are compared.
        size_t blocks = (read_file(path(name)).size() + 4095) / 4096;
        size_t used = 4096 + 16 * blocks;
        if (meta.size() < used)
            return ::testing::AssertionFailure() << "meta file of " << name << " too short";
        if (meta.substr(0, used) != expected.substr(0, used))
            return ::testing::AssertionFailure() << "meta file of " << name << " out of step";
        // A meta file exactly used bytes long has nothing left to search and passes.
        if (meta.find_first_not_of('\0', used) != std::string::npos)
            return ::testing::AssertionFailure() << "meta file of " << name << ": stray slots";
        return ::testing::AssertionSuccess();
    }

    // Directory of the run without the library. Its outputs are the wanted bytes twice: right
    // after the job, and again after the repair.
    std::string reference;
};

TEST_P(day_of_work, leaves_files_as_without_the_library) {
    auto [library_kind, index] = GetParam();
    const job &j = jobs[index];
    // The skip leaves the test body before any input is written or job run.
    for (const auto &tool : j.tools)
        if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
    prepare(reference);
    prepare(work);
    // Taken before the job runs, so that files it creates can be told from the inputs afterwards.
    std::set<std::string> inputs;
    files_under(work, "", &inputs);

    // The reference goes first: if the script fails even here, the cause lies in the job or the
    // machine, and the test stops before blaming the library.
    result ref = plain({"bash", "-c", j.script}, job_options(reference));
    ASSERT_EQ(ref.status, 0) << ref.err;

    options opt = job_options(work);
    std::string lib = library_kind == which::full ? full_library() : library();
    // The same opt later runs cat, so the library that kept the outputs is also the one asked to
    // repair them.
    opt.env["LD_PRELOAD"] = lib;
    result r = under({"bash", "-c", j.script}, opt);
    // Only an end by signal fails here; a nonzero status is still accepted, as the eight-name
    // library may leave a job with files it does not keep.
    ASSERT_TRUE(r.exited()) << "ended by signal " << r.signal << "\n" << r.err;

    // The eight-name library's hosts end normally; what it cannot see it does
    // not keep, so only the jobs written with its calls alone are held to the rest.
    if (library_kind == which::eight && !j.eight_keeps) return;

    ASSERT_EQ(r.status, 0) << r.err;
    // The script's status is that of its last command, so an earlier command's complaint shows up
    // here. It is compared with the reference, not with an empty string, because tools may write
    // to stderr in a normal run.
    EXPECT_EQ(r.err, ref.err);
    for (const auto &o : j.outputs)
        EXPECT_TRUE(same_bytes(read_file(path(o)), read_file(reference + "/" + o))) << o;

    // Every file the job wrote is protected.
    std::set<std::string> now;
    files_under(work, "", &now);
    // A file the job created must have a meta file, or protected_now fails. An input may have
    // none, for instance when the job never touched it, and is checked only where one exists.
    for (const auto &f : now)
        if (!inputs.count(f) || exists(meta_of(f))) {
            EXPECT_TRUE(protected_now(f));
        }

    // One damaged block in each output is repaired by the next read.
    std::vector<std::string> damaged;
    for (const auto &o : j.outputs) {
        // The damage goes to byte 4196, in the second block, so smaller outputs are left out:
        // dir2/b with 5000 bytes is skipped, x/dir/a with 10000 is damaged.
        if (file_size(path(o)) < 2 * 4096) continue;
        damage(o, 4096 + 100);
        damaged.push_back(o);
    }
    // Reading starts only after every chosen output is damaged. Each must come back right twice:
    // in what cat prints and in the file itself, so serving repaired bytes without writing them
    // back would fail.
    for (const auto &o : damaged) {
        result c = under({"cat", o}, opt);
        EXPECT_EQ(c.status, 0) << o << ": " << c.err;
        std::string want = read_file(reference + "/" + o);
        EXPECT_TRUE(same_bytes(c.out, want)) << o;
        EXPECT_TRUE(same_bytes(read_file(path(o)), want)) << o << " on disk";
    }
}

// Every job appears once per library, so the prefix keeps names unique, as in full_sqlite and
// eight_sqlite.
std::string job_name(const ::testing::TestParamInfo<std::tuple<which, size_t>> &info) {
    return std::string(std::get<0>(info.param) == which::full ? "full_" : "eight_") +
           jobs[std::get<1>(info.param)].name;
}

// Range stops before its end value, so the indexes are exactly those of jobs, and a new row gets
// its two tests without a change here.
INSTANTIATE_TEST_SUITE_P(jobs, day_of_work,
                         ::testing::Combine(::testing::Values(which::full, which::eight),
                                            ::testing::Range<size_t>(0, std::size(jobs))),
                         job_name);

} // namespace
