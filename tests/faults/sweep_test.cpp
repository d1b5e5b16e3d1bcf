// Faults and crashes injected by strace at each I/O call of a run in turn, and the order of the
// syncs read from a trace. Every run must leave the log whole: the old one, or the trimmed one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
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

// Where the log lies, seen from the directory the program runs in.
enum class Placement { beside, subdirectory, linked_directory, other_filesystem };

struct Layout {
    const char* name;
    Placement placement;
};

const Layout layouts[] = {
    {"log beside the configuration", Placement::beside},
    {"log in a subdirectory", Placement::subdirectory},
    {"log in a directory reached through a link", Placement::linked_directory},
    {"log on another filesystem", Placement::other_filesystem},
};

void PrintTo(const Layout& layout, std::ostream* out) {
    *out << layout.name;
}

// The directory a run starts in and the log it trims.
class Workspace {
  public:
    explicit Workspace(Placement placement) {
        if (placement == Placement::beside) {
            log_directory_ = ".";
            log_path_ = "qz.log";
        } else if (placement == Placement::subdirectory) {
            log_directory_ = "logs";
            log_path_ = "logs/qz.log";
            mkdir(work_.file("logs").c_str(), 0755);
        } else if (placement == Placement::linked_directory) {
            log_directory_ = "current";
            log_path_ = "current/qz.log";
            mkdir(work_.file("logs").c_str(), 0755);
            symlink("logs", work_.file("current").c_str());
        } else {
            other_ = std::make_unique<DirectoryUnder>("/dev/shm");
            log_directory_ = other_->path();
            log_path_ = other_->file("qz.log");
        }
    }

    // Why this layout cannot be tried here, or empty.
    std::string unavailable() const {
        if (other_ != nullptr && same_filesystem(other_->path(), work_.path())) {
            return "/dev/shm is on the same filesystem as " + work_.path();
        }
        return "";
    }

    const std::string& directory() const { return work_.path(); }
    const std::string& log_directory() const { return log_directory_; }
    std::string log_file() const { return log_path_[0] == '/' ? log_path_ : work_.file(log_path_); }
    // Every piece a run may leave: the temporary file and the note where they are named as the
    // program's own, or, beside the log, from the log's name.
    std::vector<std::string> temporary_places() const {
        return {work_.file(temporary_name),      in_log_directory(temporary_name),
                work_.file("quelvant.rep"),      log_file() + ".quelvant-new",
                log_file() + ".quelvant-rep"};
    }

    void lay_out(const SampleLog& log) const {
        write_file(work_.file("quelvant.cfg"), sample_configuration(log_path_));
        write_file(log_file(), log.before);
        for (const std::string& place : temporary_places()) {
            std::remove(place.c_str());
        }
    }

  private:
    std::string in_log_directory(const std::string& name) const {
        return log_directory_[0] == '/' ? log_directory_ + "/" + name
                                        : work_.file(log_directory_ + "/" + name);
    }

    ScratchDirectory work_;
    std::unique_ptr<DirectoryUnder> other_;
    std::string log_directory_;
    std::string log_path_;
};

std::string strace_or_skip_reason(std::string& strace) {
    strace = find_tool("strace");
    return strace_unusable_reason();
}

// The renames are traced too, so that the trace tells whether a fault came after the log was
// replaced.
std::vector<std::string> strace_options(const std::string& strace, const std::string& trace,
                                        const std::string& syscalls, const std::string& action) {
    return {strace, "-f",
            "-o",   trace,
            "-e",   "trace=" + syscalls + ",?rename,?renameat,?renameat2",
            "-e",   "inject=" + syscalls + ":" + action};
}

bool trace_mentions(const std::string& trace_path, const std::string& text) {
    return file_exists(trace_path) && read_file(trace_path).find(text) != std::string::npos;
}

