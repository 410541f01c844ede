#include "frame/event_log.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>

#include "frame/descriptor_room.h"
#include "frame/full_io.h"
#include "frame/open_file.h"
#include "frame/real_calls.h"
#include "frame/scratch.h"

extern char *program_invocation_short_name;

namespace varnostil {

namespace {

bool to_syslog = false;
char program[32] = "?";

// The last event this process recorded (its fields packed), so that a
// repeated one is left out.
std::atomic<uint64_t> last_inode{0}, last_block_and_kind{0};
std::atomic<int> last_pid{0};

// Appends to a line of known capacity; what does not fit is cut, and the
// line is still whole (it ends in a newline, see finish).
class line_builder {
  public:
    line_builder(char *out, size_t capacity) : out_(out), capacity_(capacity - 1) {}
    line_builder &text(const char *s) {
        while (*s != '\0' && length_ < capacity_)
            out_[length_++] = *s++;
        return *this;
    }
    line_builder &number(uint64_t value, int width = 1) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 || n < width);
        while (n > 0 && length_ < capacity_)
            out_[length_++] = digits[--n];
        return *this;
    }
    // Bytes below 0x21, 0x7f and backslash as \xHH: the line stays one line
    // and its fields stay apart.
    line_builder &escaped(const char *s) {
        static const char hex[] = "0123456789abcdef";
        for (; *s != '\0'; ++s) {
            unsigned char c = static_cast<unsigned char>(*s);
            if (c > 0x20 && c != 0x7f && c != '\\') {
                if (length_ >= capacity_) break;
                out_[length_++] = static_cast<char>(c);
            } else {
                if (length_ + 4 > capacity_) break;
                out_[length_++] = '\\';
                out_[length_++] = 'x';
                out_[length_++] = hex[c >> 4];
                out_[length_++] = hex[c & 15];
            }
        }
        return *this;
    }
    size_t finish() {
        out_[length_++] = '\n';
        return length_;
    }
    size_t length() const { return length_; }

  private:
    char *out_;
    size_t capacity_;
    size_t length_ = 0;
};

// The civil date of a day count since 1970-01-01 (proleptic Gregorian), made
// here: gmtime_r may take the time zone's lock.
void civil_date(int64_t days, int64_t *year, unsigned *month, unsigned *day) {
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(days - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2);
}

void timestamp(line_builder &line) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t seconds = now.tv_sec, days = seconds / 86400, rest = seconds % 86400;
    if (rest < 0) rest += 86400, --days;
    int64_t year;
    unsigned month, day;
    civil_date(days, &year, &month, &day);
    line.number(static_cast<uint64_t>(year), 4).text("-").number(month, 2).text("-").number(day, 2);
    line.text("T").number(static_cast<uint64_t>(rest / 3600), 2).text(":");
    line.number(static_cast<uint64_t>(rest / 60 % 60), 2).text(":");
    line.number(static_cast<uint64_t>(rest % 60), 2).text(".");
    line.number(static_cast<uint64_t>(now.tv_nsec / 1000000), 3).text("Z");
}

const char *kind_name(event_kind kind) {
    switch (kind) {
    case event_kind::repaired:
        return "repaired";
    case event_kind::refused:
        return "refused";
    case event_kind::beyond_repair:
        return "beyond-repair";
    }
    return "?";
}

// "<home>/.events.<uid>" into out (path_buffer::size bytes); suffix appended.
bool log_path(char *out, uid_t uid, const char *suffix) {
    line_builder name(out, path_buffer::size);
    name.text(home_dir[0] != '\0' ? home_dir : "").text("/.events.").number(uid).text(suffix);
    out[name.length()] = '\0';
    return name.length() + 1 < path_buffer::size;
}

// The user's own log, open for appending: a regular file of one name that the
// user owns. A log past its limit is set aside first.
int open_log(uid_t uid) {
    path_buffer path;
    if (!log_path(path.chars(), uid, "")) return -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = own_open(path.chars(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                              O_NOCTTY,
                          0600);
        if (fd < 0) return -1;
        struct stat st;
        if (o_fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid ||
            st.st_nlink != 1) {
            o_close(fd);
            return -1;
        }
        // The user's own log, made more open by hand: it names their files.
        if ((st.st_mode & 077) != 0) o_fchmod(fd, 0600);
        if (static_cast<uint64_t>(st.st_size) < event_log_limit || attempt == 1) return fd;
        // Full: kept as ".1" (the one before goes), and a new log begun. Where
        // that name cannot be taken (another user's file in a shared
        // directory), this log starts again empty.
        path_buffer old;
        if (!log_path(old.chars(), uid, ".1") || o_rename(path.chars(), old.chars()) != 0) {
            if (o_ftruncate(fd, 0) == 0) return fd;
        }
        o_close(fd);
    }
    return -1;
}

