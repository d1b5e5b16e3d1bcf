// The DOS program's stack, measured where it runs: STACK.COM paints the memory DOS will give the
// program, runs it as COMMAND.COM would, and finds the deepest byte its stack reached, for a
// trim, a dry run, a recovery from a cut-off replacement and a failure; that depth must stay well
// inside the reserve the link keeps for it. And the program given too little memory for its data
// segment stops before it changes anything. All rows run in one DOSBox session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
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

// What a run may use at most of the stack's reserve: the rest is room for the interrupt handlers
// of a real machine, which push onto the program's stack, and for the code to come.
constexpr long stack_margin = 512;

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

// How the row runs the program: measured, or with memory for less than its data segment, or for
// just the whole of it.
enum class Memory { measured, too_little, enough };

struct Row {
    std::string name;
    std::string arguments;
    // The directory's files beside quelvant.cfg: the log, quelvant.!!!, quelvant.old.
    std::optional<std::string> log;
    std::optional<std::string> temporary;
    std::optional<std::string> set_aside;
    Memory memory;
    int status;
    std::string output_start;  // what the output starts with, LF line ends
    std::optional<std::string> log_after;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

std::vector<Row> rows() {
    // One row a case.
    // clang-format off
    return {
        {"a trim", "", old_log, {}, {}, Memory::measured, 0,
         "Number of records purged = 2", trimmed_log},
        {"a dry run", "-n", old_log, {}, {}, Memory::measured, 0,
         "Dry run of a trim of QZ.LOG: nothing was changed.\nRecords read: 5\nRecords kept: 3\n"
         "Records purged: 2\n", old_log},
        // Cut off between the renames: no log, the old one in quelvant.old, the trimmed one in
        // quelvant.!!!.
        {"a recovery", "", {}, trimmed_log, old_log, Memory::measured, 0,
         "Number of records purged = 0", trimmed_log},
        // A run that stops with its message, and its reason line on standard error.
        {"a failure", "", {}, {}, {}, Memory::measured, 1,
         "\nCannot find QZ log file\n", {}},
        {"too little memory", "", old_log, {}, {}, Memory::too_little, 1,
         "", old_log},
        {"just enough memory", "", old_log, {}, {}, Memory::enough, 0,
         "Number of records purged = 2", trimmed_log},
    };
    // clang-format on
}

// The figures the DOS build wrote beside QUELVANT.COM when it linked it.
std::map<std::string, long> layout() {
    std::map<std::string, long> figures;
    std::istringstream lines(read_file(QUELVANT_DOS_LAYOUT));
    std::string name;
    long value;
    while (lines >> name >> value) {
        figures[name] = value;
    }
    return figures;
}

// Where the measured part of the data segment starts: above the zero-filled data, and above the
// stack DOS set up at the end of the prefix's 64 KiB, which lies in the data segment, where the
// bytes its interrupts pushed before the program moved the stack would read as the program's.
long measured_from(const std::map<std::string, long>& figures) {
    const long dos_stack_end = 0x10000 - 16 * figures.at("data_paragraph");
    return std::max(figures.at("bss_end"), dos_stack_end);
}

// The paragraphs of memory the program needs: its prefix and code up to its data segment, and
// the 64 KiB of that.
long needed_paragraphs(const std::map<std::string, long>& figures) {
    return figures.at("data_paragraph") + 0x1000;
}

std::string directory_name(std::size_t index) {
    return "S" + std::to_string(index + 1);
}

struct Measured {
    DosRun run;
    std::optional<long> lowest;  // the lowest stack byte the run touched, where measured
    std::vector<std::pair<std::string, std::string>> files;
};

// The files of a row's directory that DOS sees, upper case, with their bytes.
std::vector<std::pair<std::string, std::string>> files_of(const fs::path& directory) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::directory_iterator(directory)) {
        std::string name = entry.path().filename().string();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        files.emplace_back(name, read_file(entry.path()));
    }
    std::sort(files.begin(), files.end());
    return files;
}

class StackTrial {
  public:
    std::string run() {
        std::string failure;
        on_one_day("", [&](const std::tm& today) {
            scratch_ = std::make_unique<ScratchDirectory>();
            today_ = today;
            failure = run_session();
        });
        return failure;
    }

    const Measured& result_of(const Row& row) const {
        for (std::size_t index = 0; index < table_.size(); ++index) {
            if (table_[index].name == row.name) {
                return results_[index];
            }
        }
        return results_.front();
    }

    const std::tm& today() const { return today_; }
    const std::string& dosbox_log() const { return dosbox_log_; }

  private:
    fs::path drive_c() const { return scratch_->file("c"); }

