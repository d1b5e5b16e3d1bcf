// The platform layer on POSIX systems: file descriptors used directly, no stdio.
#include "platform/platform.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "attributes.hpp"
#include "name_facts.hpp"
#include "secure_path.hpp"
#include "sparse.hpp"

namespace platform {

namespace {

int descriptor_of(FileHandle file) {
    return static_cast<int>(file.native);
}

FileHandle handle_of(int descriptor) {
    return FileHandle{descriptor};
}

Problem problem_of(int error) {
    switch (error) {
        case ENOENT:
            return Problem::absent;
        // An open that may not block, of a file that another run holds by a lease.
        case EWOULDBLOCK:
            return Problem::busy;
        case EINVAL:
        case ENOSYS:
        case EOPNOTSUPP:
            return Problem::unsupported;
        default:
            return Problem::failed;
    }
}

// The status of the call that just failed, from errno.
Status failure() {
    const int error = errno;
    return Status{problem_of(error), static_cast<std::uint32_t>(error)};
}

Status status_of(int result) {
    return result == 0 ? Status{} : failure();
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int descriptor;
    do {
        descriptor = ::open(path, flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// Where the file has an access list, its group bits are the list's mask, which bounds every named
// entry: the mode bits alone tell whether anyone but the owner may open it.
FileInfo info_from(const struct stat& status) {
    return FileInfo{FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                                 static_cast<std::uint64_t>(status.st_ino)},
                    static_cast<std::uint64_t>(status.st_size),
                    static_cast<std::uint32_t>(status.st_nlink), status.st_uid != ::geteuid(),
                    (status.st_mode & 077) != 0};
}

void interrupt_the_wait(int /*signal*/) {}

// Waits for an exclusive lock until `deadline`, in a blocking flock that a timer interrupts every
// few milliseconds so that the deadline can be checked: waiting writers hand a busy log's lock
// on among themselves, and a run that only tried now and then would never get it. The timer's
// signal has a handler only for the wait, and the handler does nothing but end the flock call.
Status wait_for_lock(int descriptor, std::int64_t deadline) {
    struct sigaction interrupting {};
    interrupting.sa_handler = interrupt_the_wait;
    sigemptyset(&interrupting.sa_mask);
    struct sigaction previous;
    if (::sigaction(SIGALRM, &interrupting, &previous) != 0) {
        return failure();
    }
    const itimerval slices{{0, 20000}, {0, 20000}};
    const itimerval stopped{};
    Status result = Status{Problem::failed, 0};
    if (::setitimer(ITIMER_REAL, &slices, nullptr) != 0) {
        result = failure();
    } else {
        for (;;) {
            if (::flock(descriptor, LOCK_EX) == 0) {
                result = Status{};
                break;
            }
            if (errno != EINTR) {
                result = failure();
                break;
            }
            if (monotonic_milliseconds() >= deadline) {
                result = Status{Problem::timed_out, EWOULDBLOCK};
                break;
            }
        }
    }
    ::setitimer(ITIMER_REAL, &stopped, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);
    return result;
}

Result<FileHandle> open_regular(const char* path, int flags) {
    // Not blocking: a FIFO without a writer would otherwise hang the run on the open, before the
    // check below can turn it away. Reads of a regular file ignore the flag.
    const int descriptor = open_retrying(path, flags | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        // O_NOFOLLOW meets a link in the path's last place with ELOOP.
        if (errno == ELOOP && (flags & O_NOFOLLOW) != 0) {
            return {{}, Status{Problem::symbolic_link, ELOOP}};
        }
        return {{}, failure()};
    }
    // A directory opens like a file here, and a device such as /dev/zero never ends.
    struct stat status;
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return {{}, Status{Problem::not_regular, 0}};
    }
    return {handle_of(descriptor), {}};
}

}  // namespace

Result<std::size_t> read(FileHandle file, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(descriptor_of(file), buffer, size);
        if (got >= 0) {
            return {static_cast<std::size_t>(got), {}};
        }
        if (errno != EINTR) {
            return {0, failure()};
        }
    }
}

Result<std::size_t> read_at(FileHandle file, std::uint64_t offset, char* buffer,
                            std::size_t size) {
    for (;;) {
        const ssize_t got = ::pread(descriptor_of(file), buffer, size, static_cast<off_t>(offset));
        if (got >= 0) {
            return {static_cast<std::size_t>(got), {}};
        }
        if (errno != EINTR) {
            return {0, failure()};
        }
    }
}

Status write_all(FileHandle file, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(descriptor_of(file), bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failure();
        }
        if (written == 0) {
            return Status{Problem::failed, 0};
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

Result<CalendarDate> local_date() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr) {
        return {{}, failure()};
    }
    return {CalendarDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday}, {}};
}

