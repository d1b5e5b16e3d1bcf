// Runs that could be tricked into working on the wrong file: a symbolic link as the log, the
// program's own files named as the log, a configuration that never ends, writes that raise a
// signal, and a new log that would belong to someone else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "messages.hpp"
#include "faults/harness.hpp"
#include "support/command.hpp"
#include "support/dated_records.hpp"
#include "support/scratch.hpp"
#include "support/test_names.hpp"
#include "support/tools.hpp"

namespace {

// Every entry under `directory` with its kind and its bytes or link target, links never followed:
// two equal snapshots mean that nothing there was added, removed or changed.
void add_entries(const std::filesystem::path& directory, const std::string& prefix,
                 std::map<std::string, std::string>& entries) {
    namespace fs = std::filesystem;
    // The iterator leaves out "." and "..", and gives the other entries in no fixed order. The map
    // sorts them by name, so two snapshots compare equal whatever order the directory was read in.
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        const std::string name = prefix + entry.path().filename().string();
        // Asks about the entry itself and not what it leads to. With status() a link to a
        // directory would count as a directory, and a link to "." such as the one OwnFileAsLog
        // makes would be walked into again and again.
        const fs::file_status status = fs::symlink_status(entry.path());
        if (fs::is_symlink(status)) {
            entries[name] = "link to " + fs::read_symlink(entry.path()).string();
        } else if (fs::is_regular_file(status)) {
            entries[name] = "file holding " + read_file(entry.path().string());
        } else if (fs::is_directory(status)) {
            entries[name] = "directory";
            add_entries(entry.path(), name + "/", entries);
        } else {
            // A FIFO lands here and is recorded without being opened, since opening one that has
            // no writer for reading would block the test itself.
            entries[name] = "something else";
        }
    }
}

// Keys are paths relative to `directory`, such as "logs/qz.log". Modes, owners and times are not
// recorded, so a test that cares about them must check them itself, as LogOwner does.
std::map<std::string, std::string> snapshot(const std::string& directory) {
    std::map<std::string, std::string> entries;
    add_entries(directory, "", entries);
    return entries;
}

// The target is stored as written and need not exist; a relative one is resolved from the
// directory that holds the link. A failed ASSERT here returns from this helper only, so the test
// is marked as failed but runs on.
void make_link(const std::string& target, const std::string& link) {
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link << " -> " << target;
}

// Where the link named as the log leads.
enum class LinkTo {
    file_beside,
    file_in_another_directory,
    relative_path,
    second_link,
    other_filesystem,
    nothing,
    itself_through_another,
    directory,
    fifo,
};

struct LinkCase {
    const char* name;
    LinkTo to;
};

// GoogleTest finds this overload by the type of its argument and uses it to show the row in its
// output; without it the row would be shown as raw bytes.
void PrintTo(const LinkCase& row, std::ostream* out) {
    *out << row.name;
}

const LinkCase link_cases[] = {
    {"a log beside it", LinkTo::file_beside},
    {"a log in another directory", LinkTo::file_in_another_directory},
    {"a relative path", LinkTo::relative_path},
    {"a second link", LinkTo::second_link},
    {"a log on another filesystem", LinkTo::other_filesystem},
    {"nothing", LinkTo::nothing},
    {"a loop", LinkTo::itself_through_another},
    {"a directory", LinkTo::directory},
    {"a FIFO", LinkTo::fifo},
};

class LinkedLog : public testing::TestWithParam<LinkCase> {};

