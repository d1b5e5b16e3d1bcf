// What every runner of the scenario table shares: the one check of a run against its row, with
// the host's ways given as data, and the one rule for runs that straddle midnight.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "end_to_end/cases.hpp"
#include "support/command.hpp"

// How a host ends the lines of the text the program writes: LF on POSIX, CR LF on DOS and
// Windows.
enum class LineEnds { lf, cr_lf };

// How a runner's host shows what a run of a scenario printed and left.
struct RowHost {
    LineEnds output;  // on standard output
    LineEnds errors;  // on standard error, as the runner got it: DOS's screen gives LF ones
    // The files on this machine that a scenario's path names: one when it is there, none when
    // not; DOS names ignore case, so there a rename that left the old file beside the new one
    // gives two.
    std::function<std::vector<std::string>(const std::string& path)> files_named;
    // The program's own files that the run left where this host allows none, given those of the
    // row's files afterwards that files_named found; unset where the row's names say it all.
    std::function<std::vector<std::string>(const std::vector<std::string>& expected)> strays;
    // The files afterwards, a line each, for the message of a failed check.
    std::function<std::string()> listing;
};

// Checks `run` of `scenario`, its "{N}" days before `today`, against the row: the exit status,
// standard output unless it went to a full device, the reason line (reason_line_fault), the
// bytes of each file afterwards, the names that must be gone and the host's strays. On a failure
// it adds the run's status, output and errors and the files it left.
void expect_as_in_row(const Scenario& scenario, const std::tm& today, const CommandResult& run,
                      const RowHost& host);

// A run on the real date that straddles midnight dates its records by one day and judges them
// by the next. Makes `attempt` with the date that the records of a run with `fixed_date` ("" for
// the real date) are dated from, then once more should the real date have changed meanwhile.
void on_one_day(const std::string& fixed_date, const std::function<void(const std::tm&)>& attempt);