std::int64_t monotonic_milliseconds() {
    timespec now;
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return INT64_MAX / 2;
    }
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void pause_milliseconds(int milliseconds) {
    timespec left{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

Result<FileHandle> open_for_reading(const char* path, Opening /*opening*/) {
    // Neither through a symbolic link: the rename would replace a link in the log's place and
    // leave the file it leads to untrimmed, and following either would let anyone who may write
    // the directory point a run at any file.
    return open_regular(path, O_RDONLY | O_NOFOLLOW);
}

Result<FileHandle> create_new(const char* path) {
    // Owner-only until the original's permissions are given to it.
    const int descriptor =
        open_retrying(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        return {{}, failure()};
    }
    return {handle_of(descriptor), {}};
}

Result<FileHandle> open_for_appending(const char* path) {
    return open_regular(path, O_RDWR | O_APPEND | O_NOFOLLOW);
}

Status close(FileHandle file) {
    return status_of(::close(descriptor_of(file)));
}

Status sync(FileHandle file) {
#if defined(QUELVANT_TEST_WITHOUT_REPLACEMENT_SYNC)
    // Only in the build that shows the power-cut test failing: never in a shipped binary.
    static_cast<void>(file);
    return Status{};
#else
    return status_of(::fsync(descriptor_of(file)));
#endif
}

Result<FileInfo> info(FileHandle file) {
    struct stat status;
    if (::fstat(descriptor_of(file), &status) != 0) {
        return {{}, failure()};
    }
    return {info_from(status), {}};
}

std::uint64_t hole_bytes(FileHandle file, std::uint64_t enough) {
    return count_hole_bytes(descriptor_of(file), enough);
}

Result<SecuredPath> secure_log_path(const char* path) {
    if (!run_is_privileged()) {
        // Ordinary permissions decide everything a user's run may do.
        return {SecuredPath{}, {}};
    }
    const WalkedPath walked = walk_log_path(path);
    switch (walked.found) {
        case LogPath::found:
            break;
        case LogPath::missing:
            return {{}, Status{Problem::absent, ENOENT}};
        case LogPath::not_regular:
            return {{}, Status{Problem::not_regular, 0}};
        case LogPath::last_link:
            return {{}, Status{Problem::symbolic_link, ELOOP}};
        case LogPath::planted_link:
            return {{}, Status{Problem::planted, 0}};
    }
    PathFacts facts;
    facts.writers = walked.writers;
    facts.log = walked.log;
    facts.log_directory = walked.log_directory;
    if (!working_directory_facts(facts.here)) {
        // A directory that cannot be looked at is taken for one that anyone may change.
        facts.here.mode = mode_other_write;
    }
    if (walked.writers.any) {
        facts.owner_groups = groups_of(walked.log.owner);
    }
    const SecuredPath decided = decide_log_path(facts);
    if (decided.refusal != PathRefusal::none) {
        return {decided, Status{Problem::not_allowed, 0}};
    }
    return {decided, {}};
}

Result<Acting> trust_settings(FileHandle file, std::uint32_t& owner) {
    if (!run_is_privileged()) {
        return {Acting::as_itself, {}};
    }
    struct stat status;
    NameFacts here;
    if (::fstat(descriptor_of(file), &status) != 0) {
        return {{}, failure()};
    }
    if (!working_directory_facts(here)) {
        return {{}, failure()};
    }
    switch (judge_settings(name_facts(descriptor_of(file), status),
                           static_cast<std::uint32_t>(status.st_nlink), here)) {
        case SettingsVerdict::as_root:
            return {Acting::as_itself, {}};
        case SettingsVerdict::as_owner:
            owner = status.st_uid;
            return {Acting::as_user, {}};
        case SettingsVerdict::untrusted:
            break;
    }
    return {{}, Status{Problem::not_allowed, 0}};
}

Status take_on_user(std::uint32_t user) {
    return act_as(static_cast<uid_t>(user)) ? Status{} : Status{Problem::not_allowed, EPERM};
}

Result<FileInfo> info_at(const char* path) {
    struct stat status;
    if (::lstat(path, &status) != 0) {
        return {{}, failure()};
    }
    return {info_from(status), {}};
}

Result<std::uint64_t> position(FileHandle file) {
    const off_t offset = ::lseek(descriptor_of(file), 0, SEEK_CUR);
    if (offset < 0) {
        return {{}, failure()};
    }
    return {static_cast<std::uint64_t>(offset), {}};
}

Status carry_attributes(FileHandle original, const char* /*original_path*/, FileHandle replacement,
                        const char* /*replacement_path*/) {
    switch (take_attributes_of(descriptor_of(original), descriptor_of(replacement))) {
        case AttributesTaken::all:
            return Status{};
        case AttributesTaken::not_the_owner:
        case AttributesTaken::access_not_kept:
            return Status{Problem::not_allowed, EPERM};
        case AttributesTaken::failed:
            break;
    }
    return Status{Problem::failed, 0};
}

Status lock(FileHandle file, std::int64_t deadline) {
    const int descriptor = descriptor_of(file);
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
        return Status{};
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
        return failure();
    }
    if (monotonic_milliseconds() >= deadline) {
        return Status{Problem::timed_out, EWOULDBLOCK};
    }
    return wait_for_lock(descriptor, deadline);
}

Status unlock(FileHandle file) {
    return status_of(::flock(descriptor_of(file), LOCK_UN));
}

Result<FileHandle> lock_directory(const char* directory, std::int64_t deadline) {
    const int descriptor = open_retrying(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return {{}, failure()};
    }
    const Status locked = lock(handle_of(descriptor), deadline);
    if (!locked.ok()) {
        ::close(descriptor);
        return {{}, locked};
    }
    return {handle_of(descriptor), {}};
}

void unlock_directory(FileHandle lock) {
    ::close(descriptor_of(lock));
}

Presence presence(const char* path) {
    struct stat status;
    if (::stat(path, &status) == 0) {
        return S_ISDIR(status.st_mode) ? Presence::absent : Presence::present;
    }
    return errno == ENOENT || errno == ENOTDIR ? Presence::absent : Presence::unknown;
}

bool full_name(const char* /*path*/, char* /*name*/, std::size_t /*capacity*/) {
    return false;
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

std::size_t directory_part_length(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<std::size_t>(slash - path) + 1;
}

bool directory_of(const char* path, char* directory, std::size_t capacity) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        if (capacity < 2) {
            return false;
        }
        std::memcpy(directory, ".", 2);
        return true;
    }
    // "/qz.log" lies in the root directory.
    const std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    if (length >= capacity) {
        return false;
    }
    std::memcpy(directory, path, length);
    directory[length] = '\0';
    return true;
}

