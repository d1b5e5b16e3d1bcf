// The reason line: every fatal message stays as it is on standard output, and standard error says
// which file the run stopped at and why, in the system's words or by the rule that refused it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "messages.hpp"
#include "faults/harness.hpp"
#include "support/command.hpp"
#include "support/dated_records.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/test_names.hpp"

namespace {

constexpr uid_t other_user = 4321;
constexpr gid_t other_group = 4321;

// Lays out a case's files in the directory the run starts in; returns why the case cannot be
// made here, or "".
using LayOut = std::function<std::string(const ScratchDirectory& work, ScratchMount& mount)>;

// Done to the files while the program runs under strace, which holds its calls as `delay` says,
// for the refusals that only a change during the run brings about; returns why it could not be
// done, or "".
struct DuringRun {
    Delay delay;
    std::function<std::string(const ScratchDirectory& work, pid_t program)> act;
};

// What the run must leave of the log it started with.
enum class LogAfter {
    unchanged,
    grown,  // its bytes from before, then what was appended during the run
    cut,    // its first cut_size bytes, all that the cut during the run left
};

struct ReasonCase {
    const char* name;
    LayOut lay_out;
    // Run as a user who is not root, so that permissions apply; arranging that needs root.
    bool as_other_user;
    FatalMessage message;
    std::string reason_line;  // standard error, exactly
    std::optional<DuringRun> during = std::nullopt;
    LogAfter log_after = LogAfter::unchanged;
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

// The rules of the manual on how much a run takes in: what it reads beyond the log's size at its
// start, and how much of the log may be holes.
constexpr std::uint64_t read_limit_bytes = std::uint64_t{256} << 20;
constexpr std::uint64_t hole_limit_bytes = std::uint64_t{64} << 20;
// The block the POSIX build reads the log in.
constexpr std::size_t read_block_size = 1024 * 1024;
// What the cut during a run leaves of the log: less than the block the run has read.
constexpr std::size_t cut_size = 100 * 1024;

const std::string kept_record = "+ {0} 12:00:00 a record of today, kept by every run\r\n";

// Today's records, `bytes` of them at the least, whole.
std::string kept_records(std::size_t bytes) {
    const std::string record = dated(kept_record);
    return repeated(record, static_cast<int>(bytes / record.size() + 1));
}

// Where one of `program`'s descriptors stands in its file and how it was opened, as /proc says;
// a position of -1 where it cannot say.
struct OpenFile {
    long long position = -1;
    unsigned long flags = 0;
};

OpenFile open_file_of(pid_t program, int descriptor) {
    OpenFile file;
    try {
        const std::string info =
            read_file("/proc/" + std::to_string(program) + "/fdinfo/" + std::to_string(descriptor));
        std::sscanf(info.c_str(), "pos: %lld flags: %lo", &file.position, &file.flags);
    } catch (const std::exception&) {
    }
    return file;
}

// The descriptor by which `program` reads the file at `path`, once it has it open, or -1 when it
// has not within a minute. The descriptors that only name the file, by which the run checks the
// path before it opens the log, do not count.
int descriptor_of(pid_t program, const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path file = fs::canonical(path);
    const fs::path descriptors = "/proc/" + std::to_string(program) + "/fd";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(descriptors, error)) {
            std::error_code unreadable;
            if (fs::read_symlink(entry.path(), unreadable) != file) {
                continue;
            }
            const int descriptor = std::stoi(entry.path().filename().string());
            const OpenFile opened = open_file_of(program, descriptor);
            if (opened.position >= 0 && (opened.flags & O_PATH) == 0) {
                return descriptor;
            }
        }
        usleep(100);
    }
    return -1;
}

// Appends today's records to the log, far more than a run may read beyond its size at the start,
// in writes of megabytes, far faster than a run whose every read strace holds for milliseconds.
// Nothing in them is to change, so the run writes nothing while it reads them.
std::string grow_past_the_read_limit(const ScratchDirectory& work, pid_t program) {
    const std::string log = work.file("qz.log");
    if (descriptor_of(program, log) < 0) {
        return "the run never opened the log";
    }
    const std::string chunk = kept_records(4 << 20);
    for (std::uint64_t appended = 0; appended < read_limit_bytes + (64 << 20);
         appended += chunk.size()) {
        if (!append_to_file(log, chunk)) {
            return "cannot append to the log";
        }
    }
    return "";
}

