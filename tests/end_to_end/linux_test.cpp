// The built program run in a fresh directory for each scenario.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "end_to_end/cases.hpp"
#include "end_to_end/host_programs.hpp"
#include "support/scratch.hpp"
#include "support/test_names.hpp"

namespace {

struct ProgramRun {
    int status;
    std::string output;
    std::string errors;
};

std::tm local_today() {
    const std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    return today;
}

// `prefix` starts the command that runs the program, as faketime does.
ProgramRun run_program(const std::string& directory, const std::vector<std::string>& prefix,
                       const std::vector<std::string>& arguments, std::uint64_t file_size_limit,
                       const std::string& capture_directory) {
    const std::string output_path = capture_directory + "/stdout";
    const std::string errors_path = capture_directory + "/stderr";
    const pid_t child = fork();
    if (child == 0) {
        const int output = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errors = open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (output < 0 || errors < 0 || dup2(output, STDOUT_FILENO) < 0 ||
            dup2(errors, STDERR_FILENO) < 0 || chdir(directory.c_str()) != 0) {
            _exit(127);
        }
        if (file_size_limit > 0) {
            // As under `ulimit -f`: writes past the limit fail instead of killing the process.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{file_size_limit, file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                _exit(127);
            }
        }
        if (!prefix.empty()) {
            // faketime preloads its library ahead of the sanitizers' runtime, which then must not
            // insist on coming first.
            const char* options = getenv("ASAN_OPTIONS");
            const std::string asan_options =
                std::string(options != nullptr ? options : "") + ":verify_asan_link_order=0";
            setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
        }
        std::vector<std::string> words = prefix;
        words.push_back(QUELVANT_BINARY);
        words.insert(words.end(), arguments.begin(), arguments.end());
        exec_command(words);
        _exit(127);
    }
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    const int status =
        WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return {status, read_file(output_path), read_file(errors_path)};
}

void lay_out(const std::string& directory, const std::vector<ScenarioFile>& files,
             const std::tm& today) {
    for (const ScenarioFile& file : files) {
        const std::string path = directory + "/" + file.path;
        if (file.is_directory) {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
        } else {
            write_file(path, with_dates(file.bytes, today));
        }
    }
}

class EndToEndTest : public testing::TestWithParam<Scenario> {};

TEST_P(EndToEndTest, Scenario) {
    const Scenario& scenario = GetParam();
    std::vector<std::string> prefix;
    if (!scenario.fixed_date.empty()) {
        const std::string faketime = find_on_path("faketime");
        if (faketime.empty()) {
            GTEST_SKIP() << "faketime is not installed: it sets the date this scenario needs";
        }
        prefix = faketime_prefix(faketime, scenario.fixed_date);
    }
    // A run that straddles midnight dates its records by one day and judges them by the next;
    // such a run is repeated.
    for (int attempt = 0;; ++attempt) {
        ScratchDirectory work;
        ScratchDirectory capture;
        const std::tm today = scenario_today(scenario);
        lay_out(work.path(), scenario.before, today);
        const ProgramRun run = run_program(work.path(), prefix, scenario.arguments,
                                           scenario.file_size_limit, capture.path());
        if (scenario.fixed_date.empty() && local_today().tm_mday != today.tm_mday && attempt == 0) {
            continue;
        }
        EXPECT_EQ(run.status, scenario.status);
        EXPECT_EQ(run.output, scenario.output);
        EXPECT_EQ(run.errors, "");
        for (const ScenarioFile& expected : scenario.after) {
            const std::string path = work.file(expected.path);
            ASSERT_TRUE(file_exists(path)) << expected.path << " is missing";
            EXPECT_EQ(read_file(path), with_dates(expected.bytes, today)) << expected.path;
        }
        for (const std::string& name : scenario.absent_after) {
            EXPECT_FALSE(file_exists(work.file(name))) << name << " was left behind";
        }
        if (HasFailure()) {
            ADD_FAILURE() << "status " << run.status << ", output \"" << run.output
                          << "\", errors \"" << run.errors << "\"";
        }
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, EndToEndTest,
                         testing::ValuesIn(scenarios_running_on(Runs::posix_only)),
                         NamedAfterRow());

}  // namespace
