// The log purge phase: the pass into a replacement of the log, and the replacement.
#include "purge.hpp"

#include <cstring>

#include "config.hpp"
#include "decimal_field.hpp"
#include "fatal.hpp"
#include "pass.hpp"
#include "platform/leases.hpp"
#include "platform/platform.hpp"
#include "platform_limits.hpp"

namespace {

constexpr const char temporary_file_name[] = "quelvant.!!!";

void add_step(PassResult& total, const PassResult& step) {
    total.records += step.records;
    total.purged += step.purged;
    total.status = step.status;
    total.change = step.change;
}

// Runs the pass to the end of the log and makes its output durable. A pass that found nothing to
// change reads on once over what was appended meanwhile, since a log that stays as it is needs
// no replacement, no lease and no wait. The records appended after that are judged by the last
// read, which the caller makes once it holds the log quiet (or, without leases, right away):
// the slow sync of the bulk comes before it, not after it.
PassResult copy_kept_records_durably(RecordReader& log, platform::FileHandle log_file,
                                     DosTextWriter& kept, platform::Replacement& replacement,
                                     const RetentionWindow& window) {
    PassResult pass = purge_records(log, log_file, kept, window);
    if (pass.status == PassStatus::complete && pass.change == LogChange::none) {
        add_step(pass, purge_records(log, log_file, kept, window, pass.change));
    }
    if (pass.status != PassStatus::complete || pass.change == LogChange::none) {
        return pass;
    }
    if (!kept.flush() || !platform::sync_replacement(replacement)) {
        pass.status = PassStatus::write_failed;
    }
    return pass;
}

// Judges, and copies when kept, the records appended since the pass: the last read before the
// rename.
void read_the_tail(RecordReader& log, platform::FileHandle log_file, DosTextWriter& kept,
                   const RetentionWindow& window, PassResult& pass) {
    add_step(pass, purge_records(log, log_file, kept, window, pass.change));
    if (pass.status == PassStatus::complete && !kept.flush()) {
        pass.status = PassStatus::write_failed;
    }
}

// The log's first bytes and the last ones the pass read, read again before the rename: a log
// copied, truncated and written again past the size that was read (a rotation by copy and
// truncation, or a writer that keeps its own offset) is as long as the one read, yet holds other
// bytes there. On the systems without other writers the stretches are a byte: nothing rotates a
// log meanwhile there, and the .COM program has little memory to spare.
constexpr std::size_t stretch_size = platform::log_writers_run_alongside ? 4096 : 1;

class Stretches {
  public:
    bool take_first(platform::FileHandle log) {
        first_size_ = read_stretch(log, 0, first_, stretch_size);
        return first_size_ != read_failed;
    }

