// The program run as a child process, its strace probe, and scratch mounts.
#include "faults/harness.hpp"

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "messages.hpp"
#include "support/scratch.hpp"
#include "support/tools.hpp"

namespace {

// Every run and every date in these tests is in UTC, the runs' through the environment they
// inherit and the records' through the local time of this process, so that the program does not
// read the time zone file: a fault injected there would change the date rather than test the
// replacement.
struct UniversalTime {
    UniversalTime() {
        // The last argument overwrites a TZ that is already set. The constructor runs for a static
        // object, before main, so the setting is in place when the tests start their first run.
        setenv("TZ", "UTC0", 1);
        // Applies the new TZ to this process at once; not every local time function looks at the
        // variable again by itself.
        tzset();
    }
} universal_time;

// Whether users other than its owner may reach and run the file at `path`: every directory on
// the way searchable by others, the file executable by them.
bool runnable_by_others(const std::filesystem::path& path) {
    for (std::filesystem::path at = path; !at.empty() && at != at.root_path();
         at = at.parent_path()) {
        struct stat status;
        if (stat(at.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

const std::string& program_under_test() {
    static std::optional<ScratchDirectory> copy_place;
    static const std::string program = [] {
        if (runnable_by_others(QUELVANT_BINARY)) {
            return std::string(QUELVANT_BINARY);
        }
        copy_place.emplace();
        const std::string copy = copy_place->file("quelvant");
        std::filesystem::copy_file(QUELVANT_BINARY, copy);
        std::filesystem::permissions(copy, std::filesystem::perms(0755));
        std::filesystem::permissions(copy_place->path(), std::filesystem::perms(0755));
        return copy;
    }();
    return program;
}

namespace {

// The words of QUELVANT_TEST_WRAPPER, split at white space; none when it is not set.
std::vector<std::string> identity_wrapper() {
    std::vector<std::string> words;
    const char* given = std::getenv("QUELVANT_TEST_WRAPPER");
    std::istringstream listed(given != nullptr ? given : "");
    for (std::string word; listed >> word;) {
        words.push_back(word);
    }
    return words;
}

}  // namespace

Command quelvant_in(const std::string& directory, const std::vector<std::string>& wrapper) {
    Command command;
    command.words = {program_under_test()};
    command.directory = directory;
    // Outermost, so that strace and the test's other wrappers are in the identity too. The
    // identity's program ends by exec, so that the process started is still the one the test's
    // own wrapper runs in.
    static const std::vector<std::string> identity = identity_wrapper();
    command.wrapper = identity;
    command.wrapper.insert(command.wrapper.end(), wrapper.begin(), wrapper.end());
    return command;
}

std::string strace_unusable_reason() {
#if defined(QUELVANT_SANITIZED)
    return "the program is built with sanitizers; the strace tests run in the default build";
#else
    const std::string strace = find_tool("strace");
    if (strace.empty()) {
        return "strace is not installed";
    }
    // An installed strace may still be refused ptrace, so it is tried on a trivial program. strace
    // exits with the status of what it traced: 0 means that the tracing and the program both
    // worked.
    Command probe;
    probe.words = {"/bin/true"};
    probe.wrapper = {strace, "-o", "/dev/null"};
    probe.timeout = std::chrono::seconds(30);
    if (run_command(probe).status != 0) {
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
            if (length > 0 &&
                std::string(target, static_cast<std::size_t>(length)) == program_under_test()) {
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
        // The line starts with the call's number and a space. The space belongs to the prefix
        // looked for: without it, 7 would match a line that starts with "74 ".
        return read_file(path).rfind(std::to_string(number) + " ", 0) == 0;
    } catch (const std::exception&) {
        // The process may end between the check above and the read.
        return false;
    }
}

// Samples every 10 ms, so only a call that lasts longer is sure to be seen, such as one held by
// strace_delaying. A process that has ended uses up the whole timeout.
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

bool is_table_message(const std::string& output) {
    // The cast needs the enumerators to run from 0 without gaps. The whole output must match, so
    // any text before or after the message fails.
    for (int index = 0; index < fatal_message_count; ++index) {
        if (output ==
            "\n" + std::string(fatal_message_text(static_cast<FatalMessage>(index))) + "\n") {
            return true;
        }
    }
    return false;
}

bool is_reason_line(const std::string& errors) {
    const std::string start = "quelvant: ";
    // In "quelvant: a: b\n" the search starts at 10 and finds 11; the reason starts at 13, before
    // the newline at 14. With no reason, 13 is the newline itself and the line is refused. Empty
    // input fails the prefix test first.
    const std::size_t reason = errors.find(": ", start.size());
    return errors.rfind(start, 0) == 0 && reason != std::string::npos &&
           reason + 2 < errors.size() - 1 && errors.find('\n') == errors.size() - 1;
}

ScratchMount::~ScratchMount() {
    if (!target_.empty()) {
        // Detaching works even while something still uses the mount. One target is remembered, so
        // an object serves one mount, and it must be destroyed before the directory that holds the
        // mount point.
        umount2(target_.c_str(), MNT_DETACH);
    }
}

std::string ScratchMount::mount_tmpfs(const std::string& target, const std::string& size) {
    // A disk's root directory, not the tmpfs default of a sticky one that everyone may write.
    const std::string options = "size=" + size + ",mode=0755";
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
    // Set before the remount, so that the destructor also unmounts a bind that could not be made
    // read-only. Two calls are needed because the kernel ignores MS_RDONLY when it first makes a
    // bind.
    target_ = target;
    if (mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        return "cannot make the bind mount read-only: " + std::string(std::strerror(errno));
    }
    return "";
}

std::string ScratchMount::mount_image(const std::string& image, const std::string& type,
                                      const std::string& target) {
    const std::string mount_tool = find_tool("mount");
    if (mount_tool.empty()) {
        return "the mount tool is not installed";
    }
    Command command;
    // The tool attaches the image to a loop device, which the mount system call does not do.
    command.words = {mount_tool, "-t", type, "-o", "loop", image, target};
    command.timeout = std::chrono::seconds(60);
    const CommandResult mounted = run_command(command);
    if (mounted.status != 0) {
        return "cannot mount a " + type + " image here (needs root, loop devices and the " + type +
               " module): " + mounted.errors;
    }
    target_ = target;
    return "";
}

std::string ScratchMount::mount_overlay(const std::string& lower, const std::string& upper,
                                        const std::string& work, const std::string& target) {
    // A comma in a path would end its option, and a colon in `lower` would split it into layers.
    const std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", target.c_str(), "overlay", 0, options.c_str()) != 0) {
        return "cannot mount an overlay (needs root and the overlay module): " +
               std::string(std::strerror(errno));
    }
    target_ = target;
    return "";
}

bool same_filesystem(const std::string& first, const std::string& second) {
    struct stat one;
    struct stat two;
    // Also false when either path cannot be examined.
    return stat(first.c_str(), &one) == 0 && stat(second.c_str(), &two) == 0 &&
           one.st_dev == two.st_dev;
}

DirectoryUnder::DirectoryUnder(const std::string& base) {
    std::string name = base + "/quelvant-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in the string's own buffer.
    if (mkdtemp(name.data()) == nullptr) {
        throw std::runtime_error("cannot make a directory under " + base);
    }
    path_ = name;
}

DirectoryUnder::~DirectoryUnder() {
    std::error_code ignored;
    // The error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string message(FatalMessage which) {
    return "\n" + std::string(fatal_message_text(which)) + "\n";
}

std::vector<std::string> strace_delaying(const Delay& delay) {
    // find_tool gives an empty word without strace, so callers ask strace_unusable_reason first.
    // --seccomp-bpf works only together with -f.
    std::vector<std::string> options = {find_tool("strace"), "-f"};
    if (delay.only_these_calls_stop) {
        options.push_back("--seccomp-bpf");
    }
    // A delay of 300000 at the entry of fsync, the rest left at its defaults, gives
    // "inject=fsync:delay_enter=300000:when=1".
    std::string inject = "inject=" + delay.syscalls +
                         ":delay_enter=" + std::to_string(delay.entry_microseconds);
    if (delay.exit_microseconds > 0) {
        inject += ":delay_exit=" + std::to_string(delay.exit_microseconds);
    }
    if (delay.first_call_only) {
        inject += ":when=1";
    }
    // -o keeps strace's own lines out of standard error, which the tests compare with what the
    // program writes.
    options.insert(options.end(), {"-o", delay.trace, "-e", "trace=" + delay.syscalls, "-e", inject});
    return options;
}
