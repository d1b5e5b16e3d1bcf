// Rules the manual page states that the other tests cannot run: where standard output goes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "support/scratch.hpp"
#include "support/test_names.hpp"

namespace {

struct ProgramRule {
    const char* name;
    std::string config;
    std::string output_to;  // where standard output goes; empty for a file of the test's own
    int status;
    std::string output;
    bool log_trimmed;
};

// A record dated `days_ago` days before today, in the records' layout.
std::string record_of(int days_ago, const char* text) {
    const std::time_t now = std::time(nullptr);
    std::tm date{};
    localtime_r(&now, &date);
    date.tm_mday -= days_ago;
    date.tm_hour = 12;
    date.tm_isdst = -1;
    std::mktime(&date);
    char line[80];
    std::strftime(line, sizeof line, "+ %d %b 10:00:00 ", &date);
    return std::string(line) + text + "\r\n";
}

const ProgramRule program_rules[] = {
    {"an unwritable report fails the trimmed run",
     "NUMBER OF DAYS = 2\r\nLOG FILE = qz.log\r\nDEBUG = Y\r\n", "/dev/full", 1, "", true},
};

void PrintTo(const ProgramRule& row, std::ostream* out) {
    *out << row.name;
}

class DocumentedProgramRule : public testing::TestWithParam<ProgramRule> {};

TEST_P(DocumentedProgramRule, Holds) {
    const ProgramRule& row = GetParam();
    struct stat status_of_target;
    if (!row.output_to.empty() && stat(row.output_to.c_str(), &status_of_target) != 0) {
        GTEST_SKIP() << row.output_to << " does not exist here";
    }
    // Two days keep today's record even when the run starts just after midnight, and never the
    // one of half a year ago.
    const std::string today = record_of(0, "today");
    const std::string old = record_of(180, "half a year old");
    ScratchDirectory scratch;
    write_file(scratch.file("quelvant.cfg"), row.config);
    const std::string log = old + today;
    write_file(scratch.file("qz.log"), log);
    const std::string output_path = row.output_to.empty() ? scratch.file("stdout") : row.output_to;
    const std::string command = "cd '" + scratch.path() + "' && '" + QUELVANT_BINARY + "' >'" +
                                output_path + "' 2>'" + scratch.file("stderr") + "'";
    const int wait_status = std::system(command.c_str());

    ASSERT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), row.status);
    if (row.output_to.empty()) {
        EXPECT_EQ(read_file(output_path), row.output);
    }
    EXPECT_EQ(read_file(scratch.file("stderr")), "");
    EXPECT_EQ(read_file(scratch.file("qz.log")), row.log_trimmed ? today : log);
    EXPECT_FALSE(file_exists(scratch.file("quelvant.!!!")));
}

INSTANTIATE_TEST_SUITE_P(Page, DocumentedProgramRule, testing::ValuesIn(program_rules),
                         NamedAfterRow());

}  // namespace
