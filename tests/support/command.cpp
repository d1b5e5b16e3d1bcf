// Programs started as child processes, their standard output and errors caught in files.
#include "support/command.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

// The environment of the test with the command's own settings put in place of any of the same
// name.
std::vector<std::string> environment_for(const Command& command) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        for (const auto& [name, value] : command.environment) {
            replaced = replaced || text.rfind(name + "=", 0) == 0;
        }
        if (!replaced) {
            entries.push_back(text);
        }
    }
    for (const auto& [name, value] : command.environment) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (std::string& word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

void write_all(const char* text, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = write(STDERR_FILENO, text + done, size - done);
        if (written <= 0) {
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

// Says on standard error why the child cannot become the command, and ends it. The child of a
// process that may have threads must not allocate, so the message is made before the fork.
[[noreturn]] void fail_in_child(const std::string& failure, const char* why) {
    write_all(failure.data(), failure.size());
    write_all(why, std::strlen(why));
    _exit(127);
}

// In the child, between fork and exec: only calls that are safe there, on what the parent made.
[[noreturn]] void become(const Command& command, const std::string& output_path,
                         const std::string& errors_path, int pipe_end, char* const* argv,
                         char* const* envp, const std::string& failure) {
    setpgid(0, 0);
    const int errors = open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (errors < 0 || dup2(errors, STDERR_FILENO) < 0) {
        _exit(127);
    }
    int output = -1;
    switch (command.output) {
        case StandardOutput::captured:
        case StandardOutput::to_file:
            output = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            break;
        case StandardOutput::closed_pipe:
            // As in a shell pipeline whose reader has gone, whatever the test does with SIGPIPE.
            signal(SIGPIPE, SIG_DFL);
            output = pipe_end;
            break;
        case StandardOutput::inherited:
            output = STDOUT_FILENO;
            break;
    }
    if (output < 0 || dup2(output, STDOUT_FILENO) < 0) {
        fail_in_child(failure, ": no standard output\n");
    }
    if (!command.directory.empty() && chdir(command.directory.c_str()) != 0) {
        fail_in_child(failure, ": cannot change to its directory\n");
    }
    if (command.file_size_limit > 0) {
        signal(SIGXFSZ, command.oversize_write == OversizeWrite::fails ? SIG_IGN : SIG_DFL);
        const rlimit limit{command.file_size_limit, command.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            fail_in_child(failure, ": cannot limit the file size\n");
        }
    }
    // Group before user: once the user is no longer root, the group cannot change.
    if (command.run_as && (setgroups(0, nullptr) != 0 || setgid(command.run_as->group) != 0 ||
                           setuid(command.run_as->user) != 0)) {
        fail_in_child(failure, ": cannot take on the user to run as\n");
    }
    execve(argv[0], argv, envp);
    fail_in_child(failure, "\n");
}

}  // namespace

StartedCommand::StartedCommand(const Command& command)
    : output_(command.output), deadline_(std::chrono::steady_clock::now() + command.timeout) {
    std::vector<std::string> words = command.wrapper;
    words.insert(words.end(), command.words.begin(), command.words.end());
    if (words.empty()) {
        throw std::invalid_argument("a command needs a program");
    }
    std::vector<std::string> environment = environment_for(command);
    const std::vector<char*> argv = pointers_to(words);
    const std::vector<char*> envp = pointers_to(environment);
    const std::string output_path =
        command.output == StandardOutput::to_file ? command.output_file : capture_.file("stdout");
    const std::string errors_path = capture_.file("stderr");
    const std::string failure = "cannot start " + words.front();
    int pipe_ends[2] = {-1, -1};
    if (command.output == StandardOutput::closed_pipe && pipe2(pipe_ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make a pipe");
    }
    pid_ = fork();
    if (pid_ == 0) {
        become(command, output_path, errors_path, pipe_ends[1], argv.data(), envp.data(), failure);
    }
    if (pipe_ends[0] >= 0) {
        close(pipe_ends[0]);
        close(pipe_ends[1]);
    }
    if (pid_ < 0) {
        throw std::runtime_error("cannot fork to start " + words.front());
    }
    // Also here, so that the group exists before this returns, whoever runs first.
    setpgid(pid_, pid_);
}

StartedCommand::~StartedCommand() {
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

CommandResult StartedCommand::finish() {
    if (pid_ <= 0) {
        throw std::logic_error("the command was finished already");
    }
    int wait_status = 0;
    bool timed_out = false;
    for (;;) {
        const pid_t ended = waitpid(pid_, &wait_status, WNOHANG);
        if (ended == pid_) {
            break;
        }
        if (ended < 0 && errno != EINTR) {
            throw std::runtime_error("cannot wait for a command: " +
                                     std::string(std::strerror(errno)));
        }
        if (!timed_out && std::chrono::steady_clock::now() >= deadline_) {
            kill(-pid_, SIGKILL);
            timed_out = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pid_ = -1;
    const int status =
        WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    const std::string output =
        output_ == StandardOutput::captured ? read_file(capture_.file("stdout")) : "";
    return {status, timed_out, output, read_file(capture_.file("stderr"))};
}

CommandResult run_command(const Command& command) {
    StartedCommand started(command);
    return started.finish();
}
