// The platform layer on POSIX systems: file descriptors used directly, no stdio.
#include "platform/platform.hpp"

#include "platform/leases.hpp"
#include "clock.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform_limits.hpp"

namespace platform {

// A clock that cannot be read makes every wait end at once.
long long monotonic_milliseconds() {
    timespec now;
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return LLONG_MAX / 2;
    }
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void pause_milliseconds(int milliseconds) {
    timespec left{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

namespace {

// Where the temporary file is made: its bare name in the current directory, or a path in the
// log's directory. Static, because the Replacement points into it for the whole run.
char temporary_path_buffer[PATH_MAX];

using DirectoryPath = char[PATH_MAX];

enum class LockWait { locked, expired, failed };

void interrupt_the_wait(int /*signal*/) {}

// Waits for an exclusive lock until `deadline`, in a blocking flock that a timer interrupts every
// few milliseconds so that the deadline can be checked: waiting writers hand a busy log's lock
// on among themselves, and a run that only tried now and then would never get it. The lock goes
// with the descriptor, at its close or at the process's end, however the run ends. The timer's
// signal has a handler only for the wait, and the handler does nothing but end the flock call.
LockWait wait_for_lock(int descriptor, long long deadline) {
    struct sigaction interrupting {};
    interrupting.sa_handler = interrupt_the_wait;
    sigemptyset(&interrupting.sa_mask);
    struct sigaction previous;
    if (::sigaction(SIGALRM, &interrupting, &previous) != 0) {
        return LockWait::failed;
    }
    const itimerval slices{{0, 20000}, {0, 20000}};
    const itimerval stopped{};
    LockWait result = LockWait::failed;
    if (::setitimer(ITIMER_REAL, &slices, nullptr) == 0) {
        for (;;) {
            if (::flock(descriptor, LOCK_EX) == 0) {
                result = LockWait::locked;
                break;
            }
            if (errno != EINTR) {
                break;
            }
            if (monotonic_milliseconds() >= deadline) {
                result = LockWait::expired;
                break;
            }
        }
    }
    ::setitimer(ITIMER_REAL, &stopped, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);
    return result;
}

LockWait lock_before(int descriptor, long long deadline) {
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
        return LockWait::locked;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
        return LockWait::failed;
    }
    return wait_for_lock(descriptor, deadline);
}

long long lock_deadline() {
    return monotonic_milliseconds() + static_cast<long long>(lock_wait_seconds) * 1000;
}

// A run may lock the log several times over when other runs replace it meanwhile; one deadline,
// set by open_log, covers all the attempts, and a wait that outlives it is remembered so that
// open_log can tell it from a missing log.
long long log_lock_deadline = 0;
bool log_lock_expired = false;

bool lock_exclusively(int descriptor) {
    switch (lock_before(descriptor, log_lock_deadline)) {
        case LockWait::locked:
            return true;
        case LockWait::expired:
            log_lock_expired = true;
            return false;
        case LockWait::failed:
            break;
    }
    return false;
}

// The directory part of `path` into `directory`: "." when the path names none.
bool directory_of(const char* path, DirectoryPath& directory) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::memcpy(directory, ".", 2);
        return true;
    }
    // "/qz.log" lies in the root directory.
    const std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    if (length >= sizeof directory) {
        return false;
    }
    std::memcpy(directory, path, length);
    directory[length] = '\0';
    return true;
}

// Whether a rename from the current directory into `directory` can work: the same filesystem,
// and on Linux the same mount too, since a rename between two bind mounts of one filesystem
// fails as well.
bool current_directory_shares_mount(const DirectoryPath& directory) {
    struct stat here;
    struct stat there;
    if (::stat(".", &here) != 0 || ::stat(directory, &there) != 0) {
        return false;
    }
    if (here.st_dev != there.st_dev) {
        return false;
    }
#if defined(__linux__) && defined(STATX_MNT_ID)
    struct statx here_mount;
    struct statx there_mount;
    if (::statx(AT_FDCWD, ".", 0, STATX_MNT_ID, &here_mount) == 0 &&
        ::statx(AT_FDCWD, directory, 0, STATX_MNT_ID, &there_mount) == 0 &&
        (here_mount.stx_mask & there_mount.stx_mask & STATX_MNT_ID) != 0) {
        return here_mount.stx_mnt_id == there_mount.stx_mnt_id;
    }
#endif
    return true;
}

// Puts the path of the temporary file into temporary_path_buffer: in the current directory when
// it can be renamed over the target from there, else in the target's own directory, so that the
// replacement stays one atomic rename.
bool place_temporary_file(const char* temporary_name, const char* target_path) {
    const std::size_t name_length = std::strlen(temporary_name);
    DirectoryPath directory;
    if (!directory_of(target_path, directory)) {
        return false;
    }
    if (current_directory_shares_mount(directory)) {
        if (name_length >= sizeof temporary_path_buffer) {
            return false;
        }
        std::memcpy(temporary_path_buffer, temporary_name, name_length + 1);
        return true;
    }
    const std::size_t directory_length = std::strlen(directory);
    if (directory_length + 1 + name_length >= sizeof temporary_path_buffer) {
        return false;
    }
    std::memcpy(temporary_path_buffer, directory, directory_length);
    temporary_path_buffer[directory_length] = '/';
    std::memcpy(temporary_path_buffer + directory_length + 1, temporary_name, name_length + 1);
    return true;
}

bool sync_file(int descriptor) {
#if defined(QUELVANT_TEST_WITHOUT_REPLACEMENT_SYNC)
    // Only in the build that shows the power-cut test failing: never in a shipped binary.
    static_cast<void>(descriptor);
    return true;
#else
    // Never retried: after a failed fsync the kernel may have dropped the dirty pages, and a
    // second call that succeeds would prove nothing about them.
    return ::fsync(descriptor) == 0;
#endif
}

enum class AttributesTaken { all, not_the_owner, failed };

// Gives the new log the old one's owner, group and permission bits, so that the program that
// writes the log can still do so. A new log of another owner or group could shut that program out
// and lose every record it writes afterwards, so it must not take the log's place.
AttributesTaken take_attributes_of(int descriptor, const char* target_path) {
    struct stat target;
    if (::stat(target_path, &target) != 0) {
        return AttributesTaken::failed;
    }
    // Owner first: a change of owner clears the set-user-ID and set-group-ID bits.
    if (::fchown(descriptor, target.st_uid, target.st_gid) != 0 && errno != EPERM &&
        errno != EINVAL) {
        return AttributesTaken::failed;
    }
    // Judged by the owner the file ended up with, not by fchown's answer: a file system without
    // owners of its own refuses every change, yet its files all have the mount's owner, the
    // log's too.
    struct stat replacement;
    if (::fstat(descriptor, &replacement) != 0) {
        return AttributesTaken::failed;
    }
    if (replacement.st_uid != target.st_uid || replacement.st_gid != target.st_gid) {
        return AttributesTaken::not_the_owner;
    }
    return ::fchmod(descriptor, target.st_mode & 07777) == 0 ? AttributesTaken::all
                                                             : AttributesTaken::failed;
}

// Whether removing whatever has the temporary file's name would remove the log: the name is one
// of the log's own, however the log's path spells it. Another name of the log (a hard link) may
// go, since the log keeps its own. When it cannot be told, the answer is yes.
bool temporary_name_is_the_log(const char* target_path) {
    struct stat temporary;
    struct stat target;
    if (::lstat(temporary_path_buffer, &temporary) != 0) {
        return errno != ENOENT;
    }
    if (::lstat(target_path, &target) != 0) {
        return true;
    }
    if (temporary.st_dev != target.st_dev || temporary.st_ino != target.st_ino) {
        return false;
    }
    if (target.st_nlink == 1) {
        return true;
    }
    // Several names for one file: the log's is the temporary one when both lie in one directory
    // under the same last component.
    const char* slash = std::strrchr(target_path, '/');
    const char* target_name = slash == nullptr ? target_path : slash + 1;
    const char* temporary_slash = std::strrchr(temporary_path_buffer, '/');
    const char* temporary_name =
        temporary_slash == nullptr ? temporary_path_buffer : temporary_slash + 1;
    DirectoryPath target_directory;
    DirectoryPath temporary_directory;
    return std::strcmp(target_name, temporary_name) == 0 &&
           (!directory_of(target_path, target_directory) ||
            !directory_of(temporary_path_buffer, temporary_directory) ||
            names_same_file(target_directory, temporary_directory));
}

// Makes the rename itself durable. Its failure is not the run's: the rename has happened, and a
// power cut before the directory reaches the disk brings back the whole old log, which is one of
// the two states a run may leave.
void sync_directory_of(const char* target_path) {
    DirectoryPath directory;
    if (!directory_of(target_path, directory)) {
        return;
    }
    int descriptor;
    do {
        descriptor = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return;
    }
    ::fsync(descriptor);
    ::close(descriptor);
}

// The directory that holds the temporary file, locked from before a leftover of that name is
// removed until the new file has taken the log's name: runs whose temporary files have one path
// take turns, so that none removes or renames another one's unfinished file.
int temporary_directory_lock = -1;

bool lock_temporary_directory() {
    DirectoryPath directory;
    if (!directory_of(temporary_path_buffer, directory)) {
        return false;
    }
    int descriptor;
    do {
        descriptor = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return false;
    }
    if (lock_before(descriptor, lock_deadline()) != LockWait::locked) {
        ::close(descriptor);
        return false;
    }
    temporary_directory_lock = descriptor;
    return true;
}

// The log's directory, locked by a run that lets the log's own lock go while it waits for a moment
// when nobody has the log open for writing (writers that wait for that lock keep the log open),
// until its new log has taken the log's name: a run that gets the log's lock meanwhile waits
// here, and then finds the log replaced. Where the temporary file lies in that directory, its
// lock is the gate already.
DirectoryPath log_directory;
int log_gate = -1;

int open_directory(const char* directory) {
    int descriptor;
    do {
        descriptor = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

bool temporary_file_beside_log() {
    DirectoryPath directory;
    return temporary_directory_lock >= 0 && directory_of(temporary_path_buffer, directory) &&
           names_same_file(directory, log_directory);
}

bool take_log_gate(long long deadline) {
    if (temporary_file_beside_log()) {
        return true;
    }
    const int gate = open_directory(log_directory);
    if (gate < 0) {
        return false;
    }
    if (lock_before(gate, deadline) != LockWait::locked) {
        ::close(gate);
        return false;
    }
    log_gate = gate;
    return true;
}

// Waits until no run holds the gate. A directory that cannot be opened has no gate: a run on
// such a log keeps the log's lock throughout.
bool pass_through_log_gate() {
    const int gate = open_directory(log_directory);
    if (gate < 0) {
        return true;
    }
    const LockWait wait = lock_before(gate, log_lock_deadline);
    ::close(gate);
    if (wait == LockWait::expired) {
        log_lock_expired = true;
        return false;
    }
    return true;
}

void release_temporary_directory() {
    if (temporary_directory_lock >= 0) {
        ::close(temporary_directory_lock);
        temporary_directory_lock = -1;
    }
    if (log_gate >= 0) {
        ::close(log_gate);
        log_gate = -1;
    }
}

// Whether `path` itself (a link in its place is not followed, since a rename replaces the link)
// is the file open as `log`, and that file still holds at least the bytes read from it. A log
// moved away, replaced or cut shorter by a rotation fails this.
bool is_the_log_read(const char* path, int log) {
    struct stat named;
    struct stat opened;
    if (::lstat(path, &named) != 0 || ::fstat(log, &opened) != 0) {
        return false;
    }
    const off_t read_so_far = ::lseek(log, 0, SEEK_CUR);
    return read_so_far >= 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino &&
           opened.st_size >= read_so_far;
}

// Gives the new file the log's name, but only if that name still leads to the log that was read.
// The names are exchanged in one step, and what came out under the temporary name is then
// checked: a rotation that slips in after the first check is found there, and the exchange is
// undone. The old log's last name goes; its descriptor keeps it readable.
bool replace_log_read(const char* temporary_path, const char* target_path, int log) {
    if (!is_the_log_read(target_path, log)) {
        return false;
    }
#if defined(RENAME_EXCHANGE)
    if (::renameat2(AT_FDCWD, temporary_path, AT_FDCWD, target_path, RENAME_EXCHANGE) == 0) {
        if (is_the_log_read(temporary_path, log) && ::unlink(temporary_path) == 0) {
            return true;
        }
        // Back as it was: the file found under the log's name returns to it, and the new file,
        // under the temporary name again, is removed by the caller.
        if (::renameat2(AT_FDCWD, temporary_path, AT_FDCWD, target_path, RENAME_EXCHANGE) != 0) {
            ::rename(temporary_path, target_path);
        }
        return false;
    }
    // Only a file system that cannot exchange names goes on to the plain rename, right after
    // the check.
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
#endif
    return ::rename(temporary_path, target_path) == 0;
}

// Whether a process other than this one may still write to the old log. None can once no name
// leads to it and nobody has it open for writing; a read lease is only given on such a file, so
// one taken and let go at once tells. Where leases are not given (another owner's file without
// the capability, some network file systems), the answer is yes, and the quiet period decides.
bool old_log_may_be_written(int log) {
    struct stat opened;
    if (::fstat(log, &opened) != 0 || opened.st_nlink != 0) {
        return true;
    }
#if defined(F_SETLEASE)
    if (::fcntl(log, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(log, F_SETLEASE, F_UNLCK);
        return false;
    }
#endif
    return true;
}

// Whether another process waits for the exclusive lock that this run holds on `descriptor`'s file:
// the kernel lists such waits in /proc/locks, as "-> FLOCK" lines that name the file's device and
// inode. Where it cannot be told, no.
bool others_wait_for_lock(int descriptor) {
    struct stat opened;
    if (::fstat(descriptor, &opened) != 0) {
        return false;
    }
    char file[64];
    const int file_length =
        std::snprintf(file, sizeof file, " %02x:%02x:%llu ", major(opened.st_dev),
                      minor(opened.st_dev), static_cast<unsigned long long>(opened.st_ino));
    int locks;
    do {
        locks = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
    } while (locks < 0 && errno == EINTR);
    if (locks < 0 || file_length <= 0 || file_length >= static_cast<int>(sizeof file)) {
        if (locks >= 0) {
            ::close(locks);
        }
        return false;
    }
    // Line by line through a small buffer; a line longer than it is no flock wait of ours.
    char block[4096];
    char line[256];
    std::size_t used = 0;
    bool waiting = false;
    for (;;) {
        const ssize_t got = ::read(locks, block, sizeof block);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        for (ssize_t index = 0; index < got && !waiting; ++index) {
            if (block[index] != '\n') {
                if (used < sizeof line - 1) {
                    line[used] = block[index];
                }
                ++used;
                continue;
            }
            if (used < sizeof line - 1) {
                line[used] = ' ';
                line[used + 1] = '\0';
                waiting = std::strstr(line, "-> FLOCK ") != nullptr &&
                          std::strstr(line, file) != nullptr;
            }
            used = 0;
        }
        if (waiting) {
            break;
        }
    }
    ::close(locks);
    return waiting;
}

// How many times, a millisecond apart, the run asks for the lease while it holds the log's lock
// before it lets the lock go: long enough for any writer part-way through a record to close the
// log, or to show that it waits for the lock.
constexpr int lock_waiter_attempts = 20;

// How the old log has been watched since the commit.
struct OldLogWatch {
    bool started = false;
    long long since = 0;
    long long last_growth = 0;
    off_t size = 0;
};
OldLogWatch old_log_watch;

constexpr int growth_poll_milliseconds = 2;

}  // namespace

bool local_date(CalendarDate& today) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr) {
        return false;
    }
    today = CalendarDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
    return true;
}

bool open_for_reading(const char* path, FileHandle& file) {
    int descriptor;
    do {
        // Not blocking: a FIFO without a writer would otherwise hang the run on the open, before
        // the check below can turn it away. Reads of a regular file ignore the flag.
        descriptor = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return false;
    }
    // A directory opens like a file here, and a device such as /dev/zero never ends.
    struct stat status;
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return false;
    }
    file = descriptor;
    return true;
}

