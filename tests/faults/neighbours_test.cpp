// The log's neighbours at their worst moments: writers appending while runs trim the log back to
// back, a writer that takes the lock, a rotation during a run, runs whose temporary files share
// a directory, and a lock that another process keeps. No record any writer appended may be lost
// or doubled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messages.hpp"
#include "faults/harness.hpp"
#include "faults/writers.hpp"
#include "replacement.hpp"
#include "support/command.hpp"
#include "support/dated_records.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/test_names.hpp"
#include "support/tools.hpp"

namespace {

// How a run is slowed so that the writers' moment lands where a record could be lost: strace
// holds the run for 20 ms after its last read before the rename, where every record appended is
// on the old log only, and for 20 ms after the rename, before it reads the old log again. (Slowed
// reads would not do: a pass whose every read finds new records never reaches the end of the
// log.)
enum class Slowing { none, around_the_rename };

std::vector<std::string> slowing_wrapper(Slowing slowing) {
    if (slowing == Slowing::none) {
        return {};
    }
    return strace_delaying({.syscalls = "?rename,?renameat,?renameat2",
                            .entry_microseconds = 20000,
                            .exit_microseconds = 20000,
                            .first_call_only = false,
                            .only_these_calls_stop = true});
}

// Whether the run may take leases on the log. Without them (a run that is neither root nor the
// log's owner and lacks CAP_LEASE, a file system that gives none) it falls back to watching the
// old log for a quiet moment, and a record carried over may come after a writer's later ones.
enum class Leases { granted, refused };

struct WritersCase {
    const char* name;
    Append how;
    int writers;
    int runs;
    Slowing slowing;
    int log_records;
    std::size_t first_record_size = 0;  // the first writer's records, when long
    Leases leases = Leases::granted;
    int pause_between_runs_milliseconds = 0;
    int writers_pause_microseconds = 200;  // between a writer's records; 0 at full speed
};

const WritersCase writers_cases[] = {
    {"four writers at full speed", Append::whole, 4, 20, Slowing::none, 300000},
    {"four writers, the run held around the rename", Append::whole, 4, 20,
     Slowing::around_the_rename, 30000},
    {"two writers that take the lock", Append::locked, 2, 20, Slowing::none, 300000},
    {"two writers that take the lock, slowed", Append::locked, 2, 20, Slowing::around_the_rename,
     30000},
    {"two writers that write each record in two pieces", Append::two_pieces_locked, 2, 20,
     Slowing::none, 300000},
    {"two writers in two pieces, slowed", Append::two_pieces_locked, 2, 20,
     Slowing::around_the_rename, 30000},
    // Alone: two of them would overwrite each other's records, with no run anywhere.
    {"a writer that seeks to the end", Append::seek_to_end, 1, 20, Slowing::none, 300000},
    {"a writer that seeks to the end and waits 2 ms", Append::seek_to_end_with_gap, 1, 10,
     Slowing::none, 30000},
    {"a writer alone whose records come in two pieces 0.4 s apart", Append::two_pieces_apart, 1, 8,
     Slowing::none, 30000, 0, Leases::granted, 150},
    {"a writer in pieces that keeps the log open", Append::pieces_kept_open, 1, 10, Slowing::none,
     300000},
    {"a writer that writes 0.1 s after it opens the log", Append::slowly_after_open, 1, 10,
     Slowing::none, 30000, 0, Leases::granted, 100},
    {"records of 300 KB beside short ones", Append::whole, 3, 10, Slowing::none, 30000, 300 * 1000},
    {"records of 1 MiB beside short ones", Append::whole, 3, 10, Slowing::none, 30000, 1024 * 1024},
    // Smaller than the stretches of the log that a run reads again before the exchange.
    {"four writers on a log of a few records", Append::whole, 4, 20, Slowing::none, 10},
    {"four writers, the run without leases", Append::whole, 4, 20, Slowing::none, 300000, 0,
     Leases::refused},
    // Nobody keeps the log open, yet one of them nearly always has it open: the read lease is
    // all but never to be had.
    {"eight writers at full speed", Append::whole, 8, 6, Slowing::none, 30000, 0, Leases::granted,
     0, 0},
};

void PrintTo(const WritersCase& row, std::ostream* out) {
    *out << row.name;
}

class BusyWriters : public testing::TestWithParam<WritersCase> {};

// Owns the log in the runs without leases: root may take a lease only on its own files once
// CAP_LEASE is dropped, and still gives the new log the old one's owner.
constexpr uid_t other_owner = 4322;

// Root without CAP_LEASE in the program it starts: neither in its bounding set nor inherited.
std::vector<std::string> without_leases_wrapper() {
    return {find_tool("setpriv"), "--bounding-set=-lease", "--inh-caps=-lease"};
}

// Runs back to back while the writers append: every record they appended is in the final log
// once, whole and in its writer's order, and the log's own records are trimmed as without them.
// Only a run without leases may carry a record over after a writer's later ones, which is
// counted.
TEST_P(BusyWriters, EveryRecordEndsUpInTheLogOnce) {
    const WritersCase& row = GetParam();
    if (row.slowing != Slowing::none) {
        if (const std::string reason = strace_unusable_reason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
    }
    std::vector<std::string> wrapper = slowing_wrapper(row.slowing);
    if (row.leases == Leases::refused) {
        if (geteuid() != 0) {
            GTEST_SKIP() << "only root can run the program without CAP_LEASE on another's log";
        }
        if (find_tool("setpriv").empty()) {
            GTEST_SKIP() << "setpriv (util-linux) is not installed";
        }
        wrapper = without_leases_wrapper();
    }
    ScratchDirectory work;
    const SampleLog log = sample_log(row.log_records);
    const std::string path = work.file("qz.log");
    write_file(work.file("quelvant.cfg"), sample_configuration("qz.log"));
    write_file(path, log.before);
    if (row.leases == Leases::refused) {
        ASSERT_EQ(chown(path.c_str(), other_owner, other_owner), 0);
    }

    Writers writers(path, row.writers, row.how, row.first_record_size,
                    row.writers_pause_microseconds);
    int failed_runs = 0;
    for (int run = 0; run < row.runs; ++run) {
        usleep(static_cast<useconds_t>(row.pause_between_runs_milliseconds) * 1000);
        const CommandResult result = run_command(quelvant_in(work.path(), wrapper));
        if (result.status != 0) {
            ++failed_runs;
            ADD_FAILURE() << "run " << run << ": status " << result.status << ", output \""
                          << result.output << "\", errors \"" << result.errors << "\"";
        } else {
            EXPECT_EQ(result.errors, "") << "run " << run;
        }
    }
    const std::vector<int> written = writers.stop();
    ASSERT_FALSE(writers.failed()) << "a writer could not append";
    EXPECT_EQ(failed_runs, 0);

    const Tally result =
        tally(read_file(path), std::vector<int>(written.begin(), written.begin() + row.writers),
              row.first_record_size);
    EXPECT_GT(result.appended, row.pause_between_runs_milliseconds > 0 ? 1 : row.runs)
        << "the writers hardly wrote while the runs ran";
    EXPECT_EQ(result.lost, 0);
    EXPECT_EQ(result.doubled, 0);
    EXPECT_EQ(result.broken, 0) << "the first: \"" << result.first_broken << "\"";
    EXPECT_TRUE(result.others == log.after) << "the log's own records were not trimmed as expected";
    if (row.leases == Leases::granted) {
        EXPECT_EQ(result.out_of_order, 0) << "a writer's records came out of its order";
    }
    EXPECT_FALSE(file_exists(work.file(temporary_name)));
    std::printf(
        "[ counted  ] %s: %d records appended during %d runs, %d lost, %d doubled, %d "
        "broken, %d carried over after later ones; the longest open %.1f ms\n",
        row.name, result.appended, row.runs, result.lost, result.doubled, result.broken,
        result.out_of_order, writers.longest_open_milliseconds());
}

INSTANTIATE_TEST_SUITE_P(Writers, BusyWriters, testing::ValuesIn(writers_cases), NamedAfterRow());

// Where libfaketime's library lies: preloaded, it speeds up the run's clock, so that a wait of the
// documented 100 s takes about one second.
const std::string faketime_library = find_faketime_library();
constexpr int clock_speed = 100;

Command with_fast_clock(Command command) {
    // faketime's library comes ahead of the sanitizers' runtime, which then must not insist on
    // coming first.
    command.environment = {{"LD_PRELOAD", faketime_library},
                           {"FAKETIME", "+0 x" + std::to_string(clock_speed)},
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    command.timeout = std::chrono::seconds(60);
    return command;
}

// A writer that keeps the log open for all of a run's wait (a DOS program under an emulator, a
// daemon) and writes a record every 50 ms: the run gives up with the lock message and leaves the
// log as it was; once the writer has closed it, the next run trims it, and every record the
// writer wrote is there once, in its order.
TEST(KeptOpen, WriterHoldingTheLogStopsTheRunUntilItCloses) {
    if (faketime_library.empty()) {
        GTEST_SKIP() << "libfaketime is not installed: it speeds up the clock for this test";
    }
    ScratchDirectory work;
    const SampleLog log = sample_log(30000);
    const std::string path = work.file("qz.log");
    write_file(work.file("quelvant.cfg"), sample_configuration("qz.log"));
    write_file(path, log.before);

    constexpr int records = 60;
    const pid_t writer = start_kept_open_writer(path, records, 50000, Opened::now);
    ASSERT_GE(writer, 0);
    usleep(200000);
    const CommandResult held = run_command(with_fast_clock(quelvant_in(work.path())));
    ASSERT_TRUE(ended_well(writer));
    EXPECT_EQ(held.status, 1);
    EXPECT_EQ(held.output, message(FatalMessage::cannot_lock_log_file));
    EXPECT_EQ(held.errors, "quelvant: qz.log: held open for writing by another process\n");
    EXPECT_TRUE(read_file(path) == log.before + [] {
        std::string all;
        for (int number = 0; number < records; ++number) {
            all += writer_record(0, number);
        }
        return all;
    }()) << "the log was changed while the writer held it open";
    EXPECT_FALSE(file_exists(work.file(temporary_name)));

    const CommandResult after = run_command(quelvant_in(work.path()));
    EXPECT_EQ(after.status, 0) << after.output;
    const Tally result = tally(read_file(path), {records});
    EXPECT_EQ(result.lost, 0);
    EXPECT_EQ(result.doubled, 0);
    EXPECT_EQ(result.broken, 0) << "the first: \"" << result.first_broken << "\"";
    EXPECT_EQ(result.out_of_order, 0);
    EXPECT_TRUE(result.others == log.after) << "the log's own records were not trimmed as expected";
    std::printf("[ counted  ] a writer holding the log open: %d records, %d lost, %d doubled\n",
                result.appended, result.lost, result.doubled);
}

// A writer part-way through the last line when the pass reaches the end of the log, which ends
// the line and adds another record while the run is held in its first sync: both records are
// judged whole and kept, and nothing is glued to anything.
TEST(HalfLine, FinishedDuringTheRunIsKeptWhole) {
    if (const std::string reason = strace_unusable_reason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    ScratchDirectory work;
    const SampleLog log = sample_log(30000);
    const std::string path = work.file("qz.log");
    const std::string first = dated("+ {0} 10:00:01 first half");
    const std::string rest = dated("t half\r\n+ {0} 12:00:00 second\r\n");
    write_file(work.file("quelvant.cfg"), sample_configuration("qz.log"));
    write_file(path, log.before + first.substr(0, first.size() - 6));

    StartedCommand run(quelvant_in(
        work.path(), strace_delaying({.syscalls = "fsync", .entry_microseconds = 300000})));
    const pid_t program = traced_program(run.pid());
    ASSERT_GT(program, 0) << "strace started no program";
    ASSERT_TRUE(wait_for_system_call(program, SYS_fsync)) << "the run never reached its sync";
    ASSERT_TRUE(append_to_file(path, rest));
    const CommandResult result = run.finish();

    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(read_file(path), log.after + dated("+ {0} 10:00:01 first half\r\n") +
                                   dated("+ {0} 12:00:00 second\r\n"));
}

// Sets the kernel's lease-break time for one test and puts the old one back after it.
class LeaseBreakTime {
  public:
    static constexpr const char* path = "/proc/sys/fs/lease-break-time";

    explicit LeaseBreakTime(int seconds) : old_(read_file(path)) {
        write_file(path, std::to_string(seconds) + "\n");
    }
    ~LeaseBreakTime() { write_file(path, old_); }
    LeaseBreakTime(const LeaseBreakTime&) = delete;
    LeaseBreakTime& operator=(const LeaseBreakTime&) = delete;

  private:
    std::string old_;
};

// A writer that waits for the new log for longer than the kernel's lease-break time (made 1 s
// here; the run is held 2.5 s in the sync before it lets the new log go) gets past the lease:
// the run says so on standard error, and the writer's record is in the log all the same.
TEST(LeaseBreak, BrokenByTheKernelIsReported) {
    if (const std::string reason = strace_unusable_reason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    if (geteuid() != 0 || access(LeaseBreakTime::path, W_OK) != 0) {
        GTEST_SKIP() << "only root may set " << LeaseBreakTime::path;
    }
    ScratchDirectory work;
    const SampleLog log = sample_log(30000);
    const std::string path = work.file("qz.log");
    const std::string late = dated("+ {0} 12:30:00 past the broken lease\r\n");
    write_file(work.file("quelvant.cfg"), sample_configuration("qz.log"));
    write_file(path, log.before);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    const LeaseBreakTime short_break(1);
    // The sixth sync is the directory's after the exchange, while the new log's lease is held:
    // after the bulk's, the carry-over's note and its directory's, and the commit's two.
    StartedCommand run(
        quelvant_in(work.path(), {find_tool("strace"), "-f", "-o", "/dev/null", "-e", "trace=fsync",
                                  "-e", "inject=fsync:delay_enter=2500000:when=6"}));
    const pid_t program = traced_program(run.pid());
    ASSERT_GT(program, 0) << "strace started no program";
    // Once the names are exchanged, an open of the log waits for the new log's lease.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (struct stat now{}; stat(path.c_str(), &now) == 0 && now.st_ino == before.st_ino;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the log was never replaced";
        usleep(1000);
    }
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(append_to_file(path, late));
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
    const CommandResult result = run.finish();

    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.errors.find("the kernel broke the lease on the new log"), std::string::npos)
        << "errors: \"" << result.errors << "\"";
    EXPECT_GT(waited, 0.5) << "the writer did not wait for the lease";
    EXPECT_TRUE(read_file(path) == log.after + late);
}

// How the log is rotated while a run trims it.
enum class Rotation {
    by_rename,          // mv qz.log qz.log.1, then a new qz.log with one record
    copy_and_truncate,  // cp qz.log qz.log.1; : > qz.log, then one record appended
    // The same, then records appended past the size the run had read: a check of the size alone
    // takes the regrown log for the one read.
    copy_truncate_and_regrow,
    // The same, and a writer that opened the log before the rotation writes one record at the
    // offset it kept, past the size read, and closes it: the log is a hole and that record.
    copy_truncate_and_write_at_own_offset,
};

// Where the run is held while the rotation happens.
struct Moment {
    const char* syscalls;  // held by strace at the entry of its first call
    long number;           // the call seen in /proc while it is held
};

const Moment during_the_pass = {"fsync", SYS_fsync};
const Moment at_the_rename = {"renameat2", SYS_renameat2};

struct RotationCase {
    const char* name;
    Rotation rotation;
    Moment moment;
};

const RotationCase rotation_cases[] = {
    {"renamed while the pass runs", Rotation::by_rename, during_the_pass},
    {"copied and truncated while the pass runs", Rotation::copy_and_truncate, during_the_pass},
    {"renamed just before the rename", Rotation::by_rename, at_the_rename},
    {"copied and truncated just before the rename", Rotation::copy_and_truncate, at_the_rename},
    {"copied, truncated and regrown while the pass runs", Rotation::copy_truncate_and_regrow,
     during_the_pass},
    {"copied, truncated and regrown just before the rename", Rotation::copy_truncate_and_regrow,
     at_the_rename},
    {"copied and truncated, then written at a writer's own offset, while the pass runs",
     Rotation::copy_truncate_and_write_at_own_offset, during_the_pass},
};

void PrintTo(const RotationCase& row, std::ostream* out) {
    *out << row.name;
}

class RotatedLog : public testing::TestWithParam<RotationCase> {};

// A rotation in the middle of a run: the run must not put its result over the new log, nor touch
// the rotated one; it says that it could not replace the log and leaves no file of its own.
TEST_P(RotatedLog, IsNeverOverwritten) {
    const RotationCase& row = GetParam();
    if (const std::string reason = strace_unusable_reason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    ScratchDirectory work;
    const SampleLog log = sample_log(30000);
    const std::string path = work.file("qz.log");
    const std::string rotated = work.file("qz.log.1");
    const std::string new_record = dated("+ {0} 13:00:00 first record after the rotation\r\n");
    write_file(work.file("quelvant.cfg"), sample_configuration("qz.log"));
    write_file(path, log.before);
    // The writer of its own offset has the log open from before the run.
    const int own_offset_writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(own_offset_writer, 0);
    if (row.rotation != Rotation::copy_truncate_and_write_at_own_offset) {
        close(own_offset_writer);
    }

    StartedCommand run(quelvant_in(work.path(), strace_delaying({.syscalls = row.moment.syscalls,
                                                                 .entry_microseconds = 500000})));
    const pid_t program = traced_program(run.pid());
    ASSERT_GT(program, 0) << "strace started no program";
    ASSERT_TRUE(wait_for_system_call(program, row.moment.number))
        << "the run never reached " << row.moment.syscalls;
    std::string left = new_record;
    if (row.rotation == Rotation::by_rename) {
        ASSERT_EQ(rename(path.c_str(), rotated.c_str()), 0);
        write_file(path, new_record);
    } else {
        write_file(rotated, read_file(path));
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
        if (row.rotation == Rotation::copy_truncate_and_write_at_own_offset) {
            ASSERT_EQ(pwrite(own_offset_writer, new_record.data(), new_record.size(),
                             static_cast<off_t>(log.before.size())),
                      static_cast<ssize_t>(new_record.size()));
            ASSERT_EQ(close(own_offset_writer), 0);
            left = std::string(log.before.size(), '\0') + new_record;
        } else if (row.rotation == Rotation::copy_truncate_and_regrow) {
            left.clear();
            for (int number = 0; left.size() <= log.before.size(); ++number) {
                left +=
                    dated("+ {0} 13:00:00 after the rotation " + std::to_string(number) + "\r\n");
            }
            ASSERT_TRUE(append_to_file(path, left));
        } else {
            ASSERT_TRUE(append_to_file(path, new_record));
        }
    }
    const CommandResult result = run.finish();

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, message(FatalMessage::cannot_replace_log_file));
    EXPECT_TRUE(read_file(path) == left) << "the rotated log's successor was changed";
    EXPECT_TRUE(read_file(rotated) == log.before) << "the rotated log was changed";
    EXPECT_FALSE(file_exists(work.file(temporary_name)));
}

INSTANTIATE_TEST_SUITE_P(Rotations, RotatedLog, testing::ValuesIn(rotation_cases), NamedAfterRow());

// Two configurations in two directories whose logs lie in one directory on another filesystem:
// both runs make their temporary file there, under one name. Started together and slowed, each
// must leave its own log holding exactly its own trimmed records.
TEST(SharedTemporaryDirectory, EachLogKeepsItsOwnRecords) {
    if (const std::string reason = strace_unusable_reason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    ScratchDirectory first_work;
    ScratchDirectory second_work;
    DirectoryUnder logs("/dev/shm");
    if (same_filesystem(logs.path(), first_work.path())) {
        GTEST_SKIP() << "/dev/shm is on the same filesystem as " << first_work.path();
    }
    const SampleLog first = sample_log(20000, "first");
    const SampleLog second = sample_log(25000, "second");
    write_file(first_work.file("quelvant.cfg"), sample_configuration(logs.file("first.log")));
    write_file(second_work.file("quelvant.cfg"), sample_configuration(logs.file("second.log")));
    write_file(logs.file("first.log"), first.before);
    write_file(logs.file("second.log"), second.before);

    // Each run is held in its first sync, with its temporary file made and written.
    const std::vector<std::string> slowed =
        strace_delaying({.syscalls = "fsync", .entry_microseconds = 300000});
    StartedCommand first_run(quelvant_in(first_work.path(), slowed));
    StartedCommand second_run(quelvant_in(second_work.path(), slowed));
    const CommandResult first_result = first_run.finish();
    const CommandResult second_result = second_run.finish();

    EXPECT_EQ(first_result.status, 0) << first_result.output;
    EXPECT_EQ(second_result.status, 0) << second_result.output;
    EXPECT_TRUE(read_file(logs.file("first.log")) == first.after);
    EXPECT_TRUE(read_file(logs.file("second.log")) == second.after);
    EXPECT_FALSE(file_exists(logs.file(temporary_name)));
}

// Another process holds a lock on the log, a shared one even, and keeps it: the run gives up
// after the documented wait, says so, and leaves the log as it was. The clock is sped up a
// hundredfold (libfaketime, preloaded), so that the wait takes about a second.
TEST(LockHeldElsewhere, RunGivesUpAfterTheDocumentedWait) {
    if (faketime_library.empty()) {
        GTEST_SKIP() << "libfaketime is not installed: it speeds up the clock for this test";
    }
    ScratchDirectory work;
    const SampleLog log = sample_log(1000);
    write_file(work.file("quelvant.cfg"), sample_configuration("qz.log"));
    write_file(work.file("qz.log"), log.before);
    // Close-on-exec: the run must not inherit the lock it is to wait for.
    const int held = open(work.file("qz.log").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_SH), 0);

    const auto started = std::chrono::steady_clock::now();
    const CommandResult result = run_command(with_fast_clock(quelvant_in(work.path())));
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    close(held);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, message(FatalMessage::cannot_lock_log_file));
    EXPECT_TRUE(read_file(work.file("qz.log")) == log.before);
    EXPECT_FALSE(file_exists(work.file(temporary_name)));
    const double bound = static_cast<double>(lock_wait_seconds) / clock_speed;
    EXPECT_GT(waited, bound * 0.5) << "the run gave up long before the documented wait";
    EXPECT_LT(waited, bound * 10 + 2) << "the run waited far longer than documented";
    std::printf("[ counted  ] waited %.2f s of real time, %d s on the run's clock\n", waited,
                lock_wait_seconds);
}

// A run that waits long for another process says what for where a person watches it (standard
// error a terminal, which script(1) gives it), once; under cron (a pipe) it says nothing.
TEST(LockHeldElsewhere, LongWaitIsToldOnATerminalAlone) {
    const std::string script = find_tool("script");
    if (script.empty()) {
        GTEST_SKIP() << "script (bsdutils) is not installed: it gives the run a terminal";
    }
    const std::string told = std::string("quelvant: qz.log: ") + waiting::for_log_lock;
    for (const bool on_a_terminal : {true, false}) {
        SCOPED_TRACE(on_a_terminal ? "standard error a terminal" : "standard error a pipe");
        ScratchDirectory work;
        const SampleLog log = sample_log(1000);
        write_file(work.file("quelvant.cfg"), sample_configuration("qz.log"));
        write_file(work.file("qz.log"), log.before);
        const int held = open(work.file("qz.log").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_SH), 0);
        const std::vector<std::string> terminal = {script,      "--quiet",   "--return",
                                                   "--log-out", "/dev/null", "--command"};
        StartedCommand run(
            quelvant_in(work.path(), on_a_terminal ? terminal : std::vector<std::string>{}));
        std::this_thread::sleep_for(std::chrono::milliseconds(4500));
        close(held);
        const CommandResult result = run.finish();
        EXPECT_EQ(result.status, 0) << result.output << result.errors;
        EXPECT_TRUE(read_file(work.file("qz.log")) == log.after);
        if (on_a_terminal) {
            // The terminal has standard output and error alike, and ends its lines CR LF.
            EXPECT_EQ(result.output, told + "\r\n");
        } else {
            EXPECT_EQ(result.errors, "");
        }
    }
}

// Who else is there while a writer keeps the log open: another run, started 5 ms after the
// first, a reader that waits for a shared lock on the log, or a writer that opens the log for
// bursts of records and closes it between them. None of them keeps the log open for writing, so
// none may turn the wait for the writer into a replacement under it.
enum class Neighbour { second_run, shared_lock_reader, writer_that_comes_and_goes };

struct NeighbourCase {
    const char* name;
    Neighbour neighbour;
    KeptBy kept_by = KeptBy::the_process;
    // Loops that fork /bin/true beside: processes end at every moment, and a look at /proc finds
    // some of them on their way out.
    int fork_loops = 0;
    // The package's layout: the log, its directory and the settings a user's, whom a root run
    // takes on, so that it cannot look at the descriptors of the writer, which is root's.
    bool owned_by_a_user = false;
};

const NeighbourCase neighbour_cases[] = {
    {"a second run", Neighbour::second_run},
    {"a reader waiting for a shared lock", Neighbour::shared_lock_reader},
    {"a writer that comes and goes, the log kept open by a thread whose main thread ended",
     Neighbour::writer_that_comes_and_goes, KeptBy::a_thread_after_main_ended},
    {"a reader waiting for a shared lock, under fork load", Neighbour::shared_lock_reader,
     KeptBy::the_process, 4},
    {"a second run, the log a user's whom the run takes on", Neighbour::second_run,
     KeptBy::the_process, 0, true},
    {"a reader waiting for a shared lock, the log a user's whom the run takes on",
     Neighbour::shared_lock_reader, KeptBy::the_process, 0, true},
};

void PrintTo(const NeighbourCase& row, std::ostream* out) {
    *out << row.name;
}

class KeptOpenBesideANeighbour : public testing::TestWithParam<NeighbourCase> {};

// A process that opens the log for reading and waits for a shared lock on it, then lets it go.
pid_t start_shared_lock_reader(const std::string& path) {
    const pid_t reader = fork();
    if (reader == 0) {
        const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        _exit(file >= 0 && flock(file, LOCK_SH) == 0 && close(file) == 0 ? 0 : 1);
    }
    return reader;
}

// Processes that each fork /bin/true and wait for it, over and over, until the test ends.
class ForkLoad {
  public:
    explicit ForkLoad(int loops) {
        for (int loop = 0; loop < loops; ++loop) {
            const pid_t child = fork();
            if (child == 0) {
                const pid_t test = getppid();
                if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != test) {
                    _exit(1);
                }
                for (;;) {
                    const pid_t born = fork();
                    if (born == 0) {
                        execl("/bin/true", "true", static_cast<char*>(nullptr));
                        _exit(127);
                    }
                    if (born > 0) {
                        waitpid(born, nullptr, 0);
                    }
                }
            }
            if (child > 0) {
                loops_.push_back(child);
            }
        }
    }
    ~ForkLoad() {
        for (const pid_t loop : loops_) {
            kill(loop, SIGKILL);
            waitpid(loop, nullptr, 0);
        }
    }
    ForkLoad(const ForkLoad&) = delete;
    ForkLoad& operator=(const ForkLoad&) = delete;

