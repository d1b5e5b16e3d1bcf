// The program run as a child process, sample logs, and scratch mounts.
#include "faults/harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "end_to_end/cases.hpp"
#include "end_to_end/host_programs.hpp"
#include "fatal.hpp"
#include "support/scratch.hpp"

namespace {

// Every run and every date in these tests is in UTC, so that the program does not read the time
// zone file: a fault injected there would change the date rather than test the replacement.
struct UniversalTime {
    UniversalTime() {
        setenv("TZ", "UTC0", 1);
        tzset();
    }
} universal_time;

std::tm today() {
    const std::time_t now = std::time(nullptr);
    std::tm date{};
    gmtime_r(&now, &date);
    return date;
}

}  // namespace

ProgramRun::ProgramRun(const std::string& directory, const std::vector<std::string>& wrapper,
                       std::uint64_t file_size_limit) {
    const std::string output_path = capture_.file("stdout");
    const std::string errors_path = capture_.file("stderr");
    std::vector<std::string> command = wrapper;
    command.push_back(QUELVANT_BINARY);
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("cannot fork");
    }
    if (pid_ == 0) {
        const int output = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errors = open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (output < 0 || errors < 0 || dup2(output, STDOUT_FILENO) < 0 ||
            dup2(errors, STDERR_FILENO) < 0 || close(output) != 0 || close(errors) != 0 ||
            chdir(directory.c_str()) != 0) {
            _exit(126);
        }
        if (file_size_limit > 0) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{file_size_limit, file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                _exit(126);
            }
        }
        exec_command(command);
        _exit(126);
    }
}

ProgramRun::~ProgramRun() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

RunResult ProgramRun::finish(int timeout_seconds) {
    int wait_status = 0;
    const std::time_t deadline = std::time(nullptr) + timeout_seconds;
    for (;;) {
        const pid_t ended = waitpid(pid_, &wait_status, WNOHANG);
        if (ended == pid_) {
            break;
        }
        if (ended < 0) {
            throw std::runtime_error("cannot wait for the program");
        }
        if (std::time(nullptr) > deadline) {
            kill(pid_, SIGKILL);
        }
        usleep(1000);
    }
    pid_ = -1;
    const int status =
        WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return {status, read_file(capture_.file("stdout")), read_file(capture_.file("stderr"))};
}

RunResult run_program(const std::string& directory, const std::vector<std::string>& wrapper,
                      std::uint64_t file_size_limit) {
    ProgramRun run(directory, wrapper, file_size_limit);
    return run.finish();
}

std::string strace_path() {
    const char* path = std::getenv("PATH");
    std::string directories = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= directories.size()) {
        std::size_t end = directories.find(':', start);
        if (end == std::string::npos) {
            end = directories.size();
        }
        const std::string candidate = directories.substr(start, end - start) + "/strace";
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

std::string strace_unusable_reason() {
#if defined(QUELVANT_SANITIZED)
    return "the program is built with sanitizers; the strace tests run in the default build";
#else
    const std::string strace = strace_path();
    if (strace.empty()) {
        return "strace is not installed";
    }
    ScratchDirectory probe;
    std::vector<std::string> command = {strace, "-o", "/dev/null", "/bin/true"};
    std::vector<char*> argv;
    for (std::string& word : command) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, STDERR_FILENO) < 0) {
            _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(126);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return "strace cannot trace here (no ptrace permission?)";
    }
    return "";
#endif
}

pid_t traced_program(pid_t strace) {
    const std::string children =
        "/proc/" + std::to_string(strace) + "/task/" + std::to_string(strace) + "/children";
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::string listed;
        try {
            listed = read_file(children);
        } catch (const std::exception&) {
        }
        std::size_t start = 0;
        while (start < listed.size()) {
            const std::size_t end = listed.find(' ', start);
            const std::string pid = listed.substr(start, end - start);
            start = end == std::string::npos ? listed.size() : end + 1;
            char target[4096];
            const std::string exe = "/proc/" + pid + "/exe";
            const ssize_t length = readlink(exe.c_str(), target, sizeof target - 1);
            if (length > 0 && std::string(target, static_cast<std::size_t>(length)) ==
                                  std::string(QUELVANT_BINARY)) {
                return static_cast<pid_t>(std::stol(pid));
            }
        }
        usleep(500);
    }
    return -1;
}

bool in_system_call(pid_t process, long number) {
    const std::string path = "/proc/" + std::to_string(process) + "/syscall";
    if (!file_exists(path)) {
        return false;
    }
    try {
        return read_file(path).rfind(std::to_string(number) + " ", 0) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

bool wait_for_system_call(pid_t process, long number, int timeout_seconds) {
    const std::time_t deadline = std::time(nullptr) + timeout_seconds;
    while (!in_system_call(process, number)) {
        if (std::time(nullptr) > deadline) {
            return false;
        }
        // Seldom: reading where a running process is in its calls makes it wait to be descheduled.
        usleep(10000);
    }
    return true;
}

SampleLog sample_log(int records, const std::string& tag) {
    // Days ago: kept ones well inside the window, purged ones well outside it, and an empty line
    // that goes with the record before it.
    static const char* const ages[] = {"0", "100", "1", "200", "5", "300", "12"};
    SampleLog log;
    const std::tm date = today();
    for (int index = 0; index < records; ++index) {
        const char* age = ages[index % 7];
        const bool kept = std::strcmp(age, "100") != 0 && std::strcmp(age, "200") != 0 &&
                          std::strcmp(age, "300") != 0;
        std::string line = with_dates(
            std::string("+ {") + age + "} 10:00:00 " + tag + " " + std::to_string(index) + "\r\n",
            date);
        if (index % 7 == 1) {
            line += "\r\n";
        }
        log.before += line;
        if (kept) {
            log.after += line;
        }
    }
    return log;
}

std::string dated(const std::string& text) {
    return with_dates(text, today());
}

std::string config_for(const std::string& log_path) {
    return "NUMBER OF DAYS = 30\r\nLOG FILE = " + log_path + "\r\nDEBUG = N\r\n";
}

bool is_table_message(const std::string& output) {
    for (int index = 0; index < fatal_message_count; ++index) {
        if (output ==
            "\n" + std::string(fatal_message_text(static_cast<FatalMessage>(index))) + "\n") {
            return true;
        }
    }
    return false;
}

ScratchMount::~ScratchMount() {
    if (!target_.empty()) {
        umount2(target_.c_str(), MNT_DETACH);
    }
}

std::string ScratchMount::mount_tmpfs(const std::string& target, const std::string& size) {
    const std::string options = "size=" + size;
    if (mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return "cannot mount a tmpfs (needs root and mount permission): " +
               std::string(std::strerror(errno));
    }
    target_ = target;
    return "";
}

std::string ScratchMount::mount_read_only_bind(const std::string& source,
                                               const std::string& target) {
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return "cannot bind-mount (needs root and mount permission): " +
               std::string(std::strerror(errno));
    }
    target_ = target;
    if (mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        return "cannot make the bind mount read-only: " + std::string(std::strerror(errno));
    }
    return "";
}

bool same_filesystem(const std::string& first, const std::string& second) {
    struct stat one;
    struct stat two;
    return stat(first.c_str(), &one) == 0 && stat(second.c_str(), &two) == 0 &&
           one.st_dev == two.st_dev;
}

DirectoryUnder::DirectoryUnder(const std::string& base) {
    std::string name = base + "/quelvant-test-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) {
        throw std::runtime_error("cannot make a directory under " + base);
    }
    path_ = name;
}

DirectoryUnder::~DirectoryUnder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}
