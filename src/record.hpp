// The layout of a log record: where its date stands, what day of the year it gives, and the
// record buffer that a record's line is judged through.
#pragma once

#include <cstddef>
#include <cstdint>

// A record is judged by the first 111 characters of its line, as a buffer of this size holds
// them with their terminator.
inline constexpr std::size_t record_buffer_capacity = 112;
inline constexpr std::size_t record_characters = record_buffer_capacity - 1;

// Judging reads positions 0 to 7 only: the day at 2 and 3, the month at 5 to 7.
inline constexpr std::size_t judged_length = 8;

// The day of the year of a record whose judged positions start at `head`.
std::int16_t record_day_of_year(const char* head);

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
        stored_ = 0;
        complete_ = false;
    }

    // Stores what the buffer takes of `bytes`, the next bytes of the line as they stand in the
    // log: its characters with the dropped marks left out, up to record_characters of them or the
    // newline, then a NUL. Returns how many of the bytes that took.
    std::size_t store(const char* bytes, std::size_t size);
    // The same for bytes that hold no dropped mark but the CR of a CR LF at their end, and at
    // least judged_length characters before it: only the judged positions are copied.
    void store_dos_line(const char* bytes) {
        for (std::size_t index = 0; index < judged_length; ++index) {
            buffer_[index] = bytes[index];
        }
        stored_ = judged_length;
        complete_ = true;
    }

    // Whether the buffer holds all of the line it will: its newline, or record_characters.
    bool complete() const { return complete_; }
    // The characters that store put in the buffer since start_line: while the buffer is not
    // complete, the whole text of the line so far.
    const char* characters() const { return buffer_; }
    std::size_t stored() const { return stored_; }

    std::int16_t day_of_year() const { return record_day_of_year(buffer_); }

  private:
    char buffer_[record_buffer_capacity] = {};
    std::size_t stored_ = 0;
    bool complete_ = false;
};
