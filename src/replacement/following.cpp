// The old log followed: the hold before the exchange and the carry-over after it.
#include "replacement/following.hpp"

#include "log_lines.hpp"
#include "output.hpp"
#include "pass.hpp"
#include "polling.hpp"
#include "replacement/basics.hpp"
#include "replacement/claim.hpp"
#include "replacement/exchange.hpp"
#include "writer_watch.hpp"

namespace {

// How often the old log's size is looked at while the run follows it without leases.
constexpr int growth_poll_milliseconds = 2;

}  // namespace

// Where leases may be had, the new log is held by its write lease from before the exchange, so
// that writers who open the log by its name wait, and the old log is followed until a read lease
// on it can be taken again: then nobody writes it any more. Elsewhere the old log is followed
// until it has not grown for a quiet period.
Failure Following::carry_over(Pass& pass, const FollowedFiles& files, Exchange& exchange) {
    return holds_leases() ? follow_until_leased(pass, files, exchange)
                          : follow_until_quiet(pass, files, exchange);
}

// The old log's lease goes, where it was held, so that writers held while opening it write to it
// and close it; once its read lease can be had again, nobody writes it any more, and it is read to
// its end, a last line still without its newline included, which is judged as it stands. Nothing
// is read before: a writer that makes room in the file and then fills it leaves NULs there for a
// moment, and only what the file holds once nobody writes it is final. Nobody writes the new log
// meanwhile, so the records appended to it are whole and come before every later one of their
// writers. An old log that a writer still keeps open at the end is carried as far as its last
// whole line, and stays under its name with the note that tells so: the next run carries the
// rest once nobody writes it (Resume), and the run says so with its message.
Failure Following::follow_until_leased(Pass& pass, const FollowedFiles& files, Exchange& exchange) {
    if (holds_old_log() && !let_old_log_go(files.old_log)) {
        say_note(note::old_lease_broken);
    }
    // Writers who wait for the new log wait for this: a quarter of the break time, 5 s at most.
    const std::int64_t quarter = platform::lease_break_milliseconds() / 4;
    const std::int64_t longest =
        quarter < carry_over_limit_milliseconds ? quarter : carry_over_limit_milliseconds;
    const bool quiet = wait_for_quiet_old_log(files.old_log, deadline_after_milliseconds(longest));
    if (quiet) {
        old_lease_since_ = platform::monotonic_milliseconds();
    }
    // What the old log holds is read to its end, a step at a time, then judged.
    Failure failure = Failure::none();
    do {
        failure = carry_step(pass, files, exchange, Reading::what_reached_it);
    } while (!failure.stops_the_run() && pass.lines().paused());
    // A line its writer may still be writing is not judged: the next run reads it whole.
    bool left = false;
    if constexpr (platform::capabilities.exchange_in_one_step) {
        left = !quiet && !failure.stops_the_run() && exchange.leave_written_old_log();
    }
    if (!failure.stops_the_run() && !left) {
        failure = carry_step(pass, files, exchange, Reading::to_the_last_line);
    }
    if (quiet) {
        let_old_log_go(files.old_log);
    }
    if (!quiet && !failure.stops_the_run()) {
        return left ? Failure::with_message(FatalMessage::cannot_replace_log_file,
                                            files.temporary_path,
                                            Reason::by_rule(rule::old_log_left_written))
                    : Failure::with_message(FatalMessage::cannot_replace_log_file, files.log_path,
                                            Reason::by_rule(rule::kept_open_after_exchange));
    }
    return failure;
}