  private:
    std::vector<pid_t> loops_;
};

// The writer keeps the log open and writes a record every 5 ms for 6 s, longer than a run follows
// an old log without leases: the runs wait for it to close the log, and every record it wrote, and
// every record of the writer beside, is in the log once, in order.
TEST_P(KeptOpenBesideANeighbour, WaitsForTheWriterAndLosesNothing) {
    const NeighbourCase& row = GetParam();
    if (row.owned_by_a_user && geteuid() != 0) {
        GTEST_SKIP() << "only root can give the log and its settings another owner";
    }
    ScratchDirectory work;
    const SampleLog log = sample_log(30000);
    const std::string path = work.file("qz.log");
    write_file(work.file("quelvant.cfg"), sample_configuration("qz.log"));
    write_file(path, log.before);
    if (row.owned_by_a_user) {
        // A user the user database always has, as the run needs it to take on its groups.
        const passwd* user = getpwnam("nobody");
        ASSERT_NE(user, nullptr) << "no user nobody";
        for (const std::string& owned : {work.path(), work.file("quelvant.cfg"), path}) {
            ASSERT_EQ(chown(owned.c_str(), user->pw_uid, user->pw_gid), 0) << owned;
        }
    }

    const ForkLoad load(row.fork_loops);
    constexpr int records = 1200;
    // The writer that comes and goes, where there is one, is writer 0; the one that keeps the log
    // open is writer 1.
    const pid_t writer = start_kept_open_writer(path, records, 5000, Opened::now, 1,
                                                RecordText::numbered, row.kept_by);
    ASSERT_GE(writer, 0);
    std::unique_ptr<Writers> beside;
    if (row.neighbour == Neighbour::writer_that_comes_and_goes) {
        beside = std::make_unique<Writers>(path, 1, Append::bursts_kept_open);
    }
    usleep(50000);
    StartedCommand first(quelvant_in(work.path()));
    usleep(5000);
    std::unique_ptr<StartedCommand> second;
    pid_t reader = -1;
    if (row.neighbour == Neighbour::second_run) {
        second = std::make_unique<StartedCommand>(quelvant_in(work.path()));
    } else if (row.neighbour == Neighbour::shared_lock_reader) {
        reader = start_shared_lock_reader(path);
        ASSERT_GE(reader, 0);
    }
    ASSERT_TRUE(ended_well(writer));
    const CommandResult result = first.finish();
    EXPECT_EQ(result.status, 0) << result.output << result.errors;
    EXPECT_EQ(result.errors, "");
    if (second != nullptr) {
        const CommandResult after = second->finish();
        EXPECT_EQ(after.status, 0) << after.output << after.errors;
        EXPECT_EQ(after.errors, "");
    }
    if (reader >= 0) {
        EXPECT_TRUE(ended_well(reader));
    }
    int written_beside = 0;
    if (beside != nullptr) {
        written_beside = beside->stop()[0];
        ASSERT_FALSE(beside->failed()) << "the writer beside could not append";
    }

    const Tally counted = tally(read_file(path), {written_beside, records});
    EXPECT_EQ(counted.lost, 0);
    EXPECT_EQ(counted.doubled, 0);
    EXPECT_EQ(counted.broken, 0) << "the first: \"" << counted.first_broken << "\"";
    EXPECT_EQ(counted.out_of_order, 0);
    EXPECT_TRUE(counted.others == log.after) << "the log's own records were not trimmed";
    std::printf("[ counted  ] a writer keeping the log open beside %s: %d records, %d lost (%d of "
                "the writer keeping it open), %d doubled, %d broken, %d out of order\n",
                row.name, counted.appended, counted.lost, counted.each[1].lost, counted.doubled,
                counted.broken, counted.out_of_order);
}

