// The replacement on real filesystems: full disks, a second filesystem, a read-only mount, the
// log's permissions and owner, links planted at the temporary name, a second run at the same
// time, and a writer appending while the log is trimmed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "messages.hpp"
#include "faults/harness.hpp"
#include "support/command.hpp"
#include "support/dated_records.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/test_names.hpp"
#include "support/tools.hpp"

namespace {

TEST(FullDisk, TooSmallForTheTemporaryFileLeavesTheLog) {
    ScratchDirectory work;
    const std::string small = work.file("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    ScratchMount mount;
    if (const std::string reason = mount.mount_tmpfs(small, "64k"); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    // All records but the first are kept, so the new log needs nearly as much room as the old
    // one, which fills more than half of the filesystem.
    const std::string log = dated("+ {200} 08:00:00 far too old\r\n") +
                            repeated(dated("+ {0} 12:00:00 a record of today, kept\r\n"), 1000);
    ASSERT_GT(log.size(), 40000u);
    write_file(work.file("quelvant.cfg"), sample_configuration("small/qz.log"));
    write_file(work.file("small/qz.log"), log);

    const CommandResult run = run_command(quelvant_in(work.path()));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, message(FatalMessage::cannot_write_temporary_file));
    EXPECT_TRUE(read_file(work.file("small/qz.log")) == log);
    EXPECT_FALSE(file_exists(work.file(temporary_name)));
    EXPECT_FALSE(file_exists(work.file("small/quelvant.!!!")));
}

TEST(OtherFilesystem, LogOnSharedMemoryIsTrimmedInPlace) {
    ScratchDirectory work;
    DirectoryUnder other("/dev/shm");
    if (same_filesystem(other.path(), work.path())) {
        GTEST_SKIP() << "/dev/shm is on the same filesystem as " << work.path();
    }
    const SampleLog log = sample_log(500);
    write_file(work.file("quelvant.cfg"), sample_configuration(other.file("qz.log")));
    write_file(other.file("qz.log"), log.before);

    const CommandResult run = run_command(quelvant_in(work.path()));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(read_file(other.file("qz.log")) == log.after);
    EXPECT_FALSE(file_exists(work.file(temporary_name)));
    EXPECT_FALSE(file_exists(other.file(temporary_name)));
}

// A file system that keeps no owners, permission bits of its own, access lists or extended
// attributes: the log there is trimmed all the same, with nothing to carry over refused.
TEST(NoAttributes, LogOnFatImageIsTrimmed) {
    const std::string mkfs = find_tool("mkfs.vfat");
    if (mkfs.empty()) {
        GTEST_SKIP() << "mkfs.vfat (dosfstools) is not installed";
    }
    ScratchDirectory work;
    const std::string image = work.file("fat.img");
    const std::string mounted = work.file("fat");
    ASSERT_EQ(mkdir(mounted.c_str(), 0755), 0);
    Command make;
    make.words = {mkfs, "-C", image, "4096"};
    ASSERT_EQ(run_command(make).status, 0);
    ScratchMount mount;
    if (const std::string reason = mount.mount_image(image, "vfat", mounted); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const SampleLog log = sample_log(500);
    write_file(work.file("quelvant.cfg"), sample_configuration("fat/qz.log"));
    write_file(work.file("fat/qz.log"), log.before);

    const CommandResult run = run_command(quelvant_in(work.path()));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(read_file(work.file("fat/qz.log")) == log.after);
    EXPECT_FALSE(file_exists(work.file(temporary_name)));
    EXPECT_FALSE(file_exists(work.file("fat/quelvant.!!!")));
}

TEST(ReadOnlyMount, LogDirectoryMountedReadOnlyIsLeftAlone) {
    ScratchDirectory work;
    const std::string real = work.file("real");
    const std::string read_only = work.file("ro");
    ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(read_only.c_str(), 0755), 0);
    const SampleLog log = sample_log(200);
    write_file(work.file("real/qz.log"), log.before);
    write_file(work.file("quelvant.cfg"), sample_configuration("ro/qz.log"));
    ScratchMount mount;
    if (const std::string reason = mount.mount_read_only_bind(real, read_only); !reason.empty()) {
        GTEST_SKIP() << reason;
    }

    const CommandResult run = run_command(quelvant_in(work.path()));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.output == message(FatalMessage::cannot_create_temporary_file) ||
                run.output == message(FatalMessage::cannot_replace_log_file))
        << run.output;
    EXPECT_TRUE(read_file(work.file("real/qz.log")) == log.before);
    EXPECT_FALSE(file_exists(work.file(temporary_name)));
    EXPECT_FALSE(file_exists(work.file("real/quelvant.!!!")));
}

struct Attributes {
    const char* name;
    mode_t mode;
    bool change_owner;  // needs root
};

const Attributes attribute_cases[] = {
    {"owner only", 0600, false},
    {"group may read", 0640, false},
    {"everyone may write", 0666, false},
    {"set-group-ID directory style bits", 02640, false},
    {"another owner and group", 0640, true},
};

class KeepsAttributes : public testing::TestWithParam<Attributes> {};

TEST_P(KeepsAttributes, NewLogHasTheOldOnesModeAndOwner) {
    const Attributes& attributes = GetParam();
    if (attributes.change_owner && geteuid() != 0) {
        GTEST_SKIP() << "only root can give the log another owner";
    }
    ScratchDirectory work;
    const SampleLog log = sample_log(50);
    write_file(work.file("quelvant.cfg"), sample_configuration("qz.log"));
    const std::string path = work.file("qz.log");
    write_file(path, log.before);
    const uid_t owner = attributes.change_owner ? 1234 : geteuid();
    const gid_t group = attributes.change_owner ? 5678 : getegid();
    ASSERT_EQ(chown(path.c_str(), owner, group), 0);
    ASSERT_EQ(chmod(path.c_str(), attributes.mode), 0);

    const CommandResult run = run_command(quelvant_in(work.path()));
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_TRUE(read_file(path) == log.after);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, attributes.mode);
    EXPECT_EQ(after.st_uid, owner);
    EXPECT_EQ(after.st_gid, group);
}

