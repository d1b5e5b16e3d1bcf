// Line ends on DOS, a byte at a time: a 16-bit program has no vector registers to use.
#include "platform/line_marks.hpp"

namespace platform {

std::size_t find_line_feeds(const char* bytes, std::size_t size, std::size_t limit,
                            std::uint16_t* offsets, MarkWindow* marks, bool& marked) {
    return find_line_feeds_bytewise(bytes, size, limit, offsets, marks, marked);
}

}  // namespace platform
