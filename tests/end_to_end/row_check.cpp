// The check of a run against its row, and the repeat of a run that straddled midnight.
#include "end_to_end/row_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/dated_records.hpp"
#include "support/dos_text_model.hpp"

namespace {

// The failures recorded so far in the running test: a runner of many cases in one test wants
// the dump of its own case alone.
int failures_so_far() {
    // Needs a running test: outside one, current_test_info() is null.
    const testing::TestResult* result =
        testing::UnitTest::GetInstance()->current_test_info()->result();
    int failures = 0;
    for (int index = 0; index < result->total_part_count(); ++index) {
        // Counts fatal and non-fatal failures alike; parts that record a success or a skip add
        // nothing.
        failures += result->GetTestPartResult(index).failed() ? 1 : 0;
    }
    return failures;
}

// The names of the files a row starts with, as a listing gives them, in order.
std::vector<std::string> names_before(const Scenario& scenario) {
    // The two leading spaces match the lines of a listing: "qz.log" becomes "  qz.log". Both sides
    // are sorted before they are compared, so the order of the row does not matter.
    std::vector<std::string> names;
    for (const ScenarioFile& file : scenario.before) {
        names.push_back("  " + file.path);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The newline that ends the text adds no empty line, and an empty text gives no lines, which
// equals names_before of a row without files.
std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace

void expect_as_in_row(const Scenario& scenario, const std::tm& today, const CommandResult& run,
                      const RowHost& host) {
    const int failures_before = failures_so_far();
    EXPECT_EQ(run.status, scenario.status);
    if (scenario.output_to == OutputTo::captured) {
        EXPECT_EQ(run.output, host.output == LineEnds::cr_lf ? dos_writing_of(scenario.output)
                                                             : scenario.output);
    }
    // Whatever the files held, a terminal gets no command from the run: no control character but
    // the line ends reaches either stream as it is.
    for (const std::string* stream : {&run.output, &run.errors}) {
        const auto raw = std::find_if(stream->begin(), stream->end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return (byte < 0x20 && byte != '\n' && byte != '\r') || byte == 0x7F;
        });
        EXPECT_EQ(raw, stream->end())
            << "a raw control character reached "
            << (stream == &run.output ? "standard output" : "standard error");
    }
    EXPECT_EQ(
        reason_line_fault(scenario,
                          host.errors == LineEnds::cr_lf ? dos_reading_of(run.errors) : run.errors),
        "");
    std::vector<std::string> expected;
    for (const ScenarioFile& file : scenario.after) {
        const std::vector<std::string> found = host.files_named(file.path);
        if (found.size() != 1) {
            ADD_FAILURE() << file.path
                          << (found.empty() ? " is missing"
                                            : " is there " + std::to_string(found.size()) +
                                                  " times, in names that differ in case alone");
            continue;
        }
        expected.push_back(found.front());
        EXPECT_EQ(read_file(found.front()), with_dates(file.bytes, today)) << file.path;
    }
    for (const std::string& name : scenario.absent_after) {
        EXPECT_TRUE(host.files_named(name).empty()) << name << " was left behind";
    }
    if (scenario.leaves == Leaves::what_it_found) {
        EXPECT_EQ(sorted_lines(host.listing()), names_before(scenario))
            << "the files afterwards are not those the run started with";
    }
    if (host.strays) {
        for (const std::string& stray : host.strays(expected)) {
            ADD_FAILURE() << stray << " was left behind";
        }
    }
    if (failures_so_far() > failures_before) {
        ADD_FAILURE() << "status " << run.status << (run.timed_out ? " (timed out)" : "")
                      << ", output \"" << run.output << "\", errors \"" << run.errors
                      << "\", files afterwards:\n"
                      << host.listing();
    }
}

// The date is read anew for each attempt, so the repeat is laid out for the new day.
void on_one_day(const std::string& fixed_date, const std::function<void(const std::tm&)>& attempt) {
    for (int made = 0;; ++made) {
        const std::tm today = fixed_date.empty() ? local_today() : noon_of(fixed_date);
        attempt(today);
        // A run begun on the 31st and ended on the 1st is made again, since 1 differs from 31. The
        // second attempt is final whatever the date does, which bounds the loop at two.
        if (!fixed_date.empty() || local_today().tm_mday == today.tm_mday || made > 0) {
            return;
        }
    }
}
