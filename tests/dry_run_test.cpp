// The dry run's account: which dates the rules can read, and how the window and the days of the
// kept records are told.
#include "dry_run.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/test_names.hpp"

namespace {

// Two table-driven suites check the dry run without opening a file. One hands the start of a
// record to readable_date and compares the verdict. The other fills a DryRun by hand from a row,
// has format_dry_run write the account into a buffer, and searches that text for the lines the row
// expects.
struct DateCase {
    const char* name;
    const char* head;  // at least the eight judged positions
    bool readable;
};

// The day is read from characters 3 and 4 and the month from 6 to 8, so "25 Dec" without its sign
// column puts " D" where the day belongs. Days 1 to 31 pass in any month, hence 31 Feb.
const DateCase date_cases[] = {
    {"a day and a month", "+ 25 Dec 10:00:00", true},
    {"a single digit after a blank", "+  5 Mar 10:00:00", true},
    {"a leading zero", "+ 05 Jan 10:00:00", true},
    {"the last day a month can have", "+ 31 Feb 10:00:00", true},
    {"day 0", "+ 00 Jan 10:00:00", false},
    {"day 32", "+ 32 Dec 10:00:00", false},
    {"a month in small letters", "+ 25 dec 10:00:00", false},
    {"no sign column", "25 Dec 12:32:02 door", false},
    {"an iso date", "2025-12-25 12:32:02", false},
    {"a syslog date", "Dec 25 12:32:02 host", false},
    {"a separator line", "+ -- --- --------", false},
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of DateCase.
void PrintTo(const DateCase& row, std::ostream* out) {
    *out << row.name;
}

class ReadableDateTest : public testing::TestWithParam<DateCase> {};

TEST_P(ReadableDateTest, TellsADateAsTheWriterWritesIt) {
    EXPECT_EQ(readable_date(GetParam().head), GetParam().readable);
}

INSTANTIATE_TEST_SUITE_P(Heads, ReadableDateTest, testing::ValuesIn(date_cases), NamedAfterRow());

struct AccountCase {
    const char* name;
    int month;
    int day;
    std::int16_t number_of_days;
    std::int16_t first_kept;  // 0 with last_kept 0: nothing kept
    std::int16_t last_kept;
    bool first_dated;  // the first kept record carries a date as written
    const char* window_line;
    const char* first_line;
};

const AccountCase account_cases[] = {
    {"a window within the year", 4, 10, 30, 71, 100, true, "Window: 12 Mar to 10 Apr (30 days)\n",
     "First kept record: 12 Mar\n"},
    {"a window of one day", 4, 10, 1, 100, 100, true, "Window: 10 Apr to 10 Apr (1 day)\n",
     "First kept record: 10 Apr\n"},
    // Starting on 1 January, it reaches back to nothing of last year.
    {"a window that starts on the first of january", 1, 10, 10, 1, 10, true,
     "Window: 1 Jan to 10 Jan (10 days)\n", "First kept record: 1 Jan\n"},
    {"a window into last year", 1, 10, 30, 346, 10, true, "Window: 12 Dec to 10 Jan (30 days)\n",
     "First kept record: 12 Dec\n"},
    {"a window of no day", 4, 10, 0, 0, 0, true, "Window: no day (NUMBER OF DAYS is 0 or less)\n",
     "First kept record: none\n"},
    // Lines whose text the rules read as a day that is no date, or as a date not written there.
    {"a separator line first in january", 1, 10, 30, 0, 10, false,
     "Window: 12 Dec to 10 Jan (30 days)\n", "First kept record: a line without a date\n"},
    {"a line read as a day of the year", 4, 10, 60, 59, 100, false,
     "Window: 10 Feb to 10 Apr (60 days)\n", "First kept record: a line without a date\n"},
    {"a window of every day", 4, 10, 365, 433, 100, false, "Window: every day of the year\n",
     "First kept record: a line without a date\n"},
    {"a kept day before the year", 1, 10, 400, -5, 10, false, "Window: every day of the year\n",
     "First kept record: a line without a date\n"},
};

void PrintTo(const AccountCase& row, std::ostream* out) {
    *out << row.name;
}

class AccountTest : public testing::TestWithParam<AccountCase> {};

TEST_P(AccountTest, TellsTheWindowAndTheKeptDays) {
    const AccountCase& row = GetParam();
    DryRun run;
    run.log_path = "qz.log";
    run.number_of_days = row.number_of_days;
    run.window = window_ending_on(row.month, row.day, row.number_of_days);
    run.records = 2;
    run.survey.readable = 2;
    run.survey.kept_any = row.first_kept != 0 || row.last_kept != 0;
    run.survey.first_kept = row.first_kept;
    run.survey.last_kept = row.last_kept;
    run.survey.first_kept_dated = row.first_dated;
    run.survey.last_kept_dated = true;
    run.purged = run.survey.kept_any ? 0 : 2;
    char text[dry_run_text_capacity];
    format_dry_run(run, text);
    const std::string account = text;
    EXPECT_NE(account.find(row.window_line), std::string::npos) << account;
    EXPECT_NE(account.find(row.first_line), std::string::npos) << account;
    EXPECT_EQ(account.find("Warning: no record"), std::string::npos) << account;
    EXPECT_EQ(account.find("Warning: every record") != std::string::npos, !run.survey.kept_any)
        << account;
}

INSTANTIATE_TEST_SUITE_P(Accounts, AccountTest, testing::ValuesIn(account_cases), NamedAfterRow());

}  // namespace
