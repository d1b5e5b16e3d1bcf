// libFuzzer target: the purge pass over arbitrary bytes, with an arbitrary window, block size and
// a point at which the rest of the log is appended while the pass runs.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "purge.hpp"

namespace {

void require(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", property);
        std::abort();
    }
}

struct Outcome {
    PassResult result;
    std::string kept;
};

int memory_file(const std::string& bytes) {
    const int file = memfd_create("quelvant-fuzz", MFD_CLOEXEC);
    require(file >= 0, "a memory file can be made");
    require(write(file, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
            "a memory file can be written");
    require(lseek(file, 0, SEEK_SET) == 0, "a memory file can be rewound");
    return file;
}

std::string contents(int file) {
    std::string bytes;
    char block[4096];
    require(lseek(file, 0, SEEK_SET) == 0, "a memory file can be rewound");
    for (;;) {
        const ssize_t got = read(file, block, sizeof block);
        require(got >= 0, "a memory file can be read");
        if (got == 0) {
            return bytes;
        }
        bytes.append(block, static_cast<std::size_t>(got));
    }
}

// Runs the pass over `first`, then appends `later` and runs it again on the same reader.
Outcome run_pass(const std::string& first, const std::string& later, const RetentionWindow& window,
                 std::size_t block_size) {
    const int log = memory_file(first);
    const int kept = memory_file("");
    std::vector<char> read_block(block_size);
    std::vector<char> write_block(block_size);
    DosTextReader reader(log, read_block.data(), read_block.size());
    DosTextWriter writer(kept, write_block.data(), write_block.size());
    RecordBuffer buffer;
    Outcome outcome;
    outcome.result = purge_records(reader, writer, window, buffer);
    require(outcome.result.status == PassStatus::complete, "a readable log is read through");
    if (!later.empty()) {
        const off_t end = lseek(log, 0, SEEK_CUR);
        require(lseek(log, 0, SEEK_END) >= 0 &&
                    write(log, later.data(), later.size()) == static_cast<ssize_t>(later.size()) &&
                    lseek(log, end, SEEK_SET) == end,
                "the log can grow");
        const PassResult more = purge_records(reader, writer, window, buffer);
        require(more.status == PassStatus::complete, "what grew is read through");
        outcome.result.records += more.records;
        outcome.result.purged += more.purged;
    }
    require(writer.flush(), "the kept records can be written");
    outcome.kept = contents(kept);
    close(log);
    close(kept);
    return outcome;
}

// The lines of a DOS text as the reader sees them: CRs dropped, nothing after a Ctrl-Z; a last
// line without its newline is a line too.
std::vector<std::string> lines_of(const std::string& bytes) {
    std::vector<std::string> lines;
    std::string line;
    for (const char c : bytes) {
        if (c == '\x1a') {
            break;
        }
        if (c == '\r') {
            continue;
        }
        line += c;
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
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

    const Outcome whole = run_pass(log, "", window, 64 * 1024);
    const std::vector<std::string> records = lines_of(log);
    const std::vector<std::string> kept = lines_of(whole.kept);
    require(whole.result.records == records.size(), "every line of the log is a record");
    require(kept.size() + whole.result.purged == whole.result.records,
            "kept plus purged is the number of records");
    require(is_subsequence(kept, records), "the kept records are the log's, in its order");
    // A kept record is written as DOS text: each of its line ends as CR LF, nothing else added.
    std::string expected_bytes;
    for (const std::string& line : kept) {
        expected_bytes += line.back() == '\n' ? line.substr(0, line.size() - 1) + "\r\n" : line;
    }
    require(whole.kept == expected_bytes, "kept records are written as DOS text, unchanged");

    // Neither the block size nor growth at a line boundary while the pass runs may change what
    // is kept.
    const std::size_t boundary = log.find('\n', split_hint % (log.size() + 1));
    const std::size_t split = boundary == std::string::npos ? log.size() : boundary + 1;
    const Outcome grown = run_pass(log.substr(0, split), log.substr(split), window, block_size);
    require(grown.kept == whole.kept, "block size and growth leave the kept records alone");
    require(
        grown.result.records == whole.result.records && grown.result.purged == whole.result.purged,
        "block size and growth leave the counts alone");
    return 0;
}