namespace {

bool open_locked_log(const char* path, FileHandle& file) {
    for (;;) {
        int descriptor;
        do {
            // Not blocking: a FIFO named as the log would otherwise hang the run before the check
            // below turns it away. Reads of a regular file ignore the flag. Not through a symbolic
            // link: the rename would replace the link and leave the file it leads to untrimmed,
            // and following it would let anyone who may write the log's directory point a run
            // at any file.
            descriptor = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        } while (descriptor < 0 && errno == EINTR);
        // A lease held by a run that is replacing the log makes an open that may not block fail
        // at once: that run lets it go within moments.
        if (descriptor < 0 && errno == EWOULDBLOCK &&
            monotonic_milliseconds() < log_lock_deadline) {
            pause_milliseconds(1);
            continue;
        }
        if (descriptor < 0) {
            return false;
        }
        // Only a regular file can be replaced by another one; a directory, a FIFO or a device
        // named as the log would be destroyed by the rename.
        struct stat opened;
        if (::fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode) ||
            !lock_exclusively(descriptor) || !pass_through_log_gate()) {
            ::close(descriptor);
            return false;
        }
        // A run that held the lock before this one has renamed a new file over the path; the lock
        // taken is then on the old file, which nobody will look at again. Lock the new one.
        struct stat named;
        if (::lstat(path, &named) != 0) {
            ::close(descriptor);
            return false;
        }
        if (named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
            file = descriptor;
            return true;
        }
        ::close(descriptor);
        // Runs that keep replacing the log, each one taking its lock first, cannot hold this one
        // off for longer than a wait for the lock may take.
        if (monotonic_milliseconds() >= log_lock_deadline) {
            log_lock_expired = true;
            return false;
        }
    }
}

}  // namespace

