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
    const std::int16_t day = decimal_field_value(buffer.text + day_field_position, day_field_width);
    const std::int16_t offset = month_offset_of_abbreviation(buffer.text + month_field_position);
    return day_of_year(day, offset);
}

PassResult purge_records(DosTextReader& log, DosTextWriter& kept, const RetentionWindow& window,
                         RecordBuffer& buffer) {
    PassResult result;
    for (;;) {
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
