// Sizes that depend on the memory the platform gives the program.
#pragma once

#include <cstddef>

#include "platform/capabilities.hpp"

namespace platform {

// The block through which the log is read and the temporary file written: large, so that a log
// of gigabytes costs few system calls.
inline constexpr std::size_t stream_block_size = 256 * 1024;
inline constexpr std::size_t write_block_size = stream_block_size;
// The pass reads the log through a larger one: a trim that keeps most of a log writes each
// block's kept bytes in one call from where they stand, and a block four times as large takes a
// quarter of the calls to read and to write (a 1 GiB log kept at 97% took 0.47 s, against 0.53 s
// through 256 KiB).
inline constexpr std::size_t log_block_size = 1024 * 1024;

// How many bytes of the block the reader finds the line ends of at once: a few pages of the block.
inline constexpr std::size_t line_search_size = 4096;

// Whether the pass takes runs of plain lines through tables of the window's verdicts, beside the
// reading of any line: nearly every line of a log then costs a few instructions.
inline constexpr bool plain_lines_at_once = true;

// How long the paths the program builds may be, the terminating NUL included.
inline constexpr std::size_t path_capacity = 4096;

// Linux's F_SETLEASE; other POSIX systems have no leases.
#if defined(__linux__)
inline constexpr bool leases_on_this_system = true;
#else
inline constexpr bool leases_on_this_system = false;
#endif

inline constexpr Capabilities capabilities{
    {Replacing::by_exchange, Company::writers_and_users,
     leases_on_this_system ? Leasing::where_given : Leasing::never, NameCase::matters},
    {.line_end = "\n",
     .option_marks = "-",
     .option_marks_in_words = "-",
     .manual_place = "man quelvant"},
};
static_assert(coherent(capabilities), "a profile the code is not written for");

}  // namespace platform
