// The layout of a log record: where its date stands and what day of the year it gives.
#pragma once

#include <cstddef>
#include <cstdint>

// A record is judged by the first 111 characters of its line, as a buffer of this size holds
// them with their terminator.
inline constexpr std::size_t record_buffer_capacity = 112;

// Judging reads positions 0 to 7 only: the day at 2 and 3, the month at 5 to 7.
inline constexpr std::size_t judged_length = 8;

// The day of the year of a record whose judged positions start at `head`.
std::int16_t record_day_of_year(const char* head);
