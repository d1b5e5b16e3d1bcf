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

namespace {

int days_ahead(int from, int to) {
    return ((to - from) % days_in_year + days_in_year) % days_in_year;
}

}  // namespace

// The window that keeps what either keeps, ending where the later one ends: what the cut-off
// run's window kept may have been carried over already, and records that reached the old log
// since may be dated after its last day. An arc of the year's days from the earlier start, the
// whole year once the two span it; where they do not meet it keeps the days between too, which
// the pass that follows purges.
RetentionWindow either_window(const RetentionWindow& then, const RetentionWindow& now) {
    const int span_then = days_ahead(then.cutoff, then.today) + days_ahead(then.today, now.today);
    const int span_now = days_ahead(now.cutoff, now.today);
    const int span = span_then > span_now ? span_then : span_now;
    RetentionWindow either = now;
    if (span >= days_in_year) {
        either.cutoff = now.today;
        either.wrapped = true;
        return either;
    }
    const int start = now.today - span;
    either.cutoff = static_cast<std::int16_t>(start >= 1 ? start : start + days_in_year);
    either.wrapped = start < 1;
    return either;
}
