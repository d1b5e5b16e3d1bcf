// Leases on POSIX systems: Linux's F_SETLEASE where the system has it, none elsewhere; and the
// kernel's list of lock waits, which tells a writer waiting for the run's lock from one writing.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// The kernel lists every wait for a lock in /proc/locks, a "-> FLOCK" line that names the file's
// device and inode; a line too long for the buffer is no such wait.
bool others_wait_for_lock(FileHandle file) {
    struct stat opened;
    if (::fstat(descriptor_of(file), &opened) != 0) {
        return false;
    }
    char named[64];
    const int named_length =
        std::snprintf(named, sizeof named, " %02x:%02x:%llu ", major(opened.st_dev),
                      minor(opened.st_dev), static_cast<unsigned long long>(opened.st_ino));
    if (named_length <= 0 || named_length >= static_cast<int>(sizeof named)) {
        return false;
    }
    const int locks = open_retrying("/proc/locks");
    if (locks < 0) {
        return false;
    }
    char block[4096];
    char line[256];
    std::size_t used = 0;
    bool waiting = false;
    while (!waiting) {
        const ssize_t got = ::read(locks, block, sizeof block);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        for (ssize_t index = 0; index < got && !waiting; ++index) {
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
                waiting = std::strstr(line, "-> FLOCK ") != nullptr &&
                          std::strstr(line, named) != nullptr;
            }
            used = 0;
        }
    }
    ::close(locks);
    return waiting;
}

Status cut_to_empty(FileHandle file) {
    if (::ftruncate(descriptor_of(file), 0) == 0) {
        return Status{};
    }
    return Status{Problem::failed, static_cast<std::uint32_t>(errno)};
}

}  // namespace platform
