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

// Adds what a later step of the pass found to the result so far: the counts add up, the status
// and the change are the later step's.
void add_counts_of_step(PassResult& total, const PassResult& step) {
    total.records += step.records;
    total.purged += step.purged;
    total.status = step.status;
    total.change = step.change;
}

// Runs the pass to the end of the log and makes its output durable; then judges, and copies
// when kept, the records that the log's writer appended meanwhile. The reader goes on from where
// it stopped. What is appended after that last read and before the rename is on the old file
// only, which is why the slow sync of the bulk comes before the last read, not after it.
PassResult copy_kept_records_durably(RecordReader& log, LogReplacement& replacement,
                                     DosTextWriter& kept, const RetentionWindow& window) {
    PassResult pass = purge_records(log, replacement.log(), kept, window);
    if (pass.status != PassStatus::complete) {
        return pass;
    }
    // While the log stays as it is, nothing has been written that could be made durable.
    if (pass.change == LogChange::found && (!kept.flush() || !replacement.make_durable())) {
        pass.status = PassStatus::write_failed;
        return pass;
    }
    add_counts_of_step(pass, purge_records(log, replacement.log(), kept, window, pass.change));
    if (pass.status == PassStatus::complete && !kept.flush()) {
        pass.status = PassStatus::write_failed;
    }
    return pass;
}

// After the rename, writers that opened the old log before it append their records there, and
// a writer that waited for the old log's lock appends its record there once the lock is let go.
// The reader goes on over the old log and every record that reaches it is judged and, when kept,
// appended to the new log, for as long as more may come. Each step is flushed on its own, in
// whole lines, once the new log ends at a line end, so that these records never interleave with
// a writer's.
class CarryOver {
  public:
    CarryOver(DosTextReader& text, RecordReader& log, LogReplacement& replacement,
              DosTextWriter& kept, const RetentionWindow& window)
        : text_(text), log_(log), replacement_(replacement), kept_(kept), window_(window) {}

    PassResult run() {
        // A step that paused short of the old log's end goes straight on, unless the time for
        // the carry-over is up.
        while (step() && (text_.paused() ? !replacement_.carry_over_time_is_up()
                                         : replacement_.old_log_may_grow())) {
        }
        if (carried_.status == PassStatus::complete) {
            // Nobody will finish a line that still has no newline: it is judged as it stands.
            log_.judge_last_line();
            step();
        }
        return carried_;
    }

  private:
    bool step() {
        // However fast the old log grows, each step ends soon, and the bound on the carry-over
        // is looked at between them.
        text_.pause_after(carry_over_step_bytes);
        // The log was replaced, so the new one is being written already.
        const PassResult pass =
            purge_records(log_, replacement_.log(), kept_, window_, LogChange::found);
        add_counts_of_step(carried_, pass);
        if (carried_.status != PassStatus::complete) {
            return false;
        }
        if (pass.records > pass.purged) {
            replacement_.wait_for_whole_last_line();
        }
        if (!kept_.flush()) {
            carried_.status = PassStatus::write_failed;
            return false;
        }
        return true;
    }

    DosTextReader& text_;
    RecordReader& log_;
    LogReplacement& replacement_;
    DosTextWriter& kept_;
    const RetentionWindow& window_;
    PassResult carried_;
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
    DosTextReader text(replacement.log(), read_block, sizeof read_block);
    text.limit_reads_to(replacement.read_limit());
    // Where the run follows the old log, a writer may be part-way through the last line: that
    // line waits for its newline until the run's very end.
    RecordReader records(text, platform::capabilities.follow_file_after_rename
                                   ? RecordReader::LastLine::held_back
                                   : RecordReader::LastLine::judged);
    PassResult pass;
    {
        DosTextWriter writer(replacement.temporary(), write_block, sizeof write_block);
        pass = copy_kept_records_durably(records, replacement, writer, window);
    }
    if (pass.status != PassStatus::complete) {
        return pass_failure(pass.status, replacement, log_path, replacement.temporary_path());
    }

    // Where the log already holds what would take its place, it stays as it is, untouched, and
    // the empty temporary file goes with the replacement.
    if (pass.change == LogChange::found) {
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
            const PassResult carried = CarryOver(text, records, replacement, writer, window).run();
            add_counts_of_step(pass, carried);
            // The log is already replaced: a failure here can only mean that records which
            // reached the old log afterwards are not all in the new one, and the run says so.
            if (!replacement.finish(carried.records > carried.purged)) {
                pass.status = PassStatus::write_failed;
            }
            if (pass.status != PassStatus::complete) {
                return pass_failure(pass.status, replacement, log_path, log_path);
            }
        }
    }

    if (report == PurgeReport::printed) {
        return report_purged(pass.purged);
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
