// The log's neighbours at their worst moments: writers appending while runs trim the log back to
// back, a writer that takes the lock, a rotation during a run, runs whose temporary files share
// a directory, and a lock that another process keeps. No record any writer appended may be lost
// or doubled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "fatal.hpp"
#include "faults/harness.hpp"
#include "replacement.hpp"
#include "support/command.hpp"
#include "support/dated_records.hpp"
#include "support/scratch.hpp"
#include "support/test_names.hpp"
#include "support/tools.hpp"

namespace {

// How a writer appends one record: each opens the log, appends and closes it again.
enum class Append {
    whole,   // the record in one write
    locked,  // the same, holding an exclusive flock on the log while it writes
    // The record's head, then, a few milliseconds later, its tail, holding the lock: a writer that
    // does not take it has its pieces interleaved by any other writer's records, those that a run
    // carries over to the new log among them.
    two_pieces_locked,
};

std::string writer_record(int writer, int number) {
    return dated("+ {0} 12:00:00 writer " + std::to_string(writer) + " record " +
                 std::to_string(number) + "\r\n");
}

constexpr int most_writers = 8;

// Shared by the test and its writer processes: the signal to stop, and how many records each
// writer has appended whole.
struct WriterBoard {
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::atomic<int> written[most_writers] = {};
};

bool append_record(const std::string& path, const std::string& record, Append how) {
    const int file = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (file < 0) {
        return false;
    }
    if ((how == Append::locked || how == Append::two_pieces_locked) && flock(file, LOCK_EX) != 0) {
        close(file);
        return false;
    }
    const auto write_piece = [file](const char* bytes, std::size_t size) {
        return write(file, bytes, size) == static_cast<ssize_t>(size);
    };
    bool written;
    if (how == Append::two_pieces_locked) {
        const std::size_t head = record.size() / 2;
        written = write_piece(record.data(), head);
        usleep(3000);
        written = written && write_piece(record.data() + head, record.size() - head);
    } else {
        written = write_piece(record.data(), record.size());
    }
    return close(file) == 0 && written;
}

// Processes that append numbered records to the log until stopped, each a few thousand a
// second: faster than the writers of the runs seen to lose records, and slow enough that twenty
// runs leave a log of a few megabytes, not of gigabytes.
class Writers {
  public:
    Writers(const std::string& path, int count, Append how) {
        void* shared = mmap(nullptr, sizeof(WriterBoard), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) {
            throw std::runtime_error("cannot share memory with the writers");
        }
        board_ = new (shared) WriterBoard;
        for (int writer = 0; writer < count && writer < most_writers; ++writer) {
            const pid_t child = fork();
            if (child < 0) {
                throw std::runtime_error("cannot start a writer");
            }
            if (child == 0) {
                for (int number = 0; !board_->stop; ++number) {
                    if (!append_record(path, writer_record(writer, number), how)) {
                        board_->failed = true;
                        _exit(1);
                    }
                    board_->written[writer] = number + 1;
                    usleep(200);
                }
                _exit(0);
            }
            children_.push_back(child);
        }
    }

    ~Writers() {
        stop();
        munmap(board_, sizeof(WriterBoard));
    }
    Writers(const Writers&) = delete;
    Writers& operator=(const Writers&) = delete;

    // Stops the writers, waits for them (a second at the most) and gives how many records each
    // appended.
    std::vector<int> stop() {
        board_->stop = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (const pid_t child : children_) {
            while (waitpid(child, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(child, SIGKILL);
                }
                usleep(1000);
            }
        }
        children_.clear();
        std::vector<int> written;
        for (int writer = 0; writer < most_writers; ++writer) {
            written.push_back(board_->written[writer]);
        }
        return written;
    }

    bool failed() const { return board_->failed; }

  private:
    WriterBoard* board_;
    std::vector<pid_t> children_;
};

// What became of the writers' records in the final log.
struct Tally {
    int appended = 0;
    int lost = 0;
    int doubled = 0;
    int broken = 0;        // lines that hold a writer's record, but not exactly one whole
    int out_of_order = 0;  // records that stand after a later one of the same writer
    std::string others;    // the lines that no writer wrote, in their order
    std::string first_broken;
};

Tally tally(const std::string& log, const std::vector<int>& written) {
    Tally result;
    std::vector<std::vector<int>> seen;
    for (const int count : written) {
        seen.emplace_back(static_cast<std::size_t>(count), 0);
        result.appended += count;
    }
    std::vector<int> latest(written.size(), -1);
    const std::string marker = " 12:00:00 writer ";
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        end = end == std::string::npos ? log.size() : end + 1;
        const std::string line = log.substr(start, end - start);
        start = end;
        const std::size_t at = line.find(marker);
        if (at == std::string::npos) {
            result.others += line;
            continue;
        }
        int writer = -1;
        int number = -1;
        if (std::sscanf(line.c_str() + at + marker.size(), "%d record %d", &writer, &number) != 2 ||
            writer < 0 || writer >= static_cast<int>(written.size()) || number < 0 ||
            number >= written[static_cast<std::size_t>(writer)] ||
            line != writer_record(writer, number)) {
            if (result.broken++ == 0) {
                result.first_broken = line;
            }
            continue;
        }
        ++seen[static_cast<std::size_t>(writer)][static_cast<std::size_t>(number)];
        int& last = latest[static_cast<std::size_t>(writer)];
        if (number < last) {
            ++result.out_of_order;
        } else {
            last = number;
        }
    }
    for (const std::vector<int>& counts : seen) {
        for (const int count : counts) {
            result.lost += count == 0 ? 1 : 0;
            result.doubled += count > 1 ? count - 1 : 0;
        }
    }
    return result;
}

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

