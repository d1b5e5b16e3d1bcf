// The purge pass over a log given as bytes, through blocks of given sizes, optionally with more
// records appended once the pass has reached the end: for the tests and the fuzzers alike.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "calendar.hpp"
#include "pass.hpp"
#include "record_reader.hpp"

struct PassRun {
    std::string log;
    RetentionWindow window;
    std::size_t read_block_size = 4096;
    std::size_t write_block_size = 4096;
    // Appended to the log after the pass reached its end, before the pass is called again on the
    // same reader, as a writer does during a run; no second pass when absent.
    std::optional<std::string> appended = std::nullopt;
    // Held back: a last line without its newline waits for it, as in a run that others append
    // to; a last pass then judges what still has none.
    RecordReader::LastLine last_line = RecordReader::LastLine::judged;
};

struct PassOutcome {
    PassResult first;
    PassResult later;  // the second pass, when there was one
    PassResult last;   // the pass that judges an unfinished last line, when it was held back
    bool flushed;      // the kept records reached the file
    // What the log's place holds after the run: the file written when the pass changed the log,
    // else the log itself, which a run then leaves as it is.
    std::string kept;
    std::string written;  // the file written, empty when the pass found no change
};

// Throws std::runtime_error when the files of the pass cannot be made.
PassOutcome run_pass(const PassRun& run);
