// The calendar table and the retention window.
#include "calendar.hpp"

#include "fatal.hpp"
#include "platform/platform.hpp"

namespace {

constexpr std::int16_t days_in_year = 365;

// The three letters of a month as one number, so that the abbreviations can be told apart by one
// switch instead of eleven comparisons.
constexpr std::uint32_t month_key(char first, char second, char third) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(first)) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(second)) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(third));
}

}  // namespace

const std::int16_t month_offset[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

RetentionWindow retention_window;

std::int16_t month_offset_of_abbreviation(const char* month) {
    switch (month_key(month[0], month[1], month[2])) {
        case month_key('F', 'e', 'b'):
            return month_offset[2];
        case month_key('M', 'a', 'r'):
            return month_offset[3];
        case month_key('A', 'p', 'r'):
            return month_offset[4];
        case month_key('M', 'a', 'y'):
            return month_offset[5];
        case month_key('J', 'u', 'n'):
            return month_offset[6];
        case month_key('J', 'u', 'l'):
            return month_offset[7];
        case month_key('A', 'u', 'g'):
            return month_offset[8];
        case month_key('S', 'e', 'p'):
            return month_offset[9];
        case month_key('O', 'c', 't'):
            return month_offset[10];
        case month_key('N', 'o', 'v'):
            return month_offset[11];
        case month_key('D', 'e', 'c'):
            return month_offset[12];
        default:
            return 0;
    }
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

void compute_window(std::int16_t number_of_days) {
    platform::CalendarDate today;
    // Without today's date any window would be a guess, and a wrong guess purges records that
    // were meant to be kept. No message fits and none is invented: the run stops with the log
    // untouched and says so through its status.
    if (!platform::local_date(today)) {
        fail_without_message();
    }
    retention_window = window_ending_on(today.month, today.day, number_of_days);
}

bool in_window(const RetentionWindow& window, std::int16_t day) {
    if (window.wrapped) {
        return day > window.cutoff || day <= window.today;
    }
    return window.cutoff < day && day <= window.today;
}
