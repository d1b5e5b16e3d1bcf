// The layout of a log record: where its date stands, what day of the year it gives, and the
// record buffer that a record's line is judged through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "calendar.hpp"
#include "decimal_field.hpp"

// A record is judged by the first 111 characters of its line, as a buffer of this size holds
// them with their terminator.
inline constexpr std::size_t record_buffer_capacity = 112;
inline constexpr std::size_t record_characters = record_buffer_capacity - 1;

// Judging reads positions 0 to 7 only: the day at 2 and 3, the month at 5 to 7.
inline constexpr std::size_t judged_length = 8;

// The day of the year of a record whose judged positions start at `head`. Inline, as the pass
// asks it of every record.
inline std::int16_t record_day_of_year(const char* head) {
    constexpr std::size_t day_field_position = 2;
    constexpr std::size_t day_field_width = 2;
    constexpr std::size_t month_field_position = 5;
    static_assert(month_field_position + 3 == judged_length);
    const char* field = head + day_field_position;
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    // The two forms that the writing program uses, "05" and " 5", are worked out here; any
    // other is read as decimal_field_value reads it.
    std::int16_t day;
    if (is_digit(field[1]) && is_digit(field[0])) {
        day = static_cast<std::int16_t>((field[0] - '0') * 10 + (field[1] - '0'));
    } else if (is_digit(field[1]) && field[0] == ' ') {
        day = static_cast<std::int16_t>(field[1] - '0');
    } else {
        day = decimal_field_value(field, day_field_width);
    }
    return day_of_year(day, month_offset_of_abbreviation(head + month_field_position));
}

// The record buffer as reading each line into it leaves it: the line's first characters, its
// newline when it fits and a NUL after them, the positions past the NUL keeping what the records
// before put there. A line shorter than the date is therefore judged by what the record before it
// left in the positions it does not reach, that record's newline and NUL included; the log format
// relies on it, an empty line taking the date of the record before it. Before the first record
// the buffer holds NULs.
class Head {
  public:
    // The next line's characters go to the buffer from its first position.
    void start_line() {
        judged_ = buffer_;
        stored_ = 0;
        complete_ = false;
    }

    // Stores what the buffer takes of `bytes`, the next bytes of the line as they stand in the
    // log: its characters with the dropped marks left out, up to record_characters of them or the
    // newline, then a NUL. Returns how many of the bytes that took.
    std::size_t store(const char* bytes, std::size_t size);
    // The same for the first bytes of a line when its first judged_length bytes are characters,
    // neither a dropped mark nor its newline: only the judged positions are copied, and the line
    // is judged where it stands, which spares reading back the bytes just stored. Whatever the
    // rest of the line holds, store would leave these positions the same.
    void store_standing(const char* bytes) {
        std::memcpy(buffer_, bytes, judged_length);
        judged_ = bytes;
        stored_ = judged_length;
        complete_ = true;
    }

    // Whether the buffer holds all of the line it will: its newline, or record_characters.
    bool complete() const { return complete_; }
    // The characters that store put in the buffer since start_line: while the buffer is not
    // complete, the whole text of the line so far.
    const char* characters() const { return buffer_; }
    std::size_t stored() const { return stored_; }

    // The day of the year of the line just stored, while its bytes stand where they were given.
    std::int16_t day_of_year() const { return record_day_of_year(judged_); }

  private:
    char buffer_[record_buffer_capacity] = {};
    const char* judged_ = buffer_;
    std::size_t stored_ = 0;
    bool complete_ = false;
};
