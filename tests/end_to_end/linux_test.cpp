// The built program run in a fresh directory for each scenario.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "end_to_end/cases.hpp"
#include "support/command.hpp"
#include "support/dated_records.hpp"
#include "support/scratch.hpp"
#include "support/test_names.hpp"
#include "support/tools.hpp"

namespace {

constexpr char full_device[] = "/dev/full";

class EndToEndTest : public testing::TestWithParam<Scenario> {};

TEST_P(EndToEndTest, Scenario) {
    const Scenario& scenario = GetParam();
    Command command;
    command.words = {QUELVANT_BINARY};
    command.words.insert(command.words.end(), scenario.arguments.begin(), scenario.arguments.end());
    command.file_size_limit = scenario.file_size_limit;
    if (!scenario.fixed_date.empty()) {
        const std::string faketime = find_tool("faketime");
        if (faketime.empty()) {
            GTEST_SKIP() << "faketime is not installed: it sets the date this scenario needs";
        }
        run_under_faketime(command, faketime, scenario.fixed_date);
    }
    if (scenario.output_to == OutputTo::full_device) {
        if (!file_exists(full_device)) {
            GTEST_SKIP() << full_device << " does not exist here";
        }
        command.output = StandardOutput::to_file;
        command.output_file = full_device;
    }
    // A run that straddles midnight dates its records by one day and judges them by the next;
    // such a run is repeated.
    for (int attempt = 0;; ++attempt) {
        ScratchDirectory work;
        const std::tm today = scenario_today(scenario);
        lay_out(scenario.before, today, [&](const std::string& path) { return work.file(path); });
        command.directory = work.path();
        const CommandResult run = run_command(command);
        if (scenario.fixed_date.empty() && local_today().tm_mday != today.tm_mday && attempt == 0) {
            continue;
        }
        EXPECT_EQ(run.status, scenario.status);
        if (scenario.output_to == OutputTo::captured) {
            EXPECT_EQ(run.output, scenario.output);
        }
        EXPECT_EQ(reason_line_fault(scenario, run.errors), "");
        for (const ScenarioFile& expected : scenario.after) {
            const std::string path = work.file(expected.path);
            ASSERT_TRUE(file_exists(path)) << expected.path << " is missing";
            EXPECT_EQ(read_file(path), with_dates(expected.bytes, today)) << expected.path;
        }
        for (const std::string& name : scenario.absent_after) {
            EXPECT_FALSE(file_exists(work.file(name))) << name << " was left behind";
        }
        if (HasFailure()) {
            ADD_FAILURE() << "status " << run.status << (run.timed_out ? " (timed out)" : "")
                          << ", output \"" << run.output << "\", errors \"" << run.errors << "\"";
        }
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, EndToEndTest,
                         testing::ValuesIn(scenarios_running_on(Runs::posix_only)),
                         NamedAfterRow());

}  // namespace
