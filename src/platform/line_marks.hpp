// Where the line ends stand among a few bytes: the one part of reading text whose fast form
// depends on the processor. Each platform has its own mark_line_ends; the plain form below is the
// one every platform can use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Bit i stands for bytes[i].
struct LineMarks {
    std::uint64_t line_feeds;
    std::uint64_t lone_carriage_returns;  // CRs that no LF directly follows
};

// Marks the line ends among the first `windows` times 64 of the `size` bytes at `bytes`, 64 to
// an entry of `marks`; bytes past `size` are not there and get no marks. A CR is judged by the
// byte after it, so one at bytes[size - 1] counts as lone.
void mark_line_ends(const char* bytes, std::size_t size, std::size_t windows, LineMarks* marks);

// The marks of one window, a byte at a time.
inline LineMarks mark_window_bytewise(const char* bytes, std::size_t size) {
    const std::size_t marked = size < 64 ? size : 64;
    std::uint64_t line_feeds = 0;
    std::uint64_t lone_carriage_returns = 0;
    for (std::size_t index = marked; index-- > 0;) {
        const bool lone = bytes[index] == '\r' && (index + 1 == size || bytes[index + 1] != '\n');
        line_feeds = line_feeds << 1 | (bytes[index] == '\n' ? 1u : 0u);
        lone_carriage_returns = lone_carriage_returns << 1 | (lone ? 1u : 0u);
    }
    return LineMarks{line_feeds, lone_carriage_returns};
}

// The same as mark_line_ends, a byte at a time.
inline void mark_line_ends_bytewise(const char* bytes, std::size_t size, std::size_t windows,
                                    LineMarks* marks) {
    for (std::size_t window = 0; window < windows; ++window) {
        const std::size_t start = window * 64;
        marks[window] =
            start < size ? mark_window_bytewise(bytes + start, size - start) : LineMarks{0, 0};
    }
}

}  // namespace platform
