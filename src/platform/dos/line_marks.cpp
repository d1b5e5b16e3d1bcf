// Line ends on DOS, a byte at a time: a 16-bit program has no vector registers to use.
#include "platform/line_marks.hpp"

namespace platform {

void mark_line_ends(const char* bytes, std::size_t size, std::size_t windows, LineMarks* marks) {
    mark_line_ends_bytewise(bytes, size, windows, marks);
}

}  // namespace platform