INSTANTIATE_TEST_SUITE_P(Neighbours, KeptOpenBesideANeighbour, testing::ValuesIn(neighbour_cases),
                         NamedAfterRow());

struct TogetherCase {
    const char* name;
    Append how;
    int writers;
};

const TogetherCase together_cases[] = {
    {"a writer that seeks to the end", Append::seek_to_end, 1},
    {"a writer in pieces that keeps the log open", Append::pieces_kept_open, 1},
    {"three writers", Append::whole, 3},
};

void PrintTo(const TogetherCase& row, std::ostream* out) {
    *out << row.name;
}

class RunsTogether : public testing::TestWithParam<TogetherCase> {};

// Three runs from three working directories on one log, each started again as soon as it ends,
// for 4 s while the writers append: they take turns, and each keeps what a run alone keeps.
TEST_P(RunsTogether, EachKeepsWhatARunAloneKeeps) {
    const TogetherCase& row = GetParam();
    ScratchDirectory logs;
    const SampleLog log = sample_log(30000);
    const std::string path = logs.file("qz.log");
    write_file(path, log.before);
    ScratchDirectory works[3];
    for (ScratchDirectory& work : works) {
        write_file(work.file("quelvant.cfg"), sample_configuration(path));
    }

    Writers writers(path, row.writers, row.how);
    std::mutex lock;
    std::vector<std::string> failures;
    int runs = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    std::vector<std::thread> runners;
    for (ScratchDirectory& work : works) {
        runners.emplace_back([&, directory = work.path()] {
            while (std::chrono::steady_clock::now() < deadline) {
                const CommandResult result = run_command(quelvant_in(directory));
                const std::lock_guard<std::mutex> counting(lock);
                ++runs;
                if (result.status != 0 || !result.errors.empty()) {
                    failures.push_back("status " + std::to_string(result.status) + ", output \"" +
                                       result.output + "\", errors \"" + result.errors + "\"");
                }
            }
        });
    }
    for (std::thread& runner : runners) {
        runner.join();
    }
    const std::vector<int> written = writers.stop();
    ASSERT_FALSE(writers.failed()) << "a writer could not append";
    EXPECT_TRUE(failures.empty()) << failures.size() << " runs failed, the first: " << failures[0];

    const Tally counted =
        tally(read_file(path), std::vector<int>(written.begin(), written.begin() + row.writers));
    EXPECT_GT(runs, 6);
    EXPECT_EQ(counted.lost, 0);
    EXPECT_EQ(counted.doubled, 0);
    EXPECT_EQ(counted.broken, 0) << "the first: \"" << counted.first_broken << "\"";
    EXPECT_EQ(counted.out_of_order, 0);
    EXPECT_TRUE(counted.others == log.after) << "the log's own records were not trimmed";
    for (ScratchDirectory& work : works) {
        EXPECT_FALSE(file_exists(work.file(temporary_name)));
    }
    std::printf("[ counted  ] three runs together, %s: %d runs, %d records, %d lost, %d doubled, "
                "%d broken, %d out of order; the longest open %.1f ms\n",
                row.name, runs, counted.appended, counted.lost, counted.doubled, counted.broken,
                counted.out_of_order, writers.longest_open_milliseconds());
}

