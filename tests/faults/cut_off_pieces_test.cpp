// What a run killed after the exchange of names leaves on Linux (the old log under the temporary
// name, with its note) and what the next runs do with it: the next run of that log carries the
// records its writers added over, a run of another log that shares the directory leaves every
// piece alone, and a writer that still writes the old log is waited for, never cut off.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "faults/harness.hpp"
#include "messages.hpp"
#include "support/command.hpp"
#include "support/dated_records.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/tools.hpp"

namespace {

constexpr char note_name[] = "quelvant.rep";

// Two logs in one directory, trimmed from it by one configuration in turn: their temporary files
// and notes share a path.
class CutOffCarryOver : public testing::Test {
  protected:
    void SetUp() override {
        if (const std::string reason = strace_unusable_reason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        lay_out();
    }

    void lay_out() {
        write_file(work_.file("a.log"), a_.before);
        write_file(work_.file("b.log"), b_.before);
        name_log("a.log");
    }

    // Every file of the directory made again as it was at the start.
    void start_again() {
        for (const auto& entry : std::filesystem::directory_iterator(work_.path())) {
            std::filesystem::remove_all(entry.path());
        }
        lay_out();
    }

    void name_log(const std::string& log) {
        write_file(work_.file("quelvant.cfg"), sample_configuration(log));
    }

    // The program in the work directory, after `wrapper`, on the day `date` ("YYYY-MM-DD") where
    // one is given.
    Command program_in(const std::string& directory, const std::vector<std::string>& wrapper,
                       const std::string& date) {
        Command command = quelvant_in(directory, wrapper);
        if (!date.empty()) {
            preload_faketime(command, find_faketime_library(), date);
        }
        return command;
    }

    // The calls a run of the same files makes up to the exchange, counted in a copy of them: the
    // kill comes at the first sync after it, while the old log still has the temporary name.
    int syncs_before_the_exchange(const std::string& date) {
        ScratchDirectory copy;
        for (const char* name : {"a.log", "b.log", "quelvant.cfg"}) {
            write_file(copy.file(name), read_file(work_.file(name)));
        }
        const std::string trace = copy.file("trace");
        const CommandResult traced = run_command(program_in(
            copy.path(), {find_tool("strace"), "-f", "-o", trace, "-e", "trace=fsync,renameat2"},
            date));
        EXPECT_EQ(traced.status, 0) << traced.output << traced.errors;
        int syncs = 0;
        for (const std::string& line : lines_without_newlines(read_file(trace))) {
            if (line.find("renameat2(") != std::string::npos) {
                return syncs;
            }
            syncs += line.find("fsync(") != std::string::npos ? 1 : 0;
        }
        ADD_FAILURE() << "the run exchanged no names";
        return 0;
    }

    // Kills a run of the log at its first sync after the exchange, on the day `date` where one is
    // given, and checks what it leaves: the trimmed log, and the old one with its note.
    void cut_off_after_the_exchange(const std::string& date = "",
                                    const std::string& trimmed_to = "") {
        const int syncs = syncs_before_the_exchange(date);
        const CommandResult killed = run_command(
            program_in(work_.path(),
                       {find_tool("strace"), "-f", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                        "inject=fsync:signal=SIGKILL:when=" + std::to_string(syncs + 1)},
                       date));
        ASSERT_EQ(killed.status, 128 + 9) << killed.output << killed.errors;
        ASSERT_EQ(read_file(work_.file("a.log")), date.empty() ? a_.after : trimmed_to)
            << "the exchange had not happened";
        ASSERT_TRUE(file_exists(work_.file(temporary_name)))
            << "the old log lost its last name at the exchange: what its writers add has none";
        ASSERT_EQ(read_file(work_.file(temporary_name)), old_log_)
            << "the old log is not under the temporary name";
        ASSERT_TRUE(file_exists(work_.file(note_name)));
    }

    CommandResult run(const std::string& date = "") {
        return run_command(program_in(work_.path(), {}, date));
    }

    void expect_no_pieces() {
        EXPECT_FALSE(file_exists(work_.file(temporary_name))) << listing(work_.path());
        EXPECT_FALSE(file_exists(work_.file(note_name))) << listing(work_.path());
    }

    ScratchDirectory work_;
    const SampleLog a_ = sample_log(300, "a");
    std::string old_log_ = a_.before;
    const SampleLog b_ = sample_log(300, "b");
    // Records that writers held at the lease put into the old log after the exchange.
    const std::string held_ = dated("+ {0} 12:00:00 held 1\r\n+ {0} 12:00:01 held 2\r\n");
};

// The records that reached the old log after the exchange end up in the log once, after the run
// that finds them, and whatever writers appended to the new log since stays before them.
TEST_F(CutOffCarryOver, NextRunCarriesTheRestOverOnce) {
    cut_off_after_the_exchange();
    ASSERT_TRUE(append_to_file(work_.file(temporary_name), held_));
    const std::string later = dated("+ {0} 12:00:02 after the cut\r\n");
    ASSERT_TRUE(append_to_file(work_.file("a.log"), later));
    const CommandResult next = run();
    EXPECT_EQ(next.status, 0) << next.output << next.errors;
    EXPECT_EQ(next.errors, "");
    EXPECT_EQ(read_file(work_.file("a.log")), a_.after + later + held_);
    expect_no_pieces();
    const CommandResult again = run();
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(read_file(work_.file("a.log")), a_.after + later + held_) << "carried twice";
}

// A rotation between the cut-off run and the next, by a rename and a new log, or by a copy and a
// truncation: the rest goes into the log as it is then, once, and the rotated copy keeps what it
// held. Nothing is refused, nothing left beside the log.
TEST_F(CutOffCarryOver, RotationSinceTheCutTakesTheRestIntoTheLogAsItIs) {
    enum class Rotation { renamed, copied_and_truncated };
    const struct {
        const char* name;
        Rotation rotation;
    } rows[] = {{"renamed, and a new log made", Rotation::renamed},
                {"copied and truncated", Rotation::copied_and_truncated}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        start_again();
        cut_off_after_the_exchange();
        ASSERT_TRUE(append_to_file(work_.file(temporary_name), held_));
        const std::string rotated = read_file(work_.file("a.log"));
        const std::string first = dated("+ {0} 13:00:00 first after the rotation\r\n");
        if (row.rotation == Rotation::renamed) {
            ASSERT_EQ(rename(work_.file("a.log").c_str(), work_.file("a.log.1").c_str()), 0);
            write_file(work_.file("a.log"), first);
        } else {
            write_file(work_.file("a.log.1"), rotated);
            ASSERT_EQ(truncate(work_.file("a.log").c_str(), 0), 0);
            ASSERT_TRUE(append_to_file(work_.file("a.log"), first));
        }
        const CommandResult next = run();
        EXPECT_EQ(next.status, 0) << next.output << next.errors;
        // A log rotated by a rename is another file, and the run says so; one copied and
        // truncated is still the one the cut-off run made.
        if (row.rotation == Rotation::renamed) {
            EXPECT_NE(next.errors.find("rotated or replaced since"), std::string::npos)
                << next.errors;
        } else {
            EXPECT_EQ(next.errors, "");
        }
        EXPECT_EQ(read_file(work_.file("a.log")), first + held_);
        EXPECT_EQ(read_file(work_.file("a.log.1")), rotated);
        expect_no_pieces();
        const CommandResult again = run();
        EXPECT_EQ(again.status, 0) << again.output << again.errors;
        EXPECT_EQ(read_file(work_.file("a.log")), first + held_) << "carried twice";
        std::remove(work_.file("a.log.1").c_str());
    }
}

// A writer's record in the new log that has the text of the rest's first record is no part of the
// rest: logs dated to the second repeat their lines. Both records of the rest are carried.
TEST_F(CutOffCarryOver, RecordOfTheSameTextAsTheRestsFirstIsNotTakenForIt) {
    cut_off_after_the_exchange();
    ASSERT_TRUE(append_to_file(work_.file(temporary_name), held_));
    const std::string same_as_first = held_.substr(0, held_.find('\n') + 1);
    ASSERT_TRUE(append_to_file(work_.file("a.log"), same_as_first));
    const CommandResult next = run();
    EXPECT_EQ(next.status, 0) << next.output << next.errors;
    const std::string log = read_file(work_.file("a.log"));
    EXPECT_TRUE(log == a_.after + same_as_first + held_)
        << "after the kept records: \""
        << (log.rfind(a_.after, 0) == 0 ? log.substr(a_.after.size()) : log) << "\"";
    expect_no_pieces();
}

// How often each line stands in `text` after `start`, which it must begin with; a line without
// its end counts under its bytes too.
std::map<std::string, int> lines_after(const std::string& text, const std::string& start) {
    std::map<std::string, int> counted;
    if (text.rfind(start, 0) != 0) {
        counted["(the log does not begin with its kept records)"] = 1;
        return counted;
    }
    std::size_t at = start.size();
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        ++counted[text.substr(at, next - at)];
        at = next;
    }
    return counted;
}

// What is wrong with `counted` against the records `expected`, each once: a line that is none of
// them, one twice, or one missing (unless `may_lack`).
std::string fault_in(const std::map<std::string, int>& counted,
                     const std::map<std::string, int>& expected, bool may_lack) {
    int broken = 0;
    int doubled = 0;
    int lost = 0;
    std::string first_broken;
    for (const auto& [line, count] : counted) {
        if (expected.count(line) == 0) {
            broken += count;
            first_broken = first_broken.empty() ? line.substr(0, 80) : first_broken;
        } else {
            doubled += count - 1;
        }
    }
    for (const auto& [line, count] : expected) {
        lost += counted.count(line) == 0 ? 1 : 0;
    }
    if (broken == 0 && doubled == 0 && (lost == 0 || may_lack)) {
        return "";
    }
    return std::to_string(broken) + " broken lines (the first \"" + first_broken + "\"), " +
           std::to_string(doubled) + " records doubled, " + std::to_string(lost) + " of " +
           std::to_string(expected.size()) + " lost";
}

// Numbered records of today that writers added to the old log after the exchange, about `size`
// bytes of them, each also put into `expected`.
std::string numbered_rest(std::size_t size, std::map<std::string, int>& expected) {
    std::string rest;
    const std::string rest_start = dated("+ {0} 12:00:00 rest ");
    for (int number = 0; rest.size() < size; ++number) {
        const std::string record =
            rest_start + std::to_string(number) + " of what writers added to the old log\r\n";
        rest += record;
        expected[record] = 1;
    }
    return rest;
}

// How the run that carries a cut-off run's rest over is stopped at a call: killed, or the call
// failed as a full disk fails it.
struct ResumeStop {
    const char* call;
    const char* action;
};

// The run that carries a cut-off run's rest over may be cut off itself, at any of its writes and
// syncs (among them the sync right after it appended the rest), or find the disk full at any of
// its writes; a writer appends a record after it. A run that fails leaves no broken line and no
// record twice; the run after it carries what is left of the rest, once.
TEST_F(CutOffCarryOver, StoppedResumeLeavesTheRestToBeCarriedOnce) {
    const ResumeStop stops[] = {
        {"fsync", "signal=SIGKILL"},
        {"write", "signal=SIGKILL"},
        {"write", "error=ENOSPC"},
    };
    const std::string later = dated("+ {0} 12:00:02 after the cut\r\n");
    const std::string next_record = dated("+ {0} 12:30:00 the writer's next record\r\n");
    for (const ResumeStop& stop : stops) {
        int stopped = 0;
        for (int index = 1;; ++index) {
            ASSERT_LT(index, 200) << stop.call << ": the resume never ends its calls";
            SCOPED_TRACE(std::string("the resume's ") + stop.call + " #" + std::to_string(index) +
                         ": " + stop.action);
            start_again();
            cut_off_after_the_exchange();
            std::map<std::string, int> expected = {{later, 1}, {next_record, 1}};
            // Several blocks' worth, so that a run may stop between the blocks it appends.
            ASSERT_TRUE(
                append_to_file(work_.file(temporary_name), numbered_rest(200 * 1024, expected)));
            ASSERT_TRUE(append_to_file(work_.file("a.log"), later));
            const ScratchDirectory traces;
            const std::string trace = traces.file("trace");
            const CommandResult resumed =
                run_command(program_in(work_.path(),
                                       {find_tool("strace"), "-f", "-o", trace, "-e",
                                        std::string("trace=") + stop.call, "-e",
                                        std::string("inject=") + stop.call + ":" + stop.action +
                                            ":when=" + std::to_string(index)},
                                       ""));
            const bool injected =
                read_file(trace).find("INJECTED") != std::string::npos || resumed.status == 128 + 9;
            if (resumed.status == 1) {
                EXPECT_TRUE(is_table_message(resumed.output)) << resumed.output;
                EXPECT_TRUE(is_reason_line(resumed.errors)) << resumed.errors;
            } else if (resumed.status != 0) {
                EXPECT_EQ(resumed.status, 128 + 9) << resumed.output << resumed.errors;
            }
            const std::string left = read_file(work_.file("a.log"));
            EXPECT_EQ(fault_in(lines_after(left, a_.after), expected, true), "")
                << "in the log the stopped run left";
            ASSERT_TRUE(append_to_file(work_.file("a.log"), next_record));
            const CommandResult next = run();
            EXPECT_EQ(next.status, 0) << next.output << next.errors;
            EXPECT_EQ(
                fault_in(lines_after(read_file(work_.file("a.log")), a_.after), expected, false),
                "")
                << "in the log the next run left";
            expect_no_pieces();
            if (HasFailure()) {
                return;
            }
            if (!injected) {
                EXPECT_EQ(resumed.status, 0) << resumed.output << resumed.errors;
                break;
            }
            ++stopped;
        }
        std::printf("[ counted  ] the resume stopped at %d of its calls of %s by %s\n", stopped,
                    stop.call, stop.action);
    }
}

// The disk fills while the rest is carried over: the run stops with its message, and leaves no
// broken line and no record twice in the log, so that a writer's next record is whole; with room
// again, the next run carries what is left of the rest, and every record is in the log once.
TEST_F(CutOffCarryOver, FullDiskWhileTheRestIsCarriedLeavesTheLogWhole) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a small file system of its own needs root";
    }
    ScratchMount small;
    if (const std::string reason = small.mount_tmpfs(work_.path(), "8m"); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    lay_out();
    cut_off_after_the_exchange();
    const std::string later = dated("+ {0} 12:00:02 after the cut\r\n");
    ASSERT_TRUE(append_to_file(work_.file("a.log"), later));
    std::map<std::string, int> expected = {{later, 1}};
    const std::string rest = numbered_rest(256 * 1024, expected);
    ASSERT_TRUE(append_to_file(work_.file(temporary_name), rest));

    // The file system filled, then room given back for half the rest: neither the rest nor a
    // new log that holds it fits.
    const std::string filler = work_.file("filler");
    const int filling = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(filling, 0);
    const std::string block(64 * 1024, 'x');
    off_t filled = 0;
    for (ssize_t written = 0; (written = write(filling, block.data(), block.size())) > 0;) {
        filled += written;
    }
    const off_t room = static_cast<off_t>(rest.size() / 2);
    ASSERT_GT(filled, room);
    ASSERT_EQ(ftruncate(filling, filled - room), 0);

    const CommandResult full = run();
    EXPECT_EQ(full.status, 1) << full.output << full.errors;
    EXPECT_TRUE(is_table_message(full.output)) << "output \"" << full.output << "\"";
    EXPECT_TRUE(is_reason_line(full.errors)) << "errors \"" << full.errors << "\"";
    EXPECT_EQ(fault_in(lines_after(read_file(work_.file("a.log")), a_.after), expected, true), "")
        << "in the log the full disk left";

    // A writer's next record, with a little room made for it.
    ASSERT_EQ(ftruncate(filling, filled - room - 64 * 1024), 0);
    const std::string next_record = dated("+ {0} 12:30:00 the writer's next record\r\n");
    ASSERT_TRUE(append_to_file(work_.file("a.log"), next_record));
    expected[next_record] = 1;
    EXPECT_EQ(fault_in(lines_after(read_file(work_.file("a.log")), a_.after), expected, true), "")
        << "after the writer's next record";

    close(filling);
    ASSERT_EQ(unlink(filler.c_str()), 0);
    const CommandResult with_room = run();
    EXPECT_EQ(with_room.status, 0) << with_room.output << with_room.errors;
    EXPECT_EQ(fault_in(lines_after(read_file(work_.file("a.log")), a_.after), expected, false), "")
        << "in the log the run with room left";
    expect_no_pieces();
}