struct WritersCase {
    const char* name;
    Append how;
    int writers;
    int runs;
    Slowing slowing;
    int log_records;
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
};

void PrintTo(const WritersCase& row, std::ostream* out) {
    *out << row.name;
}

class BusyWriters : public testing::TestWithParam<WritersCase> {};

// Runs back to back while the writers append: every record they appended is in the final log
// once and whole, and the log's own records are trimmed as without them. A writer that takes the
// lock keeps its order exactly; for the others a record carried over from the old log may come
// after their next ones, which is counted.
TEST_P(BusyWriters, EveryRecordEndsUpInTheLogOnce) {
    const WritersCase& row = GetParam();
    if (row.slowing != Slowing::none) {
        if (const std::string reason = strace_unusable_reason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
    }
    ScratchDirectory work;
    const SampleLog log = sample_log(row.log_records);
    const std::string path = work.file("qz.log");
    write_file(work.file("quelvant.cfg"), sample_configuration("qz.log"));
    write_file(path, log.before);

    Writers writers(path, row.writers, row.how);
    int failed_runs = 0;
    for (int run = 0; run < row.runs; ++run) {
        const CommandResult result =
            run_command(quelvant_in(work.path(), slowing_wrapper(row.slowing)));
        if (result.status != 0) {
            ++failed_runs;
            ADD_FAILURE() << "run " << run << ": status " << result.status << ", output \""
                          << result.output << "\", errors \"" << result.errors << "\"";
        }
    }
    const std::vector<int> written = writers.stop();
    ASSERT_FALSE(writers.failed()) << "a writer could not append";
    EXPECT_EQ(failed_runs, 0);

    const Tally result =
        tally(read_file(path), std::vector<int>(written.begin(), written.begin() + row.writers));
    EXPECT_GT(result.appended, row.runs) << "the writers hardly wrote while the runs ran";
    EXPECT_EQ(result.lost, 0);
    EXPECT_EQ(result.doubled, 0);
    EXPECT_EQ(result.broken, 0) << "the first: \"" << result.first_broken << "\"";
    EXPECT_TRUE(result.others == log.after) << "the log's own records were not trimmed as expected";
    if (row.how != Append::whole) {
        EXPECT_EQ(result.out_of_order, 0) << "a writer that takes the lock lost its order";
    }
    EXPECT_FALSE(file_exists(work.file(temporary_name)));
    std::printf(
        "[ counted  ] %s: %d records appended during %d runs, %d lost, %d doubled, %d "
        "broken, %d carried over after later ones\n",
        row.name, result.appended, row.runs, result.lost, result.doubled, result.broken,
        result.out_of_order);
}

INSTANTIATE_TEST_SUITE_P(Writers, BusyWriters, testing::ValuesIn(writers_cases), NamedAfterRow());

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

    StartedCommand run(
        quelvant_in(work.path(),
                    strace_delaying({.syscalls = "fsync", .entry_microseconds = 300000})));
    const pid_t program = traced_program(run.pid());
    ASSERT_GT(program, 0) << "strace started no program";
    ASSERT_TRUE(wait_for_system_call(program, SYS_fsync)) << "the run never reached its sync";
    const int file = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    close(file);
    const CommandResult result = run.finish();

    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(read_file(path), log.after + dated("+ {0} 10:00:01 first half\r\n") +
                                   dated("+ {0} 12:00:00 second\r\n"));
}

// How the log is rotated while a run trims it.
enum class Rotation {
    by_rename,         // mv qz.log qz.log.1, then a new qz.log with one record
    copy_and_truncate  // cp qz.log qz.log.1; : > qz.log, then one record appended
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

    StartedCommand run(quelvant_in(
        work.path(), strace_delaying({.syscalls = row.moment.syscalls, .entry_microseconds = 500000})));
    const pid_t program = traced_program(run.pid());
    ASSERT_GT(program, 0) << "strace started no program";
    ASSERT_TRUE(wait_for_system_call(program, row.moment.number))
        << "the run never reached " << row.moment.syscalls;
    if (row.rotation == Rotation::by_rename) {
        ASSERT_EQ(rename(path.c_str(), rotated.c_str()), 0);
        write_file(path, new_record);
    } else {
        write_file(rotated, read_file(path));
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
        const int file = open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(file, 0);
        ASSERT_EQ(write(file, new_record.data(), new_record.size()),
                  static_cast<ssize_t>(new_record.size()));
        close(file);
    }
    const CommandResult result = run.finish();

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, message(FatalMessage::cannot_replace_log_file));
    EXPECT_EQ(read_file(path), new_record);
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
    const std::string library = find_faketime_library();
    if (library.empty()) {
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

    constexpr int speed = 100;
    const auto started = std::chrono::steady_clock::now();
    Command command = quelvant_in(work.path());
    // faketime's library comes ahead of the sanitizers' runtime, which then must not insist on
    // coming first.
    command.environment = {{"LD_PRELOAD", library},
                           {"FAKETIME", "+0 x" + std::to_string(speed)},
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    command.timeout = std::chrono::seconds(60);
    const CommandResult result = run_command(command);
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    close(held);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, message(FatalMessage::cannot_lock_log_file));
    EXPECT_TRUE(read_file(work.file("qz.log")) == log.before);
    EXPECT_FALSE(file_exists(work.file(temporary_name)));
    const double bound = static_cast<double>(lock_wait_seconds) / speed;
    EXPECT_GT(waited, bound * 0.5) << "the run gave up long before the documented wait";
    EXPECT_LT(waited, bound * 10 + 2) << "the run waited far longer than documented";
    std::printf("[ counted  ] waited %.2f s of real time, %d s on the run's clock\n", waited,
                lock_wait_seconds);
}

}  // namespace
