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

// Runs the pass to the end of the log and makes its output durable. A pass that found nothing to
// change reads on once over what was appended meanwhile, and where it still finds nothing, judges
// a last line still waiting for its newline, which may be what changes the log: a log that stays
// as it is needs no replacement, no lease and no wait. The records appended after the durable
// part are judged by the tail's read, which the caller makes once it holds the log quiet (or,
// without leases, right away): the slow sync of the bulk comes before it, not after it.
PassStatus copy_kept_records_durably(Pass& pass, LogReplacement& replacement, DosTextWriter& kept) {
    PassStatus status = pass.run(kept);
    if (status == PassStatus::complete && !pass.changed()) {
        status = pass.run(kept);
    }
    if (status == PassStatus::complete && !pass.changed()) {
        status = pass.finish(kept);
    }
    if (status != PassStatus::complete || !pass.changed()) {
        return status;
    }
    return kept.flush() && replacement.make_durable() ? status : PassStatus::write_failed;
}

// The run's last reading: a line still without its newline is judged as it stands.
PassStatus judge_last_line(Pass& pass, DosTextWriter& kept) {
    const PassStatus status = pass.finish(kept);
    return status == PassStatus::complete && !kept.flush() ? PassStatus::write_failed : status;
}

// Judges, and copies when kept, the records appended since the durable part: the last read before
// the exchange. Where the run does not follow the old log, nobody finishes a line still without
// its newline, and it is judged now too.
PassStatus read_the_tail(Pass& pass, DosTextWriter& kept) {
    const PassStatus status = pass.run(kept);
    if (status != PassStatus::complete) {
        return status;
    }
    if constexpr (!platform::capabilities.follow_file_after_rename) {
        return judge_last_line(pass, kept);
    }
    return kept.flush() ? status : PassStatus::write_failed;
}

// The log's first bytes and the last ones the pass read, read again before the exchange: a log
// copied, truncated and written again past the size that was read (a rotation by copy and
// truncation, or a writer that keeps its own offset) is as long as the one read, yet holds other
// bytes there. Where the run does not follow the old log, nothing writes or rotates the log
// meanwhile, and the stretches are a byte: the .COM program has little memory to spare.
constexpr std::size_t stretch_size = platform::capabilities.follow_file_after_rename ? 4096 : 1;

class Stretches {
  public:
    bool take_first(platform::FileHandle log) {
        first_size_ = read_stretch(log, 0, first_, stretch_size);
        return first_size_ != read_failed;
    }

    bool take_last(platform::FileHandle log, std::uint64_t end) {
        last_offset_ = end > stretch_size ? end - stretch_size : 0;
        last_size_ =
            read_stretch(log, last_offset_, last_, static_cast<std::size_t>(end - last_offset_));
        return last_size_ != read_failed;
    }

    // Whether the file still holds every byte read up to `end`, and the stretches as they were
    // read; what writers appended after them does not count.
    bool unchanged(platform::FileHandle log, std::uint64_t end) const {
        char byte;
        return (end == 0 || platform::read_at(log, end - 1, &byte, 1) == 1) &&
               same_as_read(log, 0, first_, first_size_) &&
               same_as_read(log, last_offset_, last_, last_size_);
    }

  private:
    static constexpr std::size_t read_failed = stretch_size + 1;

    // Reads `size` bytes from `offset`, a stretch at the most: fewer only at the end of the file.
    static std::size_t read_stretch(platform::FileHandle log, std::uint64_t offset,
                                    char (&stretch)[stretch_size], std::size_t size) {
        std::size_t got_so_far = 0;
        while (got_so_far < size && got_so_far < stretch_size) {
            const std::ptrdiff_t got = platform::read_at(log, offset + got_so_far,
                                                         stretch + got_so_far, size - got_so_far);
            if (got == platform::read_failed) {
                return read_failed;
            }
            if (got == 0) {
                break;
            }
            got_so_far += static_cast<std::size_t>(got);
        }
        return got_so_far;
    }

