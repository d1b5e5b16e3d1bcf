// libFuzzer target: the purge pass over arbitrary bytes, with an arbitrary window, block size and
// a point at which the rest of the log is appended while the pass runs, run as the program runs
// it and held to the model of the rules.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/dos_text_model.hpp"
#include "record.hpp"
#include "support/pass_runner.hpp"
#include "support/rules_model.hpp"

namespace {

void require(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", property);
        std::abort();
    }
}

bool is_subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    std::size_t next = 0;
    for (const std::string& line : part) {
        while (next < whole.size() && whole[next] != line) {
            ++next;
        }
        if (next == whole.size()) {
            return false;
        }
        ++next;
    }
    return true;
}

// The log in a shape real logs come in, so that the fuzzer's lines carry marks in many of them, or
// LF-only or CR CR LF ends: shapes 0 to 3 leave the bytes as they are; above, the column of the
// mark is the shape's upper bits.
std::string reshaped(const std::string& log, std::uint8_t shape) {
    const int kind = shape % 8;
    const std::size_t column = shape / 8;
    if (kind < 4) {
        return log;
    }
    std::string bytes;
    for (std::size_t start = 0; start < log.size();) {
        const std::size_t newline = log.find('\n', start);
        const std::size_t end = newline == std::string::npos ? log.size() : newline;
        std::string line = log.substr(start, end - start);
        if (kind == 4 && !line.empty() && line.back() == '\r') {
            line.pop_back();
        } else if (kind == 5 || kind == 6) {
            line.insert(column < line.size() ? column : line.size(), 1, kind == 5 ? '\r' : '\x1a');
        } else if (kind == 7) {
            line += '\r';
        }
        bytes += line;
        if (newline != std::string::npos) {
            bytes += '\n';
        }
        start = end + 1;
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) {
        return 0;
    }
    const int month = 1 + data[0] % 12;
    const int day = 1 + data[1] % 31;
    const auto number_of_days = static_cast<std::int16_t>(-99 + (data[2] * 256 + data[3]) % 1099);
    const std::size_t block_size = 1 + data[4];
    const std::size_t split_hint = static_cast<std::size_t>(data[5] * 256 + data[6]);
    const std::string log =
        reshaped(std::string(reinterpret_cast<const char*>(data + 8), size - 8), data[7]);
    const RetentionWindow window = window_ending_on(month, day, number_of_days);

    // The pass as the program runs it: to the end of the log, then its last line.
    const PassOutcome whole = run_pass({.log = log,
                                        .window = window,
                                        .read_block_size = 64 * 1024,
                                        .write_block_size = 64 * 1024});
    require(whole.complete && whole.flushed,
            "a readable log is read through and its kept records written");
    const ModelRun model = model_trim(log, window.today, number_of_days, true);
    require(whole.kept == model.log, "the log's place holds what the model of the rules keeps");
    require(model.output == "Number of records purged = " + std::to_string(whole.total.purged),
            "as many records are purged as the model purges");
    const std::vector<std::string> records = lines_of(log_reading_of(log));
    const std::vector<std::string> kept = lines_of(log_reading_of(whole.kept));
    require(whole.total.records == records.size(), "every line of the log's text is a record");
    require(kept.size() + whole.total.purged == whole.total.records,
            "kept plus purged is the number of records");
    require(is_subsequence(kept, records), "the kept records are the log's, in its order");
    // A kept record is written as DOS text: each of its line ends as CR LF, nothing else added.
    std::string kept_text;
    for (const std::string& line : kept) {
        kept_text += line;
    }
    require(whole.kept == dos_writing_of(kept_text),
            "kept records are written as DOS text, unchanged");
    // The log is left as it is exactly when the run would put the same bytes in its place, and
    // then nothing is written.
    require(whole.changed == (whole.kept != log),
            "a change is found exactly when the result differs from the log");
    require(whole.changed || whole.written.empty(), "nothing is written while the log stays as it is");

    // Neither the block size nor growth anywhere while the pass runs, in the middle of a line
    // too, may change what is kept or counted: a half line waits for the rest of it, and what
    // still has no newline at the end is judged then.
    const std::size_t split = split_hint % (log.size() + 1);
    const PassOutcome grown = run_pass({.log = log.substr(0, split),
                                        .window = window,
                                        .read_block_size = record_buffer_capacity + block_size,
                                        .write_block_size = block_size,
                                        .appended = log.substr(split)});
    require(grown.complete && grown.flushed, "what grew is read through");
    require(grown.kept == whole.kept, "block size and growth leave the kept records alone");
    require(grown.changed == whole.changed,
            "block size and growth leave the finding of a change alone");
    require(grown.total.records == whole.total.records && grown.total.purged == whole.total.purged,
            "block size and growth leave the counts alone");
    return 0;
}
