// The replacement in steps, and the recovery of one that was cut off.
#include "replacement/steps.hpp"

#include "dos_text.hpp"
#include "log_lines.hpp"
#include "pass.hpp"
#include "replacement/claim.hpp"
#include "replacement/exchange.hpp"
#include "replacement/following.hpp"
#include "replacement/locked_log.hpp"
#include "replacement/temporary_file.hpp"

using platform::capabilities;
using replacement::gone_or_absent;

namespace {

// Whether another process may still write into the copy set aside at `path`, so that it may not
// be deleted: only where the system tells (capabilities.open_writers_known), and there unless it
// tells that nobody does.
bool set_aside_written(const char* path) {
    return capabilities.open_writers_known &&
           platform::writers_holding(path) != platform::Presence::absent;
}

}  // namespace

// A replacement in steps that was cut off (a power failure, a reset) leaves the files that
// recovery_step tells what to do with; this puts them in order before anything is opened or
// removed, so that the run goes on as usual.
Failure StepwiseReplacement::recover(replacement::Start how, TemporaryFile& temporary,
                                     LockedLog& log) {
    found_set_aside_ = temporary.set_aside_path();
    platform::Status locked = replacement::unexplained;
    if (temporary.place()) {
        // Runs whose temporary files share a path look at these files in turn: another run's
        // replacement, under way, would look cut off. The turn goes before the log's lock is
        // waited for, since the run that holds that one waits for this one. A directory that is
        // not there holds nothing a cut-off run left; the log is missing with it, and the open
        // that follows says so.
        locked = temporary.directory_turn().take(temporary.temporary_path());
        if (locked.ok()) {
            Failure failure = recover_locked(how, temporary, log);
            temporary.directory_turn().let_go();
            return failure;
        }
    }
    return gone_or_absent(locked)
               ? Failure::none()
               : Failure::with_message(FatalMessage::cannot_replace_log_file,
                                       temporary.set_aside_path(), Reason::of(locked));
}

Failure StepwiseReplacement::recover_locked(replacement::Start how, const TemporaryFile& temporary,
                                            LockedLog& log) {
    using platform::Presence;
    const platform::Claim claim = claim_found(temporary);
    found_set_aside_ = set_aside_found(claim, temporary);
    const Presence set_aside = platform::presence(found_set_aside_);
    if (set_aside == Presence::absent) {
        return Failure::none();
    }
    // A log under one of the program's own names is never set aside or put back; the commit
    // refuses it before anything moves.
    if (set_aside == Presence::present &&
        (platform::names_same_file(log_path_, found_set_aside_) ||
         platform::names_same_file(log_path_, temporary.temporary_path()))) {
        return Failure::none();
    }
    const platform::RecoveryStep step =
        platform::recovery_step(claim, set_aside, platform::presence(temporary.temporary_path()),
                                platform::presence(log_path_));
    const Reason reason = how == replacement::Start::to_read ? foresee(step, claim, temporary, log)
                                                             : take_step(step, claim, temporary);
    if (reason.ok()) {
        return Failure::none();
    }
    // Pieces that another replacement's claim names are that log's, or were made from another
    // directory: the reason names the claim, which names them.
    const bool others = claim == platform::Claim::another && step == platform::RecoveryStep::refuse;
    return Failure::with_message(FatalMessage::cannot_replace_log_file,
                                 others ? temporary.claim_path() : found_set_aside_,
                                 others ? Reason::by_rule(rule::another_replacement) : reason);
}

// Whose the claim on the pieces is, if there is one.
platform::Claim StepwiseReplacement::claim_found(const TemporaryFile& temporary) const {
    ReplacementClaim expected;
    if (!describe_replacement(log_path_, temporary.temporary_path(), expected)) {
        expected.length = 0;
    }
    return claim_at(temporary.claim_path(), expected, temporary.temporary_path());
}

// Without a claim, the pieces are an earlier version's, under its names, or one named after the
// log whose claim went after its delete, which the system finishes once nobody holds it open.
const char* StepwiseReplacement::set_aside_found(platform::Claim claim,
                                                 const TemporaryFile& temporary) const {
    if (claim == platform::Claim::none &&
        (!capabilities.set_aside_beside_log ||
         platform::presence(temporary.set_aside_path()) == platform::Presence::absent)) {
        return temporary.earlier_set_aside_path();
    }
    return temporary.set_aside_path();
}

