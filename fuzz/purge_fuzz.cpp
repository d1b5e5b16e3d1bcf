// libFuzzer target: the purge pass over arbitrary bytes, with an arbitrary window, block size and
// a point at which the rest of the log is appended while the pass runs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/dos_text_model.hpp"
#include "support/pass_runner.hpp"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 7) {
        return 0;
    }
    const int month = 1 + data[0] % 12;
    const int day = 1 + data[1] % 31;
    const auto number_of_days = static_cast<std::int16_t>(-99 + (data[2] * 256 + data[3]) % 1099);
    const std::size_t block_size = 1 + data[4];
    const std::size_t split_hint = static_cast<std::size_t>(data[5] * 256 + data[6]);
    const std::string log(reinterpret_cast<const char*>(data + 7), size - 7);
    const RetentionWindow window = window_ending_on(month, day, number_of_days);

    const PassOutcome whole = run_pass({.log = log,
                                        .window = window,
                                        .read_block_size = 64 * 1024,
                                        .write_block_size = 64 * 1024});
    require(whole.first.status == PassStatus::complete && whole.flushed,
            "a readable log is read through and its kept records written");
    const std::vector<std::string> records = lines_of(dos_reading_of(log));
    const std::vector<std::string> kept = lines_of(dos_reading_of(whole.kept));
    require(whole.first.records == records.size(), "every line of the log is a record");
    require(kept.size() + whole.first.purged == whole.first.records,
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
    require((whole.first.change == LogChange::none) == (whole.kept == log),
            "a change is found exactly when the result differs from the log");
    require(whole.first.change == LogChange::found || whole.written.empty(),
            "nothing is written while the log stays as it is");

    // Neither the block size nor growth at a line boundary while the pass runs may change what
    // is kept.
    const std::size_t boundary = log.find('\n', split_hint % (log.size() + 1));
    const std::size_t split = boundary == std::string::npos ? log.size() : boundary + 1;
    const PassOutcome grown = run_pass({.log = log.substr(0, split),
                                        .window = window,
                                        .read_block_size = block_size,
                                        .write_block_size = block_size,
                                        .appended = log.substr(split)});
    require(grown.first.status == PassStatus::complete &&
                grown.later.status == PassStatus::complete && grown.flushed,
            "what grew is read through");
    require(grown.kept == whole.kept, "block size and growth leave the kept records alone");
    require(grown.later.change == whole.first.change,
            "block size and growth leave the finding of a change alone");
    require(grown.first.records + grown.later.records == whole.first.records &&
                grown.first.purged + grown.later.purged == whole.first.purged,
            "block size and growth leave the counts alone");

    // Nor may growth anywhere, in the middle of a line too, where an unfinished last line waits
    // for the rest of it. The rule needs a read block larger than a record buffer.
    const std::size_t anywhere = split_hint % (log.size() + 1);
    const PassOutcome held = run_pass({.log = log.substr(0, anywhere),
                                       .window = window,
                                       .read_block_size = record_buffer_capacity + block_size,
                                       .write_block_size = block_size,
                                       .appended = log.substr(anywhere),
                                       .last_line = RecordReader::LastLine::held_back});
    require(held.first.status == PassStatus::complete &&
                held.later.status == PassStatus::complete &&
                held.last.status == PassStatus::complete && held.flushed,
            "what grew is read through, an unfinished line at the end too");
    require(held.kept == whole.kept, "a line written in two pieces is judged whole");
    require(held.first.records + held.later.records + held.last.records == whole.first.records &&
                held.first.purged + held.later.purged + held.last.purged == whole.first.purged,
            "a line written in two pieces counts once");
    return 0;
}
