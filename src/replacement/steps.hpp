// The replacement in steps, where two names cannot be exchanged in one (DOS, Windows): the log is
// set aside under a known name while the new file takes its name, under a claim on the pieces
// that tells the next run they are this log's; and the recovery that puts in order what a cut-off
// replacement left, by recovery_step.
#pragma once

#include "failure.hpp"
#include "platform/platform.hpp"
#include "platform/stepwise_replacement.hpp"
#include "replacement/basics.hpp"

class LockedLog;
class TemporaryFile;

class StepwiseReplacement {
  public:
    enum class State {
        unclaimed,  // no claim of this run's on the pieces is on disk
        claimed,    // its claim is durable: the renames may leave the pieces under it
    };

    explicit StepwiseReplacement(const char* log_path) : log_path_(log_path) {}

    // Puts in order what a cut-off replacement left, or for a start to read, notes the step a trim
    // would take and has `log` read the file that step would give the log's name.
    Failure recover(replacement::Start how, TemporaryFile& temporary, LockedLog& log);
    // Gives the new file the log's name through the copy set aside.
    Failure replace(TemporaryFile& temporary);
    // Once the old log is closed, the copy set aside goes, and with it the claim.
    void finish(const TemporaryFile& temporary);

    // The step that a run that replaces the log would take first, as a start to read found it.
    platform::RecoveryStep recovery_ahead() const { return recovery_ahead_; }
    // The copy set aside that step acts on; null where no recovery looked.
    const char* found_set_aside() const { return found_set_aside_; }
    State state() const { return state_; }

  private:
    Failure recover_locked(replacement::Start how, const TemporaryFile& temporary, LockedLog& log);
    platform::Claim claim_found(const TemporaryFile& temporary) const;
    const char* set_aside_found(platform::Claim claim, const TemporaryFile& temporary) const;
    Reason take_step(platform::RecoveryStep step, platform::Claim claim,
                     const TemporaryFile& temporary);
    Reason foresee(platform::RecoveryStep step, const TemporaryFile& temporary, LockedLog& log);
    void forget_claim(const TemporaryFile& temporary);

    const char* log_path_;
    State state_ = State::unclaimed;
    platform::RecoveryStep recovery_ahead_ = platform::RecoveryStep::nothing;
    const char* found_set_aside_ = nullptr;
};
