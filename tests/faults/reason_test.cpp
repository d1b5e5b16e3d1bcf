// The reason line: every fatal message stays as it is on standard output, and standard error says
// which file the run stopped at and why, in the system's words or by the rule that refused it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "fatal.hpp"
#include "faults/harness.hpp"
#include "support/command.hpp"
#include "support/dated_records.hpp"
#include "support/scratch.hpp"
#include "support/test_names.hpp"

namespace {

constexpr uid_t other_user = 4321;
constexpr gid_t other_group = 4321;

// Lays out a case's files in the directory the run starts in; returns why the case cannot be
// made here, or "".
using LayOut = std::function<std::string(const ScratchDirectory& work, ScratchMount& mount)>;

struct ReasonCase {
    const char* name;
    LayOut lay_out;
    // Run as a user who is not root, so that permissions apply; arranging that needs root.
    bool as_other_user;
    FatalMessage message;
    std::string reason_line;  // standard error, exactly
};

void PrintTo(const ReasonCase& row, std::ostream* out) {
    *out << row.name;
}

const std::string trim_config = sample_configuration("qz.log");
const std::string old_log = "+ {200} 08:00:00 old\r\n+ {0} 12:00:00 kept\r\n";

// A configuration and a log with a record to purge: a run that gets past its checks replaces it.
std::string configuration_and_log(const ScratchDirectory& work) {
    write_file(work.file("quelvant.cfg"), trim_config);
    write_file(work.file("qz.log"), dated(old_log));
    return "";
}

// Gives the other user the directory and what is in it, so that only the one permission the case
// takes away stands in the run's way.
void give_to_other_user(const ScratchDirectory& work) {
    for (const char* name : {"", "quelvant.cfg", "qz.log"}) {
        const std::string path = *name == '\0' ? work.path() : work.file(name);
        if (access(path.c_str(), F_OK) == 0) {
            EXPECT_EQ(lchown(path.c_str(), other_user, other_group), 0) << path;
        }
    }
}

const std::string path_of_48 = "logs/0123456789/0123456789/0123456789/abcdefgh";

// The manual's rule on how much of the log may be holes.
constexpr std::uint64_t hole_limit_bytes = std::uint64_t{64} << 20;

const ReasonCase reason_cases[] = {
    {"no configuration", [](const ScratchDirectory&, ScratchMount&) { return std::string(); },
     false, FatalMessage::cannot_find_config_file,
     "quelvant: quelvant.cfg: No such file or directory\n"},
    {"an unreadable configuration",
     [](const ScratchDirectory& work, ScratchMount&) {
         configuration_and_log(work);
         give_to_other_user(work);
         chmod(work.file("quelvant.cfg").c_str(), 0);
         return std::string();
     },
     true, FatalMessage::cannot_find_config_file, "quelvant: quelvant.cfg: Permission denied\n"},
    {"a directory as the configuration",
     [](const ScratchDirectory& work, ScratchMount&) {
         mkdir(work.file("quelvant.cfg").c_str(), 0755);
         return std::string();
     },
     false, FatalMessage::cannot_find_config_file, "quelvant: quelvant.cfg: not a regular file\n"},
    {"no number of days",
     [](const ScratchDirectory& work, ScratchMount&) {
         write_file(work.file("quelvant.cfg"), "LOG FILE = qz.log\r\nDEBUG = Y\r\n");
         return std::string();
     },
     false, FatalMessage::missing_number_of_days,
     "quelvant: quelvant.cfg: no line starts with \"NUMBER OF DAYS = \"\n"},
    {"a number of days without a digit",
     [](const ScratchDirectory& work, ScratchMount&) {
         write_file(
             work.file("quelvant.cfg"),
             "NUMBER OF DAYS = 30\r\nLOG FILE = qz.log\r\nDEBUG = Y\r\nNUMBER OF DAYS = - 3\r\n");
         write_file(work.file("qz.log"), dated(old_log));
         return std::string();
     },
     false, FatalMessage::missing_number_of_days,
     "quelvant: quelvant.cfg: the last NUMBER OF DAYS value has no digit\n"},
    {"a missing log",
     [](const ScratchDirectory& work, ScratchMount&) {
         write_file(work.file("quelvant.cfg"), trim_config);
         return std::string();
     },
     false, FatalMessage::cannot_find_log_file, "quelvant: qz.log: No such file or directory\n"},
    {"a link as the log",
     [](const ScratchDirectory& work, ScratchMount&) {
         write_file(work.file("quelvant.cfg"), trim_config);
         write_file(work.file("real.log"), dated(old_log));
         symlink("real.log", work.file("qz.log").c_str());
         return std::string();
     },
     false, FatalMessage::cannot_find_log_file,
     "quelvant: qz.log: a symbolic link; name the file itself\n"},
    {"an unreadable log",
     [](const ScratchDirectory& work, ScratchMount&) {
         configuration_and_log(work);
         give_to_other_user(work);
         chmod(work.file("qz.log").c_str(), 0);
         return std::string();
     },
     true, FatalMessage::cannot_find_log_file, "quelvant: qz.log: Permission denied\n"},
    {"a path cut at 40 characters",
     [](const ScratchDirectory& work, ScratchMount&) {
         write_file(work.file("quelvant.cfg"), sample_configuration(path_of_48));
         return std::string();
     },
     false, FatalMessage::cannot_find_log_file,
     "quelvant: LOG FILE is cut to 40 characters: " + path_of_48.substr(0, 40) + "\n"},
    {"a temporary file that cannot be made",
     [](const ScratchDirectory& work, ScratchMount&) {
         configuration_and_log(work);
         give_to_other_user(work);
         chmod(work.path().c_str(), 0555);
         return std::string();
     },
     true, FatalMessage::cannot_create_temporary_file,
     "quelvant: quelvant.!!!: Permission denied\n"},
    {"a full disk",
     [](const ScratchDirectory& work, ScratchMount& mount) {
         mkdir(work.file("small").c_str(), 0755);
         if (std::string reason = mount.mount_tmpfs(work.file("small"), "64k"); !reason.empty()) {
             return reason;
         }
         // The new log needs nearly as much room as the old one, which fills more than half of
         // the filesystem.
         write_file(work.file("quelvant.cfg"), sample_configuration("small/qz.log"));
         write_file(work.file("small/qz.log"),
                    dated("+ {200} 08:00:00 old\r\n") +
                        repeated(dated("+ {0} 12:00:00 a record of today, kept\r\n"), 1000));
         return std::string();
     },
     false, FatalMessage::cannot_write_temporary_file,
     "quelvant: small/quelvant.!!!: No space left on device\n"},
    {"a replacement refused",
     [](const ScratchDirectory& work, ScratchMount&) {
         configuration_and_log(work);
         // Anyone may write the directory and the log, but the log stays root's.
         chmod(work.path().c_str(), 0777);
         chmod(work.file("qz.log").c_str(), 0666);
         chmod(work.file("quelvant.cfg").c_str(), 0644);
         return std::string();
     },
     true, FatalMessage::cannot_replace_log_file,
     "quelvant: qz.log: may not be replaced: the new log cannot be given its owner and group, or "
     "it is read-only\n"},
    {"a log with more holes than the limit",
     [](const ScratchDirectory& work, ScratchMount&) {
         configuration_and_log(work);
         if (truncate(work.file("qz.log").c_str(), 2 * hole_limit_bytes) != 0) {
             return std::string("cannot make the log sparse");
         }
         return std::string();
     },
     false, FatalMessage::cannot_read_log_file,
     "quelvant: qz.log: holds more holes than a log can (see step 6 in the manual)\n"},
};

class ReasonLine : public testing::TestWithParam<ReasonCase> {};

TEST_P(ReasonLine, NamesTheFileAndWhyBesideTheMessage) {
    const ReasonCase& row = GetParam();
    if (row.as_other_user && geteuid() != 0) {
        GTEST_SKIP() << "only root can run the program as another user, for whom permissions "
                        "apply";
    }
    ScratchDirectory work;
    ScratchMount mount;
    if (const std::string reason = row.lay_out(work, mount); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const std::string log_before =
        file_exists(work.file("qz.log")) ? read_file(work.file("qz.log")) : "";
    Command command = quelvant_in(work.path());
    if (row.as_other_user) {
        command.run_as = RunAs{other_user, other_group};
    }
    const CommandResult run = run_command(command);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "\n" + std::string(fatal_message_text(row.message)) + "\n");
    EXPECT_EQ(run.errors, row.reason_line);
    if (!log_before.empty()) {
        EXPECT_TRUE(read_file(work.file("qz.log")) == log_before) << "the log was changed";
    }
    EXPECT_FALSE(file_exists(work.file("quelvant.!!!")));
}

INSTANTIATE_TEST_SUITE_P(Fatal, ReasonLine, testing::ValuesIn(reason_cases), NamedAfterRow());

}  // namespace
