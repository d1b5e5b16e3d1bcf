// Random runs of the program against a model of its rules written for the tests alone: a
// generator of configurations and logs that leans on the shapes where the rules have edges, and
// what the rules say a run over them must print and leave, worked out a byte at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>


struct ModelCase {
    std::string config;
    std::string log;
    std::string date;  // "YYYY-MM-DD", the date the run sees
};

struct ModelRun {
    int status;
    std::string output;  // with LF line ends
    std::string log;     // the log's bytes afterwards
    bool log_replaced;   // false when the run must leave the log's file as it is
};

// What the rules say a run over `input` does. Shares nothing with the program's code.
ModelRun model_run(const ModelCase& input);
// What they say a run with settings that pass does to `log`, `today` being a day of the year.
ModelRun model_trim(const std::string& log, int today, int days, bool report);

struct ModelShapes {
    std::size_t read_block_size;  // of the build under test: the long shapes reach past it
    std::string date;             // every case's date; a new random one for each case when empty
};

// The case of `seed`.
ModelCase generate_case(std::uint32_t seed, const ModelShapes& shapes);

// Where a model run starts counting its seeds: QUELVANT_MODEL_SEED when set, else a new seed
// from the clock, printed so that a failure can be run again.
std::uint32_t model_first_seed();
// How many cases to run: QUELVANT_MODEL_CASES when set, else `standard`.
int model_case_count(int standard);

// Bytes with the control characters written out, for failure messages.
std::string shown_bytes(const std::string& bytes, std::size_t most = 600);
