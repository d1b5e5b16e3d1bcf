// Test support: logs whose records are dated relative to a day, and the configurations that trim
// them.
#pragma once

#include <ctime>
#include <string>

// Today's date in the local time zone of the test, which is the one the program under test sees.
std::tm local_today();

// Noon of `date`, given as "YYYY-MM-DD".
std::tm noon_of(const std::string& date);

// Replaces every "{N}" in `text` by the date N days before `today` in the records' layout: the
// day of the month in two characters, a blank before a single digit, then a blank and the month.
std::string with_dates(const std::string& text, const std::tm& today);

// `text` with each "{N}" replaced by the date N days before today.
std::string dated(const std::string& text);

// `line` written `count` times.
std::string repeated(const std::string& line, int count);

// quelvant.cfg with its three keys, in that order, each on a line of its own with DOS line ends.
std::string configuration(const std::string& days, const std::string& log_file,
                          const std::string& debug);

// A log of numbered records, some inside a 30-day window and some far outside it, chosen so that
// a run a day later trims it the same way; and the log that trimming leaves.
struct SampleLog {
    std::string before;
    std::string after;
};
SampleLog sample_log(int records, const std::string& tag = "record");

// A log of `records` records dated over the 400 days before `today` in an order no run could
// guess, with the shapes a real log has beside them: empty lines, lines without a date, a lone
// CR, and a last line without its newline.
std::string shaped_log(int records, const std::tm& today);

// The number after `label` ("Records kept: ") in a dry run's account, or -1 where there is none.
long long account_count(const std::string& account, const std::string& label);

// quelvant.cfg for the 30-day window of the sample logs over `log_file`, without the report.
std::string sample_configuration(const std::string& log_file);
