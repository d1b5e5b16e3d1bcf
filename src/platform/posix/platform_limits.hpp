// Sizes that depend on the memory the platform gives the program.
#pragma once

#include <cstddef>

#include "platform/capabilities.hpp"

namespace platform {

// The block through which the log is read and the temporary file written: large, so that a log
// of gigabytes costs few system calls.
inline constexpr std::size_t stream_block_size = 256 * 1024;
inline constexpr std::size_t write_block_size = stream_block_size;

// How many bytes of the block the reader finds the line ends of at once: a few pages of the block.
inline constexpr std::size_t line_search_size = 4096;

// How long the paths the program builds may be, the terminating NUL included.
inline constexpr std::size_t path_capacity = 4096;

// Linux's F_SETLEASE; other POSIX systems have no leases.
#if defined(__linux__)
inline constexpr bool leases_on_this_system = true;
#else
inline constexpr bool leases_on_this_system = false;
#endif

inline constexpr Capabilities capabilities{
    .exchange_in_one_step = true,
    .set_aside_beside_log = false,
    .file_identity = true,
    .locks = true,
    .writers_take_the_lock = true,
    .rename_open_log = true,
    .rename_open_replacement = true,
    .temporary_file_is_the_lock = true,
    .follow_file_after_rename = true,
    .leases = leases_on_this_system,
    .open_writers_known = false,
    .users = true,
    .names_ignore_case = false,
    .line_end = "\n",
    .option_marks = "-",
    .option_marks_in_words = "-",
    .manual_place = "man quelvant",
};

}  // namespace platform
