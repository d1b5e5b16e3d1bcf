// The log purge phase: the pass into a replacement of the log, and the replacement.
#include "purge.hpp"

#include <cstring>

#include "config.hpp"
#include "decimal_field.hpp"
#include "pass.hpp"
#include "platform/platform.hpp"
#include "platform_limits.hpp"
#include "replacement.hpp"

namespace {

constexpr const char temporary_file_name[] = "quelvant.!!!";

// Runs the pass to the end of the log and makes its output durable; then judges, and copies
// when kept, the records that the log's writer appended meanwhile. What is appended after that
// last read and before the rename is on the old file only, which is why the slow sync of the bulk
// comes before the last read, not after it.
PassStatus copy_kept_records_durably(Pass& pass, LogReplacement& replacement,
                                     DosTextWriter& kept) {
    PassStatus status = pass.run(kept);
    if (status != PassStatus::complete) {
        return status;
    }
    // While the log stays as it is, nothing has been written that could be made durable.
    if (pass.changed() && (!kept.flush() || !replacement.make_durable())) {
        return PassStatus::write_failed;
    }
    status = pass.run(kept);
    if (status == PassStatus::complete && !kept.flush()) {
        status = PassStatus::write_failed;
    }
    return status;
}

// The run's last reading: a line still without its newline is judged as it stands.
PassStatus judge_last_line(Pass& pass, DosTextWriter& kept) {
    const PassStatus status = pass.finish(kept);
    return status == PassStatus::complete && !kept.flush() ? PassStatus::write_failed : status;
}

// After the rename, writers that opened the old log before it append their records there, and
// a writer that waited for the old log's lock appends its record there once the lock is let go.
// The pass goes on over the old log and every record that reaches it is judged and, when kept,
// appended to the new log, for as long as more may come. Each step is flushed on its own, in
// whole lines, once the new log ends at a line end, so that these records never interleave with
// a writer's.
class CarryOver {
  public:
    CarryOver(LineScanner& lines, Pass& pass, LogReplacement& replacement, DosTextWriter& kept)
        : lines_(lines),
          pass_(pass),
          replacement_(replacement),
          kept_(kept),
          kept_before_(kept_records()) {}

