// Sizes that depend on the memory the platform gives the program.
#pragma once

#include <cstddef>

#include "platform/capabilities.hpp"

namespace platform {

// The block through which the log is read. The program's data and stack share one 64 KiB segment
// (quelvant.ld), and the pass holds this block and the one below; a larger block only saves DOS
// calls, and a DOS call moves at most 64 KiB anyway.
inline constexpr std::size_t stream_block_size = 16 * 1024;
// The block the pass reads the log through.
inline constexpr std::size_t log_block_size = stream_block_size;
// The block the temporary file is written through is smaller: kept stretches of half a block or
// more go to the file where they stand in the read block anyway, and twice the block made no run
// under DOSBox measurably faster, plain or marked logs, most records kept or few, while it took
// 8 KiB of the data segment's room.
inline constexpr std::size_t write_block_size = 8 * 1024;

// How many bytes of the block the reader finds the line ends of at once: little, as the reader that
// holds their offsets lives on the small stack.
inline constexpr std::size_t line_search_size = 512;

// Whether the pass takes runs of plain lines through tables of the window's verdicts, beside the
// reading of any line: not here, where the segment has no room for a second path, nor the stack
// for the tables.
inline constexpr bool plain_lines_at_once = false;

// DOS paths are short: a drive, 64 characters of directories and a name.
inline constexpr std::size_t path_capacity = 128;

// DOS runs one program at a time, so nothing appends to the log while a run trims it and nothing
// needs locking; it cannot rename onto an existing name, nor (under SHARE) rename an open file.
inline constexpr Capabilities capabilities{
    {Replacing::in_steps, Company::none, Leasing::never, NameCase::ignored},
    {.line_end = "\r\n",
     .option_marks = "-/",
     .option_marks_in_words = "- or /",
     .manual_place = "quelvant.txt, in the Windows zip, or the manual page"},
};
static_assert(coherent(capabilities), "a profile the code is not written for");

}  // namespace platform
