// Leases on POSIX systems: Linux's F_SETLEASE where the system has it, none elsewhere; and what
// /proc tells of the processes that write the log or wait for the run's lock on it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.hpp"

namespace platform {

namespace {

// What the kernel breaks a lease after when /proc does not say: its default.
constexpr std::int64_t default_lease_break_milliseconds = 45000;

int descriptor_of(FileHandle file) {
    return static_cast<int>(file.native);
}

int open_retrying(const char* path) {
    int descriptor;
    do {
        descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

}  // namespace

Status take_lease(FileHandle file, LeaseKind kind) {
#if defined(F_SETLEASE)
    if (::fcntl(descriptor_of(file), F_SETLEASE, kind == LeaseKind::read ? F_RDLCK : F_WRLCK) ==
        0) {
        return Status{};
    }
    const int error = errno;
    switch (error) {
        case EAGAIN:
        case EBUSY:
            return Status{Problem::busy, static_cast<std::uint32_t>(error)};
        case EACCES:
        case EPERM:
            return Status{Problem::not_allowed, static_cast<std::uint32_t>(error)};
        case EINVAL:
        case ENOSYS:
        case EOPNOTSUPP:
            return Status{Problem::unsupported, static_cast<std::uint32_t>(error)};
        default:
            return Status{Problem::failed, static_cast<std::uint32_t>(error)};
    }
#else
    static_cast<void>(file);
    static_cast<void>(kind);
    return Status{Problem::unsupported, 0};
#endif
}

// A break in progress, or done, changes what F_GETLEASE gives from the type taken to the one the
// breaker can live with.
bool lease_unasked(FileHandle file, LeaseKind kind) {
#if defined(F_SETLEASE)
    return ::fcntl(descriptor_of(file), F_GETLEASE) == (kind == LeaseKind::read ? F_RDLCK : F_WRLCK);
#else
    static_cast<void>(file);
    static_cast<void>(kind);
    return false;
#endif
}

void release_lease(FileHandle file) {
#if defined(F_SETLEASE)
    ::fcntl(descriptor_of(file), F_SETLEASE, F_UNLCK);
#else
    static_cast<void>(file);
#endif
}

std::int64_t lease_break_milliseconds() {
    static std::int64_t milliseconds = -1;
    if (milliseconds >= 0) {
        return milliseconds;
    }
    milliseconds = default_lease_break_milliseconds;
    const int file = open_retrying("/proc/sys/fs/lease-break-time");
    if (file < 0) {
        return milliseconds;
    }
    char text[24];
    const ssize_t got = ::read(file, text, sizeof text - 1);
    ::close(file);
    std::int64_t seconds = 0;
    ssize_t digits = 0;
    while (digits < got && digits < 9 && text[digits] >= '0' && text[digits] <= '9') {
        seconds = seconds * 10 + (text[digits] - '0');
        ++digits;
    }
    if (digits > 0) {
        milliseconds = seconds * 1000;
    }
    return milliseconds;
}

namespace {

// Calls `each` with every line of the file at `path` that fits in a line of 256 bytes, NUL ended
// and with a blank after its last word; false when the file could not be read whole.
template <class Each>
bool each_line(const char* path, Each each) {
    const int file = open_retrying(path);
    if (file < 0) {
        return false;
    }
    char block[4096];
    char line[256];
    std::size_t used = 0;
    bool read_whole = true;
    for (;;) {
        const ssize_t got = ::read(file, block, sizeof block);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            read_whole = got == 0;
            break;
        }
        for (ssize_t index = 0; index < got; ++index) {
            if (block[index] != '\n') {
                if (used < sizeof line - 2) {
                    line[used] = block[index];
                }
                ++used;
                continue;
            }
            if (used < sizeof line - 2) {
                line[used] = ' ';
                line[used + 1] = '\0';
                each(line);
            }
            used = 0;
        }
    }
    ::close(file);
    return read_whole;
}

// One line of /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 00:2f:5678 0 EOF", with "-> " after
// the number where the process waits for the lock. The file is named by the device of its file
// system as the kernel keeps it, which is not always what fstat gives (a btrfs subvolume has a
// device of its own), and its inode.
struct LockLine {
    bool waits = false;
    bool flock = false;
    std::uint32_t process = 0;
    char file[48] = {};
};

bool parse_lock_line(const char* line, LockLine& parsed) {
    const char* words[8] = {};
    std::size_t lengths[8] = {};
    std::size_t count = 0;
    for (const char* at = line; *at != '\0' && count < 8;) {
        while (*at == ' ' || *at == '\t') {
            ++at;
        }
        const char* word = at;
        while (*at != '\0' && *at != ' ' && *at != '\t') {
            ++at;
        }
        if (at > word) {
            words[count] = word;
            lengths[count++] = static_cast<std::size_t>(at - word);
        }
    }
    const std::size_t first = count > 1 && lengths[1] == 2 && std::strncmp(words[1], "->", 2) == 0
                                  ? 2
                                  : 1;
    if (count < first + 5 || lengths[first + 4] >= sizeof parsed.file) {
        return false;
    }
    parsed.waits = first == 2;
    parsed.flock = lengths[first] == 5 && std::strncmp(words[first], "FLOCK", 5) == 0;
    std::uint32_t process = 0;
    for (std::size_t index = 0; index < lengths[first + 3]; ++index) {
        const char digit = words[first + 3][index];
        if (digit < '0' || digit > '9') {
            return false;
        }
        process = process * 10 + static_cast<std::uint32_t>(digit - '0');
    }
    parsed.process = process;
    std::memcpy(parsed.file, words[first + 4], lengths[first + 4]);
    parsed.file[lengths[first + 4]] = '\0';
    return true;
}

// Whether `file`, as /proc/locks names it, ends in the inode number `inode`.
bool names_inode(const char* file, unsigned long long inode) {
    char tail[32];
    const int length = std::snprintf(tail, sizeof tail, ":%llu", inode);
    const std::size_t file_length = std::strlen(file);
    return length > 0 && static_cast<std::size_t>(length) <= file_length &&
           std::strcmp(file + file_length - static_cast<std::size_t>(length), tail) == 0;
}

// Whether what snprintf gave, `length`, fitted in `capacity` bytes.
bool fits(int length, std::size_t capacity) {
    return length > 0 && static_cast<std::size_t>(length) < capacity;
}

bool all_digits(const char* name) {
    if (*name == '\0') {
        return false;
    }
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') {
            return false;
        }
    }
    return true;
}

// What one look at a descriptor, a thread or a process in /proc found. Of the errors, only those
// that say a process or its thread ended while the look went on are facts: it writes nothing
// more. Any other leaves the look unfinished.
enum class Seen { writes, does_not_write, unknown };

// Whether `error`, from a name under /proc/PID, says that the process or its thread ended: ENOENT,
// or ESRCH where it ended between the listing of /proc and the look at it (also ENOENT for a
// descriptor closed meanwhile).
bool ended(int error) {
    return error == ENOENT || error == ESRCH;
}

// Whether the descriptor `name` of `owner` (/proc/PID or /proc/PID/task/TID) is open on the file
// `opened` for writing, as its fdinfo's flags say; `vanished` tells of one closed meanwhile.
Seen writes_through(const char* owner, const char* name, const struct stat& opened,
                    bool& vanished) {
    char path[112];
    struct stat target;
    if (!fits(std::snprintf(path, sizeof path, "%s/fd/%s", owner, name), sizeof path)) {
        return Seen::unknown;
    }
    // A descriptor whose file the system will not show (one of a process with more privilege than
    // the run, such as a container's init) may be the log's: the look is not whole.
    if (::stat(path, &target) != 0) {
        vanished = vanished || errno == ENOENT;
        return ended(errno) ? Seen::does_not_write : Seen::unknown;
    }
    if (target.st_dev != opened.st_dev || target.st_ino != opened.st_ino) {
        return Seen::does_not_write;
    }
    if (!fits(std::snprintf(path, sizeof path, "%s/fdinfo/%s", owner, name), sizeof path)) {
        return Seen::unknown;
    }
    bool flags_read = false;
    bool writes = false;
    errno = 0;
    const bool read = each_line(path, [&](const char* line) {
        if (std::strncmp(line, "flags:", 6) == 0) {
            const unsigned long flags = std::strtoul(line + 6, nullptr, 8);
            flags_read = true;
            writes = (flags & O_ACCMODE) != O_RDONLY;
        }
    });
    if (!read || !flags_read) {
        vanished = vanished || (!read && errno == ENOENT);
        return !read && ended(errno) ? Seen::does_not_write : Seen::unknown;
    }
    return writes ? Seen::writes : Seen::does_not_write;
}

// One listing of the descriptors of `owner`, as descriptors_of; `vanished` tells of a descriptor
// listed and closed before it was looked at.
Seen listed_descriptors_of(const char* owner, const struct stat& opened, bool& listed,
                           bool& vanished) {
    listed = false;
    vanished = false;
    char path[96];
    if (!fits(std::snprintf(path, sizeof path, "%s/fd", owner), sizeof path)) {
        return Seen::unknown;
    }
    DIR* descriptors = ::opendir(path);
    if (descriptors == nullptr) {
        return ended(errno) ? Seen::does_not_write : Seen::unknown;
    }
    Seen seen = Seen::does_not_write;
    for (;;) {
        errno = 0;
        const struct dirent* descriptor = ::readdir(descriptors);
        if (descriptor == nullptr) {
            if (errno != 0 && !ended(errno)) {
                seen = Seen::unknown;
            }
            break;
        }
        if (!all_digits(descriptor->d_name)) {
            continue;
        }
        listed = true;
        const Seen through = writes_through(owner, descriptor->d_name, opened, vanished);
        if (through == Seen::writes) {
            seen = Seen::writes;
            break;
        }
        if (through == Seen::unknown) {
            seen = Seen::unknown;
        }
    }
    ::closedir(descriptors);
    return seen;
}

// What the descriptors of `owner` (/proc/PID or /proc/PID/task/TID) show of the file `opened`;
// `listed` tells whether the table listed any descriptor at all. A task that has left its table
// (a thread group's leader after pthread_exit, a process on its way out) lists none. A process
// that closed a descriptor while it was looked at may have moved it to one the listing came too
// early for (dup2, then close): its table is listed again, a few times at the most.
Seen descriptors_of(const char* owner, const struct stat& opened, bool& listed) {
    constexpr int listings = 4;
    for (int listing = 1;; ++listing) {
        bool vanished = false;
        const Seen seen = listed_descriptors_of(owner, opened, listed, vanished);
        if (seen == Seen::writes || !vanished) {
            return seen;
        }
        if (listing == listings) {
            return Seen::unknown;
        }
    }
}

// What the threads of the process `process` (/proc/PID/task/TID) show of the file `opened`, each
// as `look` tells, the leader's too unless `leader` is false: one that writes is enough, and one
// that cannot be looked at leaves the answer unknown.
template <typename Look>
Seen each_thread(const char* process, bool leader, Look look) {
    char path[64];
    if (!fits(std::snprintf(path, sizeof path, "/proc/%s/task", process), sizeof path)) {
        return Seen::unknown;
    }
    DIR* threads = ::opendir(path);
    if (threads == nullptr) {
        return ended(errno) ? Seen::does_not_write : Seen::unknown;
    }
    Seen seen = Seen::does_not_write;
    for (;;) {
        errno = 0;
        const struct dirent* thread = ::readdir(threads);
        if (thread == nullptr) {
            if (errno != 0 && !ended(errno)) {
                seen = Seen::unknown;
            }
            break;
        }
        if (!all_digits(thread->d_name) ||
            (!leader && std::strcmp(thread->d_name, process) == 0)) {
            continue;
        }
        char owner[96];
        if (!fits(std::snprintf(owner, sizeof owner, "/proc/%s/task/%s", process, thread->d_name),
                  sizeof owner)) {
            seen = Seen::unknown;
            continue;
        }
        const Seen own = look(static_cast<const char*>(owner));
        if (own == Seen::writes) {
            seen = Seen::writes;
            break;
        }
        if (own == Seen::unknown) {
            seen = Seen::unknown;
        }
    }
    ::closedir(threads);
    return seen;
}

// The descriptors of every thread of the process `process` but its leader's: threads share one
// table, which stays with the others once the leader has ended. A process whose task directory
// counts one thread (its links are the threads and two) has no other to look at.
Seen threads_of(const char* process, const struct stat& opened) {
    char path[64];
    struct stat tasks;
    if (!fits(std::snprintf(path, sizeof path, "/proc/%s/task", process), sizeof path)) {
        return Seen::unknown;
    }
    if (::stat(path, &tasks) != 0) {
        return ended(errno) ? Seen::does_not_write : Seen::unknown;
    }
    if (tasks.st_nlink <= 3) {
        return Seen::does_not_write;
    }
    return each_thread(process, false, [&opened](const char* owner) {
        bool listed = false;
        return descriptors_of(owner, opened, listed);
    });
}

// What the process `process` shows of the file `opened`: its descriptors, and where it lists none
// (its leader ended, or it is ending), those of its other threads.
Seen process_writes(const char* process, const struct stat& opened) {
    char owner[64];
    if (!fits(std::snprintf(owner, sizeof owner, "/proc/%s", process), sizeof owner)) {
        return Seen::unknown;
    }
    bool listed = false;
    const Seen own = descriptors_of(owner, opened, listed);
    if (own == Seen::writes || listed) {
        return own;
    }
    const Seen others = threads_of(process, opened);
    return others == Seen::does_not_write ? own : others;
}

// Whether /proc lists only some processes to this run: mounted with hidepid=invisible (2) or
// ptraceable (4), it leaves out those the run may not trace, unless the run may trace any
// (CAP_SYS_PTRACE). Read once: neither changes during a run.
bool processes_hidden() {
    static int hidden = -1;
    if (hidden >= 0) {
        return hidden == 1;
    }
    bool hides = false;
    bool mount_read = false;
    const bool read = each_line("/proc/self/mountinfo", [&](const char* line) {
        // "36 25 0:5 / /proc rw,nosuid - proc proc rw,hidepid=invisible "
        const char* point = std::strchr(line, '/');
        if (point == nullptr) {
            return;
        }
        const char* after_root = std::strchr(point, ' ');
        if (after_root == nullptr || std::strncmp(after_root, " /proc ", 7) != 0) {
            return;
        }
        const char* separator = std::strstr(after_root, " - ");
        if (separator == nullptr || std::strncmp(separator, " - proc ", 8) != 0) {
            return;
        }
        mount_read = true;
        const char* option = std::strstr(separator, "hidepid=");
        hides = option != nullptr &&
                (std::strncmp(option + 8, "invisible", 9) == 0 ||
                 std::strncmp(option + 8, "ptraceable", 10) == 0 || option[8] == '2' ||
                 option[8] == '4');
    });
    bool may_trace = false;
    each_line("/proc/self/status", [&](const char* line) {
        if (std::strncmp(line, "CapEff:", 7) == 0) {
            constexpr unsigned long long sys_ptrace = 1ull << 19;
            may_trace = (std::strtoull(line + 7, nullptr, 16) & sys_ptrace) != 0;
        }
    });
    hidden = (!read || !mount_read || hides) && !may_trace ? 1 : 0;
    return hidden == 1;
}

}  // namespace