INSTANTIATE_TEST_SUITE_P(Neighbours, RunsTogether, testing::ValuesIn(together_cases),
                         NamedAfterRow());

// The day the runs of the half-line test take for today, so that what the start of a record judged
// alone gives is known: the record before it is from May, and neither "+ 1" followed by that
// record's "May", nor "+ 10 Ju" followed by its "y", is a date inside the window.
constexpr const char* half_line_today = "2025-06-10";

struct HeadCase {
    const char* name;
    std::size_t head;  // how many of the record's bytes come first
};

const HeadCase head_cases[] = {
    {"cut inside the day", 3},
    {"cut inside the month", 7},
};

void PrintTo(const HeadCase& row, std::ostream* out) {
    *out << row.name;
}

class HalfLineOfANeighbour : public testing::TestWithParam<HeadCase> {};

// A log with nothing to purge, and a writer part-way through a record when the run reads its end:
// the rest comes 0.3 s later, by another open of the log. The record ends up whole, and nothing is
// purged.
TEST_P(HalfLineOfANeighbour, WaitsForItsDateAndLosesNothing) {
    const HeadCase& row = GetParam();
    if (faketime_library.empty()) {
        GTEST_SKIP() << "libfaketime is not installed: it sets the day of these runs";
    }
    ScratchDirectory work;
    const std::string path = work.file("qz.log");
    const std::tm today = noon_of(half_line_today);
    const std::string kept = with_dates(
        "+ {3} 10:00:00 kept\r\n+ {20} 10:00:00 kept\r\n+ {29} 10:00:00 kept\r\n", today);
    const std::string record = with_dates("+ {0} 12:00:00 written in two pieces\r\n", today);
    ASSERT_EQ(record.substr(0, 8), "+ 10 Jun");
    ASSERT_EQ(kept.substr(kept.size() - 24, 8), "+ 12 May");
    write_file(work.file("quelvant.cfg"),
               configuration("30", "qz.log", "Y"));
    constexpr int rounds = 10;
    int whole = 0;
    for (int round = 0; round < rounds; ++round) {
        write_file(path, kept + record.substr(0, row.head));
        Command command = quelvant_in(work.path());
        preload_faketime(command, faketime_library, half_line_today);
        StartedCommand run(command);
        usleep(300000);
        ASSERT_TRUE(append_to_file(path, record.substr(row.head)));
        const CommandResult result = run.finish();
        EXPECT_EQ(result.status, 0) << result.output << result.errors;
        EXPECT_EQ(result.output, "Number of records purged = 0") << "round " << round;
        whole += read_file(path) == kept + record ? 1 : 0;
    }
    EXPECT_EQ(whole, rounds) << "the record was not kept whole in every round";
    std::printf("[ counted  ] a half line %s: whole in %d of %d rounds\n", row.name, whole, rounds);
}