    std::string command_of(const Row& row) const {
        const std::map<std::string, long> figures = layout();
        std::string limit;
        switch (row.memory) {
            case Memory::measured:
                limit = std::to_string(measured_from(figures));
                break;
            case Memory::too_little:
                limit = "=" + std::to_string(needed_paragraphs(figures) - 1);
                break;
            case Memory::enough:
                // And 2 KiB for the copy of the environment that DOS gives it first.
                limit = "=" + std::to_string(needed_paragraphs(figures) + 128);
                break;
        }
        return "C:\\STACK.COM " + limit + " C:\\QUELVANT.COM" +
               (row.arguments.empty() ? "" : " " + row.arguments);
    }

    std::string run_session() {
        fs::create_directories(drive_c());
        fs::copy_file(QUELVANT_COM, drive_c() / "QUELVANT.COM");
        fs::copy_file(QUELVANT_DOS_STACK, drive_c() / "STACK.COM");
        std::string batch;
        for (std::size_t index = 0; index < table_.size(); ++index) {
            const Row& row = table_[index];
            const fs::path directory = drive_c() / directory_name(index);
            fs::create_directories(directory);
            write_file(directory / "quelvant.cfg", configuration("30", "QZ.LOG", "Y"));
            const std::pair<const char*, const std::optional<std::string>*> named[] = {
                {"qz.log", &row.log},
                {"quelvant.!!!", &row.temporary},
                {"quelvant.old", &row.set_aside}};
            for (const auto& [name, bytes] : named) {
                if (bytes->has_value()) {
                    write_file(directory / name, with_dates(**bytes, today_));
                }
            }
            batch +=
                recorded_run("\\" + directory_name(index), command_of(row), directory_name(index));
        }
        const DosboxResult result =
            run_dosbox(DosboxSession{drive_c(), "", scratch_->file("home"), batch, ""});
        dosbox_log_ = result.log;
        results_.clear();
        for (std::size_t index = 0; index < table_.size(); ++index) {
            Measured measured;
            measured.run = read_recorded_run(drive_c(), directory_name(index));
            const std::string marker = "\r\nstack low ";
            if (const std::size_t at = measured.run.output.rfind(marker); at != std::string::npos) {
                measured.lowest = std::stol(measured.run.output.substr(at + marker.size()));
                measured.run.output.erase(at);
            }
            measured.files = files_of(drive_c() / directory_name(index));
            results_.push_back(measured);
        }
        return result.failure;
    }

    std::vector<Row> table_ = rows();
    std::unique_ptr<ScratchDirectory> scratch_;
    std::vector<Measured> results_;
    std::tm today_{};
    std::string dosbox_log_;
};

const StackTrial& stack_trial(std::string& failure) {
    static std::string kept_failure;
    static const std::unique_ptr<StackTrial> trial = [] {
        auto made = std::make_unique<StackTrial>();
        kept_failure = made->run();
        return made;
    }();
    failure = kept_failure;
    return *trial;
}

class DosStackTest : public testing::TestWithParam<Row> {};

TEST_P(DosStackTest, StaysInsideItsReserve) {
    const Row& row = GetParam();
    if (const std::string missing = dos_program_missing(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const std::map<std::string, long> figures = layout();
    const long top = figures.at("stack_top");
    const long reserve = figures.at("stack_reserve");
    // The whole reserve lies in the measured part, so a stack that went past it shows.
    ASSERT_LE(measured_from(figures), top - reserve)
        << "DOS's own stack or the zero-filled data lie inside the stack's reserve";
    std::string failure;
    const StackTrial& trial = stack_trial(failure);
    ASSERT_EQ(failure, "");
    const Measured& result = trial.result_of(row);
    ASSERT_TRUE(result.run.ran) << "the run recorded no status; DOSBox said:\n"
                                << trial.dosbox_log();
    EXPECT_EQ(result.run.status, row.status);
    const std::string output_start = dos_writing_of(row.output_start);
    EXPECT_EQ(result.run.output.substr(0, output_start.size()), output_start);
    if (row.output_start.empty()) {
        EXPECT_EQ(result.run.output, "");
    }
    std::vector<std::pair<std::string, std::string>> files = {
        {"QUELVANT.CFG", configuration("30", "QZ.LOG", "Y")}};
    if (row.log_after) {
        files.emplace_back("QZ.LOG", with_dates(*row.log_after, trial.today()));
    }
    EXPECT_EQ(result.files, files);
    if (row.memory != Memory::measured) {
        EXPECT_FALSE(result.lowest.has_value());
        return;
    }
    ASSERT_TRUE(result.lowest.has_value()) << "STACK.COM measured nothing";
    const long high_water = top - *result.lowest;
    std::cout << row.name << ": the stack's high water is " << high_water << " bytes of the "
              << reserve << " reserved\n";
    EXPECT_GT(high_water, 0);
    EXPECT_LE(high_water, reserve - stack_margin);
}

INSTANTIATE_TEST_SUITE_P(DosStack, DosStackTest, testing::ValuesIn(rows()), NamedAfterRow());

}  // namespace