// The run's own lock on the file is listed with the run's process id and the file's inode: the
// waits for it are the "->" lines that name the file as that line does.
ProcessList lock_waiters(FileHandle file) {
    ProcessList waiters;
    struct stat opened;
    if (::fstat(descriptor_of(file), &opened) != 0) {
        waiters.whole = false;
        return waiters;
    }
    const auto self = static_cast<std::uint32_t>(::getpid());
    const auto inode = static_cast<unsigned long long>(opened.st_ino);
    char own[sizeof LockLine{}.file] = {};
    bool ambiguous = false;
    bool read = each_line("/proc/locks", [&](const char* line) {
        LockLine parsed;
        if (parse_lock_line(line, parsed) && !parsed.waits && parsed.flock &&
            parsed.process == self && names_inode(parsed.file, inode)) {
            ambiguous = ambiguous || (own[0] != '\0' && std::strcmp(own, parsed.file) != 0);
            std::memcpy(own, parsed.file, sizeof own);
        }
    });
    if (!read || own[0] == '\0' || ambiguous) {
        waiters.whole = false;
        return waiters;
    }
    read = each_line("/proc/locks", [&](const char* line) {
        LockLine parsed;
        if (parse_lock_line(line, parsed) && parsed.waits && parsed.flock &&
            std::strcmp(parsed.file, own) == 0) {
            waiters.add(parsed.process);
        }
    });
    waiters.whole = waiters.whole && read;
    return waiters;
}

