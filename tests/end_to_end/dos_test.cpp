// The DOS program run under DOSBox: every scenario of a date in one session, from a generated
// batch file, each scenario in a directory of its own on drive C:.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "end_to_end/cases.hpp"
#include "end_to_end/dosbox.hpp"
#include "end_to_end/row_check.hpp"
#include "support/dated_records.hpp"
#include "support/dos_text_model.hpp"
#include "support/files.hpp"
#include "support/rules_model.hpp"
#include "support/scratch.hpp"
#include "support/test_names.hpp"
#include "support/tools.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char set_aside_name[] = "quelvant.old";
constexpr const char second_drive_prefix[] = "D:/";

// One DOSBox session over a group of scenarios that share a date. Drive C: holds the program,
// the batch file, a directory per scenario and the results; drive D: is there for the paths that
// start with "D:/", which only one scenario uses.
class DosSession {
  public:
    DosSession(const std::vector<Scenario>& scenarios, const std::string& fixed_date)
        : scenarios_(scenarios), fixed_date_(fixed_date) {}

    // Runs the session, again if it straddled midnight; "" on success, else what went wrong.
    std::string run() {
        std::string failure;
        on_one_day(fixed_date_, [&](const std::tm& today) {
            scratch_ = std::make_unique<ScratchDirectory>();
            today_ = today;
            prepare();
            failure = start_dosbox();
        });
        return failure;
    }

    fs::path directory_of(const Scenario& scenario) const {
        return drive_c() / directory_name(index_of(scenario));
    }

    fs::path host_path(const Scenario& scenario, const std::string& path) const {
        if (path.rfind(second_drive_prefix, 0) == 0) {
            return drive_d() / path.substr(sizeof second_drive_prefix - 1);
        }
        return directory_of(scenario) / path;
    }

    std::vector<fs::path> matches(const Scenario& scenario, const std::string& path) const {
        if (path.rfind(second_drive_prefix, 0) == 0) {
            return dos_matches(drive_d(), path.substr(sizeof second_drive_prefix - 1));
        }
        return dos_matches(directory_of(scenario), path);
    }

    DosRun result_of(const Scenario& scenario) const {
        return read_recorded_run(drive_c(), directory_name(index_of(scenario)));
    }

    const std::tm& today() const { return today_; }

    const std::string& dosbox_log() const { return dosbox_log_; }

  private:
    fs::path drive_c() const { return scratch_->file("c"); }
    fs::path drive_d() const { return scratch_->file("d"); }

    std::size_t index_of(const Scenario& scenario) const {
        for (std::size_t index = 0; index < scenarios_.size(); ++index) {
            if (scenarios_[index].name == scenario.name) {
                return index;
            }
        }
        return scenarios_.size();
    }

    static std::string directory_name(std::size_t index) {
        const std::string number = std::to_string(index + 1);
        return (number.size() < 2 ? "S0" : "S") + number;
    }

    void prepare() {
        fs::create_directories(drive_c());
        fs::create_directories(drive_d());
        fs::copy_file(QUELVANT_COM, drive_c() / "QUELVANT.COM");
        for (std::size_t index = 0; index < scenarios_.size(); ++index) {
            const Scenario& scenario = scenarios_[index];
            fs::create_directories(directory_of(scenario));
            lay_out(scenario.before, today_,
                    [&](const std::string& path) { return host_path(scenario, path).string(); });
        }
    }

    std::string start_dosbox() {
        DosboxSession session{drive_c(), drive_d(), scratch_->file("home"), "", fixed_date_};
        for (std::size_t index = 0; index < scenarios_.size(); ++index) {
            std::string command = "C:\\QUELVANT.COM";
            for (const std::string& argument : scenarios_[index].arguments) {
                command += " " + argument;
            }
            const std::string name = directory_name(index);
            session.batch += recorded_run("\\" + name, command, name);
        }
        const DosboxResult result = run_dosbox(session);
        dosbox_log_ = result.log;
        return result.failure;
    }

    std::vector<Scenario> scenarios_;
    std::string fixed_date_;
    std::unique_ptr<ScratchDirectory> scratch_;
    std::tm today_{};
    std::string dosbox_log_;
};

