// The reason line's words: the program's rule where one refused the file, the system's words for
// its error where it gave one, else what the program knows of the problem.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "failure.hpp"
#include "support/test_names.hpp"

namespace {

using platform::Problem;
using platform::Status;

struct ReasonCase {
    const char* name;
    Status cause;
    const char* subject;
    const char* rule;
    std::string line;
};

const std::string long_subject(100, 'x');

const ReasonCase reason_cases[] = {
    {"the system's words", {Problem::absent, ENOENT}, "qz.log", nullptr,
     "quelvant: qz.log: No such file or directory"},
    {"a rule before the system's words", {Problem::not_allowed, EPERM}, "qz.log", "by a rule",
     "quelvant: qz.log: by a rule"},
    // A lock wait that ran out comes with the system's "would block", which says nothing.
    {"a lock held too long is the program's to name", {Problem::timed_out, EWOULDBLOCK}, "qz.log",
     nullptr, "quelvant: qz.log: locked by another process for longer than a run waits"},
    {"a link is the program's to name", {Problem::symbolic_link, ELOOP}, "qz.log", nullptr,
     "quelvant: qz.log: a symbolic link; name the file itself"},
    {"no system code", {Problem::failed, 0}, "quelvant.!!!", nullptr,
     "quelvant: quelvant.!!!: failed, the system giving no reason"},
    {"a subject cut to fit", {Problem::absent, ENOENT}, long_subject.c_str(), nullptr,
     "quelvant: " + long_subject.substr(0, failure_subject_capacity - 1) +
         ": No such file or directory"},
};

class ReasonLineWords : public testing::TestWithParam<ReasonCase> {};

TEST_P(ReasonLineWords, Format) {
    const ReasonCase& row = GetParam();
    const Failure failure = Failure::with_message(FatalMessage::cannot_find_log_file, row.subject,
                                                  Reason{row.cause, row.rule});
    char line[reason_line_capacity];
    format_reason_line(failure.subject(), failure.reason().rule, failure.reason().status, line);
    EXPECT_EQ(std::string(line), row.line);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReasonLineWords, testing::ValuesIn(reason_cases), NamedAfterRow());

}  // namespace
