// The replacement protocol after the exchange of names: writers that opened the old log before it
// append their records there, and a writer that waited for the old log's lock appends its record
// there once the lock is let go. The pass goes on over the old log and every record that reaches
// it is judged and, when kept, appended to the new log, for as long as more may come.
#include <cstring>

#include "log_lines.hpp"
#include "output.hpp"
#include "pass.hpp"
#include "polling.hpp"
#include "replacement.hpp"

namespace {

// How often the old log's size is looked at while the run follows it without leases.
constexpr int growth_poll_milliseconds = 2;

}  // namespace

// Where leases may be had, the new log is held by its write lease from before the exchange, so
// that writers who open the log by its name wait, and the old log is followed until a read lease
// on it can be taken again: then nobody writes it any more. Elsewhere the old log is followed
// until it has not grown for a quiet period.
Failure LogReplacement::carry_over(Pass& pass) {
    return leases_held_ ? follow_until_leased(pass) : follow_until_quiet(pass);
}

// The old log's lease goes, where it was held, so that writers held while opening it write to it
// and close it; once its read lease can be had again, nobody writes it any more, and it is read to
// its end, a last line still without its newline included, which is judged as it stands. Nothing
// is read before: a writer that makes room in the file and then fills it leaves NULs there for a
// moment, and only what the file holds once nobody writes it is final. Nobody writes the new log
// meanwhile, so the records appended to it are whole and come before every later one of their
// writers. An old log that a writer still keeps open at the end loses what it writes from then
// on, and the run says so with its message.
Failure LogReplacement::follow_until_leased(Pass& pass) {
    if (old_lease_held_ && !let_old_log_go()) {
        say_note(note::old_lease_broken);
    }
    // Writers who wait for the new log wait for this: a quarter of the break time, 5 s at most.
    const std::int64_t quarter = platform::lease_break_milliseconds() / 4;
    const std::int64_t longest =
        quarter < carry_over_limit_milliseconds ? quarter : carry_over_limit_milliseconds;
    const bool quiet = wait_until(deadline_after_milliseconds(longest), [this] {
        return platform::take_lease(old_log_, platform::LeaseKind::read).ok();
    });
    if (quiet) {
        old_lease_since_ = platform::monotonic_milliseconds();
    }
    // What the old log holds is read to its end, a step at a time, then judged.
    Failure failure = Failure::none();
    do {
        failure = carry_step(pass, Reading::what_reached_it);
    } while (!failure.stops_the_run() && pass.lines().paused());
    if (!failure.stops_the_run()) {
        failure = carry_step(pass, Reading::to_the_last_line);
    }
    if (quiet) {
        let_old_log_go();
    }
    if (!quiet && !failure.stops_the_run()) {
        return Failure::with_message(FatalMessage::cannot_replace_log_file, log_path_,
                                     Reason::by_rule(rule::kept_open_after_exchange));
    }
    return failure;
}

// Without leases: each step that paused short of the old log's end goes straight on, unless the
// time for the carry-over is up; one that reached the end waits for the old log to grow.
Failure LogReplacement::follow_until_quiet(Pass& pass) {
    const platform::Result<platform::FileInfo> opened = platform::info(old_log_);
    const std::int64_t since = platform::monotonic_milliseconds();
    Watch watch{since, since, opened.ok() ? opened.value.size : 0};
    Failure failure = Failure::none();
    do {
        failure = carry_step(pass, Reading::what_reached_it);
    } while (!failure.stops_the_run() &&
             (pass.lines().paused()
                  ? platform::monotonic_milliseconds() - since < carry_over_limit_milliseconds
                  : old_log_may_grow(watch)));
    // A step that paused short of the end stopped at a byte count, often inside a line: what the
    // run holds of that line is not all of it, and is not written as if it were.
    if (!failure.stops_the_run() && !pass.lines().paused()) {
        failure = carry_step(pass, Reading::to_the_last_line);
    }
    // Where the system tells who holds the old log open for writing, one still held when the time
    // is up stays set aside with its record (finish deletes it only once nobody holds it): what
    // its writer puts there from now on reaches no other file.
    if constexpr (platform::capabilities.open_writers_known) {
        if (!failure.stops_the_run() &&
            platform::writers_holding(set_aside_path_) != platform::Presence::absent) {
            return Failure::with_message(FatalMessage::cannot_replace_log_file, set_aside_path_,
                                         Reason::by_rule(rule::set_aside_held_open));
        }
    }
    return failure;
}