// The batch file sends each run's output to a file of its own; DOS has no device to stand for
// one that is full, so the scenarios that need one are left to the hosts that have it.
std::vector<Scenario> scenarios_for_dos() {
    std::vector<Scenario> selected;
    for (const Scenario& scenario : scenarios_running_on(Runs::dos_only)) {
        if (scenario.output_to == OutputTo::captured) {
            selected.push_back(scenario);
        }
    }
    return selected;
}

enum class Dates { today, fixed };

// The two groups are separate CTest tests, so that a machine without faketime skips only one.
std::vector<Scenario> dos_scenarios(Dates dates) {
    std::vector<Scenario> selected;
    for (const Scenario& scenario : scenarios_for_dos()) {
        if (scenario.fixed_date.empty() == (dates == Dates::today)) {
            selected.push_back(scenario);
        }
    }
    return selected;
}

struct SessionRecord {
    std::unique_ptr<DosSession> session;
    std::string failure;
};

// The session of the scenarios of `fixed_date`, run the first time one of them asks for it.
const SessionRecord& session_for(const std::string& fixed_date) {
    static std::map<std::string, SessionRecord> sessions;
    auto found = sessions.find(fixed_date);
    if (found == sessions.end()) {
        std::vector<Scenario> group;
        for (const Scenario& scenario : scenarios_for_dos()) {
            if (scenario.fixed_date == fixed_date) {
                group.push_back(scenario);
            }
        }
        SessionRecord record{std::make_unique<DosSession>(group, fixed_date), ""};
        record.failure = record.session->run();
        found = sessions.emplace(fixed_date, std::move(record)).first;
    }
    return found->second;
}

// Why the DOS program cannot run here, or "" when it can.
std::string missing_for(const Scenario& scenario) {
    if (const std::string missing = dos_program_missing(); !missing.empty()) {
        return missing;
    }
    if (!scenario.fixed_date.empty() && find_faketime_library().empty()) {
        return "libfaketime is not installed: it sets the date this scenario needs";
    }
    return "";
}

// Checks what the session's run of `scenario` printed and left against the scenario's row.
void expect_recorded_as_in_row(const DosSession& session, const Scenario& scenario) {
    const DosRun run = session.result_of(scenario);
    ASSERT_TRUE(run.ran) << "the session did not run this scenario; DOSBox said:\n"
                         << session.dosbox_log();
    const auto files_named = [&](const std::string& path) {
        std::vector<std::string> found;
        for (const fs::path& match : session.matches(scenario, path)) {
            found.push_back(match.string());
        }
        return found;
    };
    const RowHost dos_host{
        LineEnds::cr_lf, LineEnds::lf, files_named,
        // The copy that DOS sets aside while it replaces the log is never left behind.
        [&](const std::vector<std::string>& expected) {
            std::vector<std::string> strays;
            for (const std::string& found : files_named(set_aside_name)) {
                if (std::find(expected.begin(), expected.end(), found) == expected.end()) {
                    strays.push_back(found);
                }
            }
            return strays;
        },
        [&] { return listing(session.directory_of(scenario).string()); }};
    expect_as_in_row(scenario, session.today(),
                     CommandResult{run.status, false, run.output, run.errors}, dos_host);
}

class DosTest : public testing::TestWithParam<Scenario> {};

TEST_P(DosTest, Scenario) {
    const Scenario& scenario = GetParam();
    const std::string missing = missing_for(scenario);
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const SessionRecord& record = session_for(scenario.fixed_date);
    ASSERT_EQ(record.failure, "");
    expect_recorded_as_in_row(*record.session, scenario);
}

// The DOS build's read block: the long shapes reach past it.
constexpr std::size_t dos_read_block_size = 16 * 1024;
constexpr int standard_model_cases = 400;

