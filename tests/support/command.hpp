// Test support: the one way the tests start a program, run to its end or started beside others
// and finished later, every wait bounded by the command's timeout.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/scratch.hpp"

// Where the program's standard output goes.
enum class StandardOutput {
    captured,     // into the result's `output`
    to_file,      // into `Command::output_file`, such as /dev/full
    closed_pipe,  // a pipe whose reading end is already closed
    inherited,    // the test's own
};

// What a write past the file size limit does to a program that leaves SIGXFSZ as it finds it.
enum class OversizeWrite {
    fails,  // SIGXFSZ ignored, as by a shell that traps it: the write fails with EFBIG
    kills,  // SIGXFSZ at its default: the program is killed, as under a plain `ulimit -f`
};

// A user and group to run the program as, in place of the test's own; needs root.
struct RunAs {
    uid_t user;
    gid_t group;
};

struct Command {
    std::vector<std::string> words = {};    // the program's path, then its arguments
    std::string directory = {};             // where it runs; empty for the test's own directory
    std::vector<std::string> wrapper = {};  // a program and its options put before it (strace)
    std::vector<std::pair<std::string, std::string>> environment = {};  // for this run alone
    StandardOutput output = StandardOutput::captured;
    std::string output_file = {};
    std::uint64_t file_size_limit = 0;  // as under `ulimit -f`; 0 for none
    OversizeWrite oversize_write = OversizeWrite::fails;
    std::optional<RunAs> run_as = std::nullopt;  // with no supplementary groups
    std::chrono::seconds timeout{300};
};

struct CommandResult {
    int status;  // the exit status, or 128 plus the signal that ended the run
    bool timed_out;
    std::string output;  // empty unless captured
    std::string errors;  // standard error, always captured
};

// A program started and not yet waited for. The program and whatever it starts run in a process
// group of their own, so that a kill at the timeout also ends what a wrapper started.
class StartedCommand {
  public:
    explicit StartedCommand(const Command& command);
    // A run never finished is killed.
    ~StartedCommand();
    StartedCommand(const StartedCommand&) = delete;
    StartedCommand& operator=(const StartedCommand&) = delete;

    // The process started first: the wrapper when there is one.
    pid_t pid() const { return pid_; }
    // Waits for the end of the run, killing it once the timeout since its start has passed.
    CommandResult finish();

  private:
    ScratchDirectory capture_;
    StandardOutput output_;
    std::chrono::steady_clock::time_point deadline_;
    pid_t pid_ = -1;
};

CommandResult run_command(const Command& command);