    bool take_last(platform::FileHandle log, std::uint64_t end) {
        last_offset_ = end > stretch_size ? end - stretch_size : 0;
        last_size_ = read_stretch(log, last_offset_, last_, static_cast<std::size_t>(end - last_offset_));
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

    // Reads `size` bytes from `offset`, at most a stretch: fewer only at the end of the file.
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

Stretches stretches;

// After the rename, writers that opened the old log before it append their records there, and
// a writer that waited for the old log's lock appends its record there once the lock is let go.
// The reader goes on over the old log and every record that reaches it is judged and, when kept,
// appended to the new log, for as long as the platform says more may come. Each step is flushed
// on its own, in whole lines, once the new log ends at a line end, so that these records never
// interleave with a writer's.
class CarryOver {
  public:
    CarryOver(RecordReader& log, platform::FileHandle old_log, DosTextWriter& kept,
              platform::Replacement& replacement, const RetentionWindow& window)
        : log_(log), old_log_(old_log), kept_(kept), replacement_(replacement), window_(window) {}

    PassResult run() {
        while (step() && platform::wait_for_old_log(old_log_) == platform::OldLog::may_have_grown) {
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
        // The log was replaced, so the new one is being written already.
        const PassResult pass = purge_records(log_, old_log_, kept_, window_, LogChange::found);
        add_step(carried_, pass);
        if (carried_.status != PassStatus::complete) {
            return false;
        }
        if (pass.records > pass.purged) {
            platform::wait_for_whole_last_line(replacement_);
        }
        if (!kept_.flush()) {
            carried_.status = PassStatus::write_failed;
            return false;
        }
        return true;
    }

    RecordReader& log_;
    platform::FileHandle old_log_;
    DosTextWriter& kept_;
    platform::Replacement& replacement_;
    const RetentionWindow& window_;
    PassResult carried_;
};

// The carry-over under leases. The new log is held by a write lease from before the exchange, so
// that writers who open the log by its name wait; the old log's lease is let go, so that writers
// held while opening the old file write to it and close it. The old log is read on until a read
// lease on it can be taken again: then nobody writes it any more, and the one read at its end
// finds every record it will ever get. Nobody writes the new log meanwhile, so the records
// appended to it are whole and come before every later one of their writers.
class LeasedCarryOver : public platform::BetweenAttempts {
  public:
    LeasedCarryOver(const DosTextReader& text, RecordReader& log, platform::FileHandle old_log,
                    DosTextWriter& kept, platform::FileHandle new_log, const RetentionWindow& window,
                    char* block)
        : text_(text),
          log_(log),
          old_log_(old_log),
          kept_(kept),
          new_log_(new_log),
          window_(window),
          block_(block) {}

    enum class End { quiet, still_open };

    PassResult run(End& end) {
        const platform::Lease lease =
            platform::wait_for_read_lease(old_log_, longest_wait_milliseconds(), *this);
        end = lease == platform::Lease::held ? End::quiet : End::still_open;
        if (carried_.status == PassStatus::complete && log_.part_way_through_line()) {
            // A line too long to be held back whole has been judged by its start: its rest follows.
            log_.judge_last_line();
        }
        if (go_on() && !kept_.flush()) {
            carried_.status = PassStatus::write_failed;
        }
        if (carried_.status == PassStatus::complete) {
            carry_unfinished_line();
        }
        if (end == End::quiet) {
            platform::release_lease(old_log_);
        }
        return carried_;
    }

    bool go_on() override {
        // The log was replaced, so the new one is being written already.
        add_step(carried_, purge_records(log_, old_log_, kept_, window_, LogChange::found));
        return carried_.status == PassStatus::complete;
    }

  private:
    // What the old log holds now is all it holds. A line without its newline is a writer's record
    // in two pieces, whose tail the writer appends to the new log: its head goes there as it
    // stands, unjudged, so that the next run judges the record whole. Judged now, a purged head
    // would leave its tail alone in the log as a record of its own. What is not such a head (the
    // text ended at a Ctrl-Z, or a line longer than the block) is judged as the reader has it.
    void carry_unfinished_line() {
        const std::ptrdiff_t got =
            platform::read_at(old_log_, text_.offset(), block_, platform::stream_block_size);
        if (got == platform::read_failed) {
            carried_.status = PassStatus::read_failed;
            return;
        }
        const std::size_t size = static_cast<std::size_t>(got);
        if (size == 0) {
            return;
        }
        if (size == platform::stream_block_size || std::memchr(block_, '\n', size) != nullptr ||
            std::memchr(block_, dos_end_of_file, size) != nullptr) {
            log_.judge_last_line();
            if (go_on() && !kept_.flush()) {
                carried_.status = PassStatus::write_failed;
            }
            return;
        }
        if (!platform::write_all(new_log_, block_, size)) {
            carried_.status = PassStatus::write_failed;
        }
    }

    static constexpr char dos_end_of_file = '\x1a';

    // Writers who wait for the new log wait for this, and the kernel breaks the lease after its
    // break time: the wait stays well inside it.
    static int longest_wait_milliseconds() {
        constexpr long long cap = 5000;
        const long long quarter = platform::lease_break_milliseconds() / 4;
        return static_cast<int>(quarter < cap ? quarter : cap);
    }

    const DosTextReader& text_;
    RecordReader& log_;
    platform::FileHandle old_log_;
    DosTextWriter& kept_;
    platform::FileHandle new_log_;
    const RetentionWindow& window_;
    char* block_;
    PassResult carried_;
};

void say(const char* text) {
    // Standard error is all that is left to say it on; a failure there changes nothing.
    platform::write_standard_error(text, std::strlen(text));
}

// How long a run waits for a moment when nobody has the log open for writing: as long as it waits
// for another run's lock.
constexpr int quiet_log_wait_milliseconds = 100 * 1000;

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

enum class Protocol {
    leases,        // the log held quiet by a read lease, the new log by a write lease
    quiet_period,  // no leases here: the old log watched until it stops growing
};

// Waits until nobody has the log open for writing and holds it so, with the new file held by a
// write lease, ready for the tail and the exchange. A writer that keeps the log open for all of
// the wait stops the run, the log untouched; where leases cannot be had the run goes on without.
Protocol hold_log_for_the_exchange(platform::FileHandle log, platform::Replacement& replacement) {
    if (!platform::log_writers_run_alongside) {
        return Protocol::quiet_period;
    }
    switch (platform::hold_log_quiet(log, quiet_log_wait_milliseconds)) {
        case platform::QuietLog::held:
            break;
        case platform::QuietLog::open_for_writing_throughout:
            platform::discard_replacement(replacement);
            platform::close(log);
            say("held open for writing by another process\n");
            fatal_exit(FatalMessage::cannot_lock_log_file);
        case platform::QuietLog::leases_unavailable:
        case platform::QuietLog::lock_waiters:
            return Protocol::quiet_period;
    }
    // Nobody else knows the new file yet, so only a file system that gives read leases and no
    // write leases refuses this one; the old log's lease then goes, and so does the protocol.
    if (platform::take_write_lease(replacement.file) != platform::Lease::held) {
        platform::release_lease(log);
        return Protocol::quiet_period;
    }
    return Protocol::leases;
}

// A rotation that copied the old log and truncated it after the exchange (it waited for the
// lease) meant the log to hold only what is written after it: the new log, still held, is
// emptied and given what the old one holds now, and the run says it could not replace the log.
bool follow_rotation(platform::FileHandle old_log, platform::Replacement& replacement,
                     char* block, std::size_t block_size) {
    if (!platform::empty_replacement(replacement)) {
        return false;
    }
    for (std::uint64_t offset = 0;;) {
        const std::ptrdiff_t got = platform::read_at(old_log, offset, block, block_size);
        if (got == platform::read_failed) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        if (!platform::write_all(replacement.file, block, static_cast<std::size_t>(got))) {
            return false;
        }
        offset += static_cast<std::uint64_t>(got);
    }
}

// After the exchange under leases: the old log's lease goes, its late records are carried over
// while the new log is held, and the new log is made durable before its lease goes.
void carry_over_under_leases(const DosTextReader& text, RecordReader& records,
                             platform::FileHandle log, DosTextWriter& writer,
                             platform::Replacement& replacement, const RetentionWindow& window,
                             char* block, PassResult& pass) {
    if (platform::release_lease(log) == platform::LeaseEnd::broken) {
        say("the kernel broke the lease on the old log before the exchange: records a writer "
            "wrote to it meanwhile were carried over\n");
    }
    LeasedCarryOver::End end;
    add_step(pass, LeasedCarryOver(text, records, log, writer, replacement.file, window, block)
                       .run(end));
    if (end == LeasedCarryOver::End::still_open) {
        say("a writer kept the old log open: what it writes there from now on is lost\n");
    }
    bool rotated = false;
    if (pass.status == PassStatus::complete && !stretches.unchanged(log, text.offset())) {
        rotated = true;
        if (!follow_rotation(log, replacement, block, platform::stream_block_size)) {
            pass.status = PassStatus::write_failed;
        }
    }
    // The new log is durable before anyone else may write to it.
    if (pass.status == PassStatus::complete && !platform::sync_replacement(replacement)) {
        pass.status = PassStatus::write_failed;
    }
    if (platform::release_lease(replacement.file) == platform::LeaseEnd::broken) {
        say("the kernel broke the lease on the new log: writers appended to it during the "
            "carry-over, and records carried over may stand after their later ones\n");
    }
    platform::finish_replacement(replacement, log, platform::Appended::nothing);
    if (pass.status != PassStatus::complete) {
        fail_pass(pass.status);
    }
    if (rotated) {
        fatal_exit(FatalMessage::cannot_replace_log_file);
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
    DosTextReader text(log, read_block, sizeof read_block);
    // Where a writer may be part-way through the last line, that line waits for its newline
    // until the run's very end.
    RecordReader records(text, platform::log_writers_run_alongside
                                   ? RecordReader::LastLine::held_back
                                   : RecordReader::LastLine::judged);
    DosTextWriter writer(replacement.file, write_block, sizeof write_block);
    PassResult pass;
    if (!stretches.take_first(log)) {
        pass.status = PassStatus::read_failed;
    } else {
        pass = copy_kept_records_durably(records, log, writer, replacement, window);
    }
    if (pass.status == PassStatus::complete && !stretches.take_last(log, text.offset())) {
        pass.status = PassStatus::read_failed;
    }
    if (pass.status != PassStatus::complete) {
        platform::discard_replacement(replacement);
        fail_pass(pass.status);
    }

    if (pass.change == LogChange::none) {
        // The log already holds what would take its place: it stays as it is, untouched, and
        // the empty temporary file goes. It was only read, so its close loses nothing.
        platform::discard_replacement(replacement);
        platform::close(log);
        if (report == PurgeReport::printed) {
            report_purged(pass.purged);
        }
        return;
    }

    const Protocol protocol = hold_log_for_the_exchange(log, replacement);
    read_the_tail(records, log, writer, window, pass);
    if (pass.status != PassStatus::complete) {
        platform::discard_replacement(replacement);
        platform::close(log);
        fail_pass(pass.status);
    }
    // Under the lease nobody can have cut or rewritten the log since these reads: what is checked
    // now holds until the exchange.
    if (!stretches.unchanged(log, text.offset())) {
        platform::discard_replacement(replacement);
        platform::close(log);
        fatal_exit(FatalMessage::cannot_replace_log_file);
    }

    switch (platform::commit_replacement(replacement, log, log_path)) {
        case platform::CommitResult::replaced:
            break;
        case platform::CommitResult::write_failed:
            fatal_exit(FatalMessage::cannot_write_temporary_file);
        case platform::CommitResult::replace_failed:
            fatal_exit(FatalMessage::cannot_replace_log_file);
    }

    if (protocol == Protocol::leases) {
        carry_over_under_leases(text, records, log, writer, replacement, window, read_block, pass);
    } else if (platform::log_writers_run_alongside) {
        const PassResult carried = CarryOver(records, log, writer, replacement, window).run();
        add_step(pass, carried);
        const platform::Appended appended = carried.records > carried.purged
                                                ? platform::Appended::records
                                                : platform::Appended::nothing;
        // The log is already replaced: a failure here can only mean that records which reached
        // the old log afterwards are not all in the new one, and the run says so.
        if (!platform::finish_replacement(replacement, log, appended)) {
            pass.status = PassStatus::write_failed;
        }
        if (pass.status != PassStatus::complete) {
            fail_pass(pass.status);
        }
    }

    if (report == PurgeReport::printed) {
        report_purged(pass.purged);
    }
}

void purge_log() {
    trim_log(settings.log_file, retention_window,
             settings.debug == 'Y' ? PurgeReport::printed : PurgeReport::silent);
}