// The other log's run, and a run whose configuration names another log since the cut, stop with
// the message and touch nothing; the log's own run then finishes the carry-over.
TEST_F(CutOffCarryOver, AnotherLogsRunLeavesThePiecesAlone) {
    cut_off_after_the_exchange();
    ASSERT_TRUE(append_to_file(work_.file(temporary_name), held_));
    name_log("b.log");
    const auto before = files_under(work_.path());
    const CommandResult other = run();
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.output, message(FatalMessage::cannot_replace_log_file));
    EXPECT_EQ(other.errors,
              std::string("quelvant: ") + note_name + ": " + rule::another_replacement + "\n");
    EXPECT_TRUE(files_under(work_.path()) == before) << "another log's run changed files";
    name_log("a.log");
    const CommandResult own = run();
    EXPECT_EQ(own.status, 0) << own.output << own.errors;
    EXPECT_EQ(read_file(work_.file("a.log")), a_.after + held_);
    EXPECT_EQ(read_file(work_.file("b.log")), b_.before);
    expect_no_pieces();
}

// A writer that still has the old log open when the next run comes is waited for, a bounded
// time; the run then stops and leaves the pieces, and once the writer has closed the old log the
// next run carries everything it wrote over.
TEST_F(CutOffCarryOver, WriterStillWritingTheOldLogIsWaitedFor) {
    cut_off_after_the_exchange();
    const int writer = open(work_.file(temporary_name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, held_.data(), held_.size()), static_cast<ssize_t>(held_.size()));
    const auto before = files_under(work_.path());
    const CommandResult waited = run();
    EXPECT_EQ(waited.status, 1);
    EXPECT_EQ(waited.output, message(FatalMessage::cannot_replace_log_file));
    EXPECT_EQ(waited.errors, std::string("quelvant: ") + temporary_name + ": " +
                                 rule::old_log_still_written + "\n");
    EXPECT_TRUE(files_under(work_.path()) == before) << "a run changed files beside the writer";
    const std::string last = dated("+ {0} 12:00:03 held 3\r\n");
    ASSERT_EQ(write(writer, last.data(), last.size()), static_cast<ssize_t>(last.size()));
    close(writer);
    const CommandResult next = run();
    EXPECT_EQ(next.status, 0) << next.output << next.errors;
    EXPECT_EQ(read_file(work_.file("a.log")), a_.after + held_ + last);
    expect_no_pieces();
}

