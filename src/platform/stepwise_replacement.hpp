// What to do with the files that a replacement made in steps (write its claim on the pieces, rename
// the log aside, rename the new file to its name, delete the set-aside copy, delete the claim)
// leaves when it is cut off: the rule the DOS and Windows layers share, whatever calls they make to
// look and to act.
#pragma once

#include "platform/platform.hpp"

namespace platform {

enum class RecoveryStep {
    nothing,             // no interrupted replacement: go on as usual
    finish_replacement,  // give the temporary file the log's name, then delete the copy set aside
    delete_set_aside,    // the replacement finished and only its last delete was lost
    restore_set_aside,   // the log could not be put back: give the copy set aside its name again
    refuse,              // records lie in files that no rule can join: change nothing
};

// A cut at any step leaves the copy set aside behind, and what else is there tells which step it
// was: with the temporary file and no log, the cut came between the two renames and the temporary
// file, made durable first, is the complete new log; with the log and no temporary file, only the
// last delete was lost; alone, it is the log that could not be put back. Without the copy there is
// nothing to do: a temporary file is a leftover of a pass. All three together mean that the log's
// writer started a new log after such a cut: the records are then in three files and no rule can
// join them without losing some or keeping some twice, so a person joins them. A name whose
// presence cannot be told leaves nothing to decide on.
constexpr RecoveryStep recovery_step(Presence set_aside, Presence temporary, Presence log) {
    if (set_aside == Presence::absent) {
        return RecoveryStep::nothing;
    }
    if (set_aside == Presence::unknown || temporary == Presence::unknown ||
        log == Presence::unknown) {
        return RecoveryStep::refuse;
    }
    if (temporary == Presence::present) {
        return log == Presence::present ? RecoveryStep::refuse : RecoveryStep::finish_replacement;
    }
    return log == Presence::present ? RecoveryStep::delete_set_aside
                                    : RecoveryStep::restore_set_aside;
}

// Whose the pieces are, by the claim that a replacement writes before its first step and
// deletes after its last: none (a run of an earlier version, which wrote none, left them), this
// run's log and temporary file, or another's (or a claim that cannot be read).
enum class Claim { none, this_replacement, another };

// A replacement that wrote a claim leaves its pieces under it: they are this log's only when the
// claim names this log and this temporary file, and otherwise a person decides whose they are.
// Without a copy set aside, the claim is stale: the cut came before the first rename or after the
// last delete.
constexpr RecoveryStep recovery_step(Claim claim, Presence set_aside, Presence temporary,
                                     Presence log) {
    if (set_aside == Presence::absent) {
        return RecoveryStep::nothing;
    }
    return claim == Claim::another ? RecoveryStep::refuse
                                   : recovery_step(set_aside, temporary, log);
}

}  // namespace platform
