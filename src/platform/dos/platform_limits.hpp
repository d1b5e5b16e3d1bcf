// Sizes that depend on the memory the platform gives the program.
#pragma once

#include <cstddef>

namespace platform {

// The block through which the log is read and the temporary file written. A .COM program has one
// 64 KiB segment for its code, data and stack, and the pass holds two of these blocks; a larger
// block only saves DOS calls, and a DOS call moves at most 64 KiB anyway.
inline constexpr std::size_t stream_block_size = 16 * 1024;

// How many bytes of the block the reader finds the line ends of at once: little, as the reader that
// holds their offsets lives on the small stack.
inline constexpr std::size_t line_search_size = 512;

// DOS runs one program at a time: nothing appends to the log while a run trims it.
inline constexpr bool log_writers_run_alongside = false;

}  // namespace platform