// A cut-off run's old log may be written long after the cut, by a writer that kept it open: its
// records dated after that run's day are judged by the day of the run that carries them over, and
// kept, though the cut-off run's window would have purged them.
TEST_F(CutOffCarryOver, RecordsDatedAfterTheCutOffRunsDayAreKept) {
    if (find_faketime_library().empty()) {
        GTEST_SKIP() << "libfaketime is not installed: it sets the days of these runs";
    }
    const std::tm cut_day = noon_of("2026-03-01");
    const std::tm next_day = noon_of("2026-04-10");
    old_log_ = with_dates("+ {90} 08:00:00 a purged\r\n+ {1} 08:00:00 a kept\r\n", cut_day);
    write_file(work_.file("a.log"), old_log_);
    cut_off_after_the_exchange("2026-03-01", with_dates("+ {1} 08:00:00 a kept\r\n", cut_day));
    const std::string written_later = with_dates("+ {0} 09:00:00 held, weeks later\r\n", next_day);
    ASSERT_TRUE(append_to_file(work_.file(temporary_name), written_later));
    const CommandResult next = run("2026-04-10");
    EXPECT_EQ(next.status, 0) << next.output << next.errors;
    EXPECT_EQ(read_file(work_.file("a.log")), written_later);
    expect_no_pieces();
}

