// The log purge phase: the pass into a replacement of the log, and the replacement.
#include "purge.hpp"

#include <cstring>

#include "config.hpp"
#include "decimal_field.hpp"
#include "fatal.hpp"
#include "pass.hpp"
#include "platform/platform.hpp"
#include "platform_limits.hpp"

namespace {

constexpr const char temporary_file_name[] = "quelvant.!!!";

// Runs the pass to the end of the log and makes its output durable; then judges, and copies
// when kept, the records that the log's writer appended meanwhile. The reader goes on from where
// it stopped. What is appended after that last read and before the rename is on the old file
// only, which is why the slow sync of the bulk comes before the last read, not after it.
PassResult copy_kept_records_durably(RecordReader& log, DosTextWriter& kept,
                                     platform::Replacement& replacement,
                                     const RetentionWindow& window) {
    PassResult pass = purge_records(log, kept, window);
    if (pass.status != PassStatus::complete) {
        return pass;
    }
    if (!kept.flush() || !platform::sync_replacement(replacement)) {
        pass.status = PassStatus::write_failed;
        return pass;
    }
    const PassResult growth = purge_records(log, kept, window);
    pass.records += growth.records;
    pass.purged += growth.purged;
    pass.status = growth.status;
    if (pass.status == PassStatus::complete && !kept.flush()) {
        pass.status = PassStatus::write_failed;
    }
    return pass;
}

void report_purged(std::uint64_t purged) {
    constexpr char label[] = "Number of records purged = ";
    char text[sizeof label - 1 + decimal_digits_capacity];
    std::memcpy(text, label, sizeof label - 1);
    const std::size_t length = sizeof label - 1 + format_decimal(purged, text + sizeof label - 1);
    // The log is already replaced; a report that cannot be written still makes the run fail, so
    // that whoever asked for it learns that it is missing.
    if (!platform::write_standard_output(text, length)) {
        fail_without_message();
    }
}

}  // namespace

void trim_log(const char* log_path, const RetentionWindow& window, PurgeReport report) {
    // The configuration named as the log would be trimmed to nothing, and the next run would find
    // no settings in it; refused before anything, recovery included, touches a file.
    if (platform::names_same_file(log_path, config_file_name)) {
        fatal_exit(FatalMessage::cannot_find_log_file);
    }
    // Before anything is opened or removed: a run cut off in its replacement may have left the
    // log's records under other names.
    if (!platform::recover_replacement(temporary_file_name, log_path)) {
        fatal_exit(FatalMessage::cannot_replace_log_file);
    }
    platform::FileHandle log;
    if (!platform::open_log(log_path, log)) {
        fatal_exit(FatalMessage::cannot_find_log_file);
    }
    platform::Replacement replacement;
    if (!platform::create_replacement(temporary_file_name, log_path, replacement)) {
        fatal_exit(FatalMessage::cannot_create_temporary_file);
    }

    static char read_block[platform::stream_block_size];
    static char write_block[platform::stream_block_size];
    DosTextReader text(log, read_block, sizeof read_block);
    RecordReader records(text);
    DosTextWriter writer(replacement.file, write_block, sizeof write_block);
    const PassResult pass = copy_kept_records_durably(records, writer, replacement, window);
    if (pass.status != PassStatus::complete) {
        platform::discard_replacement(replacement);
        fatal_exit(pass.status == PassStatus::read_failed
                       ? FatalMessage::cannot_read_log_file
                       : FatalMessage::cannot_write_temporary_file);
    }

    switch (platform::commit_replacement(replacement, log, log_path)) {
        case platform::CommitResult::replaced:
            break;
        case platform::CommitResult::write_failed:
            fatal_exit(FatalMessage::cannot_write_temporary_file);
        case platform::CommitResult::replace_failed:
            fatal_exit(FatalMessage::cannot_replace_log_file);
    }

    if (report == PurgeReport::printed) {
        report_purged(pass.purged);
    }
}

void purge_log() {
    trim_log(settings.log_file, retention_window,
             settings.debug == 'Y' ? PurgeReport::printed : PurgeReport::silent);
}
