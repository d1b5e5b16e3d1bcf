// The unprivileged user's side of the attack tests: each command does one thing that a local
// user may do to a root run of the program, for a bounded time, after writing the ready file, so
// that the test knows when to start the run.
//
//   attacker swap-temporary DIRECTORY PAYLOAD READY SECONDS
//       the moment "quelvant.!!!" appears in DIRECTORY (inotify), moves it aside and puts a file
//       of its own holding PAYLOAD's bytes under that name
//   attacker exchange FIRST SECOND READY SECONDS
//       exchanges the two names over and over (a file and a symbolic link beside it)
//   attacker hold-lock PATH READY SECONDS
//       holds a shared lock (flock) on PATH, a file or a directory
//   attacker grow PATH READY SECONDS
//       appends records to PATH as fast as it can, each block of them after a hole
//   attacker copy-temporary DIRECTORY OUT READY SECONDS
//       the moment "quelvant.!!!" appears in DIRECTORY (inotify), opens it for reading, and once
//       the run is done with it (no name left, or no growth for a second) copies what it holds
//       to OUT
//   attacker rename-when-locked LOG SECRET READY SECONDS
//       holds a shared lock on LOG, so that a run waits for it, and a second later puts SECRET
//       under LOG's name and lets the lock go
//   attacker grow-after-rename PATH READY SECONDS
//       the same through a descriptor opened beforehand, from the moment PATH names another file:
//       the old log, after the run has put the new one in its place
//   attacker hold-for-writing PATH READY SECONDS
//       keeps PATH open for writing, writing nothing
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "attacker: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

void announce_ready(const char* ready) {
    const int descriptor = ::open(ready, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (descriptor < 0 || ::close(descriptor) != 0) {
        fail("ready file");
    }
}

double now_seconds() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string file_bytes(const char* path) {
    std::string bytes;
    const int descriptor = ::open(path, O_RDONLY);
    if (descriptor < 0) {
        fail("payload");
    }
    char block[4096];
    ssize_t got;
    while ((got = ::read(descriptor, block, sizeof block)) > 0) {
        bytes.append(block, static_cast<std::size_t>(got));
    }
    ::close(descriptor);
    return bytes;
}

int swap_temporary(const char* directory, const char* payload_path, const char* ready,
                   double seconds) {
    const std::string payload = file_bytes(payload_path);
    const int watch = ::inotify_init1(IN_NONBLOCK);
    if (watch < 0 || ::inotify_add_watch(watch, directory, IN_CREATE | IN_MOVED_TO) < 0) {
        fail("inotify");
    }
    const std::string temporary = std::string(directory) + "/quelvant.!!!";
    const std::string aside = std::string(directory) + "/moved-aside.!!!";
    announce_ready(ready);
    const double end = now_seconds() + seconds;
    alignas(inotify_event) char events[4096];
    while (now_seconds() < end) {
        const ssize_t got = ::read(watch, events, sizeof events);
        if (got <= 0) {
            continue;  // spinning: a sleep would give the run time to finish
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->len == 0 || std::strcmp(event->name, "quelvant.!!!") != 0 ||
                (event->mask & IN_CREATE) == 0) {
                continue;
            }
            if (::rename(temporary.c_str(), aside.c_str()) != 0) {
                continue;
            }
            const int own = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (own >= 0) {
                ::fchmod(own, 0666);
                ssize_t written = ::write(own, payload.data(), payload.size());
                static_cast<void>(written);
                ::close(own);
            }
            return 0;
        }
    }
    return 1;
}

// Waits, spinning, for "quelvant.!!!" to be made in the directory watched by `watch`; -1 when it
// is not made before `end`.
int open_when_made(int watch, const std::string& temporary, double end) {
    alignas(inotify_event) char events[4096];
    while (now_seconds() < end) {
        const ssize_t got = ::read(watch, events, sizeof events);
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->len != 0 && std::strcmp(event->name, "quelvant.!!!") == 0) {
                const int opened = ::open(temporary.c_str(), O_RDONLY);
                if (opened >= 0) {
                    return opened;
                }
            }
        }
    }
    return -1;
}

int copy_temporary(const char* directory, const char* out, const char* ready, double seconds) {
    const int watch = ::inotify_init1(IN_NONBLOCK);
    if (watch < 0 || ::inotify_add_watch(watch, directory, IN_CREATE) < 0) {
        fail("inotify");
    }
    announce_ready(ready);
    const double end = now_seconds() + seconds;
    const int copied = open_when_made(watch, std::string(directory) + "/quelvant.!!!", end);
    if (copied < 0) {
        return 1;
    }
    off_t size = -1;
    double since = now_seconds();
    for (struct stat status; now_seconds() < end && ::fstat(copied, &status) == 0;) {
        if (status.st_nlink == 0) {
            break;
        }
        if (status.st_size != size) {
            size = status.st_size;
            since = now_seconds();
        } else if (now_seconds() - since > 1.0) {
            break;
        }
        ::usleep(1000);
    }
    const int into = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (into < 0) {
        fail("out");
    }
    char block[4096];
    off_t at = 0;
    for (ssize_t got; (got = ::pread(copied, block, sizeof block, at)) > 0; at += got) {
        if (::write(into, block, static_cast<std::size_t>(got)) != got) {
            fail("copy");
        }
    }
    ::close(into);
    return 0;
}