// Each row puts something different behind current.log, while the configuration stays the same.
// The run must then give one and the same refusal, and the snapshots of both directories must
// match those from before.
TEST_P(LinkedLog, IsRefusedAndNeitherLinkNorTargetChanges) {
    ScratchDirectory work;
    // Serves the other_filesystem row, which differs from file_in_another_directory only as long
    // as /dev/shm is a different mount from the one holding the scratch directory. In the other
    // rows it stays empty.
    DirectoryUnder other("/dev/shm");
    const SampleLog log = sample_log(100);
    const std::string link = work.file("current.log");
    write_file(work.file("quelvant.cfg"), sample_configuration("current.log"));
    ASSERT_EQ(mkdir(work.file("logs").c_str(), 0755), 0);
    switch (GetParam().to) {
        case LinkTo::file_beside:
            write_file(work.file("qz.log"), log.before);
            make_link(work.file("qz.log"), link);
            break;
        case LinkTo::file_in_another_directory:
            write_file(work.file("logs/qz.log"), log.before);
            make_link(work.file("logs/qz.log"), link);
            break;
        case LinkTo::relative_path:
            write_file(work.file("logs/qz.log"), log.before);
            make_link("logs/qz.log", link);
            break;
        case LinkTo::second_link:
            write_file(work.file("qz.log"), log.before);
            // The chain is current.log to middle.log to qz.log, so reading the first link once
            // gives another link and not the log.
            make_link("qz.log", work.file("middle.log"));
            make_link("middle.log", link);
            break;
        case LinkTo::other_filesystem:
            write_file(other.file("qz.log"), log.before);
            make_link(other.file("qz.log"), link);
            break;
        case LinkTo::nothing:
            // The target is never created. The later snapshot would also show a run that followed
            // the link and created missing.log.
            make_link("missing.log", link);
            break;
        case LinkTo::itself_through_another:
            // The first link may name loop.log before it exists. Together the two lead back to
            // each other, so resolving either one fails with ELOOP and never reaches a file.
            make_link("loop.log", link);
            make_link("current.log", work.file("loop.log"));
            break;
        case LinkTo::directory:
            write_file(work.file("logs/qz.log"), log.before);
            make_link("logs", link);
            break;
        case LinkTo::fifo:
            ASSERT_EQ(mkfifo(work.file("qz.fifo").c_str(), 0644), 0);
            make_link("qz.fifo", link);
            break;
    }
    // Taken after the layout is complete and before the program starts, so any difference found
    // later comes from the run.
    const auto work_before = snapshot(work.path());
    const auto other_before = snapshot(other.path());

    Command command = quelvant_in(work.path());
    // A run that opened the FIFO for reading would wait for a writer that never comes; the limit
    // turns that wait into a failed expectation.
    command.timeout = std::chrono::seconds(30);
    const CommandResult run = run_command(command);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, message(FatalMessage::cannot_find_log_file));
    EXPECT_EQ(snapshot(work.path()), work_before);
    EXPECT_EQ(snapshot(other.path()), other_before);
}

INSTANTIATE_TEST_SUITE_P(LinkTo, LinkedLog, testing::ValuesIn(link_cases), NamedAfterRow());

// The counterpart of LinkedLog: here the link is a directory on the way to the log, and the last
// part of the path is a regular file. Such a log is trimmed in its real place and the link stays
// as it was.
TEST(LinkedDirectory, LogReachedThroughItIsTrimmed) {
    ScratchDirectory work;
    const SampleLog log = sample_log(100);
    ASSERT_EQ(mkdir(work.file("logs").c_str(), 0755), 0);
    write_file(work.file("logs/qz.log"), log.before);
    make_link("logs", work.file("current"));
    write_file(work.file("quelvant.cfg"), sample_configuration("current/qz.log"));

    const CommandResult run = run_command(quelvant_in(work.path()));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(read_file(work.file("logs/qz.log")) == log.after);
    // read_symlink throws if "current" is no longer a link, which fails the test as well.
    EXPECT_EQ(std::filesystem::read_symlink(work.file("current")), "logs");
    // Looks for leftovers both where the run starts and in the directory that really holds the
    // log.
    EXPECT_FALSE(file_exists(work.file(temporary_name)));
    EXPECT_FALSE(file_exists(work.file("logs/quelvant.!!!")));
}

// Run where the mounts are private, over a /dev of the run's own, so that a run that replaced
// the link would break nothing of the system's.
TEST(LinkedLog, StandardInputLinkIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a private mount namespace needs root";
    }
    const std::string unshare = find_tool("unshare");
    if (unshare.empty()) {
        GTEST_SKIP() << "unshare is not installed";
    }
    ScratchDirectory work;
    const SampleLog log = sample_log(100);
    write_file(work.file("qz.log"), log.before);
    write_file(work.file("quelvant.cfg"), configuration("30", "/dev/stdin", "Y"));
    const std::string script =
        "mount -t tmpfs tmpfs /dev && ln -s /proc/self/fd/0 /dev/stdin || exit 99\n"
        "\"$1\" <qz.log\n"
        "status=$?\n"
        "{ ls -A /dev; readlink /dev/stdin; } >dev.after\n"
        "exit $status\n";
    const CommandResult run =
        run_command(quelvant_in(work.path(), {unshare, "--mount", "--propagation", "private",
                                              "/bin/sh", "-c", script, "sh"}));
    ASSERT_NE(run.status, 99) << run.errors;
    // In a chroot, whose root is no mount point, unshare cannot make the mounts private.
    if (run.errors.rfind("unshare: ", 0) == 0) {
        GTEST_SKIP() << "no private mount namespace here: " << run.errors;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, message(FatalMessage::cannot_find_log_file));
    EXPECT_EQ(read_file(work.file("dev.after")), "stdin\n/proc/self/fd/0\n");
    EXPECT_TRUE(read_file(work.file("qz.log")) == log.before);
    EXPECT_FALSE(file_exists(work.file(temporary_name)));
}