// Without leases: each step that paused short of the old log's end goes straight on, unless the
// time for the carry-over is up; one that reached the end waits for the old log to grow.
Failure Following::follow_until_quiet(Pass& pass, const FollowedFiles& files, Exchange& exchange) {
    const platform::Result<platform::FileInfo> opened = platform::info(files.old_log);
    const std::int64_t since = platform::monotonic_milliseconds();
    Watch watch{since, since, opened.ok() ? opened.value.size : 0};
    Failure failure = Failure::none();
    do {
        failure = carry_step(pass, files, exchange, Reading::what_reached_it);
    } while (!failure.stops_the_run() &&
             (pass.lines().paused()
                  ? platform::monotonic_milliseconds() - since < carry_over_limit_milliseconds
                  : old_log_may_grow(files, watch)));
    // A step that paused short of the end stopped at a byte count, often inside a line: what the
    // run holds of that line is not all of it, and is not written as if it were.
    if (!failure.stops_the_run() && !pass.lines().paused()) {
        failure = carry_step(pass, files, exchange, Reading::to_the_last_line);
    }
    // Where the system tells who holds the old log open for writing, one still held when the time
    // is up stays set aside with its record (finish deletes it only once nobody holds it): what
    // its writer puts there from now on reaches no other file.
    if constexpr (platform::capabilities.open_writers_known) {
        if (!failure.stops_the_run() &&
            platform::writers_holding(files.set_aside_path) != platform::Presence::absent) {
            return Failure::with_message(FatalMessage::cannot_replace_log_file,
                                         files.set_aside_path,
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
// append began (Exchange::guard). Where a claim tells it, it learns after each step that read
// anything how far the old log is carried.
Failure Following::carry_step(Pass& pass, const FollowedFiles& files, Exchange& exchange,
                              Reading reading) {
    pass.lines().pause_after(carry_over_step_bytes);
    const std::uint64_t kept_before = pass.kept_records();
    const std::uint64_t read_before = pass.lines().read_so_far();
    if constexpr (platform::capabilities.exchange_in_one_step) {
        if (Failure failure = exchange.append_begins(); failure.stops_the_run()) {
            return failure;
        }
    }
    if (Failure failure = reading == Reading::to_the_last_line ? pass.finish() : pass.run();
        failure.stops_the_run()) {
        return failure;
    }
    if (pass.kept_records() > kept_before && !holds_leases()) {
        wait_for_whole_last_line(files.new_log);
    }
    LinePiece waiting;
    const std::uint64_t carried_to =
        pass.lines().waiting_line(waiting) ? waiting.log_offset : pass.lines().read_so_far();
    const bool told = files.claim != nullptr && pass.lines().read_so_far() != read_before;
    if (told) {
        if (Failure failure =
                files.claim->step_begins(files.new_log, files.log_path, pass.kept().held());
            failure.stops_the_run()) {
            return failure;
        }
    }
    if (Failure failure = pass.flush(); failure.stops_the_run()) {
        return failure;
    }
    if constexpr (platform::capabilities.exchange_in_one_step) {
        if (Failure failure = replacement::make_durable(files.new_log, files.log_path);
            failure.stops_the_run()) {
            return failure;
        }
        return exchange.carried(carried_to);
    }
    if (told) {
        return files.claim->carried(carried_to, files.new_log, files.log_path);
    }
    return Failure::none();
}

// Waits a little and tells whether the old log may have grown; false once nothing more will
// reach it that the run would see.
bool Following::old_log_may_grow(const FollowedFiles& files, Watch& watch) {
    const platform::FileHandle old_log = files.old_log;
    const std::int64_t quiet_end = watch.last_growth + quiet_period_milliseconds;
    const std::int64_t limit_end = watch.since + carry_over_limit_milliseconds;
    // Where the system tells who holds the old log open for writing, a quiet writer is waited for
    // too, until it closes the old log or the time is up.
    const std::int64_t deadline =
        quiet_end < limit_end && !platform::capabilities.open_writers_known ? quiet_end : limit_end;
    if (platform::monotonic_milliseconds() >= deadline) {
        return false;
    }
    bool grew = false;
    wait_until(
        deadline,
        [&] {
            if (!platform::others_may_write(old_log)) {
                return true;
            }
            const platform::Result<platform::FileInfo> opened = platform::info(old_log);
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
                return grew || platform::writers_holding(files.set_aside_path) ==
                                   platform::Presence::absent;
            }
            return grew;
        },
        growth_poll_milliseconds);
    return grew;
}

// Waits until `deadline` for the old log's read lease, which only a file nobody has open for
// writing gets. Nobody opens the old log by its name any more: its writers only close it, and the
// attempts come a millisecond apart while they are likely to, then further apart.
bool Following::wait_for_quiet_old_log(platform::FileHandle old_log, std::int64_t deadline) {
    const auto leased = [old_log] {
        return platform::take_lease(old_log, platform::LeaseKind::read).ok();
    };
    const std::int64_t brisk = deadline_after_milliseconds(200);
    return wait_until(brisk < deadline ? brisk : deadline, leased) ||
           wait_until(deadline, leased, 10);
}

// Waits, a quiet period at the most, until the new log ends at the end of a line, so that records
// carried over to it do not land in a line that a writer is part-way through.
void Following::wait_for_whole_last_line(platform::FileHandle new_log) {
    wait_until(deadline_after_milliseconds(quiet_period_milliseconds), [new_log] {
        const platform::Result<platform::FileInfo> opened = platform::info(new_log);
        char last;
        if (!opened.ok() || opened.value.size == 0) {
            return true;
        }
        const platform::Result<std::size_t> read =
            platform::read_at(new_log, opened.value.size - 1, &last, 1);
        return !read.ok() || read.value != 1 || last == '\n';
    });
}

// The new log, still held by its write lease, is emptied and given what the old one holds now,
// and the run says it could not replace the log.
Failure Following::follow_rotation(Pass& pass, const FollowedFiles& files) {
    DosTextWriter& kept = pass.kept();
    if (const platform::Status emptied = platform::cut_to_size(files.new_log, 0); !emptied.ok()) {
        return Failure::with_message(FatalMessage::cannot_write_temporary_file, files.log_path,
                                     Reason::of(emptied));
    }
    const platform::Result<platform::FileInfo> now = platform::info(files.old_log);
    if (!now.ok()) {
        return Failure::with_message(FatalMessage::cannot_read_log_file, files.log_path,
                                     Reason::of(now.status));
    }
    if (const Reason read = kept.copy_start_of(files.old_log, now.value.size); !read.ok()) {
        return Failure::with_message(FatalMessage::cannot_read_log_file, files.log_path, read);
    }
    return kept.ok() ? Failure::none()
                     : Failure::with_message(FatalMessage::cannot_write_temporary_file,
                                             files.log_path, kept.reason());
}

// The system breaks a lease only once a process has waited its break time for it, so a lease held
// for less than that was kept; one held longer was kept if nobody asked for it at all.
bool Following::lease_kept(platform::FileHandle file, platform::LeaseKind kind,
                           std::int64_t since) {
    return platform::monotonic_milliseconds() - since < platform::lease_break_milliseconds() ||
           platform::lease_unasked(file, kind);
}

// Lets the old log's read lease go, so that writers held while opening it append to it. False
// when the lease may have been broken before.
bool Following::let_old_log_go(platform::FileHandle old_log) {
    const bool kept = lease_kept(old_log, platform::LeaseKind::read, old_lease_since_);
    platform::release_lease(old_log);
    return kept;
}

// Lets the new log's write lease go. False when it may have been broken before.
bool Following::let_new_log_go(platform::FileHandle new_log) {
    const bool kept = lease_kept(new_log, platform::LeaseKind::write, new_lease_since_);
    platform::release_lease(new_log);
    return kept;
}

// After the pass, where leases may be had: waits, as long as for the lock at the most, until
// nobody has the log open for writing, and holds it so with a read lease, and the new file with a
// write lease, until the carry-over. The log's lock stays held meanwhile, so that no other run
// starts on the log; a run or a reader that waits for it holds the log open for reading only,
// which the lease allows. Writers that always have the log open between them, or that wait for
// the run's lock holding it open, never let the lease be had: where none of them has been seen
// keeping it open throughout (writer_watch.hpp), the run holds the new file alone and goes on, and
// the old log, which only writers that opened it before the exchange still write, is followed
// until its lease can be had. A process that keeps the log open for writing stops the run here.
Failure Following::hold_quiet(const FollowedFiles& files) {
    if constexpr (!platform::capabilities.leases) {
        return Failure::none();
    }
    WriterWatch watch;
    std::int64_t next_look_at_every = 0;
    std::int64_t every_interval = writer_watch_milliseconds;
    const std::int64_t deadline = deadline_after_milliseconds(lock_wait_milliseconds);
    const bool decided = wait_for_others(deadline, {files.log_path, waiting::for_writers}, [&] {
        const platform::Status leased =
            platform::take_lease(files.old_log, platform::LeaseKind::read);
        if (leased.ok()) {
            old_lease_since_ = platform::monotonic_milliseconds();
            hold_ = hold_new_log(files.new_log) ? Hold::both_logs : Hold::none;
            if (hold_ == Hold::none) {
                platform::release_lease(files.old_log);
            }
            return true;
        }
        if (leased.problem != platform::Problem::busy) {
            return true;
        }
        const std::int64_t now = platform::monotonic_milliseconds();
        if (now - watch.last_look() < writer_look_milliseconds) {
            return false;
        }
        // The few writers seen are looked at every few milliseconds, every process only now and
        // then, and less often as the wait goes on: a look at every process costs a look at
        // each of hundreds.
        const bool every = now >= next_look_at_every;
        if (every) {
            next_look_at_every = now + every_interval;
            every_interval = every_interval * 2 < longest_between_looks_at_every
                                 ? every_interval * 2
                                 : longest_between_looks_at_every;
        }
        const platform::ProcessList writers =
            every ? platform::writers_of(files.old_log)
                  : platform::writers_among(files.old_log, watch.seen_writing());
        platform::ProcessList waiters = platform::lock_waiters(files.old_log);
        if (!waiters.whole && writers.count > 0) {
            waiters = platform::lock_waiters_among(files.old_log, writers);
            waiters.whole = false;
        }
        watch.look(writers, waiters, now, every ? LookAt::every_process : LookAt::writers_seen);
        if (watch.seen(now) == WritersSeen::waiting) {
            return false;
        }
        hold_ = hold_new_log(files.new_log) ? Hold::new_log_alone : Hold::none;
        return true;
    });
    if (!decided) {
        return Failure::with_message(
            FatalMessage::cannot_lock_log_file, files.log_path,
            Reason::by_rule(rule::held_open, platform::Status{platform::Problem::busy, 0}));
    }
    return Failure::none();
}

// Nobody else knows the new file yet, so only a file system that gives read leases and no write
// leases refuses this one; the run then goes on without leases.
bool Following::hold_new_log(platform::FileHandle new_log) {
    if (!platform::take_lease(new_log, platform::LeaseKind::write).ok()) {
        return false;
    }
    new_lease_since_ = platform::monotonic_milliseconds();
    return true;
}
