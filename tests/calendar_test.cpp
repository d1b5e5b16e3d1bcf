// The calendar table and the retention window.
#include "calendar.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record.hpp"
#include "support/test_names.hpp"

namespace {

// Checks the day arithmetic of the retention window and the month offsets it builds on. Each row
// of `window_cases` goes through `window_ending_on`, whose three results are compared before
// `in_window` is asked about days on both sides of the edges. A second test counts the days let in
// over a whole year, which finds gaps that the sampled days would miss.
struct WindowCase {
    const char* name;
    int month;
    int day;
    int number_of_days;
    // The day before the window's first: 100 - 30 = 70 keeps 71 to 100. A result of zero or less
    // gets 365 added once, so 10 - 30 gives 345, and 100 - 999 stays negative at -534.
    int cutoff;
    int today;
    // Set where the window crosses the turn of the year: a day is then inside when it is after the
    // cutoff or not after today, where otherwise both must hold.
    bool wrapped;
    std::vector<int> inside;
    std::vector<int> outside;
};

const WindowCase window_cases[] = {
    {"thirty days before 10 April", 4, 10, 30, 70, 100, false, {71, 85, 100}, {70, 101, 0, 365}},
    {"one day keeps today only", 4, 10, 1, 99, 100, false, {100}, {99, 101}},
    {"reaching back into last year",
     1,
     10,
     30,
     345,
     10,
     true,
     {346, 365, 1, 10, 0},
     {345, 11, 200}},
    {"days equal to today", 4, 10, 100, 365, 100, true, {1, 100, 0}, {101, 365}},
    {"zero days", 4, 10, 0, 100, 100, false, {}, {100, 101, 1, 0}},
    {"negative days", 4, 10, -5, 105, 100, false, {}, {100, 103, 105, 106}},
    {"a whole year", 4, 10, 365, 100, 100, true, {1, 100, 101, 365}, {}},
    {"more than a year", 4, 10, 999, -534, 100, true, {1, 100, 101, 365, 0}, {}},
    {"the last day of the year", 12, 31, 30, 335, 365, false, {336, 365}, {335, 1}},
    {"29 February is day 60", 2, 29, 1, 59, 60, false, {60}, {59, 61}},
    {"1 March is day 60 too", 3, 1, 1, 59, 60, false, {60}, {59, 61}},
};

void PrintTo(const WindowCase& row, std::ostream* out) {
    *out << row.name;
}

class WindowTest : public testing::TestWithParam<WindowCase> {};

TEST_P(WindowTest, CutoffAndVerdicts) {
    const WindowCase& row = GetParam();
    const RetentionWindow window =
        window_ending_on(row.month, row.day, static_cast<std::int16_t>(row.number_of_days));
    EXPECT_EQ(window.cutoff, row.cutoff);
    EXPECT_EQ(window.today, row.today);
    EXPECT_EQ(window.wrapped, row.wrapped);
    for (const int day : row.inside) {
        EXPECT_TRUE(in_window(window, static_cast<std::int16_t>(day))) << "day " << day;
    }
    for (const int day : row.outside) {
        EXPECT_FALSE(in_window(window, static_cast<std::int16_t>(day))) << "day " << day;
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowTest, testing::ValuesIn(window_cases), NamedAfterRow());

// Over the whole year, the window holds exactly the last `number_of_days` days.
TEST(WindowTest, HoldsExactlyTheLastDaysOfTheYear) {
    // The counts around today's number, 100, cross the wrap: 99 days give cutoff 1, 100 days give
    // 0, which becomes 365, and 101 days give 364, so that day 365 joins days 1 to 100.
    for (const int number_of_days : {0, 1, 30, 99, 100, 101, 364, 365}) {
        const RetentionWindow window =
            window_ending_on(4, 10, static_cast<std::int16_t>(number_of_days));
        int inside = 0;
        for (int day = 1; day <= 365; ++day) {
            inside += in_window(window, static_cast<std::int16_t>(day)) ? 1 : 0;
        }
        EXPECT_EQ(inside, number_of_days) << number_of_days << " days";
        if (number_of_days >= 1) {
            EXPECT_TRUE(in_window(window, 100)) << "today, " << number_of_days << " days";
        }
    }
}

// A name that does not match exactly, letter case included, gives 0, which is January's offset
// too.
TEST(MonthTest, OffsetsOfAbbreviations) {
    const struct {
        const char* month;
        int offset;
    } rows[] = {
        {"Jan", 0},   {"Feb", 31},  {"Mar", 59},  {"Apr", 90},  {"May", 120}, {"Jun", 151},
        {"Jul", 181}, {"Aug", 212}, {"Sep", 243}, {"Oct", 273}, {"Nov", 304}, {"Dec", 334},
        {"mar", 0},   {"MAR", 0},   {"Mat", 0},   {"   ", 0},   {"12-", 0},   {"Ma", 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(month_offset_of_abbreviation(row.month), row.offset) << row.month;
    }
    // The table is a common year's: each month's offset adds up the lengths before it.
    const int month_length[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int days_before = 0;
    for (int month = 1; month <= 12; ++month) {
        // Compared before this month's own length is added: March expects 31 + 28 = 59.
        EXPECT_EQ(month_offset[month], days_before) << "month " << month;
        days_before += month_length[month];
    }
}

// The verdicts looked up agree with the record read the long way, over every pair of characters
// a day field can hold, every month and strings that are none, and windows of every kind; the
// lookup declines exactly the day fields in neither of the two forms it reads.
TEST(DayVerdictsTest, AgreeWithTheLongReading) {
    const char* const months[] = {"Jan", "Feb", "Mar",  "Apr",          "May",    "Jun",
                                  "Jul", "Aug", "Sep",  "Oct",          "Nov",    "Dec",
                                  "mar", "DEC", "Ma\n", "\xff\xff\xff", "\0\0\0", "Fe "};
    for (const WindowCase& row : window_cases) {
        const RetentionWindow window =
            window_ending_on(row.month, row.day, static_cast<std::int16_t>(row.number_of_days));
        const DayVerdicts verdicts(window);
        int wrong = 0;
        for (const char* month : months) {
            for (int first = 0; first < 256; ++first) {
                for (int second = 0; second < 256; ++second) {
                    char head[judged_length] = {'+',
                                                ' ',
                                                static_cast<char>(first),
                                                static_cast<char>(second),
                                                ' ',
                                                month[0],
                                                month[1],
                                                month[2]};
                    const bool digit = second >= '0' && second <= '9';
                    const bool read_form =
                        digit && ((first >= '0' && first <= '9') || first == ' ');
                    const DayVerdicts::Verdict expected =
                        !read_form                                    ? DayVerdicts::other
                        : in_window(window, record_day_of_year(head)) ? DayVerdicts::keep
                                                                      : DayVerdicts::purge;
                    if (verdicts.verdict(head) != expected && ++wrong <= 5) {
                        ADD_FAILURE()
                            << row.name << ": day field " << first << " " << second << ", month "
                            << testing::PrintToString(std::string(month, 3)) << ": verdict "
                            << int{verdicts.verdict(head)} << ", expected " << int{expected};
                    }
                }
            }
        }
    }
}

}  // namespace
