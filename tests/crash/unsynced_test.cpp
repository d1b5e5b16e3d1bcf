// The power-cut test can fail: a build whose fsync of the temporary file before the rename does
// nothing leaves a broken log in at least one crash state of one of the modes.
#include <gtest/gtest.h>

#include <future>
#include <iostream>

#include "crash/power_cut.hpp"

namespace {

TEST(BuildWithoutTheSyncBeforeTheRename, LeavesABrokenLogInSomeCrashState) {
    std::vector<std::future<PowerCutTally>> runs;
    std::vector<std::string> reasons(power_cut_cases().size());
    for (std::size_t index = 0; index < power_cut_cases().size(); ++index) {
        runs.push_back(std::async(std::launch::async, [index, &reasons] {
            PowerCutTally tally;
            reasons[index] =
                run_power_cut_case(power_cut_cases()[index], QUELVANT_UNSYNCED_GUEST_BINARY,
                                   QUELVANT_CRASH_WORK, tally);
            return tally;
        }));
    }
    std::size_t broken = 0;
    for (std::size_t index = 0; index < runs.size(); ++index) {
        const PowerCutTally tally = runs[index].get();
        if (!reasons[index].empty()) {
            GTEST_SKIP() << reasons[index];
        }
        std::cout << describe(power_cut_cases()[index], tally) << "\n";
        for (const BrokenState& state : tally.broken) {
            std::cout << "    after " << state.description << ": " << state.finding << "\n";
        }
        broken += tally.broken.size();
    }
    EXPECT_GT(broken, 0u);
}

}  // namespace