LogOpen open_log(const char* path, FileHandle& file) {
    log_lock_deadline = lock_deadline();
    log_lock_expired = false;
    if (!directory_of(path, log_directory)) {
        return LogOpen::unavailable;
    }
    if (open_locked_log(path, file)) {
        return LogOpen::opened;
    }
    return log_lock_expired ? LogOpen::locked_elsewhere : LogOpen::unavailable;
}

bool names_same_file(const char* first, const char* second) {
    struct stat first_status;
    struct stat second_status;
    if (::stat(first, &first_status) != 0 || ::stat(second, &second_status) != 0) {
        // A path that names nothing names no file that the other could be.
        return errno != ENOENT && errno != ENOTDIR;
    }
    return first_status.st_dev == second_status.st_dev &&
           first_status.st_ino == second_status.st_ino;
}

std::ptrdiff_t read(FileHandle file, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(file, buffer, size);
        if (got >= 0) {
            return got;
        }
        if (errno != EINTR) {
            return read_failed;
        }
    }
}

std::ptrdiff_t read_at(FileHandle file, std::uint64_t offset, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::pread(file, buffer, size, static_cast<off_t>(offset));
        if (got >= 0) {
            return got;
        }
        if (errno != EINTR) {
            return read_failed;
        }
    }
}