    PassStatus run() {
        // A step that paused short of the old log's end goes straight on, unless the time for
        // the carry-over is up.
        while (step(Reading::what_reached_it) &&
               (lines_.paused() ? !replacement_.carry_over_time_is_up()
                                : replacement_.old_log_may_grow())) {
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
        // However fast the old log grows, each step ends soon, and the bound on the carry-over
        // is looked at between them.
        lines_.pause_after(carry_over_step_bytes);
        const std::uint64_t kept_before = kept_records();
        status_ = reading == Reading::to_the_last_line ? pass_.finish(kept_) : pass_.run(kept_);
        if (status_ != PassStatus::complete) {
            return false;
        }
        if (kept_records() > kept_before) {
            replacement_.wait_for_whole_last_line();
        }
        if (!kept_.flush()) {
            status_ = PassStatus::write_failed;
            return false;
        }
        return true;
    }

    LineScanner& lines_;
    Pass& pass_;
    LogReplacement& replacement_;
    DosTextWriter& kept_;
    std::uint64_t kept_before_;
    PassStatus status_ = PassStatus::complete;
};

// A pass that failed reading the log, or writing or flushing the file that becomes the new log
// (`written`, which is the log's own name once it has taken its place). The text layer's failures
// leave their status with the platform; a flush leaves its own with the replacement.
Failure pass_failure(PassStatus status, const LogReplacement& replacement, const char* log_path,
                     const char* written) {
    if (status == PassStatus::read_failed) {
        return Failure::with_message(FatalMessage::cannot_read_log_file,
                                     platform::last_transfer_failure(), log_path);
    }
    const Failure flush = replacement.failure(FatalMessage::cannot_write_temporary_file, written);
    if (!flush.cause().ok()) {
        return flush;
    }
    return Failure::with_message(FatalMessage::cannot_write_temporary_file,
                                 platform::last_transfer_failure(), written);
}

// The log is already replaced or left as it was; a report that cannot be written still makes the
// run fail, so that whoever asked for it learns that it is missing.
Failure report_purged(std::uint64_t purged) {
    constexpr char label[] = "Number of records purged = ";
    char text[sizeof label - 1 + decimal_digits_capacity];
    std::memcpy(text, label, sizeof label - 1);
    const std::size_t length = sizeof label - 1 + format_decimal(purged, text + sizeof label - 1);
    return write_output_text(text, length) ? Failure() : Failure::without_message();
}

}  // namespace

Failure trim_log(const char* log_path, const RetentionWindow& window, PurgeReport report) {
    // The configuration named as the log would be trimmed to nothing, and the next run would find
    // no settings in it; refused before anything, recovery included, touches a file.
    if (platform::names_same_file(log_path, config_file_name)) {
        return Failure::with_message(FatalMessage::cannot_find_log_file, {}, log_path,
                                     "the configuration file, or a file that cannot be told from it");
    }
    LogReplacement replacement(log_path, temporary_file_name);
    if (Failure failure = replacement.start(); failure.stops_the_run()) {
        return failure;
    }

    static char read_block[platform::stream_block_size];
    static char write_block[platform::stream_block_size];
    LineScanner lines(replacement.log(), read_block, sizeof read_block);
    lines.limit_reads_to(replacement.read_limit());
    Pass pass(lines, replacement.log(), window);
    PassStatus status;
    {
        DosTextWriter writer(replacement.temporary(), write_block, sizeof write_block);
        status = copy_kept_records_durably(pass, replacement, writer);
        // Where the run follows the old log, a writer may be part-way through the last line: it
        // waits for its newline until the run's very end, after the carry-over. A run that
        // replaces nothing has no carry-over, and where the run does not follow the old log
        // nobody finishes the line: it is judged now, and may be what changes the log.
        if (status == PassStatus::complete &&
            (!pass.changed() || !platform::capabilities.follow_file_after_rename)) {
            status = judge_last_line(pass, writer);
        }
    }
    if (status != PassStatus::complete) {
        return pass_failure(status, replacement, log_path, replacement.temporary_path());
    }

    // Where the log already holds what would take its place, it stays as it is, untouched, and
    // the empty temporary file goes with the replacement.
    if (pass.changed()) {
        switch (replacement.commit()) {
            case Commit::replaced:
                break;
            case Commit::write_failed:
                return replacement.failure(FatalMessage::cannot_write_temporary_file,
                                           replacement.temporary_path());
            case Commit::replace_failed:
                return replacement.failure(FatalMessage::cannot_replace_log_file, log_path);
        }
        if constexpr (platform::capabilities.follow_file_after_rename) {
            // The records carried over go to the new log as it is open now, after every byte of
            // the pass has been flushed.
            DosTextWriter writer(replacement.temporary(), write_block, sizeof write_block);
            CarryOver carry_over(lines, pass, replacement, writer);
            status = carry_over.run();
            // The log is already replaced: a failure here can only mean that records which
            // reached the old log afterwards are not all in the new one, and the run says so.
            if (!replacement.finish(carry_over.appended())) {
                status = PassStatus::write_failed;
            }
            if (status != PassStatus::complete) {
                return pass_failure(status, replacement, log_path, log_path);
            }
        }
    }

    if (report == PurgeReport::printed) {
        return report_purged(pass.purged());
    }
    return Failure();
}

Failure purge_log() {
    Failure failure = trim_log(settings.log_file, retention_window,
                               settings.debug == 'Y' ? PurgeReport::printed : PurgeReport::silent);
    // A log not found under a path that the configuration could not hold whole, or under no path
    // at all, is not found for that reason.
    if (failure.has_message() && failure.message() == FatalMessage::cannot_find_log_file) {
        if (settings.log_file[0] == '\0') {
            failure.name_subject("LOG FILE");
            failure.refuse_by_rule("empty; it names no file");
        } else if (settings.log_file_cut == 'Y' && failure.rule() == nullptr) {
            failure.name_subject("LOG FILE is cut to 40 characters");
            failure.refuse_by_rule(settings.log_file);
        }
    }
    return failure;
}
