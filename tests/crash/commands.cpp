// The host tools the power-cut test drives, run with a deadline.
#include "crash/commands.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "end_to_end/host_programs.hpp"

namespace {

// Runs a host program in a child process and collects its two output streams until both close or a
// deadline passes. `run_command` makes the pipes and forks, `drain` reads both streams in turn so
// that neither can fill up and block the command, and the child is then reaped and its end turned
// into one status number. `find_tool` supplies the full path of a program to run.
void make_pipe(int ends[2]) {
    // The copies made by dup2 do not inherit close-on-exec, so the command keeps its standard
    // streams but not these spare ends.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make a pipe");
    }
}

// Reads both pipes until the command closes them or the deadline passes; false on the deadline.
bool drain(int output_end, int errors_end, CommandResult& result,
           std::chrono::steady_clock::time_point deadline) {
    pollfd ends[2] = {{output_end, POLLIN, 0}, {errors_end, POLLIN, 0}};
    std::string* sinks[2] = {&result.output, &result.errors};
    int open_ends = 2;
    char buffer[65536];
    while (open_ends > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a millisecond left rounds to 0 and counts as over, so poll is never given a
        // negative timeout, which would wait forever.
        if (left.count() <= 0) {
            return false;
        }
        const int ready = poll(ends, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            throw std::runtime_error("poll failed");
        }
        // After an interrupted poll `ready` is -1 and the results are not valid, so the loop is
        // skipped.
        for (int index = 0; index < 2 && ready > 0; ++index) {
            if (ends[index].fd < 0 || ends[index].revents == 0) {
                continue;
            }
            const ssize_t got = read(ends[index].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[index]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // poll ignores a negative descriptor, so a closed stream does not wake it again.
                ends[index].fd = -1;
                --open_ends;
            }
        }
    }
    return true;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& words, int timeout_seconds,
                          const std::string& directory) {
    int output_pipe[2];
    int errors_pipe[2];
    make_pipe(output_pipe);
    make_pipe(errors_pipe);
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("cannot fork");
    }
    if (child == 0) {
        // Its own process group, so that a timeout ends whatever the command started too.
        setpgid(0, 0);
        const int nothing = open("/dev/null", O_RDONLY);
        if (nothing < 0 || dup2(nothing, STDIN_FILENO) < 0 ||
            dup2(output_pipe[1], STDOUT_FILENO) < 0 || dup2(errors_pipe[1], STDERR_FILENO) < 0 ||
            (!directory.empty() && chdir(directory.c_str()) != 0)) {
            // _exit leaves out the exit handlers and buffered output that the child copied from
            // the test program.
            _exit(127);
        }
        exec_command(words);
        _exit(127);
    }
    // While the parent held these write ends, drain would never see the end of the streams.
    close(output_pipe[1]);
    close(errors_pipe[1]);
    CommandResult result{0, "", ""};
    const bool finished =
        drain(output_pipe[0], errors_pipe[0], result,
              std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds));
    close(output_pipe[0]);
    close(errors_pipe[0]);
    if (!finished) {
        kill(-child, SIGKILL);
        // The group does not exist yet if the child has not reached setpgid, so the child is also
        // killed by its own number.
        kill(child, SIGKILL);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("cannot wait for a command");
        }
    }
    // Checked first, since the kill above would otherwise show as 128 + 9 = 137.
    if (!finished) {
        result.status = -1;
    } else if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else {
        result.status = 128 + WTERMSIG(status);
    }
    return result;
}

std::string find_tool(const std::string& name) {
    if (std::string found = find_on_path(name); !found.empty()) {
        return found;
    }
    for (const char* directory : {"/usr/sbin", "/sbin"}) {
        const std::string candidate = std::string(directory) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}