// One datagram to the system log: "<12>varnostil[PID]: MESSAGE" (user
// facility, warning).
void send_to_syslog(const char *message, size_t length, int pid) {
    scratch buffer(length + 64);
    line_builder datagram(buffer.chars(), length + 64);
    datagram.text("<12>varnostil[").number(static_cast<uint64_t>(pid)).text("]: ");
    size_t head = datagram.length();
    memcpy(buffer.chars() + head, message, length);
    int fd = o_socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, "/dev/log", sizeof "/dev/log");
    o_sendto(fd, buffer.chars(), head + length, MSG_NOSIGNAL,
             reinterpret_cast<const struct sockaddr *>(&address), sizeof address);
    o_close(fd);
}

} // namespace

void take_event_settings() {
    const char *wanted = getenv("VARNOSTIL_SYSLOG");
    to_syslog = wanted != nullptr && wanted[0] != '\0' && strcmp(wanted, "0") != 0;
    const char *name = program_invocation_short_name;
    if (name != nullptr && name[0] != '\0') {
        size_t n = strnlen(name, sizeof program - 1);
        memcpy(program, name, n);
        program[n] = '\0';
    }
}

void note_event(const open_file *record, int64_t block, event_kind kind) {
    int saved_errno = errno;
    int pid = static_cast<int>(getpid());
    uint64_t block_and_kind =
        (static_cast<uint64_t>(block + 1) << 2) | static_cast<uint64_t>(kind);
    if (last_pid.load(std::memory_order_relaxed) == pid &&
        last_inode.load(std::memory_order_relaxed) == record->inode &&
        last_block_and_kind.load(std::memory_order_relaxed) == block_and_kind) {
        errno = saved_errno;
        return;
    }
    last_pid.store(pid, std::memory_order_relaxed);
    last_inode.store(record->inode, std::memory_order_relaxed);
    last_block_and_kind.store(block_and_kind, std::memory_order_relaxed);

    // The file's name as the kernel has it now (absolute), else the name it
    // was opened by. The descriptor may have been closed behind the library
    // and its number given to another file: the name counts only when it
    // leads to the record's file.
    path_buffer name;
    const char *file = record->path;
    {
        char link[40];
        line_builder l(link, sizeof link);
        l.text("/proc/self/fd/").number(static_cast<uint64_t>(record->fd));
        link[l.length()] = '\0';
        ssize_t n = record->fd >= 0 ? o_readlink(link, name.chars(), path_buffer::size - 1) : -1;
        struct stat st;
        if (n > 0 && name.chars()[0] == '/') {
            name.chars()[n] = '\0';
            if (o_stat(name.chars(), &st) == 0 && record->names(st)) file = name.chars();
        }
    }
    constexpr size_t line_size = 4 * meta_path_size + 256;
    scratch buffer(line_size);
    line_builder line(buffer.chars(), line_size);
    timestamp(line);
    size_t after_time = line.length() + 1;
    line.text(" ").text(kind_name(kind)).text(" pid=").number(static_cast<uint64_t>(pid));
    line.text(" program=").escaped(program).text(" block=");
    if (block >= 0)
        line.number(static_cast<uint64_t>(block));
    else
        line.text("-");
    line.text(" file=").escaped(file != nullptr ? file : "?");
    size_t length = line.finish();

    uid_t uid = geteuid();
    int fd = open_log(uid);
    if (fd >= 0) {
        // One write with O_APPEND: lines of processes that record at once
        // do not mix. None past the host's file size limit (its signal would
        // end the host).
        if (own_file_may_grow(fd, static_cast<off_t>(length))) o_write(fd, buffer.chars(), length);
        o_close(fd);
    }
    if (to_syslog) send_to_syslog(buffer.chars() + after_time, length - after_time - 1, pid);
    errno = saved_errno;
}

} // namespace varnostil
