// The configuration's line reader and the purge pass against byte-at-a-time models of the same
// rules, on random texts full of the bytes those rules are about and read through blocks of random
// size; the pass run as the program runs it, its last line judged at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dos_text.hpp"
#include "pass.hpp"
#include "record.hpp"
#include "support/dos_text_model.hpp"
#include "support/pass_runner.hpp"
#include "support/scratch.hpp"

namespace {

struct ModelPass {
    // Bytes in the form dos_writing_of gives them, so they compare directly with the pass's output
    // and with the original file.
    std::string kept;
    // A line longer than 111 characters counts once, here and in `purged`, however long its tail.
    std::uint64_t records = 0;
    std::uint64_t purged = 0;
};

// Blanks, one sign and digits share a budget of two characters, and reading stops at the first
// that does not fit. So " 5" and "5x" give 5, "-3" gives -3 and "xx" gives 0; nothing is rejected.
int model_day_field(const char* field) {
    int position = 0;
    while (position < 2 &&
           (field[position] == ' ' || field[position] == '\t' || field[position] == '\n' ||
            field[position] == '\v' || field[position] == '\f' || field[position] == '\r')) {
        ++position;
    }
    bool negative = false;
    if (position < 2 && (field[position] == '+' || field[position] == '-')) {
        negative = field[position] == '-';
        ++position;
    }
    int value = 0;
    while (position < 2 && field[position] >= '0' && field[position] <= '9') {
        value = value * 10 + (field[position] - '0');
        ++position;
    }
    return negative ? -value : value;
}

// Days before the month in a year of 365 days, so 15 Mar becomes 15 + 59 = 74. The match is exact
// in case: "mar" gets 0, just as "Jan" does.
int model_month_offset(const char* month) {
    const char* const names[] = {"Feb", "Mar", "Apr", "May", "Jun", "Jul",
                                 "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int offsets[] = {31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    for (int index = 0; index < 11; ++index) {
        if (std::string(month, 3) == names[index]) {
            return offsets[index];
        }
    }
    return 0;
}

// The cutoff day itself is outside and today is inside, in both forms. A wrapped window spans the
// new year: with cutoff 350 and today 10, days 355 and 5 are kept and 200 is purged.
bool model_in_window(int cutoff, int today, bool wrapped, int day) {
    return wrapped ? day > cutoff || day <= today : cutoff < day && day <= today;
}

// The pass as the log format describes it: a 112-byte buffer that keeps its old bytes after the
// NUL, records of at most 111 characters, and the rest of a longer line following its first
// record's verdict.
ModelPass model_pass(const std::string& file_bytes, const RetentionWindow& window) {
    const std::string text = log_reading_of(file_bytes);
    char buffer[112] = {};
    ModelPass pass;
    std::size_t position = 0;
    while (position < text.size()) {
        // The outer condition guarantees at least one byte, so `length` is 1 or more below and
        // buffer[length - 1] is valid.
        std::size_t length = 0;
        while (length < 111 && position < text.size()) {
            buffer[length++] = text[position++];
            if (buffer[length - 1] == '\n') {
                break;
            }
        }
        // Clearing the buffer here would change verdicts. A record that is only a newline puts its
        // NUL at offset 1, so the day and month at offsets 2 and 5 are still the previous
        // record's, and it shares that record's fate.
        buffer[length] = '\0';
        ++pass.records;
        const int day = model_day_field(buffer + 2) + model_month_offset(buffer + 5);
        const bool keep = model_in_window(window.cutoff, window.today, window.wrapped, day);
        std::string record(buffer, length);
        // Only a full buffer without a newline has a tail. The tail goes to `record` and not to
        // `buffer`, so the bytes left for the next record come from the first 111 characters.
        if (buffer[length - 1] != '\n' && length == 111) {
            while (position < text.size()) {
                record += text[position++];
                if (record.back() == '\n') {
                    break;
                }
            }
        }
        if (keep) {
            pass.kept += dos_writing_of(record);
        } else {
            ++pass.purged;
        }
    }
    return pass;
}

// Random logs made mostly of records, with the bytes and lengths where the rules have edges
// coming often: CR anywhere, bare LF, Ctrl-Z, NUL, and lines around 111 characters long.
class LogMaker {
  public:
    explicit LogMaker(std::uint32_t seed) : random_(seed) {}