// The program's own files named as the log. The log holds more kept records than the file size
// limit lets a run write, so that a run that removed it before writing would lose it.
struct OwnFileCase {
    const char* name;
    const char* log_file;
    FatalMessage expected;
    bool temporary_file_has_another_name = false;  // a hard link beside it
};

void PrintTo(const OwnFileCase& row, std::ostream* out) {
    *out << row.name;
}

// Every row runs over the same files and changes only the name in the configuration, apart from
// the extra hard link. The expected message depends on which file the name reaches: the temporary
// file under its own name cannot be created, while the configuration, or a link as the last part
// of the path, counts as a log not found.
const OwnFileCase own_file_cases[] = {
    {"the temporary file", "quelvant.!!!", FatalMessage::cannot_create_temporary_file},
    {"the temporary file after a dot", "./quelvant.!!!",
     FatalMessage::cannot_create_temporary_file},
    {"the temporary file through a linked directory", "here/quelvant.!!!",
     FatalMessage::cannot_create_temporary_file},
    {"the temporary file under a second name too", "quelvant.!!!",
     FatalMessage::cannot_create_temporary_file, true},
    {"a symbolic link to the temporary file", "current.log", FatalMessage::cannot_find_log_file},
    {"the configuration", "quelvant.cfg", FatalMessage::cannot_find_log_file},
    {"the configuration after a dot", "./quelvant.cfg", FatalMessage::cannot_find_log_file},
    {"a hard link to the configuration", "other.cfg", FatalMessage::cannot_find_log_file},
};

class OwnFileAsLog : public testing::TestWithParam<OwnFileCase> {};

TEST_P(OwnFileAsLog, IsRefusedAndNothingChanges) {
    const OwnFileCase& row = GetParam();
    // Zero stands for no limit. Each record has 37 bytes besides its date, so 1000 of them take
    // more than 37,000 bytes and cannot be written whole under a limit of 16,384.
    for (const std::uint64_t file_size_limit : {std::uint64_t{0}, std::uint64_t{16 * 1024}}) {
        SCOPED_TRACE(file_size_limit == 0 ? "no file size limit" : "a file size limit of 16 KiB");
        // Each pass needs a new directory, because link and symlink fail when the name they are to
        // make already exists.
        ScratchDirectory work;
        write_file(work.file("quelvant.cfg"), configuration("30", row.log_file, "Y"));
        write_file(work.file(temporary_name),
                   repeated(dated("+ {0} 12:00:00 a record of today, kept\r\n"), 1000));
        make_link(".", work.file("here"));
        make_link(temporary_name, work.file("current.log"));
        // A hard link is the same file under an equal name, so comparing paths cannot reveal it;
        // only the device and inode numbers can.
        ASSERT_EQ(link(work.file("quelvant.cfg").c_str(), work.file("other.cfg").c_str()), 0);
        if (row.temporary_file_has_another_name) {
            // Raises the file's link count to 2, so that removing one name would leave the data
            // reachable under the other. The snapshot covers both names.
            ASSERT_EQ(link(work.file(temporary_name).c_str(), work.file("other.log").c_str()), 0);
        }
        const auto before = snapshot(work.path());

        Command command = quelvant_in(work.path());
        command.file_size_limit = file_size_limit;
        const CommandResult run = run_command(command);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, message(row.expected));
        EXPECT_EQ(snapshot(work.path()), before);
    }
}

INSTANTIATE_TEST_SUITE_P(LogIs, OwnFileAsLog, testing::ValuesIn(own_file_cases), NamedAfterRow());

// A configuration that is no regular file is refused at once; one that blocked or never ended
// would outlive the timeout.
enum class ConfigurationIs { fifo_without_writer, link_to_endless_device, directory };

