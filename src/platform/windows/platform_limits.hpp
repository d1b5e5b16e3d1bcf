// Sizes that depend on the memory the platform gives the program.
#pragma once

#include <cstddef>

namespace platform {

// The block through which the log is read and the temporary file written: large, so that a log
// of gigabytes costs few system calls.
inline constexpr std::size_t stream_block_size = 256 * 1024;

// How many bytes of the block the reader finds the line ends of at once: a few pages of the block.
inline constexpr std::size_t line_search_size = 4096;

// Whether the run follows the old log for records that reach it after the commit. Not yet on
// Windows: the commit closes both files, and what a writer appends through a handle it opened
// before then goes to the old log, which is deleted.
inline constexpr bool log_writers_run_alongside = false;

// How long a run waits for another run's lock on the log: far longer than a run on a log of many
// gigabytes takes.
inline constexpr int lock_wait_seconds = 100;

}  // namespace platform
