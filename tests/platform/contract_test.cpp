// The seam's contract, held against the backend it is linked with: built for POSIX and run
// natively, and cross-built for Windows and run under Wine (the DOS layer is covered by the
// DOSBox suites). No test framework, so that the one source builds with the cross compiler alone.
// A second copy of the program, started by the first, holds the locks that must keep it waiting.
//
// usage: platform_contract [hold-lock FILE | hold-directory-lock DIRECTORY | write-open FILE |
// write-open-from-a-thread FILE | write-open-waiting-for-lock FILE] (run in a scratch directory; it works in a folder of its own
// there and removes it)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/platform.hpp"
#include "platform_limits.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using platform::Problem;
using platform::Status;

// Shared by the checks of this process and never reset; main prints it at the end and exits with 0
// only if it is still 0. The second copy is a process of its own and answers through its exit
// status instead.
int failures = 0;

// A failed check is printed and counted but stops nothing, so the rows after it still run. Code
// that cannot go on without a result has to test it again itself, as the lease and lock rows do.
void check(bool holds, const std::string& what) {
    std::printf("%s %s\n", holds ? "ok     " : "FAILED ", what.c_str());
    if (!holds) {
        ++failures;
    }
}

const char* problem_name(Problem problem) {
    switch (problem) {
        case Problem::none:
            return "none";
        case Problem::absent:
            return "absent";
        case Problem::not_regular:
            return "not_regular";
        case Problem::symbolic_link:
            return "symbolic_link";
        case Problem::planted:
            return "planted";
        case Problem::not_allowed:
            return "not_allowed";
        case Problem::unsupported:
            return "unsupported";
        case Problem::timed_out:
            return "timed_out";
        case Problem::half_done:
            return "half_done";
        case Problem::busy:
            return "busy";
        case Problem::failed:
            return "failed";
    }
    // Reached only by a value that matches no case above; a new Problem needs its own case to be
    // named in the output.
    return "?";
}

// The problem and system code that came back are printed on a pass as well as on a failure. If
// busy is expected and failed comes back with code 5, the line ends in "(failed, system code 5)".
void check_problem(const Status& status, Problem expected, const std::string& what) {
    check(status.problem == expected, what + " (" + problem_name(status.problem) + ", system code " +
                                          std::to_string(status.system_error) + ")");
}

// A file that cannot be opened gives a marker that none of the expected texts equals, so a missing
// file fails a comparison instead of passing for an empty one.
std::string contents_of(const char* path) {
    const platform::Result<platform::FileHandle> file =
        platform::open_for_reading(path, platform::Opening::settings);
    if (!file.ok()) {
        return "<cannot open>";
    }
    std::string text;
    char buffer[64];
    // A read of 0 bytes is the end of the file. A read error ends the loop in the same way, and
    // the caller then compares whatever was gathered before it.
    for (;;) {
        const platform::Result<std::size_t> got = platform::read(file.value, buffer, sizeof buffer);
        if (!got.ok() || got.value == 0) {
            break;
        }
        text.append(buffer, got.value);
    }
    platform::close(file.value);
    return text;
}

// Gives false when the name is already taken, since create_new refuses it. With an empty text it
// also makes the "held" and "release" files by which the two processes signal each other.
bool make_file(const char* path, const std::string& text) {
    const platform::Result<platform::FileHandle> file = platform::create_new(path);
    if (!file.ok()) {
        return false;
    }
    const bool written = platform::write_all(file.value, text.data(), text.size()).ok();
    // The close stands first so that it runs after a failed write too; with the operands swapped,
    // && would skip it and leave the handle open.
    return platform::close(file.value).ok() && written;
}

// An existing directory counts as a failure on both systems. main relies on this to stop rather
// than work in a folder that is already there.
bool make_directory(const char* path) {
#if defined(_WIN32)
    return CreateDirectoryA(path, nullptr) != 0;
#else
    return ::mkdir(path, 0700) == 0;
#endif
}