struct ConfigurationCase {
    const char* name;
    ConfigurationIs is;
};

void PrintTo(const ConfigurationCase& row, std::ostream* out) {
    *out << row.name;
}

const ConfigurationCase configuration_cases[] = {
    {"a FIFO without a writer", ConfigurationIs::fifo_without_writer},
    {"a link to /dev/zero", ConfigurationIs::link_to_endless_device},
    {"a directory", ConfigurationIs::directory},
};

class IrregularConfiguration : public testing::TestWithParam<ConfigurationCase> {};

// Puts something other than a regular file at the configuration's path, next to a sound log. The
// run must stop with the configuration's message before the timeout, leaving the log as it was and
// no temporary file behind.
TEST_P(IrregularConfiguration, IsRefusedAtOnce) {
    ScratchDirectory work;
    const SampleLog log = sample_log(50);
    write_file(work.file("qz.log"), log.before);
    const std::string path = work.file("quelvant.cfg");
    switch (GetParam().is) {
        case ConfigurationIs::fifo_without_writer:
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
            break;
        case ConfigurationIs::link_to_endless_device:
            // Reads from /dev/zero never reach an end of file, so a program that read its
            // configuration to the end would not stop by itself.
            make_link("/dev/zero", path);
            break;
        case ConfigurationIs::directory:
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
            break;
    }

    Command command = quelvant_in(work.path());
    command.timeout = std::chrono::seconds(10);
    const CommandResult run = run_command(command);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, message(FatalMessage::cannot_find_config_file));
    EXPECT_TRUE(read_file(work.file("qz.log")) == log.before);
    EXPECT_FALSE(file_exists(work.file(temporary_name)));
}

INSTANTIATE_TEST_SUITE_P(ConfigurationIs, IrregularConfiguration,
                         testing::ValuesIn(configuration_cases), NamedAfterRow());

// Writes that the system answers with a signal whose default action would kill the run part-way,
// as a shell leaves them to a program it starts.
struct SignallingWriteCase {
    const char* name;
    StandardOutput output;
    // In bytes; 0 means no limit.
    std::uint64_t file_size_limit;
    bool log_trimmed;  // the report comes after the replacement
};

void PrintTo(const SignallingWriteCase& row, std::ostream* out) {
    *out << row.name;
}

// The two rows fail on either side of the replacement. The closed pipe breaks the report when the
// log is already trimmed, and the size limit stops the temporary file while the old log is still
// in place.
const SignallingWriteCase signalling_write_cases[] = {
    {"the report into a closed pipe", StandardOutput::closed_pipe, 0, true},
    {"the temporary file past the file size limit", StandardOutput::to_file, 16 * 1024, false},
};

class SignallingWrite : public testing::TestWithParam<SignallingWriteCase> {};

TEST_P(SignallingWrite, FailsTheRunWithoutKillingIt) {
    const SignallingWriteCase& row = GetParam();
    ScratchDirectory work;
    // More than 37,000 bytes, so the temporary file must cross the 16 KiB limit. Only the record
    // of 200 days ago is past the 30 days, which makes `kept` exactly the trimmed log.
    const std::string kept = repeated(dated("+ {0} 12:00:00 a record of today, kept\r\n"), 1000);
    const std::string log = dated("+ {200} 12:00:00 a record of long ago, purged\r\n") + kept;
    write_file(work.file("qz.log"), log);
    write_file(work.file("quelvant.cfg"), configuration("30", "qz.log", "Y"));

    Command command = quelvant_in(work.path());
    command.output = row.output;
    command.output_file = work.file("output");
    command.file_size_limit = row.file_size_limit;
    command.oversize_write = OversizeWrite::kills;
    const CommandResult run = run_command(command);
    // A shell reports death by signal as 128 plus its number: on Linux, SIGPIPE would give 128 +
    // 13 = 141.
    EXPECT_EQ(run.status, 1) << "128 and more: killed by a signal";
    // With the closed pipe nobody is left to read a message, so only the status and the files can
    // be checked there.
    if (row.output == StandardOutput::to_file) {
        EXPECT_EQ(read_file(work.file("output")),
                  message(FatalMessage::cannot_write_temporary_file));
    }
    // Compared inside EXPECT_TRUE so that a failure does not print tens of thousands of bytes.
    EXPECT_TRUE(read_file(work.file("qz.log")) == (row.log_trimmed ? kept : log));
    EXPECT_FALSE(file_exists(work.file(temporary_name)));
}

