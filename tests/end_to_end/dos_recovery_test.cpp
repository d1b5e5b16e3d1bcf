// The DOS program after a replacement of the log was cut off: each state that a power failure or
// a reset can leave, made as the cut leaves the files; run once, then again after the log's writer
// has appended a record, and, where the runs stop, once more after the files are joined by the
// commands the manual gives. Every row runs with the log beside the configuration and in a
// subdirectory, all rows of a step in one DOSBox session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "end_to_end/dosbox.hpp"
#include "end_to_end/row_check.hpp"
#include "support/dated_records.hpp"
#include "support/dos_text_model.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/test_names.hpp"

namespace {

namespace fs = std::filesystem;

// What a scenario's directory holds beside quelvant.cfg; a file that is not there is nullopt.
struct Files {
    std::optional<std::string> log;
    std::optional<std::string> temporary;  // quelvant.!!!
    std::optional<std::string> set_aside;  // quelvant.old
};

struct Outcome {
    int status;
    std::string output;  // LF line ends
    Files after;
};

struct InterruptedReplacement {
    std::string name;
    Files before;
    Outcome first;
    // After a record was appended to the log, or a log started with it where there was none.
    Outcome second;
    // After the commands the manual gives for joining the files, where the runs stop.
    std::optional<Outcome> by_hand;
};

enum class LogPlace { beside_configuration, subdirectory };

struct Row {
    std::string name;
    InterruptedReplacement state;
    LogPlace place;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// The old log holds records inside the 30-day window and outside it; the interrupted run's pass
// had left exactly the ones inside.
const std::string old_log =
    "+ {200} 08:00:00 purged, far too old\r\n"
    "+ {20} 09:00:00 kept, in the window\r\n"
    "+ {60} 10:00:00 purged, too old\r\n"
    "+ {1} 11:00:00 kept, yesterday\r\n"
    "+ {0} 07:00:00 kept, today\r\n";
const std::string trimmed_log =
    "+ {20} 09:00:00 kept, in the window\r\n"
    "+ {1} 11:00:00 kept, yesterday\r\n"
    "+ {0} 07:00:00 kept, today\r\n";
const std::string cut_in_the_pass = "+ {20} 09:00:00 kept, in the window\r\n+ {1} 11:0";
const std::string new_log = "+ {0} 13:00:00 written after the cut, to a new log\r\n";
const std::string appended = "+ {0} 14:00:00 appended before the next run\r\n";

const std::string old_log_purged = "Number of records purged = 2";
const std::string nothing_purged = "Number of records purged = 0";
const std::string cannot_replace = "\nCannot replace QZ log file\n";
const std::string cannot_find_log = "\nCannot find QZ log file\n";

std::vector<InterruptedReplacement> interrupted_replacements() {
    const Outcome trimmed = {0, nothing_purged, {trimmed_log, {}, {}}};
    const Outcome trimmed_then_appended = {0, nothing_purged, {trimmed_log + appended, {}, {}}};
    return {
        {"cut in the pass: a leftover temporary file",
         {old_log, cut_in_the_pass, {}},
         {0, old_log_purged, {trimmed_log, {}, {}}},
         trimmed_then_appended,
         {}},
        {"cut before the last delete: a stale set-aside copy",
         {trimmed_log, {}, old_log},
         trimmed,
         trimmed_then_appended,
         {}},
        {"cut between the renames", {{}, trimmed_log, old_log}, trimmed, trimmed_then_appended, {}},
        // The writer found no log and started one: the records are in three files, and every run
        // stops until a person joins them.
        {"cut between the renames, then a new log",
         {new_log, trimmed_log, old_log},
         {1, cannot_replace, {new_log, trimmed_log, old_log}},
         {1, cannot_replace, {new_log + appended, trimmed_log, old_log}},
         Outcome{0, old_log_purged, {trimmed_log + new_log + appended, {}, {}}}},
        {"the log could not be put back: the set-aside copy alone",
         {{}, {}, old_log},
         {0, old_log_purged, {trimmed_log, {}, {}}},
         trimmed_then_appended,
         {}},
        // Without a set-aside copy the temporary file holds no record that a log lacks.
        {"a temporary file and no log",
         {{}, trimmed_log, {}},
         {1, cannot_find_log, {{}, trimmed_log, {}}},
         {0, nothing_purged, {appended, {}, {}}},
         {}},
    };
}

std::vector<Row> rows() {
    std::vector<Row> table;
    for (const LogPlace place : {LogPlace::beside_configuration, LogPlace::subdirectory}) {
        for (const InterruptedReplacement& state : interrupted_replacements()) {
            const char* where = place == LogPlace::subdirectory ? ", log in a subdirectory" : "";
            table.push_back({state.name + where, state, place});
        }
    }
    return table;
}

// The log's path from the scenario's directory, on the host ("/") and in the configuration.
std::string log_path(LogPlace place) {
    return place == LogPlace::subdirectory ? "logs/qz.log" : "qz.log";
}

std::string dos_path(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::string upper_case(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Every file under a directory, by its name as DOS sees it, with its bytes, in order. A file
// that DOS sees twice, once in each case, shows up twice.
using Contents = std::vector<std::pair<std::string, std::string>>;

Contents dos_files_under(const fs::path& directory) {
    Contents files;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (entry.is_regular_file()) {
            files.emplace_back(upper_case(fs::relative(entry.path(), directory).string()),
                               read_file(entry.path()));
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

Contents expected_contents(const Files& files, LogPlace place, const std::string& configuration,
                           const std::tm& today) {
    Contents expected = {{"QUELVANT.CFG", configuration}};
    const std::pair<std::string, const std::optional<std::string>*> named[] = {
        {upper_case(log_path(place)), &files.log},
        {"QUELVANT.!!!", &files.temporary},
        {"QUELVANT.OLD", &files.set_aside}};
    for (const auto& [name, bytes] : named) {
        if (bytes->has_value()) {
            expected.emplace_back(name, with_dates(**bytes, today));
        }
    }
    std::sort(expected.begin(), expected.end());
    return expected;
}

// The commands that the manual's DIAGNOSTICS give for joining the files, as typed at the prompt:
// the log named there as C:\QZ\QZ.LOG.
std::vector<std::string> manual_join_commands() {
    const std::string page = read_file(QUELVANT_SOURCE_DIR "/doc/quelvant.1");
    const std::size_t start = page.find("C>COPY QUELVANT.OLD+");
    const std::size_t end = page.find("\n.EE", start);
    std::vector<std::string> commands;
    if (start == std::string::npos || end == std::string::npos) {
        return commands;
    }
    std::size_t line = start;
    while (line < end) {
        const std::size_t next = page.find('\n', line);
        std::string command = page.substr(line + 2, next - line - 2);  // after the prompt "C>"
        for (std::size_t at = command.find("\\e"); at != std::string::npos;
             at = command.find("\\e", at + 1)) {
            command.replace(at, 2, "\\");
        }
        commands.push_back(command);
        line = next + 1;
    }
    return commands;
}

struct Step {
    DosRun run;
    Contents files;
    std::string listing;
};

// All rows, run through their steps: one DOSBox session for each step. Drive C: holds the
// program and a directory per row.
class RecoveryTrial {
  public:
    // "" when every session ran, else what went wrong. A trial that straddled midnight is run
    // again, as its records are dated from the day it began.
    std::string run() {
        std::string failure;
        on_one_day("", [&](const std::tm& today) {
            scratch_ = std::make_unique<ScratchDirectory>();
            steps_.assign(table_.size(), {});
            today_ = today;
            failure = run_steps();
        });
        return failure;
    }

    const std::vector<Step>& steps_of(const Row& row) const { return steps_[index_of(row)]; }
    const std::tm& today() const { return today_; }
    const std::string& dosbox_log() const { return dosbox_log_; }

    static std::string configuration_for(LogPlace place) {
        return configuration("30", dos_path(log_path(place)), "Y");
    }

  private:
    fs::path drive_c() const { return scratch_->file("c"); }

    std::size_t index_of(const Row& row) const {
        for (std::size_t index = 0; index < table_.size(); ++index) {
            if (table_[index].name == row.name) {
                return index;
            }
        }
        return table_.size();
    }

    static std::string directory_name(std::size_t index) {
        const std::string number = std::to_string(index + 1);
        return (number.size() < 2 ? "R0" : "R") + number;
    }

    fs::path directory_of(std::size_t index) const { return drive_c() / directory_name(index); }

    std::string run_steps() {
        fs::create_directories(drive_c());
        fs::copy_file(QUELVANT_COM, drive_c() / "QUELVANT.COM");
        for (std::size_t index = 0; index < table_.size(); ++index) {
            lay_out(index);
        }
        std::string batch;
        for (std::size_t index = 0; index < table_.size(); ++index) {
            batch += program_run(index, 'A');
        }
        std::string failure = run_session(batch, 'A');
        if (!failure.empty()) {
            return failure;
        }
        batch.clear();
        for (std::size_t index = 0; index < table_.size(); ++index) {
            append_to_log(index);
            batch += program_run(index, 'B');
        }
        failure = run_session(batch, 'B');
        if (!failure.empty()) {
            return failure;
        }
        const std::vector<std::string> commands = manual_join_commands();
        batch.clear();
        for (std::size_t index = 0; index < table_.size(); ++index) {
            if (table_[index].state.by_hand.has_value()) {
                batch += joined_by_hand(index, commands);
            }
        }
        return batch.empty() ? "" : run_session(batch, 'C');
    }

    void lay_out(std::size_t index) {
        const Row& row = table_[index];
        const fs::path directory = directory_of(index);
        fs::create_directories(directory);
        if (row.place == LogPlace::subdirectory) {
            fs::create_directories(directory / "logs");
        }
        write_file(directory / "quelvant.cfg", configuration_for(row.place));
        const Files& before = row.state.before;
        if (before.log) {
            write_file(directory / log_path(row.place), with_dates(*before.log, today_));
        }
        if (before.temporary) {
            write_file(directory / "quelvant.!!!", with_dates(*before.temporary, today_));
        }
        if (before.set_aside) {
            write_file(directory / "quelvant.old", with_dates(*before.set_aside, today_));
        }
    }

    // As the log's writer does: at the end of the log, or in a new one where there is none.
    void append_to_log(std::size_t index) {
        const fs::path directory = directory_of(index);
        const std::string path = log_path(table_[index].place);
        const std::vector<fs::path> found = dos_matches(directory, path);
        const fs::path log = found.empty() ? directory / path : found.front();
        const std::string before = fs::exists(log) ? read_file(log) : "";
        write_file(log, before + with_dates(appended, today_));
    }

    std::string program_run(std::size_t index, char step) const {
        return recorded_run("\\" + directory_name(index), "C:\\QUELVANT.COM",
                            directory_name(index) + step);
    }

    // The manual's commands with this row's log, ending in the run they call for. Without them
    // the step records no run, and the row fails for it.
    std::string joined_by_hand(std::size_t index, const std::vector<std::string>& commands) const {
        const std::string directory = "\\" + directory_name(index);
        const std::string log = "C:" + directory + "\\" + dos_path(log_path(table_[index].place));
        std::string batch = "cd " + directory + "\n";
        for (std::string command : commands) {
            if (command == "QUELVANT") {
                return batch + program_run(index, 'C');
            }
            const std::string example = "C:\\QZ\\QZ.LOG";
            for (std::size_t at = command.find(example); at != std::string::npos;
                 at = command.find(example, at + log.size())) {
                command.replace(at, example.size(), log);
            }
            batch += command + "\n";
        }
        return batch + "cd \\\n";
    }

    std::string run_session(const std::string& batch, char step) {
        const DosboxSession session{drive_c(), "", scratch_->file("home"), batch, ""};
        const DosboxResult result = run_dosbox(session);
        dosbox_log_ += result.log;
        for (std::size_t index = 0; index < table_.size(); ++index) {
            const DosRun run = read_recorded_run(drive_c(), directory_name(index) + step);
            if (run.ran) {
                steps_[index].push_back({run, dos_files_under(directory_of(index)),
                                         listing(directory_of(index).string())});
            }
        }
        return result.failure;
    }

    std::vector<Row> table_ = rows();
    std::unique_ptr<ScratchDirectory> scratch_;
    std::vector<std::vector<Step>> steps_;
    std::tm today_{};
    std::string dosbox_log_;
};

struct TrialRecord {
    RecoveryTrial trial;
    std::string failure;
};

const TrialRecord& recovery_trial() {
    static const std::unique_ptr<TrialRecord> record = [] {
        auto made = std::make_unique<TrialRecord>();
        made->failure = made->trial.run();
        return made;
    }();
    return *record;
}

class InterruptedReplacementTest : public testing::TestWithParam<Row> {};

TEST_P(InterruptedReplacementTest, KeepsEveryRecord) {
    const Row& row = GetParam();
    if (const std::string missing = dos_program_missing(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const TrialRecord& record = recovery_trial();
    ASSERT_EQ(record.failure, "");
    const std::vector<Step>& steps = record.trial.steps_of(row);
    std::vector<std::pair<std::string, Outcome>> expected = {
        {"the first run", row.state.first},
        {"the run after a record was appended", row.state.second}};
    if (row.state.by_hand) {
        ASSERT_FALSE(manual_join_commands().empty())
            << "the manual's DIAGNOSTICS give no commands that join the files";
        expected.emplace_back("the run after the manual's commands", *row.state.by_hand);
    }
    ASSERT_EQ(steps.size(), expected.size()) << "not every step recorded its run; DOSBox said:\n"
                                             << record.trial.dosbox_log();
    const std::string configuration = RecoveryTrial::configuration_for(row.place);
    for (std::size_t index = 0; index < steps.size(); ++index) {
        SCOPED_TRACE(expected[index].first);
        const Outcome& outcome = expected[index].second;
        EXPECT_EQ(steps[index].run.status, outcome.status);
        EXPECT_EQ(steps[index].run.output,
                  dos_writing_of(with_dates(outcome.output, record.trial.today())));
        EXPECT_EQ(steps[index].files,
                  expected_contents(outcome.after, row.place, configuration, record.trial.today()))
            << "files afterwards:\n"
            << steps[index].listing;
    }
}

INSTANTIATE_TEST_SUITE_P(Recovery, InterruptedReplacementTest, testing::ValuesIn(rows()),
                         NamedAfterRow());

}  // namespace