// Cuts the log once the run has read the whole of it, the second block included, while strace
// holds the run at the end of that read: the run has found its first change there, and goes
// back to copy the unchanged start of the log, which is no longer all there. (The run's search
// for holes takes its descriptor to the end of the log for a moment too, in another call.)
std::string cut_once_read(const ScratchDirectory& work, pid_t program) {
    const std::string log = work.file("qz.log");
    const int descriptor = descriptor_of(program, log);
    if (descriptor < 0) {
        return "the run never opened the log";
    }
    const auto size = static_cast<long long>(std::filesystem::file_size(log));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (long long position = 0; (position = open_file_of(program, descriptor).position) != size ||
                                 !in_system_call(program, SYS_read);) {
        if (std::chrono::steady_clock::now() > deadline) {
            return "the run was never held at the end of its last read: it stands at " +
                   std::to_string(position) + " of " + std::to_string(size);
        }
        usleep(200);
    }
    return truncate(log.c_str(), cut_size) == 0 ? "" : "cannot cut the log";
}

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
     "quelvant: " + path_of_48.substr(0, 40) + ": cut from a longer LOG FILE value\n"},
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
     "quelvant: small/qz.log.quelvant-new: No space left on device\n"},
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
     "its access list or security label; run as root or as the log's owner\n"},
    {"a log that grows past the read limit",
     [](const ScratchDirectory& work, ScratchMount&) {
         write_file(work.file("quelvant.cfg"), trim_config);
         // Blocks enough that the run is still reading them when the growth begins.
         write_file(work.file("qz.log"), kept_records(16 * read_block_size));
         return std::string();
     },
     false, FatalMessage::cannot_read_log_file,
     "quelvant: qz.log: grew by more than 256 MiB while the run read it\n",
     DuringRun{{.syscalls = "read", .entry_microseconds = 4000, .first_call_only = false},
               grow_past_the_read_limit},
     LogAfter::grown},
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
    {"a log cut shorter than the part already read",
     [](const ScratchDirectory& work, ScratchMount&) {
         write_file(work.file("quelvant.cfg"), trim_config);
         // The first change, the record to purge, comes in the second block.
         write_file(work.file("qz.log"), kept_records(read_block_size + 40 * 1024) +
                                             dated("+ {200} 08:00:00 old, to purge\r\n"));
         return std::string();
     },
     false, FatalMessage::cannot_read_log_file,
     "quelvant: qz.log: shorter than the part already read; another process cut it during the "
     "run\n",
     DuringRun{{.syscalls = "read",
                .entry_microseconds = 0,
                .exit_microseconds = 500000,
                .first_call_only = false},
               cut_once_read},
     LogAfter::cut},
};

// Runs the program under strace, doing the case's action to its files meanwhile.
CommandResult run_during(const Command& command, const DuringRun& during,
                         const ScratchDirectory& work) {
    StartedCommand started(command);
    const pid_t program = traced_program(started.pid());
    EXPECT_GT(program, 0) << "strace started no program";
    if (program > 0) {
        EXPECT_EQ(during.act(work, program), "");
    }
    return started.finish();
}

// The first `size` bytes of the file at `path`, fewer where it is shorter.
std::string first_bytes(const std::string& path, std::size_t size) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

class ReasonLine : public testing::TestWithParam<ReasonCase> {};

TEST_P(ReasonLine, NamesTheFileAndWhyBesideTheMessage) {
    const ReasonCase& row = GetParam();
    if (row.as_other_user && geteuid() != 0) {
        GTEST_SKIP() << "only root can run the program as another user, for whom permissions "
                        "apply";
    }
    if (const std::string reason = row.during ? strace_unusable_reason() : ""; !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    ScratchDirectory work;
    ScratchMount mount;
    if (const std::string reason = row.lay_out(work, mount); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const std::string log_before =
        file_exists(work.file("qz.log")) ? read_file(work.file("qz.log")) : "";
    Command command = quelvant_in(
        work.path(), row.during ? strace_delaying(row.during->delay) : std::vector<std::string>{});
    if (row.as_other_user) {
        command.run_as = RunAs{other_user, other_group};
    }
    const CommandResult run =
        row.during ? run_during(command, *row.during, work) : run_command(command);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "\n" + std::string(fatal_message_text(row.message)) + "\n");
    EXPECT_EQ(run.errors, row.reason_line);
    // Compared, not printed: some of these logs are hundreds of megabytes.
    const std::string log = work.file("qz.log");
    switch (row.log_after) {
        case LogAfter::unchanged:
            if (!log_before.empty()) {
                EXPECT_TRUE(read_file(log) == log_before) << "the log was changed";
            }
            break;
        case LogAfter::grown:
            EXPECT_TRUE(first_bytes(log, log_before.size()) == log_before)
                << "the log's bytes from before the run were changed";
            break;
        case LogAfter::cut:
            EXPECT_TRUE(read_file(log) == log_before.substr(0, cut_size))
                << "the log is not what the cut left of it";
            break;
    }
    EXPECT_FALSE(file_exists(work.file("quelvant.!!!")));
}

INSTANTIATE_TEST_SUITE_P(Fatal, ReasonLine, testing::ValuesIn(reason_cases), NamedAfterRow());

}  // namespace
