// Leases on POSIX systems: Linux's F_SETLEASE where the system has it, none elsewhere.
#include "platform/leases.hpp"

#include "clock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// What the kernel breaks a lease after when /proc does not say: its default.
constexpr long long default_lease_break_milliseconds = 45000;

// When each lease held was taken: a run holds two at the most, one on each of its files.
struct TakenLease {
    int file = -1;
    long long since = 0;
};
TakenLease taken_leases[2];

void remember_taken(int file) {
    for (TakenLease& lease : taken_leases) {
        if (lease.file < 0 || lease.file == file) {
            lease = TakenLease{file, monotonic_milliseconds()};
            return;
        }
    }
}

Lease take_lease(int file, int type) {
#if defined(F_SETLEASE)
    if (::fcntl(file, F_SETLEASE, type) == 0) {
        remember_taken(file);
        return Lease::held;
    }
    // EAGAIN and EBUSY: another process has the file open in a way the lease cannot allow.
    // EACCES: neither the file's owner nor privileged. EINVAL: a file system without leases.
    if (errno == EAGAIN || errno == EBUSY) {
        return Lease::refused_while_open;
    }
#else
    static_cast<void>(file);
    static_cast<void>(type);
#endif
    return Lease::unavailable;
}

}  // namespace

Lease take_read_lease(FileHandle file) {
#if defined(F_SETLEASE)
    return take_lease(file, F_RDLCK);
#else
    return take_lease(file, 0);
#endif
}

Lease take_write_lease(FileHandle file) {
#if defined(F_SETLEASE)
    return take_lease(file, F_WRLCK);
#else
    return take_lease(file, 0);
#endif
}

// The kernel breaks a lease only once a process has waited the break time for it, so a lease
// held for less than that was kept. One held longer was kept only if no process asked for it at
// all: F_GETLEASE then still gives the type taken, which a break in progress or done changes.
LeaseEnd release_lease(FileHandle file) {
    LeaseEnd end = LeaseEnd::kept;
#if defined(F_SETLEASE)
    for (TakenLease& lease : taken_leases) {
        if (lease.file != file) {
            continue;
        }
        if (monotonic_milliseconds() - lease.since >= lease_break_milliseconds()) {
            const int type = ::fcntl(file, F_GETLEASE);
            if (type != F_RDLCK && type != F_WRLCK) {
                end = LeaseEnd::broken;
            }
        }
        lease.file = -1;
    }
    ::fcntl(file, F_SETLEASE, F_UNLCK);
#else
    static_cast<void>(file);
#endif
    return end;
}

Lease wait_for_read_lease(FileHandle file, int milliseconds, BetweenAttempts& between) {
    const long long deadline = monotonic_milliseconds() + milliseconds;
    for (;;) {
        const Lease lease = take_read_lease(file);
        if (lease != Lease::refused_while_open || !between.go_on() ||
            monotonic_milliseconds() >= deadline) {
            return lease;
        }
        pause_milliseconds(1);
    }
}

bool empty_replacement(Replacement& replacement) {
    return ::ftruncate(replacement.file, 0) == 0;
}

long long lease_break_milliseconds() {
    static long long milliseconds = -1;
    if (milliseconds >= 0) {
        return milliseconds;
    }
    milliseconds = default_lease_break_milliseconds;
    int file;
    do {
        file = ::open("/proc/sys/fs/lease-break-time", O_RDONLY | O_CLOEXEC);
    } while (file < 0 && errno == EINTR);
    if (file < 0) {
        return milliseconds;
    }
    char text[24];
    const ssize_t got = ::read(file, text, sizeof text - 1);
    ::close(file);
    long long seconds = 0;
    bool digits = false;
    for (ssize_t index = 0; index < got && text[index] >= '0' && text[index] <= '9'; ++index) {
        seconds = seconds * 10 + (text[index] - '0');
        digits = seconds < 1000000;
        if (!digits) {
            break;
        }
    }
    if (digits) {
        milliseconds = seconds * 1000;
    }
    return milliseconds;
}

}  // namespace platform
