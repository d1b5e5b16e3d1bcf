// The pass that trims the log to the records inside the retention window.
#pragma once

#include <cstddef>
#include <cstdint>

#include "calendar.hpp"
#include "dos_text.hpp"

// A record is judged by the first 111 characters of its line, as they stand in this buffer.
inline constexpr std::size_t record_buffer_capacity = 112;

// The buffer the records are read into. It is reused, and its bytes after a short line's
// terminator keep what earlier records put there: an empty line is judged by the date of the
// record before it, and the log format relies on that. Lines that the pass copies straight from
// the read block only bring the judged positions up to date: no one reads the others.
struct RecordBuffer {
    char text[record_buffer_capacity] = {};
};

enum class PassStatus { complete, read_failed, write_failed };

struct PassResult {
    PassStatus status = PassStatus::complete;
    std::uint64_t records = 0;
    std::uint64_t purged = 0;
};

// The day of the year of the record now in `buffer`, from its day and month fields.
std::int16_t record_day_of_year(const RecordBuffer& buffer);

// Copies the records of `log` that lie in `window` to `kept`, whole lines unchanged; counts the
// others as purged. Does not flush `kept`.
PassResult purge_records(DosTextReader& log, DosTextWriter& kept, const RetentionWindow& window,
                         RecordBuffer& buffer);

// Trims the log named by the settings, through "quelvant.!!!", and prints the report when asked.
// Stops the program with a fatal message on any failure, leaving the log as it was.
void purge_log();
