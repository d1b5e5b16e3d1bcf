// The calendar table and the retention window.
#include "calendar.hpp"

#include "platform/platform.hpp"

namespace {

constexpr std::int16_t days_in_year = 365;

struct MonthName {
    char name[4];
    std::int16_t offset;
};

constexpr MonthName month_names[] = {
    {"Feb", 31},  {"Mar", 59},  {"Apr", 90},  {"May", 120}, {"Jun", 151}, {"Jul", 181},
    {"Aug", 212}, {"Sep", 243}, {"Oct", 273}, {"Nov", 304}, {"Dec", 334},
};

}  // namespace

const std::int16_t month_offset[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

RetentionWindow retention_window;

std::int16_t month_offset_of_abbreviation(const char* month) {
    for (const MonthName& candidate : month_names) {
        if (month[0] == candidate.name[0] && month[1] == candidate.name[1] &&
            month[2] == candidate.name[2]) {
            return candidate.offset;
        }
    }
    return 0;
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
    const platform::CalendarDate today = platform::local_date();
    retention_window = window_ending_on(today.month, today.day, number_of_days);
}

bool in_window(const RetentionWindow& window, std::int16_t day) {
    if (window.wrapped) {
        return day > window.cutoff || day <= window.today;
    }
    return window.cutoff < day && day <= window.today;
}

bool in_window(std::int16_t day) {
    return in_window(retention_window, day);
}