INSTANTIATE_TEST_SUITE_P(Modes, KeepsAttributes, testing::ValuesIn(attribute_cases),
                         NamedAfterRow());

// What an attacker, or a crashed run, may have left at the temporary name.
enum class Plant { symbolic_link, hard_link, dangling_link, link_to_log, hard_link_to_log };

struct PlantCase {
    const char* name;
    Plant plant;
};

const PlantCase plant_cases[] = {
    {"symbolic link to another file", Plant::symbolic_link},
    {"hard link to another file", Plant::hard_link},
    {"symbolic link to nothing", Plant::dangling_link},
    {"symbolic link to the log", Plant::link_to_log},
    {"hard link to the log", Plant::hard_link_to_log},
};

class PlantedLink : public testing::TestWithParam<PlantCase> {};

TEST_P(PlantedLink, ItsTargetIsNeverWritten) {
    ScratchDirectory work;
    const SampleLog log = sample_log(100);
    const std::string victim_bytes = "someone else's file\n";
    const std::string victim = work.file("victim");
    const std::string planted = work.file(temporary_name);
    write_file(work.file("quelvant.cfg"), sample_configuration("qz.log"));
    write_file(work.file("qz.log"), log.before);
    write_file(victim, victim_bytes);
    switch (GetParam().plant) {
        case Plant::symbolic_link:
            ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
            break;
        case Plant::hard_link:
            ASSERT_EQ(link(victim.c_str(), planted.c_str()), 0);
            break;
        case Plant::dangling_link:
            ASSERT_EQ(symlink(work.file("not-there").c_str(), planted.c_str()), 0);
            break;
        case Plant::link_to_log:
            ASSERT_EQ(symlink("qz.log", planted.c_str()), 0);
            break;
        case Plant::hard_link_to_log:
            ASSERT_EQ(link(work.file("qz.log").c_str(), planted.c_str()), 0);
            break;
    }

    const CommandResult run = run_command(quelvant_in(work.path()));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(read_file(work.file("qz.log")) == log.after);
    EXPECT_EQ(read_file(victim), victim_bytes);
    EXPECT_FALSE(file_exists(work.file("not-there")));
    EXPECT_FALSE(file_exists(planted));
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedLink, testing::ValuesIn(plant_cases), NamedAfterRow());

