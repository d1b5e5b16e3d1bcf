// The rule for the files that a replacement made in steps leaves when it is cut off: no record may
// be dropped, whichever files are there.
#include "platform/stepwise_replacement.hpp"

#include <gtest/gtest.h>

namespace {

using platform::Presence;
using platform::RecoveryStep;

TEST(RecoveryStep, NeverDropsAFileThatMayHoldTheOnlyCopy) {
    constexpr Presence absent = Presence::absent;
    constexpr Presence present = Presence::present;
    constexpr Presence unknown = Presence::unknown;
    const struct {
        Presence set_aside, temporary, log;
        RecoveryStep step;
    } rows[] = {
        // No copy set aside: the temporary file, if any, is a pass's leftover.
        {absent, absent, present, RecoveryStep::nothing},
        {absent, present, present, RecoveryStep::nothing},
        {absent, present, absent, RecoveryStep::nothing},
        // Cut between the renames: the temporary file is the complete new log.
        {present, present, absent, RecoveryStep::finish_replacement},
        // Only the last delete was lost.
        {present, absent, present, RecoveryStep::delete_set_aside},
        // The log could not be put back.
        {present, absent, absent, RecoveryStep::restore_set_aside},
        // A new log started beside the two: a person joins them.
        {present, present, present, RecoveryStep::refuse},
        // What cannot be told is not guessed.
        {unknown, absent, present, RecoveryStep::refuse},
        {present, unknown, absent, RecoveryStep::refuse},
        {present, absent, unknown, RecoveryStep::refuse},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(platform::recovery_step(row.set_aside, row.temporary, row.log), row.step)
            << static_cast<int>(row.set_aside) << static_cast<int>(row.temporary)
            << static_cast<int>(row.log);
    }
}

// Pieces that a record names as another log's, or another directory's, are never acted on; a
// record without a copy set aside is stale, and pieces of this run's own follow the rule above.
TEST(RecoveryStep, ActsOnlyOnPiecesItsRecordNamesAsItsOwn) {
    constexpr Presence absent = Presence::absent;
    constexpr Presence present = Presence::present;
    using platform::Claim;
    const struct {
        Claim claim;
        Presence set_aside, temporary, log;
        RecoveryStep step;
    } rows[] = {
        {Claim::another, present, present, absent, RecoveryStep::refuse},
        {Claim::another, present, absent, absent, RecoveryStep::refuse},
        {Claim::another, present, absent, present, RecoveryStep::refuse},
        {Claim::another, absent, present, present, RecoveryStep::nothing},
        {Claim::this_replacement, present, present, absent, RecoveryStep::finish_replacement},
        {Claim::this_replacement, present, absent, present, RecoveryStep::delete_set_aside},
        {Claim::this_replacement, present, absent, absent, RecoveryStep::restore_set_aside},
        {Claim::this_replacement, present, present, present, RecoveryStep::refuse},
        {Claim::this_replacement, absent, present, present, RecoveryStep::nothing},
        // An earlier version's pieces, which have no record, as before.
        {Claim::none, present, present, absent, RecoveryStep::finish_replacement},
        {Claim::none, present, absent, absent, RecoveryStep::restore_set_aside},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(platform::recovery_step(row.claim, row.set_aside, row.temporary, row.log),
                  row.step)
            << static_cast<int>(row.claim) << static_cast<int>(row.set_aside)
            << static_cast<int>(row.temporary) << static_cast<int>(row.log);
    }
}

}  // namespace
