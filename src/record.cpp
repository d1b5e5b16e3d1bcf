// The day and month fields of a record.
#include "record.hpp"

#include "calendar.hpp"
#include "decimal_field.hpp"
#include "dos_text.hpp"

namespace {

constexpr std::size_t day_field_position = 2;
constexpr std::size_t day_field_width = 2;
constexpr std::size_t month_field_position = 5;

static_assert(month_field_position + 3 == judged_length);

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The day field as decimal_field_value reads it; the two forms that the writing program uses,
// "05" and " 5", are worked out here, as they are met for nearly every record.
std::int16_t day_field_value(const char* field) {
    if (is_digit(field[1])) {
        if (is_digit(field[0])) {
            return static_cast<std::int16_t>((field[0] - '0') * 10 + (field[1] - '0'));
        }
        if (field[0] == ' ') {
            return static_cast<std::int16_t>(field[1] - '0');
        }
    }
    return decimal_field_value(field, day_field_width);
}

}  // namespace

std::int16_t record_day_of_year(const char* head) {
    const std::int16_t day = day_field_value(head + day_field_position);
    const std::int16_t offset = month_offset_of_abbreviation(head + month_field_position);
    return day_of_year(day, offset);
}

std::size_t Head::store(const char* bytes, std::size_t size) {
    std::size_t index = 0;
    while (index < size && !complete_) {
        const char byte = bytes[index++];
        if (dos_text::is_dropped_mark(byte)) {
            continue;
        }
        buffer_[stored_++] = byte;
        complete_ = byte == dos_text::line_feed || stored_ == record_characters;
    }
    buffer_[stored_] = '\0';
    return index;
}
