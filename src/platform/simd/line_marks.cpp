// Line ends found 32 bytes at a time where the processor has AVX2, else sixteen at a time with
// SSE2, which every x86-64 processor has; byte by byte elsewhere. Shared by the POSIX and Windows
// builds: it depends on the processor, not on the system.
#include "platform/line_marks.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace platform {

#if defined(__SSE2__)

namespace {

struct WindowMarks {
    std::uint64_t line_feeds;
    std::uint64_t marks;  // Ctrl-Zs and the CRs that no LF follows
};

// Which of sixteen bytes equal `wanted`, as the low sixteen bits.
std::uint64_t matches(__m128i sixteen, __m128i wanted) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(sixteen, wanted)));
}

// The marks of 64 bytes that have a 65th after them: bit i for bytes[i]. Written out part by
// part, as the compiler keeps a loop over the parts and its shifts by a variable.
WindowMarks mark_window(const char* bytes) {
    const __m128i line_feed = _mm_set1_epi8('\n');
    const __m128i carriage_return = _mm_set1_epi8('\r');
    const __m128i end_of_text_mark = _mm_set1_epi8('\x1a');
    const auto* parts = reinterpret_cast<const __m128i*>(bytes);
    const __m128i first = _mm_loadu_si128(parts);
    const __m128i second = _mm_loadu_si128(parts + 1);
    const __m128i third = _mm_loadu_si128(parts + 2);
    const __m128i fourth = _mm_loadu_si128(parts + 3);
    const std::uint64_t line_feeds = matches(first, line_feed) | matches(second, line_feed) << 16 |
                                     matches(third, line_feed) << 32 |
                                     matches(fourth, line_feed) << 48;
    const std::uint64_t carriage_returns =
        matches(first, carriage_return) | matches(second, carriage_return) << 16 |
        matches(third, carriage_return) << 32 | matches(fourth, carriage_return) << 48;
    const std::uint64_t end_of_text_marks =
        matches(first, end_of_text_mark) | matches(second, end_of_text_mark) << 16 |
        matches(third, end_of_text_mark) << 32 | matches(fourth, end_of_text_mark) << 48;
    const std::uint64_t line_feed_next =
        line_feeds >> 1 | static_cast<std::uint64_t>(bytes[64] == '\n' ? 1u : 0u) << 63;
    return WindowMarks{line_feeds, (carriage_returns & ~line_feed_next) | end_of_text_marks};
}

// Puts the offsets of the set bits in order. Lines of this log format are longer than 32 bytes
// but for the odd empty one, so a window rarely holds more than two LFs: two are taken without a
// branch (a taken bit advances the count, an empty mask only writes into the slack), a loop takes
// the rest.
[[gnu::always_inline]] inline std::size_t put_offsets(std::uint64_t bits, std::size_t base,
                                                      std::uint16_t* offsets) {
    constexpr std::uint64_t top_bit = std::uint64_t{1} << 63;
    offsets[0] = static_cast<std::uint16_t>(base + __builtin_ctzll(bits | top_bit));
    std::size_t count = bits != 0 ? 1 : 0;
    bits &= bits - 1;
    offsets[count] = static_cast<std::uint16_t>(base + __builtin_ctzll(bits | top_bit));
    count += bits != 0 ? 1 : 0;
    bits &= bits - 1;
    while (bits != 0) {
        offsets[count++] = static_cast<std::uint16_t>(base + __builtin_ctzll(bits));
        bits &= bits - 1;
    }
    return count;
}

// The same where the processor counts bits: two offsets are written whatever the window holds
// (the count of no bits is the window's size, which writes into the slack), the count of its
// bits tells how many stand, and only a window of three or more LFs loops.
__attribute__((target("avx2,bmi,popcnt"), always_inline)) inline std::size_t put_offsets_counted(
    std::uint64_t bits, std::size_t base, std::uint16_t* offsets) {
    const auto count = static_cast<std::size_t>(_mm_popcnt_u64(bits));
    offsets[0] = static_cast<std::uint16_t>(base + _tzcnt_u64(bits));
    bits = _blsr_u64(bits);
    offsets[1] = static_cast<std::uint16_t>(base + _tzcnt_u64(bits));
    if (count > 2) {
        bits = _blsr_u64(bits);
        for (std::size_t index = 2; index < count; ++index) {
            offsets[index] = static_cast<std::uint16_t>(base + _tzcnt_u64(bits));
            bits = _blsr_u64(bits);
        }
    }
    return count;
}

// How many whole windows a search marks: a window is marked here only when a byte follows it.
[[gnu::always_inline]] inline std::size_t whole_windows(std::size_t size, std::size_t limit) {
    static_assert(mark_window_size == 64);
    const std::size_t reach = size == 0 ? 0 : (limit < size - 1 ? limit : size - 1);
    return reach / 64;
}

