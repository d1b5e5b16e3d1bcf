// The DOS program after a replacement of the log was cut off between its two renames, as the
// program leaves it with the record of its log, and a configuration that now names another log:
// neither the dry run nor the trim gives that log the cut-off log's records or takes any of its
// files, and once the configuration names the log again, its next run finishes the replacement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "end_to_end/cases.hpp"
#include "end_to_end/dosbox.hpp"
#include "end_to_end/row_check.hpp"
#include "support/dated_records.hpp"
#include "support/dos_text_model.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;

const std::string old_log =
    "+ {60} 10:00:00 purged, too old\r\n"
    "+ {1} 11:00:00 kept, yesterday\r\n"
    "+ {0} 07:00:00 kept, today\r\n";
const std::string trimmed_log =
    "+ {1} 11:00:00 kept, yesterday\r\n"
    "+ {0} 07:00:00 kept, today\r\n";

// The files of the scenario's directory that DOS sees, upper case, with their bytes.
std::vector<std::pair<std::string, std::string>> files_of(const fs::path& directory) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::directory_iterator(directory)) {
        std::string name = entry.path().filename().string();
        for (char& c : name) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        files.emplace_back(name, read_file(entry.path()));
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(DosCutOffPieces, AChangedConfigurationGetsNoneOfTheCutOffLogsRecords) {
    if (const std::string missing = dos_program_missing(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    on_one_day("", [&](const std::tm& today) {
        ScratchDirectory scratch;
        const fs::path drive_c = scratch.file("c");
        const fs::path work = drive_c / "R01";
        fs::create_directories(work);
        fs::copy_file(QUELVANT_COM, drive_c / "QUELVANT.COM");
        const std::string other_configuration = configuration("30", "AX.LOG", "Y");
        const std::string own_configuration = configuration("30", "QZ.LOG", "Y");
        write_file(work / "QUELVANT.CFG", other_configuration);
        write_file(work / "OWN.CFG", own_configuration);
        write_file(work / "QUELVANT.OLD", with_dates(old_log, today));
        write_file(work / "QUELVANT.!!!", with_dates(trimmed_log, today));
        // The record: the true names of the log and of the temporary file.
        const std::string record = "C:\\R01\\QZ.LOG\nC:\\R01\\QUELVANT.!!!\n";
        write_file(work / "QUELVANT.REP", record);
        const auto cut_off = files_of(work);
        const std::string first = recorded_run("\\R01", "C:\\QUELVANT.COM --dry-run", "DRY") +
                                  recorded_run("\\R01", "C:\\QUELVANT.COM", "OTHER");
        DosboxResult session = run_dosbox({drive_c, "", scratch.file("home"), first, ""});
        ASSERT_EQ(session.failure, "") << session.log;
        for (const char* name : {"DRY", "OTHER"}) {
            SCOPED_TRACE(name);
            const DosRun run = read_recorded_run(drive_c, name);
            ASSERT_TRUE(run.ran) << session.log;
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.output, dos_writing_of("\nCannot replace QZ log file\n"));
            EXPECT_NE(run.errors.find("quelvant.rep: the record"), std::string::npos) << run.errors;
        }
        EXPECT_EQ(files_of(work), cut_off) << listing(work.string());
        const std::string second = "cd \\R01\nCOPY OWN.CFG QUELVANT.CFG\ncd \\\n" +
                                   recorded_run("\\R01", "C:\\QUELVANT.COM", "OWN");
        session = run_dosbox({drive_c, "", scratch.file("home"), second, ""});
        ASSERT_EQ(session.failure, "") << session.log;
        const DosRun own = read_recorded_run(drive_c, "OWN");
        ASSERT_TRUE(own.ran) << session.log;
        EXPECT_EQ(own.status, 0) << own.errors;
        EXPECT_EQ(own.output, "Number of records purged = 0");
        const std::vector<std::pair<std::string, std::string>> finished = {
            {"OWN.CFG", own_configuration},
            {"QUELVANT.CFG", own_configuration},
            {"QZ.LOG", with_dates(trimmed_log, today)}};
        EXPECT_EQ(files_of(work), finished) << listing(work.string());
    });
}

// A log named as one of the program's pieces, with records to purge, each in a directory of its
// own, in one session: every run stops before it touches a file, and leaves every one as it was.
TEST(DosPieceNames, LogNamedAsAPieceIsRefusedBeforeAnythingIsTouched) {
    if (const std::string missing = dos_program_missing(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const std::vector<PieceNameCase> rows = piece_name_cases(Runs::dos_only);
    on_one_day("", [&](const std::tm& today) {
        ScratchDirectory scratch;
        const fs::path drive_c = scratch.file("c");
        fs::create_directories(drive_c);
        fs::copy_file(QUELVANT_COM, drive_c / "QUELVANT.COM");
        const std::string log = with_dates(old_log, today);
        std::vector<std::vector<std::pair<std::string, std::string>>> before;
        std::string batch;
        for (std::size_t index = 0; index < rows.size(); ++index) {
            const std::string name = "P" + std::to_string(index + 10);
            const fs::path work = drive_c / name;
            fs::create_directories(work / "LOGS");
            write_file(work / "QUELVANT.CFG", configuration("30", rows[index].log_file, "Y"));
            write_file(work / rows[index].path, log);
            before.push_back(files_under(work.string()));
            batch += recorded_run("\\" + name, "C:\\QUELVANT.COM", name);
        }
        const DosboxResult session = run_dosbox({drive_c, "", scratch.file("home"), batch, ""});
        ASSERT_EQ(session.failure, "") << session.log;
        for (std::size_t index = 0; index < rows.size(); ++index) {
            SCOPED_TRACE(rows[index].name);
            const std::string name = "P" + std::to_string(index + 10);
            const fs::path work = drive_c / name;
            const DosRun run = read_recorded_run(drive_c, name);
            ASSERT_TRUE(run.ran) << session.log;
            EXPECT_EQ(piece_refusal_fault(run.status, dos_reading_of(run.output), run.errors), "");
            EXPECT_TRUE(files_under(work.string()) == before[index])
                << "files were made, removed or changed:\n"
                << listing(work.string());
            const std::vector<fs::path> found = dos_matches(work, rows[index].path);
            EXPECT_TRUE(found.size() == 1 && read_file(found.front().string()) == log)
                << "the log was changed or removed";
        }
    });
}

}  // namespace