INSTANTIATE_TEST_SUITE_P(Write, SignallingWrite, testing::ValuesIn(signalling_write_cases),
                         NamedAfterRow());

// Who owns the log, who runs the program, and whether the new log may take the old one's place.
// An injected refusal of fchown stands for a file system without owners of its own, where every
// change is refused and every file already has the mount's owner.
struct OwnerCase {
    const char* name;
    uid_t log_user;
    gid_t log_group;
    mode_t log_mode;
    std::optional<RunAs> run_as;  // root when empty
    bool fchown_refused;
    bool replaced;
};

void PrintTo(const OwnerCase& row, std::ostream* out) {
    *out << row.name;
}

constexpr uid_t user = 4321;
constexpr gid_t group = 4321;

// A new file belongs to whoever creates it, so the run must be able to give it the old log's owner
// and group. User 4321 cannot make a file root's, nor give it group 0 without being a member. With
// fchown refused, root's new file stays 0:0, which suits a log of 0:0 but not one of 4321:4321.
const OwnerCase owner_cases[] = {
    {"a user owning neither the log nor its group", 0, 0, 0644, RunAs{user, group}, false, false},
    {"a user of the log's group only", 0, group, 0664, RunAs{user, group}, false, false},
    {"the owner outside the log's group", user, 0, 0644, RunAs{user, group}, false, false},
    {"the owner in the log's group", user, group, 0640, RunAs{user, group}, false, true},
    {"root with fchown refused, the log root's", 0, 0, 0640, std::nullopt, true, true},
    {"root with fchown refused, the log another's", user, group, 0640, std::nullopt, true, false},
};

class LogOwner : public testing::TestWithParam<OwnerCase> {};

TEST_P(LogOwner, NewLogKeepsOwnerGroupAndModeOrDoesNotReplaceIt) {
    const OwnerCase& row = GetParam();
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can give the log and the run other owners";
    }
    std::vector<std::string> wrapper;
    if (row.fchown_refused) {
        if (const std::string reason = strace_unusable_reason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        // Makes each fchown call fail with EPERM without being carried out, in child processes too
        // (-f). The trace goes to /dev/null to keep it out of the run's standard error.
        wrapper = {find_tool("strace"), "-f", "-o", "/dev/null", "-e", "inject=fchown:error=EPERM"};
    }
    ScratchDirectory work;
    // A user's run may write the directory, so that only the log's owner decides; a root run
    // keeps it root's, since root refuses to replace a file in a directory that anyone may change.
    ASSERT_EQ(chmod(work.path().c_str(), row.run_as ? 0777 : 0755), 0);
    const SampleLog log = sample_log(100);
    const std::string path = work.file("qz.log");
    write_file(work.file("quelvant.cfg"), sample_configuration("qz.log"));
    write_file(path, log.before);
    ASSERT_EQ(chown(path.c_str(), row.log_user, row.log_group), 0);
    // Sets the mode outright, since the mode a file is created with depends on the umask and the
    // check at the end is exact.
    ASSERT_EQ(chmod(path.c_str(), row.log_mode), 0);

    Command command = quelvant_in(work.path(), wrapper);
    command.run_as = row.run_as;
    const CommandResult run = run_command(command);
    if (row.replaced) {
        EXPECT_EQ(run.status, 0) << run.output << run.errors;
        EXPECT_TRUE(read_file(path) == log.after);
    } else {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, message(FatalMessage::cannot_replace_log_file));
        EXPECT_TRUE(read_file(path) == log.before);
    }
    // Checked for both outcomes: after a replacement this is the new file, which must match the
    // old one's owner, group and mode, and after a refusal it is the old log, which must not have
    // been altered.
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, row.log_user);
    EXPECT_EQ(after.st_gid, row.log_group);
    // st_mode also holds the file type; the mask leaves the permission bits, so a regular file's
    // 0100640 becomes 0640.
    EXPECT_EQ(after.st_mode & 07777, row.log_mode);
    EXPECT_FALSE(file_exists(work.file(temporary_name)));
}

INSTANTIATE_TEST_SUITE_P(RunBy, LogOwner, testing::ValuesIn(owner_cases), NamedAfterRow());

}  // namespace
