// The purge pass over a log given as bytes, run through the program's own readings in their
// order: the first reading (with what a writer appends between its two runs), and where that
// changed the log, the tail and the last line. For the tests and the fuzzers alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "calendar.hpp"
#include "pass.hpp"

struct PassRun {
    std::string log;
    RetentionWindow window;
    // The read block is larger than a record buffer, as the program's are.
    std::size_t read_block_size = 4096;
    std::size_t write_block_size = 4096;
    // Appended to the log after the pass first reached its end, before it reads on.
    std::optional<std::string> appended = std::nullopt;
};

struct PassCounts {
    std::uint64_t records = 0;
    std::uint64_t purged = 0;
};

struct PassOutcome {
    bool complete;            // no reading failed
    std::string reason_line;  // of the failure, when one did
    PassCounts first;         // before anything was appended
    PassCounts total;  // once the last line was judged
    bool changed;
    bool flushed;  // the kept records reached the file
    // What the log's place holds after the run: the file written when the pass changed the log,
    // else the log itself, which a run then leaves as it is.
    std::string kept;
    std::string written;  // the file written, empty when the pass found no change
};

// Throws std::runtime_error when the files of the pass cannot be made.
PassOutcome run_pass(const PassRun& run);
