// Days of the year without years or leap days, and the retention window that ends today.
#pragma once

#include <cstddef>
#include <cstdint>

#include "failure.hpp"

// Days before the first of each month in a common year, indexed by month number 1 to 12.
inline constexpr std::int16_t month_offset[13] = {0,   0,   31,  59,  90,  120, 151,
                                                  181, 212, 243, 273, 304, 334};

namespace month_abbreviations {

// The three letters of a month as one number, so that an abbreviation is found by one lookup.
constexpr std::uint32_t key(char first, char second, char third) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(first)) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(second)) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(third));
}

// A multiplier whose product's top four bits tell the eleven abbreviations apart (found by
// search), so that a record's month costs one multiplication, one load and one compare instead of
// a switch whose branches a log of mixed months mispredicts.
inline constexpr std::uint32_t hash_multiplier = 0x05805975;

constexpr std::size_t slot_of(std::uint32_t key) {
    return static_cast<std::uint32_t>(key * hash_multiplier) >> 28;
}

// A slot without a month has offset 0, so that whatever lands on it counts as January.
struct Slot {
    std::uint32_t key;
    std::int16_t offset;
};

struct Table {
    Slot slot[16];
    bool collision_free;
};

constexpr Table make_table() {
    constexpr char names[] = "FebMarAprMayJunJulAugSepOctNovDec";
    Table table{};
    table.collision_free = true;
    for (int month = 2; month <= 12; ++month) {
        const char* name = names + (month - 2) * 3;
        const std::uint32_t month_key = key(name[0], name[1], name[2]);
        Slot& slot = table.slot[slot_of(month_key)];
        table.collision_free = table.collision_free && slot.key == 0;
        slot = Slot{month_key, month_offset[month]};
    }
    return table;
}

inline constexpr Table table = make_table();
static_assert(table.collision_free, "the multiplier must give each month a slot of its own");

inline std::int16_t offset_of(std::uint32_t month_key) {
    const Slot& slot = table.slot[slot_of(month_key)];
    return slot.key == month_key ? slot.offset : 0;
}

}  // namespace month_abbreviations

// The offset of a record's three-letter month: "Feb" to "Dec" compared exactly; anything else,
// January's abbreviation included, gives 0.
std::int16_t month_offset_of_abbreviation(const char* month);

std::int16_t day_of_year(std::int16_t day, std::int16_t offset);

// The days of the year that a window's days count round.
inline constexpr std::int16_t days_in_year = 365;

struct RetentionWindow {
    std::int16_t cutoff = 0;  // the last day of the year before the window
    std::int16_t today = 0;
    bool wrapped = false;  // cutoff is a day of the previous year
};

// The process-wide window, filled once by compute_window.
extern RetentionWindow retention_window;

// The window of the last `number_of_days` days, today included, ending on the given date.
RetentionWindow window_ending_on(int month, int day, std::int16_t number_of_days);

// The phase of the run that fills `retention_window` from the system's local date. Fails, without
// a message, when there is no date to read.
Failure compute_window(std::int16_t number_of_days);

bool in_window(const RetentionWindow& window, std::int16_t day);

// The window that keeps what either keeps, ending where the later one ends: for the rest of a
// cut-off run's old log, which that run's window judged in part.
RetentionWindow either_window(const RetentionWindow& then, const RetentionWindow& now);

namespace day_digits {

inline constexpr unsigned largest_day = 99;
// A character that no day of the two forms holds there counts more than any day of the year
// that those forms give.
inline constexpr unsigned other = largest_day + month_offset[12] + 1;

struct Values {
    std::uint16_t tens[256];
    std::uint16_t units[256];
};

constexpr Values make_values() {
    Values values{};
    for (unsigned c = 0; c < 256; ++c) {
        const bool digit = c >= '0' && c <= '9';
        values.tens[c] = static_cast<std::uint16_t>(c == ' ' ? 0 : digit ? (c - '0') * 10 : other);
        values.units[c] = static_cast<std::uint16_t>(digit ? c - '0' : other);
    }
    return values;
}

inline constexpr Values values = make_values();

}  // namespace day_digits

// The verdicts of a window's records looked up rather than worked out, for the builds with room
// for the tables: which days of the year a record can give lie in the window, built once from
// it, and what each character of a day field in the two forms that the writing program uses
// ("05" and " 5") adds to the day. A record read so costs a few loads and no branch.
class DayVerdicts {
  public:
    explicit DayVerdicts(const RetentionWindow& window);

    // Whether the record whose judged positions start at `head` is kept or purged; `other`
    // where its day is in another form, which only the long reading reads as it must.
    enum Verdict : std::uint8_t { purge, keep, other };
    Verdict verdict(const char* head) const {
        static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first byte is the lowest");
        std::uint64_t judged;
        __builtin_memcpy(&judged, head, sizeof judged);
        const unsigned day = digits_.tens[static_cast<unsigned char>(head[2])] +
                             digits_.units[static_cast<unsigned char>(head[3])];
        // The month's letters, the last three of the eight, the first of them highest.
        const auto month_key = static_cast<std::uint32_t>(__builtin_bswap64(judged) & 0xFFFFFF);
        const Month& month = months_[month_abbreviations::slot_of(month_key)];
        const std::uint32_t offset = month.key == month_key ? month.offset : 0;
        return kept_[day + offset];
    }

  private:
    // Copies of the tables beside the verdicts, so that one register reaches them all; the
    // months' slots in words of their own, each read by one load.
    struct Month {
        std::uint32_t key;
        std::uint32_t offset;
    };
    day_digits::Values digits_ = day_digits::values;
    Month months_[sizeof month_abbreviations::table.slot / sizeof(month_abbreviations::Slot)];
    // Past the largest day, what a character of another form gives with any month.
    Verdict kept_[day_digits::other * 2 + month_offset[12] + 1];
};
