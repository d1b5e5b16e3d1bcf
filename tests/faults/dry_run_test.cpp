// The dry run on a large log, as the shipped program makes it: the counts it gives are those of
// the trim that follows, and under strace it makes no call that changes a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "faults/harness.hpp"
#include "support/command.hpp"
#include "support/dated_records.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/tools.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int record_count = 400000;

// Every file of the directory by name: its bytes, and when it was last written.
struct FileState {
    std::string bytes;
    fs::file_time_type written;
    fs::perms permissions;

    bool operator==(const FileState&) const = default;
};

std::map<std::string, FileState> directory_state(const std::string& directory) {
    std::map<std::string, FileState> state;
    for (const auto& entry : fs::directory_iterator(directory)) {
        state[entry.path().filename().string()] = {read_file(entry.path().string()),
                                                   fs::last_write_time(entry.path()),
                                                   fs::status(entry.path()).permissions()};
    }
    return state;
}

// The calls of the trace that change a file, or could: writes but those to standard output,
// renames, removals, truncations, syncs, opens for writing or creating, changes of owner, mode
// and attributes, links, leases.
std::vector<std::string> changing_calls(const std::string& trace) {
    const std::regex changing(
        R"(^(\d+ +)?((p?write(v|64)?|pwritev2?)\((?!1,)|(rename|unlink|truncate|ftruncate|f?sync|)"
        R"(fdatasync|mkdir|rmdir|f?chown|fchownat|f?chmod|fchmodat|f?setxattr|f?removexattr|)"
        R"(link|symlink|creat)(at|at2)?\(|open(at)?\(.*O_(WRONLY|RDWR|CREAT|TRUNC)|)"
        R"(fcntl\(.*F_SETLEASE))");
    std::vector<std::string> found;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, changing)) {
            found.push_back(line);
        }
    }
    return found;
}

TEST(DryRun, CountsWhatTheTrimThenDoesAndChangesNothing) {
    if (const std::string reason = strace_unusable_reason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    ScratchDirectory work;
    write_file(work.file("quelvant.cfg"), configuration("30", "qz.log", "Y"));
    write_file(work.file("qz.log"), shaped_log(record_count, local_today()));
    write_file(work.file(temporary_name), "left over from a run that was cut off\r\n");
    const std::map<std::string, FileState> before = directory_state(work.path());

    ScratchDirectory traces;
    const std::string trace = traces.file("dry-run.trace");
    Command dry = quelvant_in(
        work.path(), {find_tool("strace"), "-f", "-o", trace, "-e", "trace=%file,%desc,fcntl"});
    dry.words.push_back("--dry-run");
    const CommandResult foreseen = run_command(dry);
    const std::string traced = read_file(trace);
    ASSERT_EQ(foreseen.status, 0) << foreseen.output << foreseen.errors;
    EXPECT_EQ(foreseen.errors, "");
    EXPECT_EQ(changing_calls(traced), std::vector<std::string>{});
    EXPECT_NE(traced.find("openat("), std::string::npos) << "the trace shows no open: " << traced;
    EXPECT_TRUE(directory_state(work.path()) == before) << "the dry run changed the directory";

    const long long read = account_count(foreseen.output, "Records read: ");
    const long long kept = account_count(foreseen.output, "Records kept: ");
    const long long purged = account_count(foreseen.output, "Records purged: ");
    EXPECT_EQ(read, record_count) << foreseen.output;
    EXPECT_EQ(read, kept + purged) << foreseen.output;
    EXPECT_GT(kept, 0) << foreseen.output;
    EXPECT_GT(purged, 0) << foreseen.output;

    const CommandResult trimmed = run_command(quelvant_in(work.path()));
    ASSERT_EQ(trimmed.status, 0) << trimmed.output << trimmed.errors;
    EXPECT_EQ(trimmed.output, "Number of records purged = " + std::to_string(purged));
    EXPECT_EQ(static_cast<long long>(lines_without_newlines(read_file(work.file("qz.log"))).size()),
              kept);
}

}  // namespace