TEST(NotARegularFile, FifoAsTheLogIsRefusedWithoutWaiting) {
    ScratchDirectory work;
    write_file(work.file("quelvant.cfg"), sample_configuration("qz.log"));
    ASSERT_EQ(mkfifo(work.file("qz.log").c_str(), 0644), 0);
    Command command = quelvant_in(work.path());
    command.timeout = std::chrono::seconds(10);
    const CommandResult run = run_command(command);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, message(FatalMessage::cannot_find_log_file));
    EXPECT_FALSE(file_exists(work.file(temporary_name)));
}

TEST(Concurrent, RunsStartedTogetherLeaveTheTrimmedLog) {
    ScratchDirectory work;
    // Large enough that each run takes a good part of a second, so that they overlap.
    const SampleLog log = sample_log(400000);
    write_file(work.file("quelvant.cfg"), sample_configuration("qz.log"));
    write_file(work.file("qz.log"), log.before);

    std::vector<std::unique_ptr<StartedCommand>> runs;
    for (int index = 0; index < 3; ++index) {
        runs.push_back(std::make_unique<StartedCommand>(quelvant_in(work.path())));
    }
    for (auto& run : runs) {
        const CommandResult result = run->finish();
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(result.output, "");
    }
    EXPECT_TRUE(read_file(work.file("qz.log")) == log.after);
    EXPECT_FALSE(file_exists(work.file(temporary_name)));
}