    std::string log() {
        std::string bytes;
        const int lines = pick(0, 40);
        for (int index = 0; index < lines; ++index) {
            bytes += line();
        }
        if (pick(0, 3) == 0) {
            bytes += text(pick(0, 130));  // a last line without a newline
        }
        return bytes;
    }

    // Small blocks make line ends and records straddle reads and writes; at size 1 every CR LF is
    // split.
    std::size_t block_size() {
        switch (pick(0, 3)) {
            case 0:
                return static_cast<std::size_t>(pick(1, 8));
            case 1:
                return static_cast<std::size_t>(pick(9, 130));
            case 2:
                return static_cast<std::size_t>(pick(131, 400));
            default:
                return 4096;
        }
    }

    // Days stop at 28 so that each date exists in every month; retention runs past 365 to cover
    // windows longer than a year.
    RetentionWindow window() {
        return window_ending_on(pick(1, 12), pick(1, 28), static_cast<std::int16_t>(pick(1, 400)));
    }

  private:
    // Both ends are included, so the bounds used as indexes in head() must follow the sizes of its
    // arrays.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    std::string line() {
        switch (pick(0, 9)) {
            case 0:
                return line_end();  // an empty line
            case 1:
                // Short enough that some of these lines overwrite only part of the date fields: a
                // single dash and a newline put the NUL at offset 2, which makes the day 0 but
                // leaves the old month.
                return std::string(static_cast<std::size_t>(pick(1, 12)), '-') + line_end();
            default:
                return head() + text(text_length()) + line_end();
        }
    }

    // Nine characters, with the day at offset 2 and the month at offset 5, where the model reads
    // them. The odd entries try bad digits, a sign, wrong case and a CR inside a field.
    std::string head() {
        static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
                                             "Aug", "Sep", "Oct", "Nov", "Dec", "mar", "Ma\r"};
        static const char* const days[] = {"01", " 5", "15", "28", "31", "5x", "-3", "xx", "\r9"};
        return std::string("+ ") + days[pick(0, 8)] + " " + months[pick(0, 13)] + " ";
    }

    std::size_t text_length() {
        switch (pick(0, 3)) {
            case 0:
                return static_cast<std::size_t>(pick(0, 8));
            case 1:
                // With the head's 9 characters, a text of 101 and a bare LF fill exactly 111; one
                // character more pushes the newline into the tail.
                return static_cast<std::size_t>(pick(95, 110));  // lines of 111 characters or so
            case 2:
                return static_cast<std::size_t>(pick(150, 300));
            default:
                return static_cast<std::size_t>(pick(9, 94));
        }
    }

    std::string text(std::size_t length) {
        std::string bytes;
        for (std::size_t index = 0; index < length; ++index) {
            // About 4% CR, 2% LF and 1% NUL. Ctrl-Z needs a second draw, about one character in
            // 10,000, because by DOS convention it ends a text and frequent ones would cut logs
            // short.
            const int kind = pick(0, 99);
            bytes += kind < 4                        ? '\r'
                     : kind < 6                      ? '\n'
                     : kind < 7                      ? '\0'
                     : kind == 7 && pick(0, 99) == 0 ? '\x1a'
                                                     : static_cast<char>(pick(' ', '~'));
        }
        return bytes;
    }

    // The last form leaves a CR at the start of the following line.
    std::string line_end() {
        const int kind = pick(0, 9);
        return kind < 7 ? "\r\n" : kind == 7 ? "\n" : kind == 8 ? "\r\r\n" : "\n\r";
    }

    std::mt19937 random_;
};

