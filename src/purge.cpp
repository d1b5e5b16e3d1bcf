// The log purge pass.
#include "purge.hpp"

#include <cstring>

#include "config.hpp"
#include "decimal_field.hpp"
#include "fatal.hpp"
#include "platform/platform.hpp"
#include "platform_limits.hpp"

namespace {

constexpr const char temporary_file_name[] = "quelvant.!!!";
constexpr std::size_t day_field_position = 2;
constexpr std::size_t day_field_width = 2;
constexpr std::size_t month_field_position = 5;
constexpr std::size_t month_field_width = 3;
constexpr std::size_t judged_length = month_field_position + month_field_width;

// Gives the rest of a line longer than the buffer to `kept`, or drops it, so that a record is
// always kept or purged whole.
PassStatus finish_long_line(DosTextReader& log, DosTextWriter& kept, bool keep) {
    TextChunk chunk;
    do {
        if (log.read_chunk(chunk) == ReadStatus::failed) {
            return PassStatus::read_failed;
        }
        if (keep && !kept.write(chunk.data, chunk.size)) {
            return PassStatus::write_failed;
        }
    } while (!chunk.ends_line);
    return PassStatus::complete;
}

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

// The day of the year of a record whose line, or record buffer, starts at `text`.
std::int16_t day_of_year_of_fields(const char* text) {
    const std::int16_t day = day_field_value(text + day_field_position);
    const std::int16_t offset = month_offset_of_abbreviation(text + month_field_position);
    return day_of_year(day, offset);
}

// Puts what read_line would have left in the judged positions of the buffer from a line that is
// DOS text: its characters, its newline where the CR stands, and the NUL after a short line.
// Positions past the judged fields are never read, so they are not copied.
const char* take_judged_fields(RecordBuffer& buffer, const BlockLine& line) {
    const std::size_t length = line.size - 1;  // read_line's length: the CR is dropped
    if (length > judged_length) {
        std::memcpy(buffer.text, line.data, judged_length);
        return line.data;
    }
    std::memcpy(buffer.text, line.data, length - 1);
    buffer.text[length - 1] = '\n';
    buffer.text[length] = '\0';
    return buffer.text;
}

// For a few bytes, as in every line: a loop the compiler unrolls costs less than a call.
bool has_carriage_return(const char* bytes, std::size_t size) {
    bool found = false;
    for (std::size_t index = 0; index < size; ++index) {
        found |= bytes[index] == '\r';
    }
    return found;
}

// Where to judge a line in the read block from, with the buffer brought up to date as for
// take_judged_fields; null when the line's CRs leave that to read_line. A line whose bytes in the
// judged positions are characters has them as it stands, whatever CRs come later, and its
// newline comes after them: a line that is purged is never searched for CRs. Judging from the
// line itself spares reading back the bytes just stored.
const char* judged_fields(RecordBuffer& buffer, const BlockLine& line) {
    if (line.size > judged_length && !has_carriage_return(line.data, judged_length)) {
        std::memcpy(buffer.text, line.data, judged_length);
        return line.data;
    }
    return is_dos_text(line) ? take_judged_fields(buffer, line) : nullptr;
}

// Judges the lines that stand whole in the read block, long or short, and hands the kept ones
// to `kept` where they stand: lines that follow each other go in one piece. Stops before a line
// that read_line has to read: one whose CRs change its judged positions, or a kept one that is
// not DOS text as it stands.
bool judge_lines_in_block(DosTextReader& log, DosTextWriter& kept, const RetentionWindow& window,
                          RecordBuffer& buffer, PassResult& result) {
    const char* run = nullptr;
    std::size_t run_size = 0;
    BlockLine line;
    while (log.peek_line(line)) {
        const char* fields = judged_fields(buffer, line);
        if (fields == nullptr) {
            break;
        }
        const bool keep = in_window(window, day_of_year_of_fields(fields));
        if (keep && !is_dos_text(line)) {
            break;
        }
        log.take_line(line);
        ++result.records;
        if (!keep) {
            ++result.purged;
            continue;
        }
        if (run + run_size != line.data) {
            if (run_size > 0 && !kept.write_dos_bytes(run, run_size)) {
                return false;
            }
            run = line.data;
            run_size = 0;
        }
        run_size += line.size;
    }
    return run_size == 0 || kept.write_dos_bytes(run, run_size);
}

// Powers of ten from the largest a 64-bit count can hold down to 1, worked out by the compiler:
// formatting by subtraction needs no 64-bit division, which a 16-bit target does not have.
struct PowersOfTen {
    std::uint64_t value[20];
};

constexpr PowersOfTen make_powers_of_ten() {
    PowersOfTen powers{};
    std::uint64_t power = 1;
    for (int index = 19; index >= 0; --index) {
        powers.value[index] = power;
        power *= 10;
    }
    return powers;
}

constexpr PowersOfTen powers_of_ten = make_powers_of_ten();

std::size_t format_count(std::uint64_t value, char* digits) {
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

// Runs the pass to the end of the log and makes its output durable; then judges, and copies
// when kept, the records that the log's writer appended meanwhile. The reader goes on from where
// it stopped. What is appended after that last read and before the rename is on the old file
// only, which is why the slow sync of the bulk comes before the last read, not after it.
PassResult trim_into(DosTextReader& log, DosTextWriter& kept, platform::Replacement& replacement,
                     RecordBuffer& buffer) {
    PassResult pass = purge_records(log, kept, retention_window, buffer);
    if (pass.status != PassStatus::complete) {
        return pass;
    }
    if (!kept.flush() || !platform::sync_replacement(replacement)) {
        pass.status = PassStatus::write_failed;
        return pass;
    }
    const PassResult growth = purge_records(log, kept, retention_window, buffer);
    pass.records += growth.records;
    pass.purged += growth.purged;
    pass.status = growth.status;
    if (pass.status == PassStatus::complete && !kept.flush()) {
        pass.status = PassStatus::write_failed;
    }
    return pass;
}

void report_purged(std::uint64_t purged) {
    constexpr char label[] = "Number of records purged = ";
    char text[sizeof label - 1 + 20];
    std::memcpy(text, label, sizeof label - 1);
    const std::size_t length = sizeof label - 1 + format_count(purged, text + sizeof label - 1);
    // The log is already replaced; a report that cannot be written still makes the run fail, so
    // that whoever asked for it learns that it is missing.
    if (!platform::write_standard_output(text, length)) {
        platform::exit_process(1);
    }
}

}  // namespace

std::int16_t record_day_of_year(const RecordBuffer& buffer) {
    return day_of_year_of_fields(buffer.text);
}

PassResult purge_records(DosTextReader& log, DosTextWriter& kept, const RetentionWindow& window,
                         RecordBuffer& buffer) {
    PassResult result;
    for (;;) {
        if (!judge_lines_in_block(log, kept, window, buffer, result)) {
            result.status = PassStatus::write_failed;
            return result;
        }
        if (log.read_on()) {
            continue;
        }
        std::size_t length;
        const ReadStatus status = log.read_line(buffer.text, sizeof buffer.text, length);
        if (status == ReadStatus::failed) {
            result.status = PassStatus::read_failed;
            return result;
        }
        if (status == ReadStatus::end_of_text) {
            return result;
        }
        ++result.records;
        const bool keep = in_window(window, record_day_of_year(buffer));
        if (keep) {
            if (!kept.write(buffer.text, length)) {
                result.status = PassStatus::write_failed;
                return result;
            }
        } else {
            ++result.purged;
        }
        const bool whole_line = buffer.text[length - 1] == '\n' || length < sizeof buffer.text - 1;
        if (!whole_line) {
            result.status = finish_long_line(log, kept, keep);
            if (result.status != PassStatus::complete) {
                return result;
            }
        }
    }
}

void purge_log() {
    platform::FileHandle log;
    if (!platform::open_log(settings.log_file, log)) {
        fatal_exit(FatalMessage::cannot_find_log_file);
    }
    platform::Replacement replacement;
    if (!platform::create_replacement(temporary_file_name, settings.log_file, replacement)) {
        fatal_exit(FatalMessage::cannot_create_temporary_file);
    }

    static char read_block[platform::stream_block_size];
    static char write_block[platform::stream_block_size];
    static RecordBuffer buffer;
    DosTextReader reader(log, read_block, sizeof read_block);
    DosTextWriter writer(replacement.file, write_block, sizeof write_block);
    const PassResult pass = trim_into(reader, writer, replacement, buffer);
    if (pass.status != PassStatus::complete) {
        platform::discard_replacement(replacement);
        fatal_exit(pass.status == PassStatus::read_failed
                       ? FatalMessage::cannot_read_log_file
                       : FatalMessage::cannot_write_temporary_file);
    }

    switch (platform::commit_replacement(replacement, settings.log_file)) {
        case platform::CommitResult::replaced:
            break;
        case platform::CommitResult::write_failed:
            fatal_exit(FatalMessage::cannot_write_temporary_file);
        case platform::CommitResult::replace_failed:
            fatal_exit(FatalMessage::cannot_replace_log_file);
    }
    // The log was only read, and its replacement is in place: a failed close loses nothing.
    platform::close(log);

    if (settings.debug == 'Y') {
        report_purged(pass.purged);
    }
}