// Both calls remove only an empty directory and the result is dropped, so a file left behind by a
// check keeps its folder in place.
void remove_directory(const char* path) {
#if defined(_WIN32)
    RemoveDirectoryA(path);
#else
    ::rmdir(path);
#endif
}

// Starts this program again with the given arguments; it holds a lock until "release" appears.
struct Holder {
#if defined(_WIN32)
    // Filled in by start_holder; it carries a process and a thread handle, and finish_holder
    // closes both.
    PROCESS_INFORMATION process{};
#else
    pid_t process = -1;
#endif
};

// True means that a process was started, not that it has the lock; the caller learns that from the
// "held" file. The copy inherits the current directory, so the relative names mean the same files
// in both processes.
bool start_holder(const char* mode, const char* path, Holder& holder) {
#if defined(_WIN32)
    char self[MAX_PATH];
    if (GetModuleFileNameA(nullptr, self, sizeof self) == 0) {
        return false;
    }
    // The program is found from the first word of this command line, as no separate name is
    // passed, so the quotes keep a path with spaces in one piece. The path argument is quoted for
    // the same reason.
    std::string command = std::string("\"") + self + "\" " + mode + " \"" + path + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    return CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &holder.process) != 0;
#else
    // The child replaces itself with this same program, found through /proc although main has
    // changed directory. If that fails it leaves by _exit, which does not flush the output buffer
    // copied from the parent and so prints nothing twice; finish_holder then sees 127.
    holder.process = ::fork();
    if (holder.process == 0) {
        ::execl("/proc/self/exe", "platform_contract", mode, path, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return holder.process > 0;
#endif
}

// Gives the copy's exit status: 0 when it held the lock and was told to let go, 2 when it could
// not take the lock, 3 when a signal file could not be made or did not come.
int finish_holder(Holder& holder) {
#if defined(_WIN32)
    // Longer than the copy's own limits together, ten seconds for the lock and ten for "release".
    // If the wait still runs out, the status read next is the one for a running process, which is
    // not 0 and fails the check.
    WaitForSingleObject(holder.process.hProcess, 30000);
    // Starts as a failure, so that a query that gives no status does not pass for success.
    DWORD status = 1;
    GetExitCodeProcess(holder.process.hProcess, &status);
    CloseHandle(holder.process.hProcess);
    CloseHandle(holder.process.hThread);
    return static_cast<int>(status);
#else
    int status = 0;
    ::waitpid(holder.process, &status, 0);
    // A process ended by a signal has no exit status of its own; 128 stands in for it, as anything
    // but 0 fails the caller's check.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
#endif
}

// Waits, for ten seconds at the most, until `path` exists.
bool appears(const char* path) {
    // Measured on the monotonic clock, so setting the system's time neither shortens nor stretches
    // the wait.
    const std::int64_t deadline = platform::monotonic_milliseconds() + 10000;
    // Anything but present keeps the loop going, an unknown answer included. A directory of that
    // name would never end the wait, since presence answers absent for one.
    while (platform::presence(path) != platform::Presence::present) {
        if (platform::monotonic_milliseconds() > deadline) {
            return false;
        }
        platform::pause_milliseconds(5);
    }
    return true;
}

// The second copy: takes the lock, says so, and keeps it until told to let it go.
int hold(const char* mode, const char* path) {
    platform::FileHandle held;
    const std::int64_t deadline = platform::monotonic_milliseconds() + 10000;
    if (std::strcmp(mode, "hold-lock") == 0) {
        const platform::Result<platform::FileHandle> file =
            platform::open_for_reading(path, platform::Opening::log);
        if (!file.ok() || !platform::lock(file.value, deadline).ok()) {
            return 2;
        }
        held = file.value;
    } else {
        const platform::Result<platform::FileHandle> lock =
            platform::lock_directory(path, deadline);
        if (!lock.ok()) {
            return 2;
        }
        held = lock.value;
    }
    if (!make_file("held", "") || !appears("release")) {
        return 3;
    }
    return 0;
}

#if !defined(_WIN32)
// Whether this process's own table of descriptors, as /proc shows it, lists none: its main
// thread has ended.
bool own_table_empty() {
    DIR* descriptors = ::opendir("/proc/self/fd");
    if (descriptors == nullptr) {
        return true;
    }
    bool empty = true;
    while (const struct dirent* entry = ::readdir(descriptors)) {
        empty = empty && entry->d_name[0] == '.';
    }
    ::closedir(descriptors);
    return empty;
}

void* write_on_after_main(void*) {
    const std::int64_t deadline = platform::monotonic_milliseconds() + 10000;
    while (!own_table_empty()) {
        if (platform::monotonic_milliseconds() > deadline) {
            ::_exit(3);
        }
        platform::pause_milliseconds(1);
    }
    ::_exit(make_file("held", "") && appears("release") ? 0 : 3);
}

// The second copy as a writer: holds the file open for writing until told to let it go, in its
// main thread, or in another once the main thread has ended.
int keep_open_for_writing(const char* mode, const char* path) {
    const platform::Result<platform::FileHandle> file = platform::open_for_appending(path);
    if (!file.ok()) {
        return 2;
    }
    if (std::strcmp(mode, "write-open") == 0) {
        return make_file("held", "") && appears("release") ? 0 : 3;
    }
    if (std::strcmp(mode, "write-open-moving") == 0) {
        // Moves its descriptor among 3 to 9 every millisecond, never without one on the file.
        int descriptor = static_cast<int>(file.value.native);
        if (!make_file("held", "")) {
            return 3;
        }
        while (platform::presence("release") != platform::Presence::present) {
            const int next = descriptor >= 9 || descriptor < 3 ? 3 : descriptor + 1;
            if (::dup2(descriptor, next) < 0) {
                return 3;
            }
            ::close(descriptor);
            descriptor = next;
            ::usleep(1000);
        }
        return 0;
    }
    if (std::strcmp(mode, "write-open-waiting-for-lock") == 0) {
        if (!make_file("held", "")) {
            return 3;
        }
        return platform::lock(file.value, platform::monotonic_milliseconds() + 20000).ok() ? 0
                                                                                           : 3;
    }
    pthread_t writer;
    if (::pthread_create(&writer, nullptr, write_on_after_main, nullptr) != 0) {
        return 2;
    }
    ::pthread_exit(nullptr);
}

// Where leases may be had, a process that holds the file open for writing is among its writers,
// one whose main thread has ended while another holds it open among them too, one that keeps
// moving its descriptor at every look, and none once it has ended.
void check_writers_seen() {
    for (const char* mode : {"write-open", "write-open-from-a-thread", "write-open-moving"}) {
        make_file("written", "");
        const platform::Result<platform::FileHandle> reader =
            platform::open_for_reading("written", platform::Opening::log);
        Holder holder;
        if (!reader.ok() || !start_holder(mode, "written", holder)) {
            check(false, std::string(mode) + ": the second copy starts");
            continue;
        }
        check(appears("held"), std::string(mode) + ": the second copy has the file open");
        const auto id = static_cast<std::uint32_t>(holder.process);
        int looks_listing = 0;
        for (int look = 0; look < 100; ++look) {
            looks_listing += platform::writers_of(reader.value).holds(id) ? 1 : 0;
        }
        check(looks_listing == 100, std::string(mode) + ": writers_of lists it at every look (" +
                                        std::to_string(looks_listing) + " of 100)");
        platform::ProcessList asked;
        asked.add(id);
        asked.add(static_cast<std::uint32_t>(::getpid()));
        const platform::ProcessList among = platform::writers_among(reader.value, asked);
        check(among.holds(id) && among.count == 1,
              std::string(mode) + ": writers_among lists it, and not a reader asked about");
        make_file("release", "");
        check(finish_holder(holder) == 0, std::string(mode) + ": the second copy ends");
        check(!platform::writers_of(reader.value).holds(id),
              std::string(mode) + ": and is not listed once it has ended");
        check(!platform::writers_among(reader.value, asked).holds(id),
              std::string(mode) + ": by writers_among neither");
        platform::close(reader.value);
        platform::remove("held");
        platform::remove("release");
        platform::remove("written");
    }
}

// A process blocked in the wait for the lock that this one holds on the file, with the file open
// for writing, is among its lock waiters as the call it is in shows; one that holds it open
// without waiting is not.
void check_lock_waiters_seen() {
    make_file("written", "");
    const platform::Result<platform::FileHandle> reader =
        platform::open_for_reading("written", platform::Opening::log);
    if (!reader.ok() || !platform::lock(reader.value, 0).ok()) {
        check(false, "the file is opened and locked");
        return;
    }
    Holder waiting;
    Holder writing;
    if (!start_holder("write-open-waiting-for-lock", "written", waiting) || !appears("held")) {
        check(false, "the waiting copy starts");
        return;
    }
    platform::remove("held");
    if (!start_holder("write-open", "written", writing) || !appears("held")) {
        check(false, "the writing copy starts");
        return;
    }
    platform::ProcessList asked;
    asked.add(static_cast<std::uint32_t>(waiting.process));
    asked.add(static_cast<std::uint32_t>(writing.process));
    // Until the waiting copy has come to its wait.
    bool listed = false;
    platform::ProcessList waiters;
    for (int attempt = 0; attempt < 400 && !listed; ++attempt) {
        waiters = platform::lock_waiters_among(reader.value, asked);
        listed = waiters.holds(static_cast<std::uint32_t>(waiting.process));
        if (!listed) {
            platform::pause_milliseconds(5);
        }
    }
    check(listed, "lock_waiters_among lists a copy blocked in the wait for the lock");
    check(!waiters.holds(static_cast<std::uint32_t>(writing.process)),
          "and not one that only holds the file open");
    make_file("release", "");
    platform::unlock(reader.value);
    check(finish_holder(waiting) == 0, "the waiting copy takes the lock once it is let go");
    check(finish_holder(writing) == 0, "the writing copy ends");
    platform::close(reader.value);
    platform::remove("held");
    platform::remove("release");
    platform::remove("written");
}
#endif

// A lock that another process holds keeps this one waiting until the deadline, then gives up
// with timed_out; once it is let go, the lock is taken.
void check_lock_held_elsewhere(const char* mode, const char* path) {
    Holder holder;
    if (!start_holder(mode, path, holder)) {
        check(false, std::string(mode) + ": the second copy starts");
        return;
    }
    // Without this wait, this process could reach the lock before the copy does, and nothing would
    // time out.
    check(appears("held"), std::string(mode) + ": the second copy takes the lock");
    // Far shorter than the ten seconds for which the copy waits for "release", so the copy still
    // has the lock when this wait ends.
    constexpr int wait = 300;
    // Taken before the attempt, so that the deadline and the measured time count from the same
    // moment.
    const std::int64_t started = platform::monotonic_milliseconds();
    Status waited;
    platform::FileHandle file;
    platform::FileHandle directory_lock;
    if (std::strcmp(mode, "hold-lock") == 0) {
        // This handle outlives the attempt that times out and is locked again further down; the
        // directory lock has no handle to keep and is asked for anew.
        file = platform::open_for_reading(path, platform::Opening::log).value;
        // The second argument is a moment on the monotonic clock, not a duration: started at 5000,
        // the wait ends at 5300.
        waited = platform::lock(file, started + wait);
    } else {
        const platform::Result<platform::FileHandle> lock =
            platform::lock_directory(path, started + wait);
        waited = lock.status;
    }
    const std::int64_t took = platform::monotonic_milliseconds() - started;
    check_problem(waited, Problem::timed_out, std::string(mode) + ": held elsewhere, it times out");
    // Allows 20 ms for coarse clocks, so 280 ms passes and 279 fails. Only giving up too early is
    // caught here, not too late.
    check(took >= wait - 20, std::string(mode) + ": and only at its deadline (waited " +
                                 std::to_string(took) + " ms of " + std::to_string(wait) + ")");
    // The copy sees this file at its next look and ends. finish_holder waits for that end, so the
    // lock is free before the second attempt.
    make_file("release", "");
    check(finish_holder(holder) == 0, std::string(mode) + ": the second copy lets it go");
    const std::int64_t later = platform::monotonic_milliseconds() + 5000;
    if (std::strcmp(mode, "hold-lock") == 0) {
        check(platform::lock(file, later).ok(), "hold-lock: let go, it is taken");
        platform::close(file);
    } else {
        const platform::Result<platform::FileHandle> lock = platform::lock_directory(path, later);
        check(lock.ok(), "hold-directory-lock: let go, it is taken");
        if (lock.ok()) {
            directory_lock = lock.value;
            platform::unlock_directory(directory_lock);
        }
    }
    // Both signal files must go before the next mode is tried: an old "held" would end the wait
    // for the copy at once, and would also stop the copy from making its own.
    platform::remove("held");
    platform::remove("release");
}

void check_files() {
    const platform::Result<platform::FileHandle> made = platform::create_new("file");
    check(made.ok(), "create_new makes a file");
    check_problem(platform::create_new("file").status, Problem::failed,
                  "create_new refuses a name that is taken");
    const std::string text = "0123456789abcdef";
    check(platform::write_all(made.value, text.data(), text.size()).ok(), "write_all writes");
    check(platform::sync(made.value).ok(), "sync succeeds");
    const platform::Result<platform::FileInfo> written = platform::info(made.value);
    check(written.ok() && written.value.size == text.size(), "info gives the size written");
    check(written.ok() && written.value.links == 1, "a new file has one name");
    char last = 0;
    check(platform::read_at(made.value, text.size() - 1, &last, 1).value == 1 && last == 'f',
          "read_at reads the new file's last byte");
    check(platform::close(made.value).ok(), "close succeeds");

    const platform::Result<platform::FileHandle> opened =
        platform::open_for_reading("file", platform::Opening::log);
    check(opened.ok(), "open_for_reading opens a regular file");
    char buffer[4];
    check(platform::read(opened.value, buffer, 4).value == 4 &&
              std::memcmp(buffer, "0123", 4) == 0,
          "read reads from the start");
    check(platform::read_at(opened.value, 10, buffer, 4).value == 4 &&
              std::memcmp(buffer, "abcd", 4) == 0,
          "read_at reads at its offset");
    const platform::Result<std::uint64_t> position = platform::position(opened.value);
    check(position.ok() && position.value == 4, "read_at leaves the place where reads go on");
    check(platform::read(opened.value, buffer, 4).value == 4 &&
              std::memcmp(buffer, "4567", 4) == 0,
          "read goes on where it stopped");
    const platform::Result<std::size_t> past_end = platform::read_at(opened.value, 100, buffer, 4);
    check(past_end.ok() && past_end.value == 0, "read_at past the end reads 0");
    // A failed transfer answers with the system's own error, for the reason line.
    const platform::Status refused = platform::write_all(opened.value, "x", 1);
    check(!refused.ok() && refused.system_error != 0,
          "write_all to a file open for reading fails with the system's error");
    const platform::Result<platform::FileInfo> by_handle = platform::info(opened.value);
    const platform::Result<platform::FileInfo> by_name = platform::info_at("file");
    check(by_handle.ok() && by_name.ok() && by_handle.value.identity == by_name.value.identity,
          "info and info_at tell the same file");
    platform::close(opened.value);

    const platform::Result<platform::FileHandle> appending = platform::open_for_appending("file");
    check(appending.ok(), "open_for_appending opens a regular file");
    check(platform::write_all(appending.value, "!", 1).ok(), "write_all appends");
    platform::close(appending.value);
    check(contents_of("file") == text + "!", "an appended byte goes to the end");

    // A handle open for writing counts whoever holds it, this process too: the run never asks about
    // a file that it holds open for writing.
    if constexpr (platform::capabilities.open_writers_known) {
        const platform::Result<platform::FileHandle> reading =
            platform::open_for_reading("file", platform::Opening::log);
        check(platform::writers_holding("file") == platform::Presence::absent,
              "writers_holding: a file open for reading alone has no writer");
        const platform::Result<platform::FileHandle> writing = platform::open_for_appending("file");
        check(writing.ok() && platform::writers_holding("file") == platform::Presence::present,
              "writers_holding: a file open for appending has one");
        platform::close(writing.value);
        check(platform::writers_holding("file") == platform::Presence::absent,
              "writers_holding: once it is closed, none");
        platform::close(reading.value);
        check(platform::writers_holding("missing") == platform::Presence::absent,
              "writers_holding: no file of the name has none");
    } else {
        check(platform::writers_holding("file") == platform::Presence::unknown,
              "writers_holding: unknown where the system cannot tell");
    }

    check_problem(platform::open_for_reading("missing", platform::Opening::settings).status,
                  Problem::absent, "open_for_reading of a missing name");
    check(platform::presence("file") == platform::Presence::present, "presence of a file");
    check(platform::presence("missing") == platform::Presence::absent, "presence of nothing");
    check(platform::names_same_file("file", "./file"), "names_same_file: two spellings");
    check(!platform::names_same_file("file", "missing"), "names_same_file: nothing is no file");
}

// Needs "file" from check_files in the current folder, for the row that compares it with the
// directory.
void check_directories() {
    check(make_directory("folder"), "a directory is made for the rows below");
    check_problem(platform::open_for_reading("folder", platform::Opening::settings).status,
                  Problem::not_regular, "open_for_reading of a directory");
    check(!platform::create_new("folder").ok(), "create_new over a directory fails");
    // The kind of failure is left open, as systems answer differently here; only absent is ruled
    // out, because callers would take that to mean that nothing is there.
    const Status removed = platform::remove("folder");
    check(!removed.ok() && removed.problem != Problem::absent,
          std::string("remove of a directory fails, not as absent (") +
              problem_name(removed.problem) + ")");
    // presence speaks of files, so a directory that exists still counts as absent, while info_at
    // in the next row does answer for it.
    check(platform::presence("folder") == platform::Presence::absent,
          "presence of a directory: no file");
    check(platform::info_at("folder").ok(), "info_at of a directory");
    check(!platform::names_same_file("file", "folder"), "a file is not its directory");

    // The length includes the last separator: "a/b/" is 4 characters. A bare name has no such part
    // and gives 0.
    check(platform::directory_part_length("a/b/c.log") == 4, "directory part of a/b/c.log");
    check(platform::directory_part_length("c.log") == 0, "directory part of a bare name");
    char directory[platform::path_capacity];
    // Compared by identity rather than by spelling, so the backend may write the current directory
    // in its own way.
    check(platform::directory_of("file", directory, sizeof directory) &&
              platform::names_same_file(directory, "."),
          "directory_of a bare name is the current one");
    check(platform::directory_of("folder/file", directory, sizeof directory) &&
              platform::names_same_file(directory, "folder"),
          "directory_of a name in a folder");
    // Three bytes cannot hold "folder"; the answer must be false, not a shortened path that might
    // name something else.
    check(!platform::directory_of("folder/file", directory, 3), "directory_of a path too long");
    check(platform::rename_reaches(".", "folder"), "rename_reaches a folder beside it");
    remove_directory("folder");
}

// The rows build on one another: after the first rename, "third" holds "first" and "second" holds
// "second", and the rows below start from there.
void check_renames() {
    make_file("first", "first");
    make_file("second", "second");
    check(platform::rename("first", "third").ok(), "rename to a free name");
    check(platform::presence("first") == platform::Presence::absent &&
              contents_of("third") == "first",
          "the file goes with its name");
    const Status exchanged = platform::exchange("third", "second");
    // The capability decides which of the two ways must work; the other one has to answer
    // unsupported. Even where names can be exchanged the file system may refuse, and then the
    // contents are not compared.
    if (platform::capabilities.exchange_in_one_step) {
        check(exchanged.ok() || exchanged.problem == Problem::unsupported,
              "exchange swaps, or says the file system cannot");
        if (exchanged.ok()) {
            check(contents_of("third") == "second" && contents_of("second") == "first",
                  "exchange swaps the two names");
        }
        check_problem(platform::replace_keeping_backup("second", "third", "backup"),
                      Problem::unsupported, "replace_keeping_backup where names are exchanged");
    } else {
        check_problem(exchanged, Problem::unsupported, "exchange where it cannot");
        check(platform::replace_keeping_backup("second", "third", "backup").ok(),
              "replace_keeping_backup");
        // The old "second" has moved to "backup", and "third" has given its contents to "second"
        // and lost its own name.
        check(contents_of("second") == "first" && contents_of("backup") == "second" &&
                  platform::presence("third") == platform::Presence::absent,
              "the replacement has the name and the old file the backup name");
        // The missing name is the replacement. A backend that set the target aside before noticing
        // this would lose the name "second", which the next row would show.
        check_problem(platform::replace_keeping_backup("second", "missing", "backup2"),
                      Problem::failed, "replace_keeping_backup of a missing replacement");
        check(contents_of("second") == "first", "and the target stays as it was");
        platform::remove("backup");
    }
    check(platform::remove("second").ok(), "remove removes");
    check_problem(platform::remove("second"), Problem::absent, "remove of nothing");
    // Already gone where the replacement with a backup was made, so the result is dropped.
    platform::remove("third");
}

// Both files stay open through the rows, as the attributes are carried between handles with the
// names given beside them.
void check_attributes_and_writers() {
    make_file("original", "original");
    const platform::Result<platform::FileHandle> original =
        platform::open_for_reading("original", platform::Opening::log);
    const platform::Result<platform::FileHandle> replacement = platform::create_new("replacement");
    check(platform::carry_attributes(original.value, "original", replacement.value, "replacement")
              .ok(),
          "carry_attributes from a file of this user's");
    check(platform::others_may_write(original.value), "a named file may be written by others");
    platform::close(replacement.value);
    platform::close(original.value);
    platform::remove("replacement");
    platform::remove("original");
}

// Where leases may be had, a read lease is refused while the file is open for writing and given
// once it is not; a write lease is given on a file that only its handle has open, and an open that
// may not block is then refused, which asks for the lease. Elsewhere every request is
// unsupported.
void check_leases() {
    make_file("leased", "leased");
    const platform::Result<platform::FileHandle> reader =
        platform::open_for_reading("leased", platform::Opening::log);
    // Without leases only the refusal can be tested, and the function ends early after its own
    // cleanup.
    if (!platform::capabilities.leases) {
        check_problem(platform::take_lease(reader.value, platform::LeaseKind::read),
                      Problem::unsupported, "no leases where the platform has none");
        platform::close(reader.value);
        platform::remove("leased");
        return;
    }
#if !defined(_WIN32)
    // A lease asked for is signalled with SIGIO, which ends a process that does not ignore it;
    // the program ignores it from its start.
    ::signal(SIGIO, SIG_IGN);
#endif
    // The writer is in this same process, and that is enough to make the read lease busy; it must
    // be closed before the next request.
    const platform::Result<platform::FileHandle> writer = platform::open_for_appending("leased");
    check_problem(platform::take_lease(reader.value, platform::LeaseKind::read), Problem::busy,
                  "a read lease while the file is open for writing");
    platform::close(writer.value);
    // A platform with leases may still have file systems without them, so unsupported passes too
    // and the rows that need a lease are skipped.
    const Status taken = platform::take_lease(reader.value, platform::LeaseKind::read);
    check(taken.ok() || taken.problem == Problem::unsupported,
          "a read lease once nobody writes the file, or none on this file system");
    if (taken.ok()) {
        check(platform::lease_unasked(reader.value, platform::LeaseKind::read),
              "a lease nobody asked for");
        check(platform::lock_waiters(reader.value).count == 0,
              "nobody waits for an unlocked file");
        check(platform::writers_of(reader.value).count == 0,
              "no other process writes a file that a read lease holds");
        platform::release_lease(reader.value);
        // Newly made, the file is open through this handle alone, which a write lease requires.
        const platform::Result<platform::FileHandle> fresh = platform::create_new("written");
        check(platform::take_lease(fresh.value, platform::LeaseKind::write).ok(),
              "a write lease on a file only this handle has open");
        // The refused open leaves its mark: it asks for the lease, and the next row sees that. The
        // two rows have to stay in this order.
        check_problem(platform::open_for_reading("written", platform::Opening::log).status,
                      Problem::busy, "an open that may not block, under a write lease");
        check(!platform::lease_unasked(fresh.value, platform::LeaseKind::write),
              "that open asked for the lease");
        platform::release_lease(fresh.value);
        const platform::Result<platform::FileHandle> later =
            platform::open_for_reading("written", platform::Opening::settings);
        check(later.ok(), "and the open goes once the lease is let go");
        if (later.ok()) {
            platform::close(later.value);
        }
        platform::close(fresh.value);
        platform::remove("written");
    }
    // Stands outside the branch above, so it is checked even where this file system gave no lease.
    check(platform::lease_break_milliseconds() > 0, "the system breaks leases after a while");
    platform::close(reader.value);
    platform::remove("leased");
}

void check_clock_and_date() {
    const std::int64_t before = platform::monotonic_milliseconds();
    platform::pause_milliseconds(30);
    const std::int64_t after = platform::monotonic_milliseconds();
    // Allows 5 ms for coarse clocks: 25 ms or more passes for a pause of 30.
    check(after - before >= 25, "pause_milliseconds waits and the clock moves on (" +
                                    std::to_string(after - before) + " ms for 30)");
    const platform::Result<platform::CalendarDate> today = platform::local_date();
    const std::time_t now = std::time(nullptr);
    const std::tm* local = std::localtime(&now);
    // The C library counts years from 1900 and months from 0, so March 2024 is 124 and 2 there but
    // 2024 and 3 in the platform's date.
    check(today.ok() && local != nullptr && today.value.year == local->tm_year + 1900 &&
              today.value.month == local->tm_mon + 1 && today.value.day == local->tm_mday,
          "local_date is the C library's local date");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3) {
#if !defined(_WIN32)
        if (std::strncmp(argv[1], "write-open", 10) == 0) {
            return keep_open_for_writing(argv[1], argv[2]);
        }
#endif
        return hold(argv[1], argv[2]);
    }
    const std::string folder = "contract-" + std::to_string(std::time(nullptr));
    if (!make_directory(folder.c_str())) {
        std::printf("cannot make %s\n", folder.c_str());
        return 1;
    }
#if defined(_WIN32)
    SetCurrentDirectoryA(folder.c_str());
#else
    if (::chdir(folder.c_str()) != 0) {
        return 1;
    }
#endif
    check_files();
    check_directories();
    check_renames();
    check_attributes_and_writers();
    make_directory("locked");
    check_lock_held_elsewhere("hold-lock", "file");
    check_lock_held_elsewhere("hold-directory-lock", "locked");
    remove_directory("locked");
    platform::remove("file");
    check_clock_and_date();
    check_leases();
#if !defined(_WIN32)
    if (platform::capabilities.leases) {
        check_writers_seen();
        check_lock_waiters_seen();
    }
#endif
#if defined(_WIN32)
    SetCurrentDirectoryA("..");
#else
    if (::chdir("..") != 0) {
        return 1;
    }
#endif
    remove_directory(folder.c_str());
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