// Whether the injected fault came while the new file held the log's name: after the log was
// replaced, while the run carries over what reached the old log. A run that finds its exchange of
// names wrong exchanges them back, so the log is replaced after an odd number of them.
bool injected_after_replacement(const std::string& trace_path) {
    if (!file_exists(trace_path)) {
        return false;
    }
    const std::string text = read_file(trace_path);
    bool replaced = false;
    bool injected_while_replaced = false;
    for (const std::string& line : lines_without_newlines(text)) {
        if (line.find("(INJECTED)") != std::string::npos) {
            injected_while_replaced = replaced;
        }
        if (line.find("rename") != std::string::npos && line.size() >= 4 &&
            line.compare(line.size() - 4, 4, " = 0") == 0) {
            replaced = !replaced;
        }
    }
    return injected_while_replaced && replaced;
}

// A sample large enough to take several blocks of reading (1 MiB) and of writing (256 KiB).
SampleLog sweep_log() {
    return sample_log(30000);
}

// What every sweep starts from: strace, the row's layout, the sample log and a file for the trace.
// A sweep skips itself where strace or the layout cannot be had here.
class Sweep : public testing::TestWithParam<Layout> {
  protected:
    void SetUp() override {
        if (const std::string reason = strace_or_skip_reason(strace); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        workspace_ = std::make_unique<Workspace>(GetParam().placement);
        if (const std::string reason = workspace_->unavailable(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
    }

    std::string strace;
    std::unique_ptr<Workspace> workspace_;
    const SampleLog log = sweep_log();
    ScratchDirectory traces;
    const std::string trace = traces.file("trace");
};

struct FaultKind {
    const char* syscalls;
    const char* error;
};

// The calls of a run, each failed with the errors it can really give.
const FaultKind fault_kinds[] = {
    {"read", "EIO"},
    {"write", "ENOSPC"},
    {"write", "EIO"},
    {"close", "EIO"},
    {"fsync,?fdatasync", "EIO"},
    {"?rename,?renameat,?renameat2", "EXDEV"},
    {"?rename,?renameat,?renameat2", "EPERM"},
    {"?open,openat", "EACCES"},
    {"?open,openat", "ENOENT"},
    {"?unlink,?unlinkat", "EPERM"},
    {"flock", "ENOLCK"},
    {"fchown", "EPERM"},
    {"fchown", "EIO"},
    {"fchmod", "EPERM"},
    {"?stat,?newfstatat,?fstat,?statx", "EIO"},
};

class FaultSweep : public Sweep {};

// Fails the Nth call of one kind, for N = 1, 2, ... until a run makes fewer calls than N.
TEST_P(FaultSweep, EveryCallFailsInTurn) {
    const Workspace& workspace = *workspace_;
    int faults = 0;
    int loader_faults = 0;
    int after_replacement = 0;
    for (const FaultKind& kind : fault_kinds) {
        for (int call = 1;; ++call) {
            ASSERT_LT(call, 500) << kind.syscalls << ": the run never ends its calls";
            const std::string what = std::string(kind.syscalls) + " failing with " + kind.error +
                                     " at call " + std::to_string(call);
            SCOPED_TRACE(what);
            workspace.lay_out(log);
            const CommandResult run = run_command(quelvant_in(
                workspace.directory(), strace_options(strace, trace, kind.syscalls,
                                                      std::string("error=") + kind.error +
                                                          ":when=" + std::to_string(call))));
            const bool injected = trace_mentions(trace, "(INJECTED)");
            const std::string now = read_file(workspace.log_file());
            if (run.status == 0) {
                EXPECT_EQ(run.output, "");
                EXPECT_EQ(run.errors, "");
                EXPECT_TRUE(now == log.after) << "a run that succeeded did not trim the log";
            } else if (run.status == 1 && injected_after_replacement(trace)) {
                // The records that might have reached the old log meanwhile could not be carried
                // over, and the run says so; the log is the trimmed one.
                EXPECT_TRUE(run.output == message(FatalMessage::cannot_read_log_file) ||
                            run.output == message(FatalMessage::cannot_write_temporary_file))
                    << "output \"" << run.output << "\"";
                EXPECT_TRUE(is_reason_line(run.errors)) << "errors \"" << run.errors << "\"";
                EXPECT_TRUE(now == log.after) << "a run that failed after the rename";
                ++after_replacement;
            } else if (run.status == 1) {
                EXPECT_TRUE(is_table_message(run.output)) << "output \"" << run.output << "\"";
                EXPECT_TRUE(is_reason_line(run.errors)) << "errors \"" << run.errors << "\"";
                EXPECT_TRUE(now == log.before) << "a failed run changed the log";
            } else if (run.status == 127 &&
                       run.errors.find("error while loading shared libraries") !=
                           std::string::npos) {
                // The fault hit the loader before the program started.
                EXPECT_TRUE(now == log.before);
                ++loader_faults;
            } else {
                ADD_FAILURE() << "status " << run.status << ", output \"" << run.output
                              << "\", errors \"" << run.errors << "\"";
            }
            for (const std::string& place : workspace.temporary_places()) {
                EXPECT_FALSE(file_exists(place)) << place << " was left behind";
            }
            if (HasFailure()) {
                return;
            }
            if (!injected) {
                EXPECT_EQ(run.status, 0) << "a run without a fault failed";
                break;
            }
            ++faults;
        }
    }
    std::printf(
        "[ counted  ] %s: %d faults injected, %d of them in the loader, %d after the rename\n",
        GetParam().name, faults, loader_faults, after_replacement);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FaultSweep, testing::ValuesIn(layouts), NamedAfterRow());

// The calls at which a power cut or a kill matters most.
const char* const crash_points[] = {
    "write", "fsync,?fdatasync",  "?rename,?renameat,?renameat2",
    "close", "?unlink,?unlinkat", "fchmod",
};

class CrashSweep : public Sweep {};

// Kills the run at the Nth call of one kind; the log must then be the old one or the trimmed one,
// and the next run must finish the job and leave no temporary file.
TEST_P(CrashSweep, KilledAtEveryCallInTurn) {
    const Workspace& workspace = *workspace_;
    int crashes = 0;
    for (const char* syscalls : crash_points) {
        for (int call = 1;; ++call) {
            ASSERT_LT(call, 500) << syscalls << ": the run never ends its calls";
            SCOPED_TRACE(std::string(syscalls) + " killed at call " + std::to_string(call));
            workspace.lay_out(log);
            const CommandResult crashed = run_command(
                quelvant_in(workspace.directory(),
                            strace_options(strace, trace, syscalls,
                                           "signal=SIGKILL:when=" + std::to_string(call))));
            if (crashed.status == 0) {
                EXPECT_TRUE(read_file(workspace.log_file()) == log.after);
                break;
            }
            ASSERT_EQ(crashed.status, 128 + 9) << "output \"" << crashed.output << "\"";
            ++crashes;
            const std::string left = read_file(workspace.log_file());
            EXPECT_TRUE(left == log.before || left == log.after)
                << "a killed run left a log of " << left.size() << " bytes";
            const CommandResult next = run_command(quelvant_in(workspace.directory()));
            EXPECT_EQ(next.status, 0) << "output \"" << next.output << "\"";
            EXPECT_TRUE(read_file(workspace.log_file()) == log.after)
                << "the next run did not finish the trim";
            for (const std::string& place : workspace.temporary_places()) {
                EXPECT_FALSE(file_exists(place)) << place << " was left behind";
            }
            if (HasFailure()) {
                return;
            }
        }
    }
    std::printf("[ counted  ] %s: %d crashes simulated\n", GetParam().name, crashes);
}

INSTANTIATE_TEST_SUITE_P(Layouts, CrashSweep, testing::ValuesIn(layouts), NamedAfterRow());

// One line of an strace trace: the call's name, its arguments as printed, and its result.
struct TracedCall {
    std::string name;
    std::string arguments;
    std::string result;
};

std::vector<TracedCall> parse_trace(const std::string& text) {
    std::vector<TracedCall> calls;
    for (const std::string& line : lines_without_newlines(text)) {
        // With -f every line starts with the process id.
        const std::size_t name_start = line.find_first_not_of("0123456789 ");
        const std::size_t open = line.find('(');
        const std::size_t equals = line.rfind(" = ");
        if (name_start == std::string::npos || open == std::string::npos ||
            equals == std::string::npos || open < name_start) {
            continue;
        }
        const std::size_t close = line.rfind(')', equals);
        calls.push_back({line.substr(name_start, open - name_start),
                         line.substr(open + 1, close - open - 1),
                         line.substr(equals + 3, line.find(' ', equals + 3) - equals - 3)});
    }
    return calls;
}

int find_call(const std::vector<TracedCall>& calls, int from, const std::string& name,
              const std::string& argument_start) {
    for (int index = from; index < static_cast<int>(calls.size()); ++index) {
        if (calls[index].name.rfind(name, 0) == 0 &&
            calls[index].arguments.rfind(argument_start, 0) == 0) {
            return index;
        }
    }
    return -1;
}

class SyncOrder : public Sweep {};

// The temporary file reaches the disk after its last write and before the rename; the directory
// that holds the log reaches it after the rename.
TEST_P(SyncOrder, TemporaryFileBeforeRenameDirectoryAfter) {
    const Workspace& workspace = *workspace_;
    workspace.lay_out(log);
    const CommandResult run = run_command(
        quelvant_in(workspace.directory(), {strace, "-f", "-o", trace, "-e",
                                            "trace=?open,openat,write,fchmod,fchown,fsync,?"
                                            "fdatasync,close,?rename,?renameat,?renameat2"}));
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_TRUE(read_file(workspace.log_file()) == log.after);
    const std::vector<TracedCall> calls = parse_trace(read_file(trace));

    // Beside the log, the temporary file is named from the log's own name.
    const bool beside_log = workspace.log_directory()[0] == '/';
    const std::string log_name =
        workspace.log_file().substr(workspace.log_file().rfind('/') + 1);
    const std::string temporary_file =
        beside_log ? log_name + ".quelvant-new" : std::string(temporary_name);
    int created = -1;
    for (int index = 0; index < static_cast<int>(calls.size()); ++index) {
        if (calls[index].name.rfind("open", 0) == 0 &&
            calls[index].arguments.find(temporary_file) != std::string::npos) {
            created = index;
        }
    }
    ASSERT_GE(created, 0) << "the temporary file was never opened";
    const std::string expected_place =
        beside_log ? "\"" + workspace.log_directory() + "/" + temporary_file + "\""
                   : "\"" + temporary_file + "\"";
    EXPECT_NE(calls[created].arguments.find(expected_place), std::string::npos)
        << calls[created].arguments;
    const std::string temporary = calls[created].result;

    int renamed = -1;
    for (int index = created; index < static_cast<int>(calls.size()); ++index) {
        if (calls[index].name.rfind("rename", 0) == 0 && calls[index].result == "0") {
            renamed = index;
        }
    }
    ASSERT_GT(renamed, created) << "no rename after the temporary file was made";
    int last_write = -1;
    int last_sync = -1;
    for (int index = created + 1; index < renamed; ++index) {
        const TracedCall& call = calls[index];
        const bool on_temporary =
            call.arguments == temporary || call.arguments.rfind(temporary + ",", 0) == 0;
        if (!on_temporary) {
            continue;
        }
        // A change of owner or mode is a change of the file that must reach the disk as well.
        if (call.name == "write" || call.name == "fchmod" || call.name == "fchown") {
            last_write = index;
        } else if ((call.name == "fsync" || call.name == "fdatasync") && call.result == "0") {
            last_sync = index;
        } else if (call.name == "close") {
            ADD_FAILURE() << "the new log was closed before the rename, so it cannot take the "
                             "records that reach the old one afterwards";
        }
    }
    EXPECT_GT(last_write, created) << "nothing was written to the temporary file";
    EXPECT_GT(last_sync, last_write) << "the temporary file was not synced after its last write";
    EXPECT_GT(find_call(calls, renamed + 1, "close", temporary), renamed)
        << "the new log was not closed after the rename";

    const std::string directory = std::string("AT_FDCWD, \"") + workspace.log_directory() + "\"";
    const int opened_directory = find_call(calls, renamed + 1, "open", directory);
    ASSERT_GT(opened_directory, renamed) << "the log's directory was not opened after the rename";
    const std::string handle = calls[opened_directory].result;
    EXPECT_GT(find_call(calls, opened_directory + 1, "fsync", handle), opened_directory)
        << "the log's directory was not synced after the rename";
}

INSTANTIATE_TEST_SUITE_P(Layouts, SyncOrder, testing::ValuesIn(layouts), NamedAfterRow());

}  // namespace
