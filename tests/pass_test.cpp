// The purge pass over small logs with a given window, through the program's readings, with what a
// writer appends meanwhile; and its failures, each about its file.
#include <fcntl.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pass.hpp"
#include "record.hpp"
#include "log_lines.hpp"
#include "support/pass_runner.hpp"
#include "support/scratch.hpp"
#include "support/test_names.hpp"

namespace {

// 10 April is day 100: thirty days keep days 71 (12 March) to 100 (10 April).
const RetentionWindow april_window = window_ending_on(4, 10, 30);
// 10 January is day 10: thirty days keep days 346 (12 December) to 365 and 1 to 10.
const RetentionWindow january_window = window_ending_on(1, 10, 30);

struct PassCase {
    const char* name;
    const RetentionWindow& window;
    std::string log;
    std::string kept;
    std::uint64_t records;
    std::uint64_t purged;
};

const std::string long_text(150, 'x');

const PassCase pass_cases[] = {
    {"window edges", april_window,
     "+ 11 Mar first\r\n+ 12 Mar second\r\n+ 10 Apr third\r\n+ 11 Apr fourth\r\n",
     "+ 12 Mar second\r\n+ 10 Apr third\r\n", 4, 2},
    {"blank or zero before a single digit", window_ending_on(3, 5, 1),
     "+  5 Mar a\r\n+ 05 Mar b\r\n+  4 Mar c\r\n+ 5 Mar d\r\n", "+  5 Mar a\r\n+ 05 Mar b\r\n", 4,
     2},
    {"small letters and january count the day only", january_window,
     "+ 05 mar a\r\n+ 05 Jan b\r\n+ 20 Jan c\r\n+ 05 Mar d\r\n", "+ 05 mar a\r\n+ 05 Jan b\r\n", 4,
     2},
    {"last year's december in a wrapped window", january_window,
     "+ 11 Dec a\r\n+ 12 Dec b\r\n+ 31 Dec c\r\n+ 10 Jan d\r\n",
     "+ 12 Dec b\r\n+ 31 Dec c\r\n+ 10 Jan d\r\n", 4, 1},
    {"separator purged when not wrapped", april_window, "+ 01 Apr a\r\n--------\r\n",
     "+ 01 Apr a\r\n", 2, 1},
    {"separator kept when wrapped", january_window, "+ 01 Jan a\r\n--------\r\n",
     "+ 01 Jan a\r\n--------\r\n", 2, 0},
    {"empty lines follow the record before them", april_window,
     "+ 01 Apr kept\r\n\r\n\r\n+ 01 Jan purged\r\n\r\n+ 02 Apr kept\r\n\r\n",
     "+ 01 Apr kept\r\n\r\n\r\n+ 02 Apr kept\r\n\r\n", 7, 2},
    {"a short first line is judged by an empty buffer", january_window, "ab\r\n+ 01 Jan\r\n",
     "ab\r\n+ 01 Jan\r\n", 2, 0},
    {"nothing in the window", april_window, "+ 01 Jan a\r\n+ 02 Feb b\r\n+ 11 Apr c\r\n", "", 3, 3},
    {"an empty log", april_window, "", "", 0, 0},
    {"dos line ends kept byte for byte", april_window, "+ 01 Apr a b  c\t\r\n",
     "+ 01 Apr a b  c\t\r\n", 1, 0},
    {"unix line ends come out as dos", april_window, "+ 01 Apr a\n+ 02 Apr b\n",
     "+ 01 Apr a\r\n+ 02 Apr b\r\n", 2, 0},
    {"a lone cr is dropped", april_window, "+ 01 Apr a\rb\r\n", "+ 01 Apr ab\r\n", 1, 0},
    {"a cr inside the date is dropped before judging", april_window, "+ 0\r1 Apr a\r\n",
     "+ 01 Apr a\r\n", 1, 0},
    {"a ctrl-z is dropped and the text goes on", april_window,
     "+ 01 Apr a\r\n+ 02 Apr b\x1a\r\n+ 03 Apr c\r\n", "+ 01 Apr a\r\n+ 02 Apr b\r\n+ 03 Apr c\r\n",
     3, 0},
    {"a ctrl-z before the date is dropped before judging", april_window,
     "+ 01 Apr a\r\n\x1a+ 01 Jan b\r\n\x1a\x1a", "+ 01 Apr a\r\n", 2, 1},
    {"a ctrl-z past the record's 111th character", april_window,
     "+ 01 Apr " + std::string(150, 'y') + "\x1aTAIL\r\n+ 02 Apr c\r\n",
     "+ 01 Apr " + std::string(150, 'y') + "TAIL\r\n+ 02 Apr c\r\n", 2, 0},
    // A short line is judged by what the line before it left in the positions it does not
    // reach, after its own newline and NUL: 5 January here, not 5 December.
    {"a short line's newline and nul stand in its month", january_window,
     "+ 31 Dec a\r\nxy05\r\n", "+ 31 Dec a\r\nxy05\r\n", 2, 0},
    {"a run of crs longer than the block before a line end", april_window,
     "+ 01 Apr kept\r\n" + std::string(300, '\r') + "\n+ 01 Jan old\r\n+ 02 Jan old\r\n",
     "+ 01 Apr kept\r\n\r\n", 4, 2},
    {"a line that fills the block with crs before its date", april_window,
     "+ 01 Apr a\r\n+ 0" + std::string(200, '\r') + "1 Jan old\r\n+ 02 Apr b\r\n",
     "+ 01 Apr a\r\n+ 02 Apr b\r\n", 3, 1},
    {"a last line without a newline, purged", april_window, "+ 01 Apr a\r\n+ 01 Jan b",
     "+ 01 Apr a\r\n", 2, 1},
    // With the smaller block the last line fills it exactly, mostly CRs: its head waits for a
    // date, and the line still ends at the end of the log. The buffer keeps "Apr" from before.
    {"a last line of marks that fills the block", april_window,
     "+ 01 Apr a\r\n+ 0" + std::string(109, '\r') + "x", "+ 01 Apr a\r\n+ 0x", 2, 0},
    {"last line without a newline", april_window, "+ 01 Apr a\r\n+ 02 Apr b",
     "+ 01 Apr a\r\n+ 02 Apr b", 2, 0},
    {"a long kept line is kept whole", april_window,
     "+ 01 Apr " + long_text + "\r\n\r\n+ 01 Jan x\r\n", "+ 01 Apr " + long_text + "\r\n\r\n", 3,
     1},
    {"a long purged line is purged whole", april_window,
     "+ 01 Jan " + long_text + "\r\n\r\n+ 01 Apr " + long_text.substr(0, 102) + "12 Apr\r\n",
     "+ 01 Apr " + long_text.substr(0, 102) + "12 Apr\r\n", 3, 2},
    {"a long line's later pieces are not records", april_window,
     "+ 01 Apr " + std::string(102, 'y') + "+ 01 Jan\r\n",
     "+ 01 Apr " + std::string(102, 'y') + "+ 01 Jan\r\n", 1, 0},
    {"a line of exactly 111 characters", april_window,
     "+ 01 Apr " + std::string(101, 'z') + "\r\n+ 01 Jan\r\n",
     "+ 01 Apr " + std::string(101, 'z') + "\r\n", 2, 1},
    {"a nul byte is copied", april_window, std::string("+ 01 Apr a\0b\r\n", 14),
     std::string("+ 01 Apr a\0b\r\n", 14), 1, 0},
    {"a nul byte ends the day field", april_window, std::string("+ 1\0 Apr a\r\n", 12),
     std::string("+ 1\0 Apr a\r\n", 12), 1, 0},
};

void PrintTo(const PassCase& row, std::ostream* out) {
    *out << row.name;
}

class PassTest : public testing::TestWithParam<PassCase> {};

TEST_P(PassTest, KeepsTheRecordsInTheWindow) {
    const PassCase& row = GetParam();
    for (const std::size_t block_size : {record_buffer_capacity + 1, std::size_t{4096}}) {
        SCOPED_TRACE("block of " + std::to_string(block_size));
        const PassOutcome outcome = run_pass({.log = row.log,
                                              .window = row.window,
                                              .read_block_size = block_size,
                                              .write_block_size = block_size});
        EXPECT_TRUE(outcome.complete) << outcome.reason_line;
        EXPECT_TRUE(outcome.flushed);
        EXPECT_EQ(outcome.kept, row.kept);
        EXPECT_EQ(outcome.total.records, row.records);
        EXPECT_EQ(outcome.total.purged, row.purged);
    }
}

INSTANTIATE_TEST_SUITE_P(Logs, PassTest, testing::ValuesIn(pass_cases), NamedAfterRow());

TEST(PassTest, RecordDayOfYear) {
    const struct {
        const char* record;
        int day;
    } rows[] = {
        {"+  5 Mar", 64},  {"+ 05 Mar", 64}, {"+ 31 Dec", 365}, {"+ 01 Jan", 1},
        {"+ 5x Mar", 64},  {"--------", 0},  {"+ -3 Feb", 28},  {"+ 29 Feb", 60},
        {"+ xx Dec", 334}, {"+ 31 Feb", 62},  // days are not checked against their month: 3 March
    };
    for (const auto& row : rows) {
        char head[record_buffer_capacity] = {};
        std::snprintf(head, sizeof head, "%s", row.record);
        EXPECT_EQ(record_day_of_year(head), row.day) << row.record;
    }
}

TEST(PassTest, CountsPastSixteenBits) {
    std::string log;
    for (int index = 0; index < 40000; ++index) {
        log += "+ 01 Jan\r\n";
    }
    log += "+ 01 Apr\r\n";
    const PassOutcome outcome = run_pass({.log = log, .window = april_window});
    EXPECT_TRUE(outcome.complete) << outcome.reason_line;
    EXPECT_TRUE(outcome.flushed);
    EXPECT_EQ(outcome.kept, "+ 01 Apr\r\n");
    EXPECT_EQ(outcome.total.records, 40001u);
    EXPECT_EQ(outcome.total.purged, 40000u);
}

TEST(PassTest, ReadFailureStopsThePass) {
    ScratchDirectory scratch;
    const int directory = open(scratch.path().c_str(), O_RDONLY);
    const int out = open(scratch.file("kept").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char read_block[record_buffer_capacity + 1];
    char write_block[64];
    LineScanner lines(directory, "the log", read_block, sizeof read_block);
    DosTextWriter writer(out, "kept", write_block, sizeof write_block);
    Pass pass(lines, writer, april_window);
    const Failure failure = pass.run();
    EXPECT_EQ(failure.message(), FatalMessage::cannot_read_log_file);
    EXPECT_STREQ(failure.subject(), "the log");
    EXPECT_EQ(failure.reason().status.system_error, static_cast<std::uint32_t>(EISDIR));
    close(directory);
    close(out);
}

TEST(PassTest, WriteFailureStopsThePass) {
    ScratchDirectory scratch;
    // The purged record first: the pass has to write what follows.
    write_file(scratch.file("log"),
               "+ 01 Jan purged\r\n+ 01 Apr a long enough record\r\n+ 02 Apr another\r\n");
    write_file(scratch.file("kept"), "");
    const int in = open(scratch.file("log").c_str(), O_RDONLY);
    // Opened for reading only: every write fails as on a full disk.
    const int out = open(scratch.file("kept").c_str(), O_RDONLY);
    char read_block[record_buffer_capacity + 1];
    char write_block[8];
    LineScanner lines(in, "the log", read_block, sizeof read_block);
    DosTextWriter writer(out, "kept", write_block, sizeof write_block);
    Pass pass(lines, writer, april_window);
    const Failure failure = pass.run();
    EXPECT_EQ(failure.message(), FatalMessage::cannot_write_temporary_file);
    EXPECT_STREQ(failure.subject(), "kept");
    EXPECT_EQ(failure.reason().status.system_error, static_cast<std::uint32_t>(EBADF));
    close(in);
    close(out);
}

// The log that a pass would rewrite with the same bytes is left as it is and nothing is written;
// from the first change on, the unchanged start is copied from the log.
struct ChangeCase {
    const char* name;
    std::string log;
    bool changed;
    std::string kept;  // what takes the log's place, or the log itself when nothing changed
};

const ChangeCase change_cases[] = {
    {"every record kept as it is", "+ 01 Apr a\r\n\r\n+ 02 Apr b\r\n", false,
     "+ 01 Apr a\r\n\r\n+ 02 Apr b\r\n"},
    {"an empty log", "", false, ""},
    {"a last line without a newline", "+ 01 Apr a\r\n+ 02 Apr b", false,
     "+ 01 Apr a\r\n+ 02 Apr b"},
    {"a line longer than the block", "+ 01 Apr " + long_text + "\r\n+ 02 Apr b\r\n",
     false, "+ 01 Apr " + long_text + "\r\n+ 02 Apr b\r\n"},
    {"the first line purged", "+ 01 Jan a\r\n+ 01 Apr b\r\n+ 02 Apr c\r\n", true,
     "+ 01 Apr b\r\n+ 02 Apr c\r\n"},
    {"a line in the middle purged", "+ 01 Apr a\r\n+ 01 Jan b\r\n+ 02 Apr c\r\n", true,
     "+ 01 Apr a\r\n+ 02 Apr c\r\n"},
    {"the last line purged", "+ 01 Apr a\r\n+ 02 Apr b\r\n+ 01 Jan c\r\n", true,
     "+ 01 Apr a\r\n+ 02 Apr b\r\n"},
    {"a lone cr", "+ 01 Apr a\r\n+ 02 Apr b\rc\r\n+ 03 Apr d\r\n", true,
     "+ 01 Apr a\r\n+ 02 Apr bc\r\n+ 03 Apr d\r\n"},
    {"two crs before a line end", "+ 01 Apr a\r\r\n", true, "+ 01 Apr a\r\n"},
    {"a cr at the very end", "+ 01 Apr a\r\n+ 02 Apr b\r", true,
     "+ 01 Apr a\r\n+ 02 Apr b"},
    {"an lf-only line", "+ 01 Apr a\r\n+ 02 Apr b\n+ 03 Apr c\r\n", true,
     "+ 01 Apr a\r\n+ 02 Apr b\r\n+ 03 Apr c\r\n"},
    {"a ctrl-z with bytes after it", "+ 01 Apr a\r\n\x1a+ 02 Apr b\r\n", true,
     "+ 01 Apr a\r\n+ 02 Apr b\r\n"},
    {"a ctrl-z inside a line", "+ 01 Apr a\x1a" "b\r\n", true, "+ 01 Apr ab\r\n"},
    {"a last line without a newline, purged", "+ 01 Apr a\r\n+ 01 Jan b", true,
     "+ 01 Apr a\r\n"},
    {"a ctrl-z at the very end", "+ 01 Apr a\r\n\x1a", true, "+ 01 Apr a\r\n"},
    {"a long line purged after kept ones", "+ 01 Apr a\r\n+ 01 Jan " + long_text + "\r\n",
     true, "+ 01 Apr a\r\n"},
};

void PrintTo(const ChangeCase& row, std::ostream* out) {
    *out << row.name;
}

class LogChangeTest : public testing::TestWithParam<ChangeCase> {};

TEST_P(LogChangeTest, WritesOnlyWhatChanges) {
    const ChangeCase& row = GetParam();
    // Small blocks make the copy of the unchanged start take several reads and writes.
    for (const std::size_t block_size : {std::size_t{3}, std::size_t{16}, std::size_t{4096}}) {
        SCOPED_TRACE("write block of " + std::to_string(block_size));
        const PassOutcome outcome = run_pass({.log = row.log,
                                              .window = april_window,
                                              .read_block_size = record_buffer_capacity + 1,
                                              .write_block_size = block_size});
        EXPECT_TRUE(outcome.complete) << outcome.reason_line;
        EXPECT_EQ(outcome.changed, row.changed);
        EXPECT_EQ(outcome.kept, row.kept);
        if (!row.changed) {
            EXPECT_EQ(outcome.written, "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Logs, LogChangeTest, testing::ValuesIn(change_cases), NamedAfterRow());

// Records appended during the run follow the same rule: the first change among them copies all
// that came before, the first pass's records too.
TEST(LogChangeTest, AppendedRecordsFollowTheSameRule) {
    const struct {
        const char* name;
        std::string appended;
        bool changed;
        std::string kept;
    } rows[] = {
        {"all kept as they are", "+ 10 Apr c\r\n", false,
         "+  9 Apr a\r\n+  9 Apr b\r\n+ 10 Apr c\r\n"},
        {"one purged", "+ 10 Apr c\r\n+  1 Jan d\r\n", true,
         "+  9 Apr a\r\n+  9 Apr b\r\n+ 10 Apr c\r\n"},
        {"one lf-only", "+ 10 Apr c\n", true,
         "+  9 Apr a\r\n+  9 Apr b\r\n+ 10 Apr c\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const PassOutcome outcome = run_pass({.log = "+  9 Apr a\r\n+  9 Apr b\r\n",
                                              .window = april_window,
                                              .read_block_size = record_buffer_capacity + 1,
                                              .write_block_size = 5,
                                              .appended = row.appended});
        EXPECT_EQ(outcome.changed, row.changed);
        EXPECT_EQ(outcome.kept, row.kept);
        EXPECT_EQ(outcome.written, row.changed ? row.kept : "");
    }
}

// As the program runs it: the pass reaches the end of the log, a writer appends, the pass goes
// on, and at the end a line still without its newline is judged as it stands.
struct ContinuationCase {
    const char* name;
    std::string first;     // the log when the pass starts
    std::string appended;  // what the writer adds after the pass reached the end
    std::string kept;      // both passes together
    std::uint64_t records_later;
    std::uint64_t purged_later;
};

const ContinuationCase continuation_cases[] = {
    {"appended records are judged", "+  9 Apr kept\r\n+  1 Jan old\r\n",
     "+ 10 Apr new\r\n+  2 Feb old\r\n", "+  9 Apr kept\r\n+ 10 Apr new\r\n", 2, 1},
    {"nothing appended", "+  9 Apr kept\r\n", "", "+  9 Apr kept\r\n", 0, 0},
    // The buffer still holds the last record of the first pass, whose date an empty line takes.
    {"an empty line first goes with the record before it", "+  1 Jan old\r\n",
     "\r\n+ 10 Apr new\r\n", "+ 10 Apr new\r\n", 2, 1},
    {"a first pass over an empty log", "", "+ 10 Apr new\r\n", "+ 10 Apr new\r\n", 1, 0},
    {"records after a ctrl-z at the end", "+  9 Apr kept\r\n\x1a", "+ 10 Apr after the mark\r\n",
     "+  9 Apr kept\r\n+ 10 Apr after the mark\r\n", 1, 0},
    // A writer part-way through its last line when the pass reaches the end of the log.
    {"a half line waits for the rest of it", "+  9 Apr kept\r\n+  9 Apr fir",
     "st half\r\n+  1 Jan old\r\n", "+  9 Apr kept\r\n+  9 Apr first half\r\n", 2, 1},
    {"a head too short to judge waits for its date", "+  9 Apr kept\r\n+  1",
     " Jan old\r\n+ 10 Apr new\r\n", "+  9 Apr kept\r\n+ 10 Apr new\r\n", 2, 1},
    {"a line waiting for its LF after its CR", "+  9 Apr kept\r", "\n+ 10 Apr new\r\n",
     "+  9 Apr kept\r\n+ 10 Apr new\r\n", 2, 0},
    {"a line never finished is judged at the end", "+  9 Apr kept\r\n", "+  9 Apr unfinished",
     "+  9 Apr kept\r\n+  9 Apr unfinished", 1, 0},
    {"a line never finished and purged", "+  9 Apr kept\r\n+  1 Jan unfinished", "",
     "+  9 Apr kept\r\n", 1, 1},
    {"crs alone at the end are no record", "+  9 Apr kept\r\n" + std::string(300, '\r'), "",
     "+  9 Apr kept\r\n", 0, 0},
};

void PrintTo(const ContinuationCase& row, std::ostream* out) {
    *out << row.name;
}

class Continuation : public testing::TestWithParam<ContinuationCase> {};

TEST_P(Continuation, SecondPassJudgesOnlyWhatGrew) {
    const ContinuationCase& row = GetParam();
    for (const std::size_t block_size : {record_buffer_capacity + 1, std::size_t{4096}}) {
        SCOPED_TRACE("read block of " + std::to_string(block_size));
        const PassOutcome outcome = run_pass({.log = row.first,
                                              .window = april_window,
                                              .read_block_size = block_size,
                                              .appended = row.appended});
        EXPECT_TRUE(outcome.complete) << outcome.reason_line;
        EXPECT_EQ(outcome.total.records - outcome.first.records, row.records_later);
        EXPECT_EQ(outcome.total.purged - outcome.first.purged, row.purged_later);
        EXPECT_TRUE(outcome.flushed);
        EXPECT_EQ(outcome.kept, row.kept);
    }
}

INSTANTIATE_TEST_SUITE_P(Growth, Continuation, testing::ValuesIn(continuation_cases),
                         NamedAfterRow());

// A line longer than the read block goes out in parts as it is read; when its writer has not
// finished it, the rest comes in a later pass, and is kept or purged with its first part.
TEST(Continuation, LongLineFinishedLaterKeepsItsVerdict) {
    for (const char* date : {"+  9 Apr ", "+  1 Jan "}) {
        SCOPED_TRACE(date);
        const std::string line = date + std::string(200, 'x') + "\r\n";
        const PassOutcome outcome = run_pass({.log = line.substr(0, 150),
                                              .window = april_window,
                                              .read_block_size = record_buffer_capacity + 1,
                                              .appended = line.substr(150) + "+ 10 Apr new\r\n"});
        EXPECT_EQ(outcome.total.records, 2u);
        EXPECT_EQ(outcome.kept, std::string(date) == "+  9 Apr " ? line + "+ 10 Apr new\r\n"
                                                                 : "+ 10 Apr new\r\n");
    }
}

// A half line whose CRs make it fill the read block cannot be read whole before its end comes:
// its text waits in the head for its date, and the line is judged by its whole head.
TEST(Continuation, HalfLineFullOfCarriageReturnsWaitsWhole) {
    const PassOutcome outcome = run_pass({.log = "+  9 Apr kept\r\n+  1" + std::string(120, '\r'),
                                          .window = april_window,
                                          .read_block_size = record_buffer_capacity + 1,
                                          .appended = " Jan old\r\n+ 10 Apr new\r\n"});
    EXPECT_EQ(outcome.total.records, 3u);
    EXPECT_EQ(outcome.total.purged, 1u);
    EXPECT_EQ(outcome.kept, "+  9 Apr kept\r\n+ 10 Apr new\r\n");
}

// A long line whose unfinished end is a CR: the CR is dropped when nothing follows it, and is
// the first half of the line end when its LF comes later. Either way the log's place holds what a
// pass over the whole log gives.
TEST(Continuation, LongLineEndingInACarriageReturnWhileHeldBack) {
    const std::string line = "+  9 Apr " + std::string(150, 'x');
    const struct {
        const char* appended;
        std::string kept;
    } rows[] = {
        {"", line},
        {"\n", line + "\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("appended \"") + row.appended + "\"");
        const PassOutcome outcome = run_pass({.log = line + "\r",
                                              .window = april_window,
                                              .read_block_size = record_buffer_capacity + 1,
                                              .appended = row.appended});
        EXPECT_EQ(outcome.total.records, 1u);
        EXPECT_EQ(outcome.kept, row.kept);
    }
}

}  // namespace