// A rotation that slips in just before the exchange is found after it, and the exchange is undone;
// where neither way back works, the file that the rotation put under the log's name is left under
// the temporary name with the note, and the next run leaves every file for a person rather than
// clearing it as a pass's leftover.
TEST_F(CutOffCarryOver, RotatedLogThatCannotBePutBackIsLeftWithTheNote) {
    const int syncs = syncs_before_the_exchange("");
    StartedCommand cutting(quelvant_in(
        work_.path(),
        {find_tool("strace"), "-f", "-o", "/dev/null", "-e", "trace=fsync,renameat2,rename", "-e",
         "inject=fsync:delay_enter=500000:when=" + std::to_string(syncs), "-e",
         "inject=renameat2:error=EIO:when=2+", "-e", "inject=rename:error=EIO"}));
    // The note comes just before the commit's two syncs, the second of which is held.
    ASSERT_TRUE(appears(work_.file(note_name), std::chrono::seconds(30)));
    usleep(200000);
    ASSERT_EQ(rename(work_.file("a.log").c_str(), work_.file("a.log.1").c_str()), 0);
    const std::string after_rotation = dated("+ {0} 13:00:00 first after the rotation\r\n");
    write_file(work_.file("a.log"), after_rotation);
    const CommandResult cut = cutting.finish();
    EXPECT_EQ(cut.status, 1) << cut.output << cut.errors;
    EXPECT_EQ(cut.output, message(FatalMessage::cannot_replace_log_file));
    ASSERT_EQ(read_file(work_.file(temporary_name)), after_rotation)
        << "the exchange was not left half undone";
    EXPECT_EQ(read_file(work_.file("a.log.1")), a_.before);
    const auto before = files_under(work_.path());
    const CommandResult next = run();
    EXPECT_EQ(next.status, 1) << next.output << next.errors;
    EXPECT_EQ(next.output, message(FatalMessage::cannot_replace_log_file));
    EXPECT_EQ(next.errors,
              std::string("quelvant: ") + temporary_name + ": " + rule::cut_off_replacement + "\n");
    EXPECT_TRUE(files_under(work_.path()) == before) << "the next run changed files";
}

