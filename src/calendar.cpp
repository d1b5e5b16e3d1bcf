// The calendar table and the retention window.
#include "calendar.hpp"

#include "platform/platform.hpp"

RetentionWindow retention_window;

std::int16_t month_offset_of_abbreviation(const char* month) {
    return month_abbreviations::offset_of(month_abbreviations::key(month[0], month[1], month[2]));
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

DayVerdicts::DayVerdicts(const RetentionWindow& window) {
    for (std::size_t slot = 0; slot < sizeof months_ / sizeof months_[0]; ++slot) {
        const month_abbreviations::Slot& month = month_abbreviations::table.slot[slot];
        months_[slot] = Month{month.key, static_cast<std::uint32_t>(month.offset)};
    }
    for (std::size_t day = 0; day < sizeof kept_ / sizeof kept_[0]; ++day) {
        kept_[day] = day >= day_digits::other                            ? other
                     : in_window(window, static_cast<std::int16_t>(day)) ? keep
                                                                         : purge;
    }
}