INSTANTIATE_TEST_SUITE_P(Neighbours, HalfLineOfANeighbour, testing::ValuesIn(head_cases),
                         NamedAfterRow());

struct RoomCase {
    const char* name;
    Append how;
    const char* base;  // where the log lies: empty for the scratch directory's file system
};

const RoomCase room_cases[] = {
    {"extended, then written", Append::extend_then_fill, ""},
    {"extended, then written through a mapping", Append::mapped, ""},
    {"extended, then written, on tmpfs", Append::extend_then_fill, "/dev/shm"},
    {"extended, then written through a mapping, on tmpfs", Append::mapped, "/dev/shm"},
};

void PrintTo(const RoomCase& row, std::ostream* out) {
    *out << row.name;
}

class FilledRoom : public testing::TestWithParam<RoomCase> {};

// A writer that makes room at the log's end and fills it 1 ms later, runs back to back: the runs
// never take the NULs they read meanwhile for what the log holds. A run trims the log, or refuses
// it as written into after it was read; no record is lost, broken or doubled.
TEST_P(FilledRoom, NoRecordIsReadAsNuls) {
    const RoomCase& row = GetParam();
    ScratchDirectory work;
    std::unique_ptr<DirectoryUnder> elsewhere;
    std::string path = work.file("qz.log");
    if (row.base[0] != '\0') {
        elsewhere = std::make_unique<DirectoryUnder>(row.base);
        path = elsewhere->file("qz.log");
    }
    const SampleLog log = sample_log(30000);
    write_file(work.file("quelvant.cfg"), sample_configuration(path));
    write_file(path, log.before);

    Writers writers(path, 1, row.how);
    constexpr int runs = 30;
    int trimmed = 0;
    int refused = 0;
    for (int run = 0; run < runs; ++run) {
        const CommandResult result = run_command(quelvant_in(work.path()));
        if (result.status == 0 && result.errors.empty()) {
            ++trimmed;
        } else if (result.status == 1 &&
                   result.output == message(FatalMessage::cannot_replace_log_file) &&
                   result.errors.find("written into after the run read it") != std::string::npos) {
            ++refused;
        } else {
            ADD_FAILURE() << "run " << run << ": status " << result.status << ", output \""
                          << result.output << "\", errors \"" << result.errors << "\"";
        }
    }
    const std::vector<int> written = writers.stop();
    ASSERT_FALSE(writers.failed()) << "the writer could not append";

    const Tally counted = tally(read_file(path), {written[0]});
    EXPECT_GT(trimmed, 0);
    EXPECT_EQ(counted.lost, 0);
    EXPECT_EQ(counted.doubled, 0);
    EXPECT_EQ(counted.broken, 0) << "the first: \"" << counted.first_broken << "\"";
    EXPECT_EQ(counted.out_of_order, 0);
    EXPECT_TRUE(counted.others == log.after)
        << "the log's own records were not trimmed as expected, or NULs are left in it";
    std::printf("[ counted  ] a writer whose room is %s: %d runs trimmed, %d refused, %d records, "
                "%d lost, %d doubled, %d broken, %d out of order\n",
                row.name, trimmed, refused, counted.appended, counted.lost, counted.doubled,
                counted.broken, counted.out_of_order);
}