    static bool same_as_read(platform::FileHandle log, std::uint64_t offset,
                             const char (&stretch)[stretch_size], std::size_t size) {
        char again[stretch_size];
        return read_stretch(log, offset, again, size) == size &&
               std::memcmp(again, stretch, size) == 0;
    }

    char first_[stretch_size] = {};
    char last_[stretch_size] = {};
    std::size_t first_size_ = 0;
    std::size_t last_size_ = 0;
    std::uint64_t last_offset_ = 0;
};

// After the rename, writers that opened the old log before it append their records there, and
// a writer that waited for the old log's lock appends its record there once the lock is let go.
// The pass goes on over the old log and every record that reaches it is judged and, when kept,
// appended to the new log, for as long as more may come. Each step is flushed on its own, in
// whole lines, once the new log ends at a line end, so that these records do not interleave with
// a writer's. (A step that keeps more than the write block holds writes part of it before that
// wait, and that part may land inside a writer's line.)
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
        // A step that paused short of the end stopped at a byte count, often inside a line: what
        // the run holds of that line is not all of it, and is not written as if it were.
        if (status_ == PassStatus::complete && !lines_.paused()) {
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

// The carry-over under leases. The new log is held by a write lease from before the exchange, so
// that writers who open the log by its name wait; the old log's lease is let go, so that writers
// held while opening the old file write to it and close it. The old log is read on until a read
// lease on it can be taken again: then nobody writes it any more, and the one read at its end
// finds every record it will ever get, a last line still without its newline included, which is
// judged as it stands. Nobody writes the new log meanwhile, so the records appended to it are
// whole and come before every later one of their writers.
class LeasedCarryOver {
  public:
    LeasedCarryOver(LineScanner& lines, Pass& pass, LogReplacement& replacement,
                    DosTextWriter& kept)
        : lines_(lines), pass_(pass), replacement_(replacement), kept_(kept) {}

    enum class End { quiet, still_open };

    PassStatus run(End& end) {
        const BetweenAttempts read_on{
            [](void* carry_over) { return static_cast<LeasedCarryOver*>(carry_over)->go_on(); },
            this};
        end = replacement_.follow_old_log_until_quiet(read_on) ? End::quiet : End::still_open;
        if (status_ == PassStatus::complete) {
            // What is left of the old log is read to its end, a step at a time, then judged.
            while (go_on() && lines_.paused()) {
            }
            if (status_ == PassStatus::complete) {
                status_ = judge_last_line(pass_, kept_);
            }
        }
        if (end == End::quiet) {
            replacement_.let_old_log_go();
        }
        return status_;
    }

  private:
    bool go_on() {
        // However fast the old log grows, each step ends soon, and the bound on the wait is
        // looked at between them.
        lines_.pause_after(carry_over_step_bytes);
        status_ = pass_.run(kept_);
        if (status_ == PassStatus::complete && !kept_.flush()) {
            status_ = PassStatus::write_failed;
        }
        return status_ == PassStatus::complete;
    }

    LineScanner& lines_;
    Pass& pass_;
    LogReplacement& replacement_;
    DosTextWriter& kept_;
    PassStatus status_ = PassStatus::complete;
};

void say(const char* text) {
    // Standard error is all that is left to say it on; a failure there changes nothing.
    write_error_text(text, std::strlen(text));
}

// A rotation that copied the old log and truncated it after the exchange (it waited for the
// lease) meant the log to hold only what is written after it: the new log, still held, is
// emptied and given what the old one holds now, and the run says it could not replace the log.
// Where the run does not follow the old log (DOS), neither this nor the carry-over is called.
[[maybe_unused]] bool follow_rotation(LogReplacement& replacement, char* block,
                                      std::size_t block_size) {
    if (!replacement.empty_new_log()) {
        return false;
    }
    for (std::uint64_t offset = 0;;) {
        const std::ptrdiff_t got = platform::read_at(replacement.log(), offset, block, block_size);
        if (got == platform::read_failed) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        if (!platform::write_all(replacement.temporary(), block, static_cast<std::size_t>(got))) {
            return false;
        }
        offset += static_cast<std::uint64_t>(got);
    }
}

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

// After the exchange under leases: the old log's lease goes, its late records are carried over
// while the new log is held, and the new log is made durable before its lease goes.
[[maybe_unused]] Failure carry_over_under_leases(LineScanner& lines, Pass& pass,
                                                 LogReplacement& replacement, DosTextWriter& writer,
                                                 const Stretches& stretches, char* block,
                                                 const char* log_path) {
    if (!replacement.let_old_log_go()) {
        say("the kernel broke the lease on the old log before the exchange: records a writer "
            "wrote to it meanwhile were carried over\n");
    }
    LeasedCarryOver::End end;
    PassStatus status = LeasedCarryOver(lines, pass, replacement, writer).run(end);
    if (end == LeasedCarryOver::End::still_open) {
        say("a writer kept the old log open: what it writes there from now on is lost\n");
    }
    bool rotated = false;
    if (status == PassStatus::complete &&
        !stretches.unchanged(replacement.log(), lines.read_so_far())) {
        rotated = true;
        if (!follow_rotation(replacement, block, platform::stream_block_size)) {
            status = PassStatus::write_failed;
        }
    }
    // The new log is durable before anyone else may write to it.
    if (status == PassStatus::complete && !replacement.make_durable()) {
        status = PassStatus::write_failed;
    }
    if (!replacement.let_new_log_go()) {
        say("the kernel broke the lease on the new log: writers appended to it during the "
            "carry-over, and records carried over may stand after their later ones\n");
    }
    replacement.finish(false);
    if (status != PassStatus::complete) {
        return pass_failure(status, replacement, log_path, log_path);
    }
    if (rotated) {
        return Failure::with_message(FatalMessage::cannot_replace_log_file, {}, log_path,
                                     "truncated by another process during the replacement");
    }
    return Failure();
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
        return Failure::with_message(
            FatalMessage::cannot_find_log_file, {}, log_path,
            "the configuration file, or a file that cannot be told from it");
    }
    LogReplacement replacement(log_path, temporary_file_name);
    if (Failure failure = replacement.start(); failure.stops_the_run()) {
        return failure;
    }

    static char read_block[platform::stream_block_size];
    static char write_block[platform::stream_block_size];
    static Stretches stretches;
    LineScanner lines(replacement.log(), read_block, sizeof read_block);
    lines.limit_reads_to(replacement.read_limit());
    Pass pass(lines, replacement.log(), window);
    PassStatus status = PassStatus::complete;
    Hold hold = Hold::without_leases;
    if (!stretches.take_first(replacement.log())) {
        status = PassStatus::read_failed;
    } else {
        DosTextWriter writer(replacement.temporary(), write_block, sizeof write_block);
        status = copy_kept_records_durably(pass, replacement, writer);
        if (status == PassStatus::complete && pass.changed()) {
            if (!stretches.take_last(replacement.log(), lines.read_so_far())) {
                status = PassStatus::read_failed;
            } else {
                hold = replacement.hold_quiet();
                if (hold == Hold::open_for_writing_throughout) {
                    return Failure::with_message(FatalMessage::cannot_lock_log_file,
                                                 platform::Status{platform::Problem::busy, 0},
                                                 log_path,
                                                 "held open for writing by another process");
                }
                status = read_the_tail(pass, writer);
            }
        }
    }
    if (status != PassStatus::complete) {
        return pass_failure(status, replacement, log_path, replacement.temporary_path());
    }

    // Where the log already holds what would take its place, it stays as it is, untouched, and
    // the empty temporary file goes with the replacement.
    if (pass.changed()) {
        // Under the lease nobody can have cut or rewritten the log since these reads, and what is
        // checked now holds until the exchange; without one, the check after the exchange finds
        // a rotation that comes later.
        if (!stretches.unchanged(replacement.log(), lines.read_so_far())) {
            return Failure::with_message(FatalMessage::cannot_replace_log_file, {}, log_path,
                                         "cut or written again by another process during the run");
        }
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
            if (hold == Hold::by_leases) {
                if (Failure failure = carry_over_under_leases(lines, pass, replacement, writer,
                                                              stretches, read_block, log_path);
                    failure.stops_the_run()) {
                    return failure;
                }
            } else {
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
