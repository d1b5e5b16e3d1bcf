// Where the line ends stand among the bytes of a block: the one part of reading text whose fast
// form depends on the processor. Each platform has its own find_line_feeds; the plain form below
// is the one every platform can use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Room that find_line_feeds may write past the LFs it finds.
inline constexpr std::size_t line_feed_slack = 2;

// Finds the LFs among the first `limit` (at most 65535) of the `size` bytes at `bytes`: puts
// their offsets, in order, into `offsets`, which has room for `limit` + line_feed_slack, and
// returns how many there are. `lone` is the offset of the first byte among them that reading DOS
// text drops and that is not the CR of a CR LF: a Ctrl-Z, or a CR that no LF directly follows; or
// `limit` when there is none. A CR is judged by the byte after it, so one at bytes[size - 1]
// counts as lone.
std::size_t find_line_feeds(const char* bytes, std::size_t size, std::size_t limit,
                            std::uint16_t* offsets, std::size_t& lone);

// The same, a byte at a time.
inline std::size_t find_line_feeds_bytewise(const char* bytes, std::size_t size, std::size_t limit,
                                            std::uint16_t* offsets, std::size_t& lone) {
    std::size_t count = 0;
    lone = limit;
    for (std::size_t index = 0; index < limit; ++index) {
        if (bytes[index] == '\n') {
            offsets[count++] = static_cast<std::uint16_t>(index);
        } else if (lone == limit &&
                   (bytes[index] == '\x1a' ||
                    (bytes[index] == '\r' && (index + 1 == size || bytes[index + 1] != '\n')))) {
            lone = index;
        }
    }
    return count;
}

}  // namespace platform
