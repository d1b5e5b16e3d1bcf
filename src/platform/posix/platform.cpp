// The platform layer on POSIX systems: file descriptors used directly, no stdio.
#include "platform/platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace platform {

CalendarDate local_date() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr) {
        // Without today's date any window would be a guess, and a wrong guess purges records
        // that were meant to be kept. No message fits and none is invented: the run stops with
        // the log untouched and says so through its status.
        exit_process(1);
    }
    return CalendarDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

bool open_for_reading(const char* path, FileHandle& file) {
    int descriptor;
    do {
        descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return false;
    }
    // A directory opens like a file here but is not one to read or to replace.
    struct stat status;
    if (::fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        ::close(descriptor);
        return false;
    }
    file = descriptor;
    return true;
}

bool open_log(const char* path, FileHandle& file) {
    return open_for_reading(path, file);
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

bool close(FileHandle file) {
    return ::close(file) == 0;
}

bool create_replacement(const char* temporary_name, const char* /*target_path*/,
                        Replacement& replacement) {
    const char* temporary_path = temporary_name;
    int descriptor;
    do {
        descriptor = ::open(temporary_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return false;
    }
    replacement = Replacement{descriptor, temporary_path};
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

CommitResult commit_replacement(Replacement& replacement, const char* target_path) {
    // The temporary file reaches the disk before it takes the log's name, so that a power cut
    // leaves either the old log or the complete new one under that name.
    const bool durable = ::fsync(replacement.file) == 0;
    const bool closed = ::close(replacement.file) == 0;
    replacement.file = -1;
    if (!durable || !closed) {
        ::unlink(replacement.temporary_path);
        return CommitResult::write_failed;
    }
    if (::rename(replacement.temporary_path, target_path) != 0) {
        ::unlink(replacement.temporary_path);
        return CommitResult::replace_failed;
    }
    return CommitResult::replaced;
}

void discard_replacement(Replacement& replacement) {
    if (replacement.file >= 0) {
        ::close(replacement.file);
        replacement.file = -1;
    }
    ::unlink(replacement.temporary_path);
}

bool write_standard_output(const char* text, std::size_t size) {
    return write_all(STDOUT_FILENO, text, size);
}

void exit_process(int status) {
    std::exit(status);
}

}  // namespace platform
