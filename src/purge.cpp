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
// when kept, the records that the log's writer appended meanwhile. What is appended after that
// last read and before the rename is on the old file only, which is why the slow sync of the bulk
// comes before the last read, not after it.
PassStatus copy_kept_records_durably(Pass& pass, DosTextWriter& kept,
                                     platform::Replacement& replacement) {
    PassStatus status = pass.run();
    if (status != PassStatus::complete) {
        return status;
    }
    // While the log stays as it is, nothing has been written that could be made durable.
    if (pass.changed() && (!kept.flush() || !platform::sync_replacement(replacement))) {
        return PassStatus::write_failed;
    }
    status = pass.run();
    if (status == PassStatus::complete && !kept.flush()) {
        status = PassStatus::write_failed;
    }
    return status;
}

// The run's last reading: a line still without its newline is judged as it stands.
PassStatus judge_last_line(Pass& pass, DosTextWriter& kept) {
    const PassStatus status = pass.finish();
    return status == PassStatus::complete && !kept.flush() ? PassStatus::write_failed : status;
}

// After the rename, writers that opened the old log before it append their records there, and
// a writer that waited for the old log's lock appends its record there once the lock is let go.
// The pass goes on over the old log and every record that reaches it is judged and, when kept,
// appended to the new log, for as long as the platform says more may come. Each step is flushed
// on its own, in whole lines, once the new log ends at a line end, so that these records never
// interleave with a writer's.
class CarryOver {
  public:
    CarryOver(Pass& pass, platform::FileHandle old_log, DosTextWriter& kept,
              platform::Replacement& replacement)
        : pass_(pass), old_log_(old_log), kept_(kept), replacement_(replacement),
          kept_before_(kept_records()) {}

    PassStatus run() {
        while (step(Reading::what_reached_it) &&
               platform::wait_for_old_log(old_log_) == platform::OldLog::may_have_grown) {
        }
        if (status_ == PassStatus::complete) {
            step(Reading::to_the_last_line);
        }
        return status_;
    }

    // Whether any record reached the new log after the rename.
    bool appended() const { return kept_records() > kept_before_; }

  private:
    enum class Reading { what_reached_it, to_the_last_line };

    std::uint64_t kept_records() const { return pass_.records() - pass_.purged(); }

    bool step(Reading reading) {
        const std::uint64_t kept_before = kept_records();
        status_ = reading == Reading::to_the_last_line ? pass_.finish() : pass_.run();
        if (status_ != PassStatus::complete) {
            return false;
        }
        if (kept_records() > kept_before) {
            platform::wait_for_whole_last_line(replacement_);
        }
        if (!kept_.flush()) {
            status_ = PassStatus::write_failed;
            return false;
        }
        return true;
    }

    Pass& pass_;
    platform::FileHandle old_log_;
    DosTextWriter& kept_;
    platform::Replacement& replacement_;
    std::uint64_t kept_before_;
    PassStatus status_ = PassStatus::complete;
};

[[noreturn]] void fail_pass(PassStatus status) {
    fatal_exit(status == PassStatus::read_failed ? FatalMessage::cannot_read_log_file
                                                 : FatalMessage::cannot_write_temporary_file);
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
    switch (platform::open_log(log_path, log)) {
        case platform::LogOpen::opened:
            break;
        case platform::LogOpen::unavailable:
            fatal_exit(FatalMessage::cannot_find_log_file);
        case platform::LogOpen::locked_elsewhere:
            fatal_exit(FatalMessage::cannot_lock_log_file);
    }
    platform::Replacement replacement;
    if (!platform::create_replacement(temporary_file_name, log_path, replacement)) {
        fatal_exit(FatalMessage::cannot_create_temporary_file);
    }

    static char read_block[platform::stream_block_size];
    static char write_block[platform::stream_block_size];
    LineScanner lines(log, read_block, sizeof read_block);
    DosTextWriter writer(replacement.file, write_block, sizeof write_block);
    Pass pass(lines, log, writer, window);
    PassStatus status = copy_kept_records_durably(pass, writer, replacement);
    // Where a writer may be part-way through the last line, that line waits for its newline
    // until the run's very end: after the carry-over, when the log is replaced. A run that
    // replaces nothing has no carry-over, and where writers do not run alongside nobody finishes
    // the line: it is judged now, and may be what changes the log.
    if (status == PassStatus::complete &&
        (!pass.changed() || !platform::log_writers_run_alongside)) {
        status = judge_last_line(pass, writer);
    }
    if (status != PassStatus::complete) {
        platform::discard_replacement(replacement);
        fail_pass(status);
    }

    if (!pass.changed()) {
        // The log already holds what would take its place: it stays as it is, untouched, and
        // the empty temporary file goes. It was only read, so its close loses nothing.
        platform::discard_replacement(replacement);
        platform::close(log);
        if (report == PurgeReport::printed) {
            report_purged(pass.purged());
        }
        return;
    }

    switch (platform::commit_replacement(replacement, log, log_path)) {
        case platform::CommitResult::replaced:
            break;
        case platform::CommitResult::write_failed:
            fatal_exit(FatalMessage::cannot_write_temporary_file);
        case platform::CommitResult::replace_failed:
            fatal_exit(FatalMessage::cannot_replace_log_file);
    }

    if (platform::log_writers_run_alongside) {
        CarryOver carry_over(pass, log, writer, replacement);
        status = carry_over.run();
        const platform::Appended appended =
            carry_over.appended() ? platform::Appended::records : platform::Appended::nothing;
        // The log is already replaced: a failure here can only mean that records which reached
        // the old log afterwards are not all in the new one, and the run says so.
        if (!platform::finish_replacement(replacement, log, appended)) {
            status = PassStatus::write_failed;
        }
        if (status != PassStatus::complete) {
            fail_pass(status);
        }
    }

    if (report == PurgeReport::printed) {
        report_purged(pass.purged());
    }
}

void purge_log() {
    trim_log(settings.log_file, retention_window,
             settings.debug == 'Y' ? PurgeReport::printed : PurgeReport::silent);
}
