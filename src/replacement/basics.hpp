// What every part of the replacement shares: its bounds in time and bytes, and the few small
// moves on files and paths that each part makes on its own resource.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "failure.hpp"
#include "platform/platform.hpp"
#include "platform_limits.hpp"

// How long a run waits for another process's lock on the log, and for another run whose
// temporary file has the same path: far longer than a run on a log of many gigabytes takes.
inline constexpr int lock_wait_seconds = 100;
inline constexpr std::int64_t lock_wait_milliseconds = std::int64_t{lock_wait_seconds} * 1000;

// After the replacement, the old log is followed until it has not grown for this long while some
// process may still write it, and for this long at the most in all; a half line at the new log's
// end is waited for as long as the quiet period.
inline constexpr int quiet_period_milliseconds = 80;
inline constexpr int carry_over_limit_milliseconds = 5000;

// The most that a run reads beyond the log's size at its start, before the replacement and after
// it: far more than writers append during a run, and a bound on a log that someone makes grow
// without end. A run that would read more fails with "Cannot read QZ log file".
inline constexpr std::uint64_t growth_limit_bytes = std::uint64_t{256} << 20;
static_assert(growth_limit_bytes == std::uint64_t{256} << 20, "rule::read_limit names the limit");
// The most of the log that may be holes that nobody wrote (a file made large with truncate): a
// log kept by appending has none, and a crash leaves a few blocks of NULs at the most. A log with
// more is refused with "Cannot read QZ log file" before anything is read.
inline constexpr std::uint64_t hole_limit_bytes = std::uint64_t{64} << 20;
// How much of the old log one step of following it reads at the most, so that the bound on the
// carry-over is looked at often however fast the old log grows.
inline constexpr std::uint64_t carry_over_step_bytes = std::uint64_t{4} << 20;
// How long the first reading waits for the rest of a last line whose date has not all come.
inline constexpr int half_line_wait_milliseconds = 1000;

namespace replacement {

// A run that replaces the log, or one that only reads it (a dry run): that one puts nothing in
// order and makes no temporary file, and opens, locks and reads the file that putting in order
// would give the log's name.
enum class Start { to_replace, to_read };

// A failure that the system gave no answer for, where no rule of the program's names it either.
inline constexpr platform::Status unexplained{platform::Problem::failed, 0};

inline bool gone_or_absent(const platform::Status& status) {
    return status.ok() || status.problem == platform::Problem::absent;
}

inline bool is_open(platform::FileHandle file) {
    return file.native != platform::no_file;
}

inline void close_once(platform::FileHandle& file) {
    if (is_open(file)) {
        platform::close(file);
        file.native = platform::no_file;
    }
}

// Puts `prefix_length` bytes of `prefix` and then `name` into `path`; false when it does not fit.
template <std::size_t capacity>
bool join(const char* prefix, std::size_t prefix_length, const char* name, char (&path)[capacity]) {
    const std::size_t name_length = std::strlen(name);
    if (prefix_length + name_length >= sizeof path) {
        return false;
    }
    std::memcpy(path, prefix, prefix_length);
    std::memcpy(path + prefix_length, name, name_length + 1);
    return true;
}

inline bool directory_of(const char* path, char (&directory)[platform::path_capacity]) {
    return platform::directory_of(path, directory, sizeof directory);
}

// The new log made durable, or the failure to write the file known by `path`.
inline Failure make_durable(platform::FileHandle new_log, const char* path) {
    const platform::Status synced = platform::sync(new_log);
    return synced.ok() ? Failure::none()
                       : Failure::with_message(FatalMessage::cannot_write_temporary_file, path,
                                               Reason::of(synced));
}

// The log is not replaced, for what the run found at `path`.
inline Failure refused_at(const char* path, Reason reason) {
    return Failure::with_message(FatalMessage::cannot_replace_log_file, path, reason);
}

inline platform::Status size_of(platform::FileHandle file, std::uint64_t& size) {
    const platform::Result<platform::FileInfo> opened = platform::info(file);
    size = opened.ok() ? opened.value.size : 0;
    return opened.status;
}

// A name that will not go, asked twice.
inline bool gone(const char* path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const platform::Status removed = platform::remove(path);
        if (removed.ok() || removed.problem == platform::Problem::absent) {
            return true;
        }
    }
    return false;
}

inline void sync_directory_of(const char* path) {
    char directory[platform::path_capacity];
    if (platform::directory_of(path, directory, sizeof directory)) {
        platform::sync_directory(directory);
    }
}

}  // namespace replacement
