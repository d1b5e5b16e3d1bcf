// Test support for the replacement tests: the built program run in a directory, under strace when
// asked, sample logs with their trimmed form, and scratch mounts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/scratch.hpp"

struct RunResult {
    int status;  // the exit status, or 128 plus the signal that ended the run
    std::string output;
    std::string errors;
};

// A run of the program that has been started and not yet waited for.
class ProgramRun {
  public:
    // Starts the program in `directory`; `wrapper` (a command and its options, such as strace's)
    // goes before it on the command line.
    ProgramRun(const std::string& directory, const std::vector<std::string>& wrapper = {},
               std::uint64_t file_size_limit = 0);
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the end of the run; one that outlives `timeout_seconds` is killed.
    RunResult finish(int timeout_seconds = 300);

  private:
    ScratchDirectory capture_;
    pid_t pid_ = -1;
};

RunResult run_program(const std::string& directory, const std::vector<std::string>& wrapper = {},
                      std::uint64_t file_size_limit = 0);

// The path of strace, or empty when it is not installed.
std::string strace_path();

// Why the program cannot be run under strace here, or empty: strace missing or unable to trace,
// or a sanitizer build, whose runtime does I/O of its own that injected faults would hit and
// whose leak checker does not work under ptrace.
std::string strace_unusable_reason();

// The program that strace runs, once it runs: strace starts short-lived probes of its own first.
// -1 when it never appears.
pid_t traced_program(pid_t strace);

// Whether `process` is in (or stopped at the entry of) the system call numbered `number`.
bool in_system_call(pid_t process, long number);

// Waits, for at most `timeout_seconds`, until `process` is in the system call `number`.
bool wait_for_system_call(pid_t process, long number, int timeout_seconds = 60);

// A log of numbered records, some inside a 30-day window and some far outside it, chosen so that
// a run a day later trims it the same way; and the log that trimming leaves.
struct SampleLog {
    std::string before;
    std::string after;
};
SampleLog sample_log(int records, const std::string& tag = "record");

// `text` with each "{N}" replaced by the date N days ago, as the records write it.
std::string dated(const std::string& text);

// quelvant.cfg for a 30-day window over `log_path`, without the report.
std::string config_for(const std::string& log_path);

// The message table's texts as the program prints them: "\n<text>\n".
bool is_table_message(const std::string& output);

// A filesystem mounted for one test and unmounted after it.
class ScratchMount {
  public:
    ScratchMount() = default;
    ~ScratchMount();
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    // Each returns an empty string on success, else why the mount could not be made.
    std::string mount_tmpfs(const std::string& target, const std::string& size);
    std::string mount_read_only_bind(const std::string& source, const std::string& target);

  private:
    std::string target_;
};

// A fresh directory under `base` (such as /dev/shm), removed with what it holds.
class DirectoryUnder {
  public:
    explicit DirectoryUnder(const std::string& base);
    ~DirectoryUnder();
    DirectoryUnder(const DirectoryUnder&) = delete;
    DirectoryUnder& operator=(const DirectoryUnder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

bool same_filesystem(const std::string& first, const std::string& second);
