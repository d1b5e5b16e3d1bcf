// Days of the year without years or leap days, and the retention window that ends today.
#pragma once

#include <cstdint>

#include "failure.hpp"

// Days before the first of each month in a common year, indexed by month number 1 to 12.
inline constexpr std::int16_t month_offset[13] = {0,   0,   31,  59,  90,  120, 151,
                                                  181, 212, 243, 273, 304, 334};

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