// Takes the step on the pieces found, and once they are in order, forgets their claim.
Reason StepwiseReplacement::take_step(platform::RecoveryStep step, platform::Claim claim,
                                      const TemporaryFile& temporary) {
    using platform::RecoveryStep;
    platform::Status status;
    switch (step) {
        case RecoveryStep::nothing:
            return {};
        case RecoveryStep::finish_replacement:
            status = platform::rename(temporary.temporary_path(), log_path_);
            if (!status.ok()) {
                return Reason::of(status);
            }
            // The log is the new one now; a copy that will not go is stale for the next run.
            if (set_aside_written(found_set_aside_)) {
                return Reason::by_rule(rule::old_log_still_written);
            }
            if (rest_told(claim, temporary)) {
                rest_ = SetAsideRest::to_carry;
                return {};
            }
            status = platform::remove(found_set_aside_);
            break;
        case RecoveryStep::delete_set_aside:
            // Deleted before the temporary file exists, so that the three files are never found
            // together after a cut in this run's pass; never while another process writes it, and
            // where its claim tells how far it was carried, only once its rest is in the log.
            if (set_aside_written(found_set_aside_)) {
                return Reason::by_rule(rule::old_log_still_written);
            }
            if (rest_told(claim, temporary)) {
                rest_ = SetAsideRest::to_carry;
                return {};
            }
            status = platform::remove(found_set_aside_);
            if (!gone_or_absent(status)) {
                return Reason::of(status);
            }
            break;
        case RecoveryStep::restore_set_aside:
            status = platform::rename(found_set_aside_, log_path_);
            if (!status.ok()) {
                return Reason::of(status);
            }
            break;
        case RecoveryStep::refuse:
            return Reason::by_rule(rule::cut_off_replacement);
    }
    if (claim == platform::Claim::this_replacement && gone_or_absent(status)) {
        forget_claim(temporary);
    }
    return {};
}

// Where the old log is followed, a copy set aside whose claim tells how far it was carried holds
// records that may be in no other file: those past that point.
bool StepwiseReplacement::rest_told(platform::Claim claim, const TemporaryFile& temporary) const {
    if constexpr (!capabilities.follow_file_after_rename) {
        return false;
    }
    NoteGeneration progress;
    return claim == platform::Claim::this_replacement &&
           progress_at(temporary.claim_path(), progress);
}

void StepwiseReplacement::forget_claim(const TemporaryFile& temporary) {
    if constexpr (capabilities.follow_file_after_rename) {
        progress_.close();
    }
    platform::remove(temporary.claim_path());
    state_ = State::unclaimed;
}

namespace {

// The blocks through which the rest is read and written, where there is one to carry; the run's
// own pass has not begun.
constexpr std::size_t rest_block_size =
    capabilities.follow_file_after_rename && !capabilities.exchange_in_one_step
        ? platform::stream_block_size
        : 1;
char rest_read_block[rest_block_size];
char rest_write_block[rest_block_size];

// The copy set aside and the log, as the carry of the rest holds them.
struct RestFiles {
    platform::FileHandle copy;
    platform::FileHandle log;
    ~RestFiles() {
        replacement::close_once(copy);
        replacement::close_once(log);
    }
};

}  // namespace

// The rest is carried as the cut-off run's carry-over would have gone on (Following), from the
// last point its claim made durable, a step at a time, each step told to the claim: a run cut off
// here leaves a claim from which the next one goes on. The claim and the copy are looked at again
// under the log's lock: a run that held it before may have carried them already.
Failure StepwiseReplacement::carry_set_aside_rest(const TemporaryFile& temporary,
                                                  const RetentionWindow& window) {
    if (rest_ != SetAsideRest::to_carry) {
        return Failure::none();
    }
    rest_ = SetAsideRest::none;
    const char* const copy = temporary.set_aside_path();
    NoteGeneration progress;
    if (platform::presence(copy) == platform::Presence::absent ||
        claim_found(temporary) != platform::Claim::this_replacement ||
        !progress_at(temporary.claim_path(), progress)) {
        return Failure::none();
    }
    const auto refused = [copy](Reason reason) {
        return Failure::with_message(FatalMessage::cannot_replace_log_file, copy, reason);
    };
    if (set_aside_written(copy)) {
        return refused(Reason::by_rule(rule::old_log_still_written));
    }
    RestFiles files;
    const platform::Result<platform::FileHandle> opened =
        platform::open_for_reading(copy, platform::Opening::log);
    if (!opened.ok()) {
        return refused(Reason::of(opened.status));
    }
    files.copy = opened.value;
    // A copy that is not the old log its claim tells of holds nothing the claim can measure.
    const platform::Result<platform::FileInfo> found = platform::info(files.copy);
    if (!found.ok() || !(found.value.identity == progress.old_log)) {
        return refused(Reason::by_rule(rule::cut_off_replacement));
    }
    const platform::Result<platform::FileHandle> log = platform::open_for_appending(log_path_);
    if (!log.ok()) {
        return Failure::with_message(FatalMessage::cannot_find_log_file, log_path_,
                                     Reason::of(log.status));
    }
    files.log = log.value;
    if (const platform::Status moved = platform::seek(files.copy, progress.carried_to);
        !moved.ok()) {
        return Failure::with_message(FatalMessage::cannot_read_log_file, copy, Reason::of(moved));
    }
    LineScanner lines(files.copy, copy, rest_read_block, sizeof rest_read_block);
    lines.start_at(progress.carried_to);
    lines.limit_reads_to(progress.carried_to + growth_limit_bytes);
    DosTextWriter kept(files.log, log_path_, rest_write_block, sizeof rest_write_block);
    Pass pass(lines, kept, either_window(progress.window, window));
    pass.write_from_the_start();
    progress_.place(temporary.claim_path());
    Following following;
    Exchange none;
    const FollowedFiles followed = {files.copy, files.log, log_path_, copy, copy, &progress_};
    Failure failure = following.carry_over(pass, followed, none);
    progress_.close();
    if (failure.stops_the_run()) {
        return failure;
    }
    // Its time was up before it reached the copy's end: what is left stays with the claim.
    if (pass.lines().paused()) {
        return refused(Reason::by_rule(rule::set_aside_rest_left));
    }
    replacement::close_once(files.copy);
    if (gone_or_absent(platform::remove(copy))) {
        forget_claim(temporary);
    }
    return Failure::none();
}

