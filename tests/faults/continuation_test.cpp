// The pass called again on the same reader goes on where it stopped: how the records that grow
// at the end of the log during a run are judged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "purge.hpp"
#include "support/scratch.hpp"
#include "support/test_names.hpp"

namespace {

// 10 April is day 100: thirty days keep 12 March to 10 April.
const RetentionWindow april_window = window_ending_on(4, 10, 30);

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
    // Ctrl-Z ends the text: what follows it was never part of the log's records.
    {"nothing after the end-of-text mark", "+  9 Apr kept\r\n\x1a", "+ 10 Apr after the mark\r\n",
     "+  9 Apr kept\r\n", 0, 0},
};

class Continuation : public testing::TestWithParam<ContinuationCase> {};

TEST_P(Continuation, SecondPassJudgesOnlyWhatGrew) {
    const ContinuationCase& row = GetParam();
    ScratchDirectory scratch;
    const std::string log_path = scratch.file("log");
    write_file(log_path, row.first);
    const int in = open(log_path.c_str(), O_RDONLY);
    const int out = open(scratch.file("kept").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    std::vector<char> read_block(4096);
    std::vector<char> write_block(4096);
    DosTextReader reader(in, read_block.data(), read_block.size());
    DosTextWriter writer(out, write_block.data(), write_block.size());
    RecordBuffer buffer;
    const PassResult first = purge_records(reader, writer, april_window, buffer);
    ASSERT_EQ(first.status, PassStatus::complete);

    const int append = open(log_path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(append, 0);
    ASSERT_EQ(write(append, row.appended.data(), row.appended.size()),
              static_cast<ssize_t>(row.appended.size()));
    close(append);
    const PassResult later = purge_records(reader, writer, april_window, buffer);
    EXPECT_TRUE(writer.flush());
    close(in);
    close(out);

    EXPECT_EQ(later.status, PassStatus::complete);
    EXPECT_EQ(later.records, row.records_later);
    EXPECT_EQ(later.purged, row.purged_later);
    EXPECT_EQ(read_file(scratch.file("kept")), row.kept);
}

INSTANTIATE_TEST_SUITE_P(Growth, Continuation, testing::ValuesIn(continuation_cases),
                         NamedAfterRow());

}  // namespace
