// Fixed-width decimal fields, and decimal counts.
#include "decimal_field.hpp"

namespace {

bool is_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Powers of ten from the largest a 64-bit count can hold down to 1, worked out by the compiler:
// formatting by subtraction needs no 64-bit division, which a 16-bit target does not have.
struct PowersOfTen {
    std::uint64_t value[decimal_digits_capacity];
};

constexpr PowersOfTen make_powers_of_ten() {
    PowersOfTen powers{};
    std::uint64_t power = 1;
    for (int index = decimal_digits_capacity - 1; index >= 0; --index) {
        powers.value[index] = power;
        power *= 10;
    }
    return powers;
}

constexpr PowersOfTen powers_of_ten = make_powers_of_ten();

}  // namespace

std::int16_t decimal_field_value(const char* field, std::size_t width) {
    std::int16_t value;
    read_decimal_field(field, width, value);
    return value;
}

bool read_decimal_field(const char* field, std::size_t width, std::int16_t& result) {
    std::size_t position = 0;
    while (position < width && is_white_space(field[position])) {
        ++position;
    }
    bool negative = false;
    if (position < width && (field[position] == '+' || field[position] == '-')) {
        negative = field[position] == '-';
        ++position;
    }
    // The fields are at most three characters wide, so the value always fits.
    int value = 0;
    const std::size_t first_digit = position;
    while (position < width && is_digit(field[position])) {
        value = value * 10 + (field[position] - '0');
        ++position;
    }
    result = static_cast<std::int16_t>(negative ? -value : value);
    return position > first_digit;
}

std::size_t format_decimal(std::uint64_t value, char* digits) {
    std::size_t length = 0;
    for (const std::uint64_t power : powers_of_ten.value) {
        char digit = '0';
        while (value >= power) {
            value -= power;
            ++digit;
        }
        if (digit != '0' || length > 0 || power == 1) {
            digits[length++] = digit;
        }
    }
    return length;
}