// A run that waited for another one must trim the log that the other one left, not the file it
// opened before it waited.
TEST(Concurrent, WaitingRunTrimsTheLogItFindsWhenItGetsTheLock) {
    ScratchDirectory work;
    const SampleLog first = sample_log(100, "first");
    const SampleLog second = sample_log(120, "second");
    write_file(work.file("quelvant.cfg"), sample_configuration("qz.log"));
    write_file(work.file("qz.log"), first.before);
    // Close-on-exec: the run must not inherit the lock it is to wait for.
    const int held = open(work.file("qz.log").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    StartedCommand waiting(quelvant_in(work.path()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(waitpid(waiting.pid(), nullptr, WNOHANG), 0) << "the run did not wait for the lock";
    EXPECT_TRUE(read_file(work.file("qz.log")) == first.before);
    // What a finished run does: a new file renamed over the log, then the lock let go.
    write_file(work.file("replacement"), second.before);
    ASSERT_EQ(rename(work.file("replacement").c_str(), work.file("qz.log").c_str()), 0);
    close(held);

    const CommandResult run = waiting.finish();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(read_file(work.file("qz.log")) == second.after);
}

// The writer's record numbered `number`.
std::string appended_record(int number) {
    return dated("+ {0} 12:00:00 appended " + std::to_string(number) + "\r\n");
}

// A writer appends numbered records while the log is read, and more while the kept records are
// being synced to the disk (held there by strace for a second); every one must be in the new log.
// The writer is slower than the reader, as a logging program is: a reader that could never catch
// up with the end of the log would never finish.
TEST(Growth, RecordsAppendedDuringTheRunAreKept) {
    if (const std::string reason = strace_unusable_reason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const std::string strace = find_tool("strace");
    ScratchDirectory work;
    ScratchDirectory traces;
    const SampleLog log = sample_log(150000);
    const std::string path = work.file("qz.log");
    write_file(work.file("quelvant.cfg"), sample_configuration("qz.log"));
    write_file(path, log.before);

    StartedCommand run(
        quelvant_in(work.path(), strace_delaying({.syscalls = "fsync",
                                                  .entry_microseconds = 1000000,
                                                  .trace = traces.file("trace")})));
    const pid_t program = traced_program(run.pid());
    ASSERT_GT(program, 0) << "strace started no program";
    std::atomic<bool> syncing{false};
    int appended_while_reading = 0;
    int appended = 0;
    std::thread writer([&] {
        while (!syncing) {
            EXPECT_TRUE(append_to_file(path, appended_record(appended++)));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        appended_while_reading = appended;
        for (int more = 0; more < 200; ++more) {
            EXPECT_TRUE(append_to_file(path, appended_record(appended++)));
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!in_system_call(program, SYS_fsync) && std::chrono::steady_clock::now() < deadline) {
        // Seldom: reading where a running process is in its calls makes it wait to be descheduled.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool reached = in_system_call(program, SYS_fsync);
    syncing = true;
    writer.join();
    ASSERT_TRUE(reached) << "the run was never seen in its first sync";
    const CommandResult result = run.finish();
    ASSERT_EQ(result.status, 0) << result.output << result.errors;

    std::string expected = log.after;
    for (int number = 0; number < appended; ++number) {
        expected += appended_record(number);
    }
    const std::string trimmed = read_file(path);
    EXPECT_TRUE(trimmed == expected)
        << appended << " records appended, " << appended_while_reading
        << " of them while the log was read; the new log has " << trimmed.size() << " bytes, "
        << expected.size() << " expected";
    EXPECT_GT(appended, appended_while_reading);
    std::printf("[ counted  ] %d records appended, %d of them while the log was read\n", appended,
                appended_while_reading);
}

// A run that would put back the same bytes leaves the log the same file, its times as they were;
// a run with any change, however small, puts a new file in its place.
struct IdentityCase {
    const char* name;
    std::string log;  // dated; every record inside the window
    bool replaced;
};

const IdentityCase identity_cases[] = {
    {"nothing to change", "+ {2} 10:00:00 a\r\n\r\n+ {0} 10:00:00 b\r\n+ {0} c", false},
    {"a lone cr", "+ {2} 10:00:00 a\r\n+ {0} 10:00:00 b\rc\r\n", true},
    {"a ctrl-z with bytes after it", "+ {2} 10:00:00 a\r\n\x1a+ {0} 10:00:00 b\r\n", true},
    {"an lf-only line", "+ {2} 10:00:00 a\r\n+ {0} 10:00:00 b\n", true},
    {"a record purged", "+ {90} 10:00:00 a\r\n+ {0} 10:00:00 b\r\n", true},
};

class LogIdentity : public testing::TestWithParam<IdentityCase> {};

TEST_P(LogIdentity, OnlyAChangeReplacesTheLog) {
    const IdentityCase& row = GetParam();
    ScratchDirectory work;
    write_file(work.file("quelvant.cfg"), configuration("30", "qz.log", "Y"));
    const std::string path = work.file("qz.log");
    const std::string log = dated(row.log);
    write_file(path, log);
    // Times far in the past, so that any write or replacement would show.
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), long_ago, 0), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    const CommandResult run = run_command(quelvant_in(work.path()));
    ASSERT_EQ(run.status, 0) << run.output;
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_FALSE(file_exists(work.file(temporary_name)));
    if (row.replaced) {
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_NE(read_file(path), log);
    } else {
        EXPECT_EQ(run.output, "Number of records purged = 0");
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
        EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
        EXPECT_EQ(read_file(path), log);
    }
}

INSTANTIATE_TEST_SUITE_P(Logs, LogIdentity, testing::ValuesIn(identity_cases), NamedAfterRow());

}  // namespace