INSTANTIATE_TEST_SUITE_P(Neighbours, FilledRoom, testing::ValuesIn(room_cases), NamedAfterRow());

enum class FileSystem { btrfs, overlay, tmpfs };

struct FileSystemCase {
    const char* name;
    FileSystem kind;
};

const FileSystemCase file_system_cases[] = {
    {"btrfs", FileSystem::btrfs},
    {"overlay", FileSystem::overlay},
    {"tmpfs", FileSystem::tmpfs},
};

void PrintTo(const FileSystemCase& row, std::ostream* out) {
    *out << row.name;
}

// Mounts a file system of the kind at `target`, made in `work`; empty, or why it cannot be made.
std::string mount_file_system(FileSystem kind, const ScratchDirectory& work,
                              const std::string& target, ScratchMount& mount) {
    if (kind == FileSystem::tmpfs) {
        return mount.mount_tmpfs(target, "64m");
    }
    if (kind == FileSystem::overlay) {
        for (const char* name : {"lower", "upper", "overlay-work"}) {
            if (mkdir(work.file(name).c_str(), 0755) != 0) {
                return "cannot make the overlay's directories";
            }
        }
        return mount.mount_overlay(work.file("lower"), work.file("upper"),
                                   work.file("overlay-work"), target);
    }
    const std::string mkfs = find_tool("mkfs.btrfs");
    if (mkfs.empty()) {
        return "mkfs.btrfs (btrfs-progs) is not installed";
    }
    const std::string image = work.file("btrfs.img");
    const int file = open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (file < 0 || ftruncate(file, off_t{256} << 20) != 0 || close(file) != 0) {
        return "cannot make the image file";
    }
    Command make;
    make.words = {mkfs, "-q", image};
    if (const CommandResult made = run_command(make); made.status != 0) {
        return "mkfs.btrfs failed: " + made.errors;
    }
    return mount.mount_image(image, "btrfs", target);
}

