// Test support: the purge pass run over a log given as bytes, with blocks of given sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "calendar.hpp"
#include "purge.hpp"

struct PassOutcome {
    PassStatus status;
    bool flushed;  // the kept records reached the file
    std::string kept;
    std::uint64_t records;
    std::uint64_t purged;
};

PassOutcome run_pass(const std::string& log, const RetentionWindow& window,
                     std::size_t read_block_size, std::size_t write_block_size);