bool close(FileHandle file) {
    return ::close(file) == 0;
}

// The rename replaces the log in one step, so a cut leaves either the old log or the new one
// under its name, and a temporary file left beside it is always garbage, which
// create_replacement removes.
bool recover_replacement(const char* /*temporary_name*/, const char* /*target_path*/) {
    return true;
}

bool create_replacement(const char* temporary_name, const char* target_path,
                        Replacement& replacement) {
    if (!place_temporary_file(temporary_name, target_path) ||
        temporary_name_is_the_log(target_path) || !lock_temporary_directory()) {
        return false;
    }
    // The name is fixed, so anyone who may write the directory may have planted a link there: the
    // leftover name goes, and the new file is made exclusively, so that nothing is written through
    // a symbolic link or into a file that a hard link shares. A directory in the way stays and
    // makes the create fail.
    if (::unlink(temporary_path_buffer) != 0 && errno != ENOENT) {
        release_temporary_directory();
        return false;
    }
    int descriptor;
    do {
        // Owner-only until the log's own permissions are given to it, just before the rename.
        // Appending, since once it is the log the records carried over from the old one go to
        // its end beside those of writers that append to it; readable, to see how it ends.
        descriptor = ::open(temporary_path_buffer,
                            O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        release_temporary_directory();
        return false;
    }
    // Nobody else knows the new file yet, so its lock is free; it is taken before the file is
    // the log, so that a later run or a writer that asks for it waits for the carry-over.
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        ::close(descriptor);
        ::unlink(temporary_path_buffer);
        release_temporary_directory();
        return false;
    }
    replacement = Replacement{descriptor, temporary_path_buffer};
    return true;
}

