// The purge count as the report writes it, at the edges where a formatter by subtraction could
// drop or repeat a digit.
#include "decimal_field.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(FormatDecimal, WritesEveryDigitAndNoLeadingZero) {
    const struct {
        std::uint64_t value;
        const char* digits;
    } rows[] = {
        {0, "0"},
        {9, "9"},
        {10, "10"},
        {32767, "32767"},
        {40000, "40000"},
        {std::uint64_t{1} << 32, "4294967296"},
        {~std::uint64_t{0}, "18446744073709551615"},
    };
    for (const auto& row : rows) {
        char digits[decimal_digits_capacity + 1];
        std::fill(std::begin(digits), std::end(digits), '#');
        const std::size_t length = format_decimal(row.value, digits);
        EXPECT_EQ(std::string(digits, length), row.digits) << row.value;
        EXPECT_EQ(digits[length], '#') << "nothing written past the digits of " << row.value;
    }
}

}  // namespace
