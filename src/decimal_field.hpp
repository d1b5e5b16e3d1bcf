// Decimal numbers as the program reads and writes them: fixed-width fields of the configuration
// and the records, and the purge count of the report.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads at most `width` characters (four at the most, so that any value fits) from `field` as a
// decimal number: leading white space is skipped, then an optional sign, then digits up to the
// first non-digit, a NUL or the end of the field. No digits give 0.
std::int16_t decimal_field_value(const char* field, std::size_t width);
// The same, telling whether the field gave any digit: false when it gave none.
bool read_decimal_field(const char* field, std::size_t width, std::int16_t& value);

// The most digits a 64-bit count takes.
inline constexpr std::size_t decimal_digits_capacity = 20;

// Writes `value` in decimal, without leading zeros and without a terminator, to `digits` (room
// for decimal_digits_capacity characters); returns how many characters it wrote.
std::size_t format_decimal(std::uint64_t value, char* digits);
