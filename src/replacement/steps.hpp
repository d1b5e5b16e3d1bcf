// The replacement in steps, where two names cannot be exchanged in one (DOS, Windows): the log is
// set aside under a known name while the new file takes its name, under a claim on the pieces
// that tells the next run they are this log's; and the recovery that puts in order what a cut-off
// replacement left, by recovery_step. Where the old log is followed (Windows), the claim tells how
// far its records were carried over, and the recovery carries the rest of a copy set aside that
// a run cut off in its carry-over left, or one that its writer held open past it.
#pragma once

#include "calendar.hpp"
#include "failure.hpp"
#include "platform/platform.hpp"
#include "platform/stepwise_replacement.hpp"
#include "replacement/basics.hpp"
#include "replacement/claim.hpp"

class LockedLog;
class TemporaryFile;

class StepwiseReplacement {
  public:
    enum class State {
        unclaimed,  // no claim of this run's on the pieces is on disk
        claimed,    // its claim is durable: the renames may leave the pieces under it
    };
    // The copy set aside that a cut-off run left, as the recovery found it.
    enum class SetAsideRest {
        none,      // none, or one that goes as it is: its claim tells no carry-over
        to_carry,  // its claim tells how far its records are in the log: the rest goes there
                   // once the log is locked (carry_set_aside_rest)
        left,      // this run's carry-over failed: its copy and claim stay for the next run
    };

    explicit StepwiseReplacement(const char* log_path) : log_path_(log_path) {}

    // Puts in order what a cut-off replacement left, or for a start to read, notes the step a trim
    // would take and has `log` read the file that step would give the log's name.
    Failure recover(replacement::Start how, TemporaryFile& temporary, LockedLog& log);
    // With the log locked, so that no other run carries the same records: the rest of the copy
    // set aside that the recovery found goes to the log, judged by the cut-off run's window or by
    // `window` where that keeps a record; then the copy and its claim go.
    Failure carry_set_aside_rest(const TemporaryFile& temporary, const RetentionWindow& window);
    // Gives the new file the log's name through the copy set aside; where `exchange` is given, the
    // claim tells how far its old log was judged, and the carry-over's progress (progress()).
    Failure replace(TemporaryFile& temporary, const NoteGeneration* exchange);
    // Once the old log is closed, the copy set aside goes, and with it the claim.
    void finish(const TemporaryFile& temporary);
    // After a carry-over that failed, where the claim tells how far it went: the copy set aside
    // and its claim stay, for the next run to carry the rest.
    void leave_rest_to_next_run();

    // The step that a run that replaces the log would take first, as a start to read found it.
    platform::RecoveryStep recovery_ahead() const { return recovery_ahead_; }
    // The copy set aside that step acts on; null where no recovery looked.
    const char* found_set_aside() const { return found_set_aside_; }
    State state() const { return state_; }
    SetAsideRest set_aside_rest() const { return rest_; }
    // The claim that learns the carry-over's progress.
    ClaimProgress& progress() { return progress_; }

  private:
    Failure recover_locked(replacement::Start how, const TemporaryFile& temporary, LockedLog& log);
    platform::Claim claim_found(const TemporaryFile& temporary) const;
    const char* set_aside_found(platform::Claim claim, const TemporaryFile& temporary) const;
    Reason take_step(platform::RecoveryStep step, platform::Claim claim,
                     const TemporaryFile& temporary);
    Reason foresee(platform::RecoveryStep step, platform::Claim claim,
                   const TemporaryFile& temporary, LockedLog& log);
    bool rest_told(platform::Claim claim, const TemporaryFile& temporary) const;
    void forget_claim(const TemporaryFile& temporary);

    const char* log_path_;
    State state_ = State::unclaimed;
    platform::RecoveryStep recovery_ahead_ = platform::RecoveryStep::nothing;
    const char* found_set_aside_ = nullptr;
    SetAsideRest rest_ = SetAsideRest::none;
    ClaimProgress progress_;
};