// The last bytes after the whole windows, fewer than a window or without a byte after them, one
// at a time; gives the count of all the LFs.
[[gnu::always_inline]] inline std::size_t find_in_rest(const char* bytes, std::size_t size,
                                                       std::size_t limit, std::size_t windows,
                                                       std::uint16_t* offsets, std::size_t count,
                                                       MarkWindow* marks, MarkWindow any,
                                                       bool& marked) {
    const std::size_t start = windows * 64;
    bool marked_in_rest;
    const std::size_t whole = count;
    count += find_line_feeds_bytewise(bytes + start, size - start, limit - start, offsets + count,
                                      marks + windows, marked_in_rest);
    for (std::size_t index = whole; index < count; ++index) {
        offsets[index] = static_cast<std::uint16_t>(offsets[index] + start);
    }
    marked = any != 0 || marked_in_rest;
    return count;
}

// Each processor's form writes out this loop in a function of its own, so that the marking and
// the offsets are compiled for that processor. The marks of a window cost one store, whether it
// has any or not.
[[gnu::always_inline]] inline std::size_t find_with_sse2(const char* bytes, std::size_t size,
                                                         std::size_t limit, std::uint16_t* offsets,
                                                         MarkWindow* marks, bool& marked) {
    std::size_t count = 0;
    MarkWindow any = 0;
    const std::size_t windows = whole_windows(size, limit);
    for (std::size_t window = 0; window < windows; ++window) {
        const WindowMarks found = mark_window(bytes + window * 64);
        marks[window] = found.marks;
        any |= found.marks;
        count += put_offsets(found.line_feeds, window * 64, offsets + count);
    }
    return find_in_rest(bytes, size, limit, windows, offsets, count, marks, any, marked);
}

// Where the processor has AVX2: the same marks from two compares of 32 bytes for each byte wanted.
__attribute__((target("avx2"))) std::uint64_t matches_avx2(__m256i bytes, char wanted) {
    return static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(wanted))));
}

// The marks are worked out in the vector registers, a CR against the byte after it loaded one
// further on, and moved out whether a window holds any or not: a test would spare a plain log
// two instructions a window, but in a log with a mark in most lines its branch goes either way
// and costs more than the whole window.
__attribute__((target("avx2"))) __m256i marks_avx2(const char* bytes) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 1));
    const __m256i lone_carriage_returns =
        _mm256_andnot_si256(_mm256_cmpeq_epi8(next, _mm256_set1_epi8('\n')),
                            _mm256_cmpeq_epi8(here, _mm256_set1_epi8('\r')));
    return _mm256_or_si256(lone_carriage_returns,
                           _mm256_cmpeq_epi8(here, _mm256_set1_epi8('\x1a')));
}

__attribute__((target("avx2"))) std::uint64_t mask_avx2(__m256i bytes) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
}

__attribute__((target("avx2"))) WindowMarks mark_window_avx2(const char* bytes) {
    const auto* halves = reinterpret_cast<const __m256i*>(bytes);
    const std::uint64_t line_feeds = matches_avx2(_mm256_loadu_si256(halves), '\n') |
                                     matches_avx2(_mm256_loadu_si256(halves + 1), '\n') << 32;
    return WindowMarks{line_feeds, mask_avx2(marks_avx2(bytes)) | mask_avx2(marks_avx2(bytes + 32))
                                                                      << 32};
}

__attribute__((target("avx2,bmi,popcnt"))) std::size_t find_with_avx2(
    const char* bytes, std::size_t size, std::size_t limit, std::uint16_t* offsets,
    MarkWindow* marks, bool& marked) {
    std::size_t count = 0;
    MarkWindow any = 0;
    const std::size_t windows = whole_windows(size, limit);
    for (std::size_t window = 0; window < windows; ++window) {
        const WindowMarks found = mark_window_avx2(bytes + window * 64);
        marks[window] = found.marks;
        any |= found.marks;
        count += put_offsets_counted(found.line_feeds, window * 64, offsets + count);
    }
    return find_in_rest(bytes, size, limit, windows, offsets, count, marks, any, marked);
}

bool has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("bmi") != 0 &&
           __builtin_cpu_supports("popcnt") != 0;
}

// Chosen once as the program starts. A static inside the function would need a thread-safe guard,
// which brings in the C++ runtime library and its memory for a program that needs neither.
const bool processor_has_avx2 = has_avx2();

}  // namespace

std::size_t find_line_feeds(const char* bytes, std::size_t size, std::size_t limit,
                            std::uint16_t* offsets, MarkWindow* marks, bool& marked) {
    return processor_has_avx2 ? find_with_avx2(bytes, size, limit, offsets, marks, marked)
                              : find_with_sse2(bytes, size, limit, offsets, marks, marked);
}

#else

std::size_t find_line_feeds(const char* bytes, std::size_t size, std::size_t limit,
                            std::uint16_t* offsets, MarkWindow* marks, bool& marked) {
    return find_line_feeds_bytewise(bytes, size, limit, offsets, marks, marked);
}

#endif

}  // namespace platform