// The same file system, and on Linux the same mount too, since a rename between two bind mounts
// of one file system fails as well.
bool rename_reaches(const char* from, const char* to) {
    struct stat here;
    struct stat there;
    if (::stat(from, &here) != 0 || ::stat(to, &there) != 0 || here.st_dev != there.st_dev) {
        return false;
    }
#if defined(__linux__) && defined(STATX_MNT_ID)
    struct statx here_mount;
    struct statx there_mount;
    if (::statx(AT_FDCWD, from, 0, STATX_MNT_ID, &here_mount) == 0 &&
        ::statx(AT_FDCWD, to, 0, STATX_MNT_ID, &there_mount) == 0 &&
        (here_mount.stx_mask & there_mount.stx_mask & STATX_MNT_ID) != 0) {
        return here_mount.stx_mnt_id == there_mount.stx_mnt_id;
    }
#endif
    return true;
}

Status rename(const char* from, const char* to) {
    return status_of(::rename(from, to));
}

Status exchange(const char* first, const char* second) {
#if defined(RENAME_EXCHANGE)
    return status_of(::renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE));
#else
    static_cast<void>(first);
    static_cast<void>(second);
    return Status{Problem::unsupported, ENOSYS};
#endif
}

Status replace_keeping_backup(const char* /*target*/, const char* /*replacement*/,
                              const char* /*backup*/) {
    return Status{Problem::unsupported, ENOSYS};
}

Status remove(const char* path) {
    return status_of(::unlink(path));
}

Status seek(FileHandle file, std::uint64_t offset) {
    return ::lseek(descriptor_of(file), static_cast<off_t>(offset), SEEK_SET) < 0 ? failure()
                                                                                    : Status{};
}

// A file system without unnamed files (some network ones) gets one in memory instead: it holds
// what writers added during one carry-over, a few megabytes at the most.
Result<FileHandle> create_unnamed(const char* directory) {
    int descriptor = open_retrying(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        descriptor = ::memfd_create("quelvant", MFD_CLOEXEC);
    }
    if (descriptor < 0) {
        return {{}, failure()};
    }
    return {handle_of(descriptor), {}};
}

Status sync_directory(const char* directory) {
    const int descriptor = open_retrying(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return failure();
    }
    const Status synced = status_of(::fsync(descriptor));
    ::close(descriptor);
    return synced;
}

// None can once no name leads to the file and nobody has it open for writing; a read lease is
// only given on such a file, so one taken and let go at once tells. Where leases are not given
// (another owner's file without the capability, some network file systems), the answer is yes.
bool others_may_write(FileHandle file) {
    struct stat opened;
    if (::fstat(descriptor_of(file), &opened) != 0 || opened.st_nlink != 0) {
        return true;
    }
#if defined(F_SETLEASE)
    if (::fcntl(descriptor_of(file), F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(descriptor_of(file), F_SETLEASE, F_UNLCK);
        return false;
    }
#endif
    return true;
}

// Here leases tell it of an open file (others_may_write, take_lease); a path alone tells nothing.
Presence writers_holding(const char* /*path*/) {
    return Presence::unknown;
}

Status write_standard(Stream stream, const char* bytes, std::size_t size) {
    const int descriptor = stream == Stream::output ? STDOUT_FILENO : STDERR_FILENO;
    return write_all(handle_of(descriptor), bytes, size);
}

bool standard_error_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

void describe_system_error(std::uint32_t code, char* text, std::size_t capacity) {
    if (capacity == 0) {
        return;
    }
    const char* words = code == 0 ? "" : std::strerror(static_cast<int>(code));
    std::size_t length = std::strlen(words);
    if (length >= capacity) {
        length = capacity - 1;
    }
    std::memcpy(text, words, length);
    text[length] = '\0';
}

}  // namespace platform