// What has the note's name but is no whole note of this user's runs is nobody's, and goes: the
// runs go on as before.
TEST_F(CutOffCarryOver, TornNoteIsRemoved) {
    write_file(work_.file(note_name), "a.log\nquelv");
    write_file(work_.file(temporary_name), "left by a pass\r\n");
    const CommandResult next = run();
    EXPECT_EQ(next.status, 0) << next.output << next.errors;
    EXPECT_EQ(read_file(work_.file("a.log")), a_.after);
    expect_no_pieces();
}

// A run under way makes its note beside its temporary file and locks it a moment later: a note
// still empty beside a temporary file that a run holds is that run's, and is left to it. Here the
// test plays that run, and ends it by taking both files away.
TEST_F(CutOffCarryOver, NoteOfARunUnderWayIsLeftToIt) {
    write_file(work_.file(temporary_name), "");
    chmod(work_.file(temporary_name).c_str(), 0600);
    const int temporary = open(work_.file(temporary_name).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(temporary, 0);
    ASSERT_EQ(flock(temporary, LOCK_EX), 0);
    write_file(work_.file(note_name), "");
    chmod(work_.file(note_name).c_str(), 0600);
    StartedCommand waiting(quelvant_in(work_.path()));
    usleep(500000);
    EXPECT_TRUE(file_exists(work_.file(note_name))) << "a run under way lost its note";
    unlink(work_.file(temporary_name).c_str());
    unlink(work_.file(note_name).c_str());
    close(temporary);
    const CommandResult next = waiting.finish();
    EXPECT_EQ(next.status, 0) << next.output << next.errors;
    EXPECT_EQ(read_file(work_.file("a.log")), a_.after);
    expect_no_pieces();
}

}  // namespace