// Random cases against the model of the rules, the generator's own, all in one session and so
// under one date, chosen by the first seed.
TEST(DosModel, ProgramDoesWhatTheRulesSay) {
    const std::uint32_t first_seed = model_first_seed();
    const int cases = model_case_count(standard_model_cases);
    char date[16];
    std::snprintf(date, sizeof date, "2025-%02u-%02u", 1 + first_seed % 12,
                  1 + first_seed / 12 % 28);
    std::vector<Scenario> scenarios;
    std::vector<ModelCase> inputs;
    for (int index = 0; index < cases; ++index) {
        const std::uint32_t seed = first_seed + static_cast<std::uint32_t>(index);
        inputs.push_back(generate_case(seed, {dos_read_block_size, date}));
        scenarios.push_back(model_scenario("seed " + std::to_string(seed), inputs.back()));
    }
    const std::string missing = missing_for(scenarios.front());
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    DosSession session(scenarios, date);
    ASSERT_EQ(session.run(), "");
    int failed = 0;
    std::size_t index = 0;
    for (; index < scenarios.size() && failed < 10; ++index) {
        {
            SCOPED_TRACE("case of " + scenarios[index].name + " under " + date +
                         " (QUELVANT_MODEL_SEED=" + std::to_string(first_seed) +
                         " runs the session again)\n" +
                         "configuration \"" + shown_bytes(inputs[index].config) + "\"\nlog \"" +
                         shown_bytes(inputs[index].log) + "\"");
            const int failures_before = testing::UnitTest::GetInstance()
                                            ->current_test_info()
                                            ->result()
                                            ->total_part_count();
            expect_recorded_as_in_row(session, scenarios[index]);
            failed += testing::UnitTest::GetInstance()
                                  ->current_test_info()
                                  ->result()
                                  ->total_part_count() > failures_before
                          ? 1
                          : 0;
        }
    }
    std::printf("%zu of %d cases from seed %u under %s checked, %d failed\n", index, cases,
                first_seed, date, failed);
}

// A dry run of a large log in one session, and the trim after it in another: the dry run leaves
// every file as it was, and counts what the trim then does.
TEST(DosDryRun, OfALargeLogCountsWhatTheTrimDoes) {
    if (const std::string missing = dos_program_missing(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    constexpr int records = 400000;
    ScratchDirectory scratch;
    const fs::path drive_c = scratch.file("c");
    const fs::path log_directory = drive_c / "QZ";
    fs::create_directories(log_directory);
    fs::copy_file(QUELVANT_COM, drive_c / "QUELVANT.COM");
    write_file((log_directory / "quelvant.cfg").string(), configuration("30", "QZ.LOG", "Y"));
    write_file((log_directory / "QZ.LOG").string(), shaped_log(records, local_today()));
    write_file((log_directory / "quelvant.!!!").string(), "left over\r\n");
    const auto before = files_under(log_directory);
    const auto run_in_session = [&](const std::string& command, const std::string& name) {
        const DosboxResult session = run_dosbox(
            {drive_c, "", scratch.file("home"), recorded_run("\\QZ", command, name), ""});
        EXPECT_EQ(session.failure, "");
        return read_recorded_run(drive_c, name);
    };
    const DosRun foreseen = run_in_session("C:\\QUELVANT.COM --dry-run", "DRY");
    ASSERT_TRUE(foreseen.ran);
    ASSERT_EQ(foreseen.status, 0) << foreseen.output << foreseen.errors;
    EXPECT_TRUE(files_under(log_directory) == before) << "the dry run changed the directory";
    const std::string account = dos_reading_of(foreseen.output);
    EXPECT_EQ(account_count(account, "Records read: "), records) << account;
    const long long kept = account_count(account, "Records kept: ");
    const long long purged = account_count(account, "Records purged: ");
    EXPECT_GT(kept, 0) << account;
    EXPECT_GT(purged, 0) << account;
    const DosRun trimmed = run_in_session("C:\\QUELVANT.COM", "TRIM");
    ASSERT_TRUE(trimmed.ran);
    ASSERT_EQ(trimmed.status, 0) << trimmed.output << trimmed.errors;
    EXPECT_EQ(trimmed.output, "Number of records purged = " + std::to_string(purged));
    const std::vector<fs::path> log = dos_matches(log_directory, "QZ.LOG");
    ASSERT_EQ(log.size(), 1u);
    const std::string trimmed_log = read_file(log.front().string());
    EXPECT_EQ(static_cast<long long>(lines_without_newlines(trimmed_log).size()), kept);
}

INSTANTIATE_TEST_SUITE_P(Today, DosTest, testing::ValuesIn(dos_scenarios(Dates::today)),
                         NamedAfterRow());
INSTANTIATE_TEST_SUITE_P(FixedDate, DosTest, testing::ValuesIn(dos_scenarios(Dates::fixed)),
                         NamedAfterRow());

}  // namespace