// Backslashes are escaped too, so different bytes never give the same text and comparing two
// results of this function is as strict as comparing the bytes.
std::string shown(const std::string& bytes) {
    std::string text;
    for (const char c : bytes) {
        // Unsigned, or a byte above 127 could be negative and index before `digits`.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < ' ' || byte > '~' || c == '\\') {
            static const char digits[] = "0123456789abcdef";
            text += std::string("\\x") + digits[byte >> 4] + digits[byte & 15];
        } else {
            text += c;
        }
    }
    return text;
}

constexpr int rounds = 3000;

TEST(DifferentialTest, ReaderGivesTheModelsLines) {
    ScratchDirectory scratch;
    const std::string path = scratch.file("text");
    for (int round = 0; round < rounds; ++round) {
        // The round is the seed, so the number in a failure message leads back to its input.
        LogMaker maker(static_cast<std::uint32_t>(round));
        const std::string bytes = maker.log();
        const std::size_t block_size = maker.block_size();
        // Even rounds use the 112 bytes of the model pass's buffer; odd ones run from 3 to 71, so
        // ordinary lines are also cut into pieces.
        const std::size_t capacity =
            round % 2 == 0 ? 112 : static_cast<std::size_t>(2 + round % 70);
        write_file(path, bytes);
        const int file = open(path.c_str(), O_RDONLY);
        ASSERT_GE(file, 0);
        std::vector<char> block(block_size);
        DosTextReader reader(file, block.data(), block.size());
        std::vector<std::string> lines;
        std::vector<char> line(capacity);
        std::size_t length;
        while (reader.read_line(line.data(), line.size(), length)) {
            // Built from the length, not up to a NUL, since the texts contain NULs.
            lines.emplace_back(line.data(), length);
        }
        close(file);
        ASSERT_TRUE(reader.reason().ok());
        // One byte of the capacity is not available for text, hence the model's limit of capacity
        // - 1.
        ASSERT_EQ(lines, lines_of(dos_reading_of(bytes), capacity - 1))
            << "round " << round << ", block of " << block_size << ", capacity " << capacity
            << ", file \"" << shown(bytes) << "\"";
    }
}

TEST(DifferentialTest, PassKeepsWhatTheModelKeeps) {
    for (int round = 0; round < rounds; ++round) {
        // Offset so that these logs use other seeds than the reader test's.
        LogMaker maker(static_cast<std::uint32_t>(round) + 1000000u);
        const std::string bytes = maker.log();
        // Always larger than one record buffer, whereas the write block may be a single byte.
        const std::size_t read_block_size = record_buffer_capacity + maker.block_size();
        const std::size_t write_block_size = maker.block_size();
        const RetentionWindow window = maker.window();
        const PassOutcome outcome = run_pass({.log = bytes,
                                              .window = window,
                                              .read_block_size = read_block_size,
                                              .write_block_size = write_block_size});
        const ModelPass expected = model_pass(bytes, window);
        const std::string context = "round " + std::to_string(round) + ", blocks of " +
                                    std::to_string(read_block_size) + " and " +
                                    std::to_string(write_block_size) + ", window " +
                                    std::to_string(window.cutoff) + " to " +
                                    std::to_string(window.today) + ", log \"" + shown(bytes) + "\"";
        ASSERT_TRUE(outcome.complete) << outcome.reason_line << ", " << context;
        ASSERT_TRUE(outcome.flushed) << context;
        ASSERT_EQ(shown(outcome.kept), shown(expected.kept)) << context;
        ASSERT_EQ(outcome.total.records, expected.records) << context;
        ASSERT_EQ(outcome.total.purged, expected.purged) << context;
        // Measured against the file's raw bytes, so a log with nothing purged still counts as
        // changed if rewriting alters its line ends.
        ASSERT_EQ(outcome.changed, expected.kept != bytes) << context;
    }
}

}  // namespace
