// The pass that copies the records inside the retention window and counts the others.
#pragma once

#include <cstdint>

#include "calendar.hpp"
#include "dos_text.hpp"
#include "record_reader.hpp"

enum class PassStatus { complete, read_failed, write_failed };

// Whether the records kept so far, as they are written, differ from the log read so far.
enum class LogChange { none, found };

struct PassResult {
    PassStatus status = PassStatus::complete;
    std::uint64_t records = 0;
    std::uint64_t purged = 0;
    LogChange change = LogChange::none;
};

// Copies the records of `log` that lie in `window` to `kept`, whole lines unchanged; counts the
// others as purged. While every record is kept and its bytes stay as they are, writes nothing:
// at the first change, copies the log's bytes before it from `log_file`, read again, and goes on
// writing. Reads to the end of the text as it stands now; called again on the same reader with
// the change found so far, goes on over what was appended meanwhile. Does not flush `kept`.
PassResult purge_records(RecordReader& log, platform::FileHandle log_file, DosTextWriter& kept,
                         const RetentionWindow& window, LogChange change_so_far = LogChange::none);
