// Line ends found sixteen bytes at a time where the processor has SSE2, as every x86-64 one does.
#include "platform/line_marks.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {

#if defined(__SSE2__)

namespace {

// The marks of 64 bytes that have a 65th after them.
LineMarks mark_whole_window(const char* bytes) {
    const __m128i line_feed = _mm_set1_epi8('\n');
    const __m128i carriage_return = _mm_set1_epi8('\r');
    std::uint64_t line_feeds = 0;
    std::uint64_t carriage_returns = 0;
    for (int part = 0; part < 4; ++part) {
        const __m128i sixteen =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
        // Bit n of the result stands for byte n of the window: a match at byte 3 of part 2 lands
        // in bit 35. Widening to 64 bits comes before the shift, which reaches 48.
        const auto mask_of = [&](__m128i wanted) {
            return static_cast<std::uint64_t>(
                       static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(sixteen, wanted))))
                   << (16 * part);
        };
        line_feeds |= mask_of(line_feed);
        carriage_returns |= mask_of(carriage_return);
    }
    // Bit n here tells that byte n + 1 is a line feed, so a carriage return at 9 with a line feed
    // at 10 loses its mark and the pair counts once, at 10. Bit 63 needs the byte after the
    // window.
    const std::uint64_t line_feed_next =
        line_feeds >> 1 | static_cast<std::uint64_t>(bytes[64] == '\n' ? 1u : 0u) << 63;
    return LineMarks{line_feeds, carriage_returns & ~line_feed_next};
}

}  // namespace

void mark_line_ends(const char* bytes, std::size_t size, std::size_t windows, LineMarks* marks) {
    std::size_t window = 0;
    // Strictly less, as byte 64 is read too: with a size of 128, window 1 is left to the bytewise
    // pass.
    for (; window < windows && window * 64 + 64 < size; ++window) {
        marks[window] = mark_whole_window(bytes + window * 64);
    }
    mark_line_ends_bytewise(bytes + window * 64, size > window * 64 ? size - window * 64 : 0,
                            windows - window, marks + window);
}

#else

void mark_line_ends(const char* bytes, std::size_t size, std::size_t windows, LineMarks* marks) {
    mark_line_ends_bytewise(bytes, size, windows, marks);
}

#endif

}  // namespace platform
