// Sizes that depend on the memory the platform gives the program.
#pragma once

#include <cstddef>

#include "platform/capabilities.hpp"

namespace platform {

// The block through which the log is read and the temporary file written: large, so that a log
// of gigabytes costs few system calls.
inline constexpr std::size_t stream_block_size = 256 * 1024;
inline constexpr std::size_t write_block_size = stream_block_size;
// The block the pass reads the log through.
inline constexpr std::size_t log_block_size = stream_block_size;

// How many bytes of the block the reader finds the line ends of at once: a few pages of the block.
inline constexpr std::size_t line_search_size = 4096;

// Whether the pass takes runs of plain lines through tables of the window's verdicts, beside the
// reading of any line: nearly every line of a log then costs a few instructions.
inline constexpr bool plain_lines_at_once = true;

// How long the paths the program builds may be in the ANSI code page, the terminating NUL
// included.
inline constexpr std::size_t path_capacity = 2048;

// ReplaceFileW moves the old log aside and the new one into its name in steps. The lock between
// runs lies on a byte no writer knows of, and an open file can be renamed only where it was
// opened sharing deletion, which ReplaceFileW's own open of the new file does not allow beside
// this run's handle.
inline constexpr Capabilities capabilities{
    {Replacing::in_steps_beside_log, Company::writers, Leasing::never, NameCase::ignored},
    {.line_end = "\r\n",
     .option_marks = "-/",
     .option_marks_in_words = "- or /",
     .manual_place = "quelvant.txt beside quelvant.exe"},
};
static_assert(coherent(capabilities), "a profile the code is not written for");

}  // namespace platform