// A run that only reads the log takes no step: it notes the one a trim would take, and reads the
// file that the step would give the log's name, which a trim would then judge.
Reason StepwiseReplacement::foresee(platform::RecoveryStep step, platform::Claim claim,
                                    const TemporaryFile& temporary, LockedLog& log) {
    // A trim leaves a copy that another process still writes as it is, and stops; one whose claim
    // tells how far it was carried, it gives the log the rest of.
    if (step == platform::RecoveryStep::finish_replacement ||
        step == platform::RecoveryStep::delete_set_aside) {
        if (set_aside_written(found_set_aside_)) {
            return Reason::by_rule(rule::old_log_still_written);
        }
        if (rest_told(claim, temporary)) {
            rest_ = SetAsideRest::to_carry;
        }
    }
    recovery_ahead_ = step;
    if (step == platform::RecoveryStep::finish_replacement) {
        log.read_from(temporary.temporary_path());
    } else if (step == platform::RecoveryStep::restore_set_aside) {
        log.read_from(found_set_aside_);
    }
    return step == platform::RecoveryStep::refuse ? Reason::by_rule(rule::cut_off_replacement)
                                                  : Reason{};
}

// The log is set aside under a known name while the new file takes its name, so that every
// failure leaves a complete log under a known name.
Failure StepwiseReplacement::replace(TemporaryFile& temporary, const NoteGeneration* exchange) {
    const auto refused = [this](Reason reason) {
        return Failure::with_message(FatalMessage::cannot_replace_log_file, log_path_, reason);
    };
    const char* const temporary_path = temporary.temporary_path();
    const char* const set_aside_path = temporary.set_aside_path();
    // A copy set aside that is not the log can only be left from a run cut off after its
    // replacement was in place; a log of that name cannot be set aside under it, nor one under
    // the claim's name hold it.
    if (platform::names_same_file(log_path_, set_aside_path) ||
        platform::names_same_file(log_path_, temporary.earlier_set_aside_path()) ||
        platform::names_same_file(log_path_, temporary.claim_path())) {
        return refused(Reason::by_rule(rule::log_is_set_aside_name));
    }
    if (const platform::Status removed = platform::remove(set_aside_path);
        !gone_or_absent(removed)) {
        return refused(Reason::of(removed));
    }
    // The claim reaches the disk before the first rename, so that whatever a cut leaves is
    // known as this log's.
    ReplacementClaim claim;
    if (!describe_replacement(log_path_, temporary_path, claim)) {
        return refused(Reason::of(replacement::unexplained));
    }
    if (const platform::Status written =
            write_claim(temporary.claim_path(), claim, temporary_path, exchange);
        !written.ok()) {
        forget_claim(temporary);
        return refused(Reason::of(written));
    }
    state_ = State::claimed;
    progress_.place(temporary.claim_path());
    const platform::Status replaced =
        platform::replace_keeping_backup(log_path_, temporary_path, set_aside_path);
    if (replaced.ok()) {
        return Failure::none();
    }
    if (replaced.problem == platform::Problem::half_done) {
        // The old log is under the set-aside name and its own name is free: the new log moves on
        // into it, or failing that the old one moves back.
        if (platform::rename(temporary_path, log_path_).ok()) {
            return Failure::none();
        }
        if (!platform::rename(set_aside_path, log_path_).ok()) {
            // The files stay as a cut between the two renames leaves them, with their claim, for
            // the next run to finish. Without the temporary file, a new log started by the writer
            // would make the whole old log under the set-aside name look stale.
            temporary.leave();
            return refused(Reason::of(replaced));
        }
    }
    forget_claim(temporary);
    return refused(Reason::of(replaced));
}

// Should the copy stay, the next run removes it. One that another process still holds open for
// writing stays with its claim wherever the system tells: what that process writes there would
// go with it.
void StepwiseReplacement::finish(const TemporaryFile& temporary) {
    if (rest_ == SetAsideRest::left) {
        progress_.close();
        return;
    }
    if (!set_aside_written(temporary.set_aside_path()) &&
        gone_or_absent(platform::remove(temporary.set_aside_path()))) {
        forget_claim(temporary);
    }
}

void StepwiseReplacement::leave_rest_to_next_run() {
    if (capabilities.follow_file_after_rename && state_ == State::claimed) {
        rest_ = SetAsideRest::left;
    }
}