// Every process's descriptors, as /proc shows them: only root sees those of every user's
// processes, and a process whose descriptors are hidden makes the list not whole.
ProcessList writers_of(FileHandle file) {
    ProcessList writers;
    struct stat opened;
    DIR* processes = ::opendir("/proc");
    if (::fstat(descriptor_of(file), &opened) != 0 || processes == nullptr) {
        if (processes != nullptr) {
            ::closedir(processes);
        }
        writers.whole = false;
        return writers;
    }
    char self[24];
    std::snprintf(self, sizeof self, "%ld", static_cast<long>(::getpid()));
    for (;;) {
        errno = 0;
        const struct dirent* process = ::readdir(processes);
        if (process == nullptr) {
            writers.whole = writers.whole && errno == 0;
            break;
        }
        if (!all_digits(process->d_name) || std::strcmp(process->d_name, self) == 0) {
            continue;
        }
        const Seen seen = process_writes(process->d_name, opened);
        if (seen == Seen::writes) {
            writers.add(static_cast<std::uint32_t>(std::strtoul(process->d_name, nullptr, 10)));
        } else if (seen == Seen::unknown) {
            writers.whole = false;
        }
    }
    ::closedir(processes);
    writers.whole = writers.whole && !processes_hidden();
    return writers;
}