int rename_when_locked(const char* log, const char* secret, const char* ready, double seconds) {
    const int descriptor = ::open(log, O_RDONLY);
    if (descriptor < 0 || ::flock(descriptor, LOCK_SH) != 0) {
        fail("lock");
    }
    announce_ready(ready);
    ::usleep(1000000);
    if (::rename(secret, log) != 0) {
        fail("rename");
    }
    ::close(descriptor);
    static_cast<void>(seconds);
    return 0;
}

int exchange(const char* first, const char* second, const char* ready, double seconds) {
    announce_ready(ready);
    const double end = now_seconds() + seconds;
    while (now_seconds() < end) {
        for (int burst = 0; burst < 1000; ++burst) {
            ::renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE);
        }
    }
    return 0;
}

int hold_lock(const char* path, const char* ready, double seconds) {
    const int descriptor = ::open(path, O_RDONLY);
    if (descriptor < 0 || ::flock(descriptor, LOCK_SH) != 0) {
        fail("lock");
    }
    announce_ready(ready);
    const double end = now_seconds() + seconds;
    while (now_seconds() < end) {
        ::usleep(10000);
    }
    return 0;
}

int hold_for_writing(const char* path, const char* ready, double seconds) {
    const int descriptor = ::open(path, O_WRONLY | O_APPEND);
    if (descriptor < 0) {
        fail("open for writing");
    }
    announce_ready(ready);
    const double end = now_seconds() + seconds;
    while (now_seconds() < end) {
        ::usleep(10000);
    }
    return 0;
}

int grow(const char* path, const char* ready, double seconds, bool after_rename) {
    const int descriptor = ::open(path, O_WRONLY | O_APPEND);
    struct stat opened;
    if (descriptor < 0 || ::fstat(descriptor, &opened) != 0) {
        fail("grow");
    }
    announce_ready(ready);
    const double give_up = now_seconds() + seconds;
    for (struct stat named; after_rename && now_seconds() < give_up;) {
        if (::stat(path, &named) == 0 && named.st_ino != opened.st_ino) {
            break;
        }
    }
    static char block[1 << 16];
    // Whole records, kept or purged as the date falls; the bytes only need to keep coming.
    for (std::size_t at = 0; at + 32 <= sizeof block; at += 32) {
        std::memcpy(block + at, "+  1 Jan 10:00:00 grows forever\n", 32);
    }
    // Each block of records is followed by a hole of 64 MiB, so that the log grows far faster
    // than anything can read it while the disk holds little more than the records.
    constexpr off_t hole = off_t{64} << 20;
    constexpr std::size_t most = std::size_t{2} << 30;
    const double end = now_seconds() + seconds;
    for (std::size_t written = 0; written < most && now_seconds() < end; written += sizeof block) {
        struct stat status;
        if (::write(descriptor, block, sizeof block) < 0 || ::fstat(descriptor, &status) != 0 ||
            ::ftruncate(descriptor, status.st_size + hole) != 0) {
            fail("append");
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "swap-temporary" && argc == 6) {
        return swap_temporary(argv[2], argv[3], argv[4], std::atof(argv[5]));
    }
    if (command == "exchange" && argc == 6) {
        return exchange(argv[2], argv[3], argv[4], std::atof(argv[5]));
    }
    if (command == "copy-temporary" && argc == 6) {
        return copy_temporary(argv[2], argv[3], argv[4], std::atof(argv[5]));
    }
    if (command == "rename-when-locked" && argc == 6) {
        return rename_when_locked(argv[2], argv[3], argv[4], std::atof(argv[5]));
    }
    if (command == "hold-lock" && argc == 5) {
        return hold_lock(argv[2], argv[3], std::atof(argv[4]));
    }
    if (command == "hold-for-writing" && argc == 5) {
        return hold_for_writing(argv[2], argv[3], std::atof(argv[4]));
    }
    if (command == "grow" && argc == 5) {
        return grow(argv[2], argv[3], std::atof(argv[4]), false);
    }
    if (command == "grow-after-rename" && argc == 5) {
        return grow(argv[2], argv[3], std::atof(argv[4]), true);
    }
    std::fprintf(stderr, "attacker: unknown command\n");
    return 2;
}