// One step: what reached the old log, a step's bytes at the most, so that however fast it grows
// each step ends soon and the bounds are looked at between them; the kept records flushed on
// their own, in whole lines, once the new log ends at a line end, so that they do not
// interleave with a writer's. (A step that keeps more than the write block holds writes part of
// it before that wait, and that part may land inside a writer's line.) Under the new log's lease
// nobody else writes it, and there is nothing to wait for.
//
// Where a note tells the next run what is left to carry, it learns before the step that an append
// may begin, and after it, once the new log holds the step's records durably, how far the old log
// is carried: a run cut off between the two has its guard cut the new log back to where the
// append began (guard_carry_over).
Failure LogReplacement::carry_step(Pass& pass, Reading reading) {
    pass.lines().pause_after(carry_over_step_bytes);
    const std::uint64_t kept_before = pass.kept_records();
    if constexpr (platform::capabilities.exchange_in_one_step) {
        if (Failure failure = note_append_begins(); failure.stops_the_run()) {
            return failure;
        }
    }
    if (Failure failure = reading == Reading::to_the_last_line ? pass.finish() : pass.run();
        failure.stops_the_run()) {
        return failure;
    }
    if (pass.kept_records() > kept_before && !leases_held_) {
        wait_for_whole_last_line();
    }
    if (Failure failure = pass.flush(); failure.stops_the_run()) {
        return failure;
    }
    if constexpr (platform::capabilities.exchange_in_one_step) {
        if (Failure failure = make_new_log_durable(log_path_); failure.stops_the_run()) {
            return failure;
        }
        LinePiece waiting;
        return note_carried(pass.lines().waiting_line(waiting) ? waiting.log_offset
                                                               : pass.lines().read_so_far());
    }
    return Failure::none();
}

// Waits a little and tells whether the old log may have grown; false once nothing more will
// reach it that the run would see.
bool LogReplacement::old_log_may_grow(Watch& watch) const {
    const std::int64_t quiet_end = watch.last_growth + quiet_period_milliseconds;
    const std::int64_t limit_end = watch.since + carry_over_limit_milliseconds;
    // Where the system tells who holds the old log open for writing, a quiet writer is waited for
    // too, until it closes the old log or the time is up.
    const std::int64_t deadline =
        quiet_end < limit_end && !platform::capabilities.open_writers_known ? quiet_end
                                                                             : limit_end;
    if (platform::monotonic_milliseconds() >= deadline) {
        return false;
    }
    bool grew = false;
    wait_until(
        deadline,
        [&] {
            if (!platform::others_may_write(old_log_)) {
                return true;
            }
            const platform::Result<platform::FileInfo> opened = platform::info(old_log_);
            if (!opened.ok()) {
                return true;
            }
            grew = opened.value.size != watch.size;
            if (grew) {
                watch.size = opened.value.size;
                watch.last_growth = platform::monotonic_milliseconds();
            }
            // Once nobody holds it open for writing, nothing more reaches it: the last step
            // reads it to its end.
            if constexpr (platform::capabilities.open_writers_known) {
                return grew ||
                       platform::writers_holding(set_aside_path_) == platform::Presence::absent;
            }
            return grew;
        },
        growth_poll_milliseconds);
    return grew;
}

// Waits, a quiet period at the most, until the new log ends at the end of a line, so that records
// carried over to it do not land in a line that a writer is part-way through.
void LogReplacement::wait_for_whole_last_line() const {
    wait_until(deadline_after_milliseconds(quiet_period_milliseconds), [this] {
        const platform::Result<platform::FileInfo> opened = platform::info(new_log_);
        char last;
        if (!opened.ok() || opened.value.size == 0) {
            return true;
        }
        const platform::Result<std::size_t> read =
            platform::read_at(new_log_, opened.value.size - 1, &last, 1);
        return !read.ok() || read.value != 1 || last == '\n';
    });
}

// The new log, still held by its write lease, is emptied and given what the old one holds now,
// and the run says it could not replace the log.
Failure LogReplacement::follow_rotation(Pass& pass) {
    DosTextWriter& kept = pass.kept();
    if (const platform::Status emptied = platform::cut_to_size(new_log_, 0); !emptied.ok()) {
        return Failure::with_message(FatalMessage::cannot_write_temporary_file, log_path_,
                                     Reason::of(emptied));
    }
    const platform::Result<platform::FileInfo> now = platform::info(old_log_);
    if (!now.ok()) {
        return Failure::with_message(FatalMessage::cannot_read_log_file, log_path_,
                                     Reason::of(now.status));
    }
    if (const Reason read = kept.copy_start_of(old_log_, now.value.size); !read.ok()) {
        return Failure::with_message(FatalMessage::cannot_read_log_file, log_path_, read);
    }
    return kept.ok() ? Failure::none()
                     : Failure::with_message(FatalMessage::cannot_write_temporary_file, log_path_,
                                             kept.reason());
}

// The system breaks a lease only once a process has waited its break time for it, so a lease held
// for less than that was kept; one held longer was kept if nobody asked for it at all.
bool LogReplacement::lease_kept(platform::FileHandle file, platform::LeaseKind kind,
                                std::int64_t since) const {
    return platform::monotonic_milliseconds() - since < platform::lease_break_milliseconds() ||
           platform::lease_unasked(file, kind);
}

// Lets the old log's read lease go, so that writers held while opening it append to it. False
// when the lease may have been broken before.
bool LogReplacement::let_old_log_go() {
    const bool kept = lease_kept(old_log_, platform::LeaseKind::read, old_lease_since_);
    platform::release_lease(old_log_);
    return kept;
}

// Lets the new log's write lease go. False when it may have been broken before.
bool LogReplacement::let_new_log_go() {
    const bool kept = lease_kept(new_log_, platform::LeaseKind::write, new_lease_since_);
    platform::release_lease(new_log_);
    return kept;
}
