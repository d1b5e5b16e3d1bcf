// The calendar table and the retention window.
#include "calendar.hpp"

#include "platform/platform.hpp"

namespace {

// The three letters of a month as one number, so that an abbreviation is found by one lookup.
constexpr std::uint32_t month_key(char first, char second, char third) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(first)) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(second)) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(third));
}

// A multiplier whose product's top four bits tell the eleven abbreviations apart (found by
// search), so that a record's month costs one multiplication, one load and one compare instead of
// a switch whose branches a log of mixed months mispredicts.
constexpr std::uint32_t month_hash_multiplier = 0x05805975;

constexpr std::size_t month_slot(std::uint32_t key) {
    return static_cast<std::uint32_t>(key * month_hash_multiplier) >> 28;
}

// A slot without a month has offset 0, so that whatever lands on it counts as January.
struct MonthSlot {
    std::uint32_t key;
    std::int16_t offset;
};

struct MonthTable {
    MonthSlot slot[16];
    bool collision_free;
};

constexpr MonthTable make_month_table() {
    constexpr char names[] = "FebMarAprMayJunJulAugSepOctNovDec";
    MonthTable table{};
    table.collision_free = true;
    for (int month = 2; month <= 12; ++month) {
        const char* name = names + (month - 2) * 3;
        const std::uint32_t key = month_key(name[0], name[1], name[2]);
        MonthSlot& slot = table.slot[month_slot(key)];
        table.collision_free = table.collision_free && slot.key == 0;
        slot = MonthSlot{key, month_offset[month]};
    }
    return table;
}

constexpr MonthTable month_table = make_month_table();
static_assert(month_table.collision_free, "the multiplier must give each month a slot of its own");

}  // namespace

RetentionWindow retention_window;

std::int16_t month_offset_of_abbreviation(const char* month) {
    const std::uint32_t key = month_key(month[0], month[1], month[2]);
    const MonthSlot& slot = month_table.slot[month_slot(key)];
    return slot.key == key ? slot.offset : 0;
}

std::int16_t day_of_year(std::int16_t day, std::int16_t offset) {
    return static_cast<std::int16_t>(day + offset);
}

RetentionWindow window_ending_on(int month, int day, std::int16_t number_of_days) {
    RetentionWindow window;
    window.today = day_of_year(static_cast<std::int16_t>(day), month_offset[month]);
    const int start = window.today - number_of_days;
    if (start >= 1) {
        window.cutoff = static_cast<std::int16_t>(start);
        window.wrapped = false;
    } else {
        window.cutoff = static_cast<std::int16_t>(start + days_in_year);
        window.wrapped = true;
    }
    return window;
}

Failure compute_window(std::int16_t number_of_days) {
    const platform::Result<platform::CalendarDate> today = platform::local_date();
    // Without today's date any window would be a guess, and a wrong guess purges records that
    // were meant to be kept. No message fits and none is invented: the run stops with the log
    // untouched and says so through its status.
    if (!today.ok()) {
        return Failure::without_message(today.status);
    }
    retention_window = window_ending_on(today.value.month, today.value.day, number_of_days);
    return Failure::none();
}

bool in_window(const RetentionWindow& window, std::int16_t day) {
    if (window.wrapped) {
        return day > window.cutoff || day <= window.today;
    }
    return window.cutoff < day && day <= window.today;
}
