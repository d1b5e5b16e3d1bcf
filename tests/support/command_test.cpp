// The one way the tests start programs: what the end-to-end and fault tests rely on it for.
#include "support/command.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch.hpp"
#include "support/test_names.hpp"

namespace {

// Runs small programs through run_command and StartedCommand and checks the status, output and
// errors that come back. The table drives one parameterised test: each row becomes a Command run
// in a fresh scratch directory, and its result is compared whole with the row. Two further tests
// cover the killing of runs, at the timeout and when a StartedCommand is destroyed unfinished. As
// a killed grandchild is not the test's to wait for, ended and ends_soon watch it through /proc
// instead.
struct CommandCase {
    const char* name;
    std::vector<std::string> words;
    std::vector<std::string> wrapper;
    StandardOutput output;
    std::uint64_t file_size_limit;
    int status;
    std::string output_seen;  // captured, or what reached the file
    std::string errors;
};

const std::string shell = "/bin/sh";
// The environment of each run sets this; a wrapper may set it again.
constexpr char variable[] = "COMMAND_TEST_VALUE";

// Errors are compared whole, so the row for the file size limit sends head's own complaint to
// /dev/null and shows its status by echo instead.
const CommandCase command_cases[] = {
    {"the exit status is passed on",
     {shell, "-c", "exit 3"},
     {},
     StandardOutput::captured,
     0,
     3,
     "",
     ""},
    {"a signal gives 128 plus its number",
     {shell, "-c", "kill -TERM $$"},
     {},
     StandardOutput::captured,
     0,
     128 + SIGTERM,
     "",
     ""},
    {"output and errors are kept apart",
     {shell, "-c", "printf out; printf err >&2"},
     {},
     StandardOutput::captured,
     0,
     0,
     "out",
     "err"},
    {"it runs in its directory with its environment",
     {shell, "-c", "cat here; printf %s \"$COMMAND_TEST_VALUE\""},
     {},
     StandardOutput::captured,
     0,
     0,
     "inside\nset",
     ""},
    {"the wrapper comes first",
     {shell, "-c", "printf %s \"$COMMAND_TEST_VALUE\""},
     {"/usr/bin/env", "COMMAND_TEST_VALUE=wrapped"},
     StandardOutput::captured,
     0,
     0,
     "wrapped",
     ""},
    {"output to a file", {shell, "-c", "printf out"}, {}, StandardOutput::to_file, 0, 0, "out", ""},
    {"a closed pipe ends a writer by SIGPIPE",
     {"/bin/echo", "lost"},
     {},
     StandardOutput::closed_pipe,
     0,
     128 + SIGPIPE,
     "",
     ""},
    // Writes past the limit fail instead of ending the process, as under `ulimit -f`.
    {"the file size limit fails writes past it",
     {shell, "-c", "head -c 5000 /dev/zero > big 2>/dev/null; echo $?; wc -c < big"},
     {},
     StandardOutput::captured,
     1000,
     0,
     "1\n1000\n",
     ""},
    {"a program that cannot be started",
     {"/nonexistent/program"},
     {},
     StandardOutput::captured,
     0,
     127,
     "",
     "cannot start /nonexistent/program\n"},
};

// Found by GoogleTest through argument-dependent lookup, so it must stay in the namespace of
// CommandCase; without it a failure would print the row's raw bytes.
void PrintTo(const CommandCase& row, std::ostream* out) {
    *out << row.name;
}

class RunCommand : public testing::TestWithParam<CommandCase> {};

TEST_P(RunCommand, GivesStatusOutputAndErrors) {
    const CommandCase& row = GetParam();
    ScratchDirectory scratch;
    // The directory row reads this file by its bare name, which works only if the program runs in
    // the scratch directory.
    write_file(scratch.file("here"), "inside\n");
    Command command;
    command.words = row.words;
    command.wrapper = row.wrapper;
    command.directory = scratch.path();
    command.environment = {{variable, "set"}};
    command.output = row.output;
    command.output_file = scratch.file("output");
    command.file_size_limit = row.file_size_limit;
    command.timeout = std::chrono::seconds(60);
    const CommandResult run = run_command(command);
    EXPECT_EQ(run.status, row.status);
    EXPECT_FALSE(run.timed_out);
    if (row.output == StandardOutput::to_file) {
        // Only captured output is read back into the result, so the text has to be looked for in
        // the file.
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(read_file(scratch.file("output")), row.output_seen);
    } else {
        EXPECT_EQ(run.output, row.output_seen);
    }
    EXPECT_EQ(run.errors, row.errors);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunCommand, testing::ValuesIn(command_cases), NamedAfterRow());

// Whether `process` has ended: gone, or a zombie that nobody has reaped yet.
bool ended(pid_t process) {
    const std::string stat = "/proc/" + std::to_string(process) + "/stat";
    if (!file_exists(stat)) {
        return true;
    }
    // The process may go between the check above and this read, so a failed read also means that
    // it has ended.
    std::string text;
    try {
        text = read_file(stat);
    } catch (const std::exception&) {
        return true;
    }
    // The state letter follows the program's name in parentheses. The name may itself hold a
    // parenthesis, so the last one counts: in "12 (sleep) Z 1" the letter two places after it is
    // Z.
    const std::size_t state = text.rfind(") ");
    return state == std::string::npos || text.compare(state + 2, 1, "Z") == 0;
}

// Polls up to 1000 times, 10 ms apart, so it gives up after about ten seconds.
bool ends_soon(pid_t process) {
    for (int attempt = 0; attempt < 1000 && !ended(process); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ended(process);
}

// A wrapper's own child, such as the program under strace or faketime, goes with it.
TEST(StartedCommand, TimeoutKillsTheRunAndWhatItStarted) {
    Command command;
    // The shell prints the process number of its background sleep, then waits, so that both are
    // still running at the timeout.
    command.words = {shell, "-c", "sleep 600 & echo $!; wait"};
    command.timeout = std::chrono::seconds(1);
    const CommandResult run = run_command(command);
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.status, 128 + SIGKILL);
    // Stops the test here, as std::stol below would throw on empty output.
    ASSERT_FALSE(run.output.empty());
    EXPECT_TRUE(ends_soon(static_cast<pid_t>(std::stol(run.output))));
}

TEST(StartedCommand, ARunNeverFinishedIsKilled) {
    pid_t process = -1;
    {
        Command command;
        command.words = {"/bin/sleep", "600"};
        StartedCommand started(command);
        process = started.pid();
    }
    // Signal 0 only asks whether the process exists. A zombie would still be found, so ESRCH shows
    // that the destructor reaped the process as well as killing it.
    EXPECT_EQ(kill(process, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// A test killed before its scratch directory's destructor ran (a timeout, ^C) leaves nothing in
// the temporary directory: a large log there would stay for good.
TEST(ScratchDirectory, GoesWithATestThatIsKilled) {
    int path_pipe[2];
    ASSERT_EQ(pipe(path_pipe), 0);
    const pid_t test = fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        close(path_pipe[0]);
        ScratchDirectory work;
        write_file(work.file("qz.log"), std::string(1 << 20, 'x'));
        const std::string path = work.path() + "\n";
        if (write(path_pipe[1], path.data(), path.size()) != static_cast<ssize_t>(path.size())) {
            _exit(1);
        }
        pause();
        _exit(0);
    }
    close(path_pipe[1]);
    std::string path;
    char byte;
    while (read(path_pipe[0], &byte, 1) == 1 && byte != '\n') {
        path += byte;
    }
    close(path_pipe[0]);
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(file_exists(path + "/qz.log"));
    kill(test, SIGKILL);
    waitpid(test, nullptr, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (file_exists(path) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(file_exists(path)) << path << " outlived the test that made it";
}

}  // namespace
