// Reading a number from a fixed-width field, as the configuration and the log records need it.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads at most `width` characters (four at the most, so that any value fits) from `field` as a
// decimal number: leading white space is skipped, then an optional sign, then digits up to the
// first non-digit, a NUL or the end of the field. No digits give 0.
std::int16_t decimal_field_value(const char* field, std::size_t width);