namespace {

// Whether the task `owner` (/proc/PID/task/TID) is blocked in flock on a descriptor of the file
// `opened`, as the kernel tells of the call it is in: "73 0x9 0x2 ..." is flock(9, LOCK_EX) on
// x86-64; a task that runs says "running".
Seen waits_in_flock(const char* owner, const struct stat& opened) {
#if defined(SYS_flock)
    char path[112];
    if (!fits(std::snprintf(path, sizeof path, "%s/syscall", owner), sizeof path)) {
        return Seen::unknown;
    }
    long call = -1;
    unsigned long descriptor = 0;
    bool parsed = false;
    errno = 0;
    const bool read = each_line(path, [&](const char* line) {
        char* end = nullptr;
        call = std::strtol(line, &end, 10);
        parsed = end != line && end != nullptr && *end == ' ';
        if (parsed) {
            descriptor = std::strtoul(end, nullptr, 16);
        }
    });
    if (!read) {
        return ended(errno) ? Seen::does_not_write : Seen::unknown;
    }
    if (!parsed || call != SYS_flock) {
        return Seen::does_not_write;
    }
    char name[24];
    std::snprintf(name, sizeof name, "%lu", descriptor);
    char fd_path[112];
    struct stat target;
    if (!fits(std::snprintf(fd_path, sizeof fd_path, "%s/fd/%s", owner, name), sizeof fd_path)) {
        return Seen::unknown;
    }
    if (::stat(fd_path, &target) != 0) {
        return ended(errno) ? Seen::does_not_write : Seen::unknown;
    }
    return target.st_dev == opened.st_dev && target.st_ino == opened.st_ino ? Seen::writes
                                                                            : Seen::does_not_write;
#else
    static_cast<void>(owner);
    static_cast<void>(opened);
    return Seen::unknown;
#endif
}

// Whether a thread of the process `process` is blocked in flock on the file `opened`.
Seen process_waits_for_lock(const char* process, const struct stat& opened) {
    return each_thread(process, true,
                       [&opened](const char* owner) { return waits_in_flock(owner, opened); });
}

// Those of `candidates` that `look` finds doing something with the open file `file`; not whole
// where one of them, or the list itself, could not be looked at.
ProcessList those_among(FileHandle file, const ProcessList& candidates,
                        Seen (*look)(const char* process, const struct stat& opened)) {
    ProcessList found;
    struct stat opened;
    if (::fstat(descriptor_of(file), &opened) != 0) {
        found.whole = false;
        return found;
    }
    found.whole = candidates.whole;
    for (std::size_t index = 0; index < candidates.count; ++index) {
        char process[24];
        std::snprintf(process, sizeof process, "%lu",
                      static_cast<unsigned long>(candidates.ids[index]));
        const Seen seen = look(process, opened);
        if (seen == Seen::writes) {
            found.add(candidates.ids[index]);
        } else if (seen == Seen::unknown) {
            found.whole = false;
        }
    }
    return found;
}

}  // namespace

