// Fixed-width decimal fields.
#include "decimal_field.hpp"

namespace {

bool is_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::int16_t decimal_field_value(const char* field, std::size_t width) {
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
    while (position < width && is_digit(field[position])) {
        value = value * 10 + (field[position] - '0');
        ++position;
    }
    return static_cast<std::int16_t>(negative ? -value : value);
}