bool write_all(FileHandle file, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(file, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0) {
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool sync_replacement(Replacement& replacement) {
    return sync_file(replacement.file);
}

CommitResult commit_replacement(Replacement& replacement, FileHandle log, const char* target_path) {
    // The temporary file reaches the disk before it takes the log's name, so that a power cut
    // leaves either the old log or the complete new one under that name. Its close comes after
    // the carry-over: the sync has already reported any failure to write it.
    const AttributesTaken attributes = take_attributes_of(replacement.file, target_path);
    const bool durable = attributes == AttributesTaken::all && sync_file(replacement.file);
    CommitResult result = CommitResult::replaced;
    if (!durable) {
        result = attributes == AttributesTaken::not_the_owner ? CommitResult::replace_failed
                                                              : CommitResult::write_failed;
    } else if (!replace_log_read(replacement.temporary_path, target_path, log)) {
        result = CommitResult::replace_failed;
    }
    if (result != CommitResult::replaced) {
        discard_replacement(replacement);
        // The log was only read: a failed close loses nothing.
        ::close(log);
        return result;
    }
    release_temporary_directory();
    // A writer waiting for the old log's lock now appends its record there, where the carry-over
    // finds it; its next record waits for the new log's lock. A failed unlock only means that
    // such a writer waits until finish_replacement closes the old log.
    ::flock(log, LOCK_UN);
    sync_directory_of(target_path);
    return result;
}

void wait_for_whole_last_line(Replacement& replacement) {
    const long long since = monotonic_milliseconds();
    for (;;) {
        struct stat opened;
        char last;
        if (::fstat(replacement.file, &opened) != 0 || opened.st_size == 0 ||
            ::pread(replacement.file, &last, 1, opened.st_size - 1) != 1 || last == '\n' ||
            monotonic_milliseconds() - since >= quiet_period_milliseconds) {
            return;
        }
        pause_milliseconds(1);
    }
}

OldLog wait_for_old_log(FileHandle log) {
    OldLogWatch& watch = old_log_watch;
    if (!watch.started) {
        struct stat opened;
        watch.started = true;
        watch.since = monotonic_milliseconds();
        watch.last_growth = watch.since;
        watch.size = ::fstat(log, &opened) == 0 ? opened.st_size : 0;
    }
    for (;;) {
        if (!old_log_may_be_written(log)) {
            return OldLog::settled;
        }
        const long long now = monotonic_milliseconds();
        if (now - watch.last_growth >= quiet_period_milliseconds ||
            now - watch.since >= carry_over_limit_milliseconds) {
            return OldLog::settled;
        }
        pause_milliseconds(growth_poll_milliseconds);
        struct stat opened;
        if (::fstat(log, &opened) != 0) {
            return OldLog::settled;
        }
        if (opened.st_size != watch.size) {
            watch.size = opened.st_size;
            watch.last_growth = monotonic_milliseconds();
            return OldLog::may_have_grown;
        }
    }
}

QuietLog hold_log_quiet(FileHandle log, int milliseconds) {
    const long long deadline = monotonic_milliseconds() + milliseconds;
    // A writer part-way through its record closes the log within moments; one that waits for the
    // run's lock holds it open, and is not writing.
    for (int attempt = 0; attempt < lock_waiter_attempts; ++attempt) {
        switch (take_read_lease(log)) {
            case Lease::held:
                return QuietLog::held;
            case Lease::unavailable:
                return QuietLog::leases_unavailable;
            case Lease::refused_while_open:
                break;
        }
        if (others_wait_for_lock(log)) {
            return QuietLog::lock_waiters;
        }
        pause_milliseconds(1);
    }
    // Writers that wait for the log's lock hold it open meanwhile, and would wait for ever.
    if (take_log_gate(deadline)) {
        ::flock(log, LOCK_UN);
    }
    for (;;) {
        switch (take_read_lease(log)) {
            case Lease::held:
                return QuietLog::held;
            case Lease::unavailable:
                return QuietLog::leases_unavailable;
            case Lease::refused_while_open:
                break;
        }
        if (monotonic_milliseconds() >= deadline) {
            return QuietLog::open_for_writing_throughout;
        }
        pause_milliseconds(1);
    }
}

bool finish_replacement(Replacement& replacement, FileHandle log, Appended appended) {
    const bool durable = appended == Appended::nothing || sync_file(replacement.file);
    // Closing lets the new log's lock go. Both closes come after the sync that counts, or after
    // nothing was written at all: a failed one loses nothing.
    ::close(replacement.file);
    replacement.file = -1;
    ::close(log);
    return durable;
}

void discard_replacement(Replacement& replacement) {
    if (replacement.file >= 0) {
        ::close(replacement.file);
        replacement.file = -1;
    }
    ::unlink(replacement.temporary_path);
    release_temporary_directory();
}

bool write_standard_output(const char* text, std::size_t size) {
    return write_all(STDOUT_FILENO, text, size);
}

bool write_standard_error(const char* text, std::size_t size) {
    return write_all(STDERR_FILENO, text, size);
}

void exit_process(int status) {
    std::exit(status);
}

}  // namespace platform