// Where /proc/locks cannot be read (a /proc mounted with subset=pid), the call each candidate's
// threads are blocked in tells the same of them: flock on a descriptor of the file, which the
// run holds locked.
ProcessList lock_waiters_among(FileHandle file, const ProcessList& candidates) {
    return those_among(file, candidates, process_waits_for_lock);
}

ProcessList writers_among(FileHandle file, const ProcessList& candidates) {
    return those_among(file, candidates, process_writes);
}

Status cut_to_size(FileHandle file, std::uint64_t size) {
    if (::ftruncate(descriptor_of(file), static_cast<off_t>(size)) == 0) {
        return Status{};
    }
    return Status{Problem::failed, static_cast<std::uint32_t>(errno)};
}

namespace {

// The run's end of the pipe to its guard, and the guard, while there is one.
int guard_pipe = -1;
pid_t guard_process = -1;

}  // namespace

// The guard learns how the run ended from the pipe alone: a byte when the run no longer needs it,
// the end of the pipe when the run ended without a word, however that came.
Result<bool> start_guard() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return {false, Status{Problem::failed, static_cast<std::uint32_t>(errno)}};
    }
    const pid_t process = ::fork();
    if (process < 0) {
        const int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        return {false, Status{Problem::failed, static_cast<std::uint32_t>(error)}};
    }
    if (process > 0) {
        ::close(ends[0]);
        guard_pipe = ends[1];
        guard_process = process;
        return {false, {}};
    }
    ::close(ends[1]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    const int ignored[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
    for (const int signal : ignored) {
        ::sigaction(signal, &ignore, nullptr);
    }
    char byte;
    ssize_t got;
    do {
        got = ::read(ends[0], &byte, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 0) {
        ::_exit(0);
    }
    return {true, {}};
}

void end_guard() {
    if (guard_process < 0) {
        return;
    }
    // A guard that is gone already makes the write fail, which SIGPIPE, ignored, does not end.
    const char byte = 1;
    if (::write(guard_pipe, &byte, 1) != 1) {
        // Gone already: nothing is left to tell it.
    }
    ::close(guard_pipe);
    while (::waitpid(guard_process, nullptr, 0) < 0 && errno == EINTR) {
    }
    guard_pipe = -1;
    guard_process = -1;
}

void leave_guard() {
    ::_exit(0);
}

}  // namespace platform
