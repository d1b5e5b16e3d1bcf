// The pass that copies the records inside the retention window and counts the others.
#pragma once

#include <cstdint>

#include "calendar.hpp"
#include "dos_text.hpp"
#include "record_reader.hpp"

enum class PassStatus { complete, read_failed, write_failed };

struct PassResult {
    PassStatus status = PassStatus::complete;
    std::uint64_t records = 0;
    std::uint64_t purged = 0;
};

// Copies the records of `log` that lie in `window` to `kept`, whole lines unchanged; counts the
// others as purged. Reads to the end of the text as it stands now; called again on the same
// reader, goes on over what was appended meanwhile. Does not flush `kept`.
PassResult purge_records(RecordReader& log, DosTextWriter& kept, const RetentionWindow& window);
