// The power-cut test: in every mode of the table, every state a power cut during a run can leave
// on the disk holds the old log or the new one, beside at most a stale temporary file.
#include <gtest/gtest.h>

#include <iostream>

#include "crash/power_cut.hpp"
#include "support/test_names.hpp"

namespace {

class PowerCut : public testing::TestWithParam<PowerCutCase> {};

TEST_P(PowerCut, EveryCrashStateHoldsTheOldLogOrTheNewOne) {
    PowerCutTally tally;
    const std::string reason =
        run_power_cut_case(GetParam(), QUELVANT_GUEST_BINARY, QUELVANT_CRASH_WORK, tally);
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    std::cout << describe(GetParam(), tally) << "\n";
    RecordProperty("crash_states", static_cast<int>(tally.states));
    for (const BrokenState& broken : tally.broken) {
        ADD_FAILURE() << "after " << broken.description << ": " << broken.finding;
    }
    // A run that never reached the rename, or whose writes were not all recorded, would pass the
    // check above with the old log alone.
    EXPECT_TRUE(tally.last_state_new) << "the disk the guest left lacks the new log";
}

INSTANTIATE_TEST_SUITE_P(Modes, PowerCut, testing::ValuesIn(power_cut_cases()), NamedAfterRow());

}  // namespace
