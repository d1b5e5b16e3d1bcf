// The built program run in a fresh directory for each scenario.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "end_to_end/cases.hpp"
#include "end_to_end/row_check.hpp"
#include "support/command.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/test_names.hpp"
#include "support/tools.hpp"

namespace {

// On Linux every write to this device fails with ENOSPC, as on a disk with no space left.
constexpr char full_device[] = "/dev/full";

class EndToEndTest : public testing::TestWithParam<Scenario> {};

// The command is prepared once; the directory, its files and the run itself are made inside
// on_one_day, which may ask for them twice. The check against the row comes after that, on the
// last attempt.
TEST_P(EndToEndTest, Scenario) {
    const Scenario& scenario = GetParam();
    Command command;
    command.words = {QUELVANT_BINARY};
    command.words.insert(command.words.end(), scenario.arguments.begin(), scenario.arguments.end());
    command.file_size_limit = scenario.file_size_limit;
    // The library preloaded, not the faketime wrapper, which now and then fails when many
    // scenarios of a fixed date start at once.
    if (!scenario.fixed_date.empty()) {
        const std::string library = find_faketime_library();
        if (library.empty()) {
            GTEST_SKIP() << "libfaketime is not installed: it sets the date this scenario needs";
        }
        preload_faketime(command, library, scenario.fixed_date);
    }
    // Output sent to the device is not captured, and expect_as_in_row leaves it out of its
    // comparison for such a row.
    if (scenario.output_to == OutputTo::full_device) {
        if (!file_exists(full_device)) {
            GTEST_SKIP() << full_device << " does not exist here";
        }
        command.output = StandardOutput::to_file;
        command.output_file = full_device;
    }
    // Declared outside the lambda because the check still reads the files after the run. A second
    // attempt replaces the pointer, which destroys the first directory with all that its run left.
    std::unique_ptr<ScratchDirectory> work;
    std::tm today{};
    CommandResult run{};
    on_one_day(scenario.fixed_date, [&](const std::tm& date) {
        work = std::make_unique<ScratchDirectory>();
        today = date;
        // The files are dated from the same day that the check later uses; a date read separately
        // could fall on the other side of midnight.
        lay_out(scenario.before, today, [&](const std::string& path) { return work->file(path); });
        command.directory = work->path();
        run = run_command(command);
    });
    // File names are looked up exactly, so a path gives one file or none. The strays function
    // stays unset, and expect_as_in_row then skips that check.
    const RowHost linux_host{LineEnds::lf,
                             LineEnds::lf,
                             [&](const std::string& path) {
                                 return file_exists(work->file(path))
                                            ? std::vector<std::string>{work->file(path)}
                                            : std::vector<std::string>{};
                             },
                             {},
                             [&] { return listing(work->path()); }};
    expect_as_in_row(scenario, today, run, linux_host);
}

INSTANTIATE_TEST_SUITE_P(Runs, EndToEndTest,
                         testing::ValuesIn(scenarios_running_on(Runs::posix_only)),
                         NamedAfterRow());

}  // namespace