class LockTakersOn : public testing::TestWithParam<FileSystemCase> {};

// Two writers that take the log's lock for each record, on file systems whose devices /proc/locks
// names in its own way: a writer that waits for the run's lock holds the log open for writing,
// and must not hold the run until the end of its wait. Every run trims at once; nothing is lost.
TEST_P(LockTakersOn, NeitherHoldsTheRunNorLoses) {
    const FileSystemCase& row = GetParam();
    ScratchDirectory work;
    const std::string mounted = work.file("mounted");
    ASSERT_EQ(mkdir(mounted.c_str(), 0755), 0);
    ScratchMount mount;
    if (const std::string reason = mount_file_system(row.kind, work, mounted, mount);
        !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const std::string runs_directory = mounted + "/run";
    ASSERT_EQ(mkdir(runs_directory.c_str(), 0755), 0);
    const std::string path = mounted + "/qz.log";
    const SampleLog log = sample_log(30000);
    write_file(runs_directory + "/quelvant.cfg", sample_configuration(path));
    write_file(path, log.before);

    Writers writers(path, 2, Append::locked);
    double longest = 0;
    for (int run = 0; run < 10; ++run) {
        Command command = quelvant_in(runs_directory);
        command.timeout = std::chrono::seconds(20);
        const auto started = std::chrono::steady_clock::now();
        const CommandResult result = run_command(command);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        longest = took > longest ? took : longest;
        EXPECT_EQ(result.status, 0) << "run " << run << ": " << result.output << result.errors;
    }
    const std::vector<int> written = writers.stop();
    ASSERT_FALSE(writers.failed()) << "a writer could not append";
    EXPECT_LT(longest, 5.0) << "a run was held by a writer waiting for its lock";

    const Tally counted = tally(read_file(path), {written[0], written[1]});
    EXPECT_EQ(counted.lost, 0);
    EXPECT_EQ(counted.doubled, 0);
    EXPECT_EQ(counted.broken, 0) << "the first: \"" << counted.first_broken << "\"";
    EXPECT_EQ(counted.out_of_order, 0);
    EXPECT_TRUE(counted.others == log.after) << "the log's own records were not trimmed";
    std::printf("[ counted  ] writers that take the lock on %s: the longest run %.2f s, %d "
                "records, %d lost, %d broken, %d out of order\n",
                row.name, longest, counted.appended, counted.lost, counted.broken,
                counted.out_of_order);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, LockTakersOn, testing::ValuesIn(file_system_cases),
                         NamedAfterRow());

// A writer that comes to wait for the run's lock holding the log open, while the run is held in
// its first sync, and once it has the lock keeps the old log open and writes to it every 5 ms for
// 20 s: longer than a run follows the old log. The run says so with its message and status 1, and
// leaves the old log under the temporary name with its note; a dry run or a run while the writer
// still writes there refuses and touches nothing; the first run after it closed the old log carries exactly
// the rest over: every record once, whole and in order, and the log's own records trimmed.
TEST(KeptOpenAfterTheExchange, LeavesTheOldLogToTheNextRun) {
    if (const std::string reason = strace_unusable_reason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    ScratchDirectory work;
    const SampleLog log = sample_log(30000);
    const std::string path = work.file("qz.log");
    // A log in the current directory: the temporary file's and the note's names are the DOS ones.
    const std::string old_log = work.file("quelvant.!!!");
    const std::string note = work.file("quelvant.rep");
    write_file(work.file("quelvant.cfg"), sample_configuration("qz.log"));
    write_file(path, log.before);

    StartedCommand run(quelvant_in(
        work.path(), strace_delaying({.syscalls = "fsync", .entry_microseconds = 300000})));
    const pid_t program = traced_program(run.pid());
    ASSERT_GT(program, 0) << "strace started no program";
    ASSERT_TRUE(wait_for_system_call(program, SYS_fsync)) << "the run never reached its sync";
    // Long enough to outlast the run, a dry run and a run after it.
    constexpr int records = 4000;
    const pid_t writer =
        start_kept_open_writer(path, records, 5000, Opened::by_the_writer_under_its_lock);
    ASSERT_GE(writer, 0);
    const CommandResult result = run.finish();
    EXPECT_EQ(result.status, 1) << "the run ended as if nothing were left";
    EXPECT_EQ(result.output, message(FatalMessage::cannot_replace_log_file));
    EXPECT_EQ(result.errors,
              "quelvant: quelvant.!!!: the old log after the replacement, which another "
              "process still had open for writing when the carry-over's time was up: left as it "
              "is, with its note, until it closes it; the next run carries the rest over\n");
    EXPECT_TRUE(file_exists(old_log)) << "the old log went";
    EXPECT_TRUE(file_exists(note)) << "its note went";

    // While the writer still has it open, a run refuses and changes nothing.
    const auto writing = [writer] {
        siginfo_t ended{};
        return waitid(P_PID, static_cast<id_t>(writer), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               ended.si_pid == 0;
    };
    const std::string log_between = read_file(path);
    const std::string old_between = read_file(old_log);
    const std::string refusal =
        "quelvant: quelvant.!!!: the old log of a replacement that was cut off, which another "
        "process still writes: left as it is until it closes it\n";
    // A dry run stops as the run would.
    Command dry = quelvant_in(work.path());
    dry.words.push_back("-n");
    ASSERT_TRUE(writing()) << "the writer did not outlast the first run";
    const CommandResult dry_run = run_command(dry);
    ASSERT_TRUE(writing()) << "the writer did not outlast the dry run";
    EXPECT_EQ(dry_run.status, 1);
    EXPECT_EQ(dry_run.errors, refusal);
    EXPECT_EQ(read_file(path), log_between) << "the dry run changed the log";
    EXPECT_TRUE(file_exists(note)) << "the dry run removed the note";
    const bool writing_before = writing();
    const CommandResult early = run_command(quelvant_in(work.path()));
    if (writing_before && writing()) {
        EXPECT_EQ(early.status, 1);
        EXPECT_EQ(early.errors, refusal);
        EXPECT_EQ(read_file(path), log_between) << "the log changed";
        EXPECT_TRUE(file_exists(note)) << "the note went";
    } else {
        EXPECT_EQ(early.status, 0) << "the writer ended during the second run: " << early.errors;
    }
    ASSERT_TRUE(ended_well(writer));

    const CommandResult last = run_command(quelvant_in(work.path()));
    EXPECT_EQ(last.status, 0) << last.errors;
    EXPECT_FALSE(file_exists(old_log)) << "the old log stayed";
    EXPECT_FALSE(file_exists(note)) << "the note stayed";
    const Tally counted = tally(read_file(path), {records});
    EXPECT_EQ(counted.lost, 0);
    EXPECT_EQ(counted.doubled, 0);
    EXPECT_EQ(counted.broken, 0) << "the first: \"" << counted.first_broken << "\"";
    EXPECT_EQ(counted.out_of_order, 0);
    EXPECT_TRUE(counted.others == log.after) << "the log's own records were not trimmed";
    std::printf("[ counted  ] a writer keeping the old log open after the exchange: %d records, "
                "%d lost, %d doubled, %zu bytes left in the old log after the first run\n",
                counted.appended, counted.lost, counted.doubled, old_between.size());
}

}  // namespace
