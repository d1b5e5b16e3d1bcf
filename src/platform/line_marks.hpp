// Where the line ends stand among the bytes of a block: the one part of reading text whose fast
// form depends on the processor. Each platform has its own find_line_feeds; the plain form below
// is the one every platform can use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Room that find_line_feeds may write past the LFs it finds.
inline constexpr std::size_t line_feed_slack = 2;

// The marks are told a bit a byte, in words that each cover a window of this many bytes.
inline constexpr std::size_t mark_window_size = 64;
using MarkWindow = std::uint64_t;

// How many windows cover `bytes` bytes.
constexpr std::size_t mark_windows(std::size_t bytes) {
    return (bytes + mark_window_size - 1) / mark_window_size;
}

// Finds the LFs among the first `limit` (at most 65535) of the `size` bytes at `bytes`: puts
// their offsets, in order, into `offsets`, which has room for `limit` + line_feed_slack, and
// returns how many there are. Found in the same pass, the marks: bit i of marks[w] tells whether
// the byte at w * mark_window_size + i, among the first `limit`, is one that reading DOS text
// drops and that is not the CR of a CR LF: a Ctrl-Z, or a CR that no LF directly follows.
// `marks` has room for mark_windows(limit); `marked` tells whether any bit is set. A CR is judged
// by the byte after it, so one at bytes[size - 1] counts as a mark.
std::size_t find_line_feeds(const char* bytes, std::size_t size, std::size_t limit,
                            std::uint16_t* offsets, MarkWindow* marks, bool& marked);

// The same, a byte at a time.
inline std::size_t find_line_feeds_bytewise(const char* bytes, std::size_t size, std::size_t limit,
                                            std::uint16_t* offsets, MarkWindow* marks,
                                            bool& marked) {
    std::size_t count = 0;
    for (std::size_t window = 0; window < mark_windows(limit); ++window) {
        marks[window] = 0;
    }
    marked = false;
    for (std::size_t index = 0; index < limit; ++index) {
        if (bytes[index] == '\n') {
            offsets[count++] = static_cast<std::uint16_t>(index);
        } else if (bytes[index] == '\x1a' ||
                   (bytes[index] == '\r' && (index + 1 == size || bytes[index + 1] != '\n'))) {
            marks[index / mark_window_size] |= MarkWindow{1} << (index % mark_window_size);
            marked = true;
        }
    }
    return count;
}

}  // namespace platform
