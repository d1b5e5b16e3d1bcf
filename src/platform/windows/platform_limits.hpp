// Sizes that depend on the memory the platform gives the program.
#pragma once

#include <cstddef>

namespace platform {

// The block through which the log is read and the temporary file written: large, so that a log
// of gigabytes costs few system calls.
inline constexpr std::size_t stream_block_size = 256 * 1024;

}  // namespace platform
