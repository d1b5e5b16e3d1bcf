// Test support for the replacement tests: the built program run in a directory, under strace when
// asked, and scratch mounts.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "messages.hpp"
#include "support/command.hpp"

// The temporary file's name, as the program makes it.
inline constexpr char temporary_name[] = "quelvant.!!!";

// A message of the table as the program prints it: "\n<text>\n".
std::string message(FatalMessage which);

// The built program, where every user the tests run it as can run it: in a build tree that others
// may not enter (a checkout in root's home, /root), a copy of it in the temporary directory.
const std::string& program_under_test();

// The program under test, to be run in `directory` after `wrapper` (such as strace and its
// options). The words of QUELVANT_TEST_WRAPPER, when it is set, come before both: a program that
// puts the run in the identity the tests are to meet it in (`tools/identity sandbox` puts it in
// the service units' sandbox) while the test and its writers stay outside.
Command quelvant_in(const std::string& directory, const std::vector<std::string>& wrapper = {});

// Why the program cannot be run under strace here, or empty: strace missing or unable to trace,
// or a sanitizer build, whose runtime does I/O of its own that injected faults would hit and
// whose leak checker does not work under ptrace.
std::string strace_unusable_reason();

// How strace holds the program at some of its calls, to let something happen meanwhile.
struct Delay {
    std::string syscalls;         // as strace names them: "fsync", "?rename,?renameat"
    int entry_microseconds;       // held this long at the entry of each such call
    int exit_microseconds = 0;    // and this long at its exit
    bool first_call_only = true;  // only the first such call, else every one
    std::string trace = "/dev/null";
    // Stops the program at the calls traced alone: a run stopped at every call would leave wider
    // gaps between its calls than any real one.
    bool only_these_calls_stop = false;
};

// strace and its options for the delay, to put before the program.
std::vector<std::string> strace_delaying(const Delay& delay);

// The program that strace runs, once it runs: strace starts short-lived probes of its own first.
// -1 when it never appears.
pid_t traced_program(pid_t strace);

// Whether `process` is in (or stopped at the entry of) the system call numbered `number`.
bool in_system_call(pid_t process, long number);

// Waits, for at most `timeout_seconds`, until `process` is in the system call `number`.
bool wait_for_system_call(pid_t process, long number, int timeout_seconds = 60);

// The message table's texts as the program prints them: "\n<text>\n".
bool is_table_message(const std::string& output);
// The one line the program writes to standard error beside a message: "quelvant: <file>: <why>".
bool is_reason_line(const std::string& errors);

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
    // The file system image `image` of type `type`, through a loop device (the mount tool).
    std::string mount_image(const std::string& image, const std::string& type,
                            const std::string& target);
    // An overlay of the directory `upper` (with its work directory `work`) over `lower`.
    std::string mount_overlay(const std::string& lower, const std::string& upper,
                              const std::string& work, const std::string& target);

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
