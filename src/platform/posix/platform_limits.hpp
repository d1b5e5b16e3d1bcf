// Sizes that depend on the memory the platform gives the program.
#pragma once

#include <cstddef>

namespace platform {

// The block through which the log is read and the temporary file written: large, so that a log
// of gigabytes costs few system calls.
inline constexpr std::size_t stream_block_size = 256 * 1024;

// How many bytes of the block the reader finds the line ends of at once: a few pages of the block.
inline constexpr std::size_t line_search_size = 4096;

// Other processes may append to the log while a run trims it, and go on appending to the old
// file for a moment after the rename.
inline constexpr bool log_writers_run_alongside = true;

// How long a run waits for another process's lock on the log, and for another run whose
// temporary file has the same path: far longer than a run on a log of many gigabytes takes.
inline constexpr int lock_wait_seconds = 100;

// After the rename, the old log is watched for records until it has not grown for this long
// while some process still has it open for writing, and for this long at the most in all.
inline constexpr int quiet_period_milliseconds = 80;
inline constexpr int carry_over_limit_milliseconds = 5000;

}  // namespace platform
