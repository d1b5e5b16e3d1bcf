// The Windows program run under Wine: the shared scenarios, expected with CR LF line ends, and
// the Windows rows that need a second Windows program beside it. One Wine prefix in the build
// tree serves the whole test run: WinePrefix.Create makes it and keeps its server running,
// WinePrefix.Stop ends that server, and CTest runs them as the fixture of the scenario groups.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "end_to_end/cases.hpp"
#include "end_to_end/row_check.hpp"
#include "support/command.hpp"
#include "support/dated_records.hpp"
#include "support/dos_text_model.hpp"
#include "support/files.hpp"
#include "support/rules_model.hpp"
#include "support/scratch.hpp"
#include "support/test_names.hpp"
#include "support/tools.hpp"

namespace {

namespace fs = std::filesystem;

constexpr char second_drive_prefix[] = "D:/";
constexpr char set_aside_name[] = "quelvant.old";
constexpr char temporary_name[] = "quelvant.!!!";
// Drive D: and the share \\qzhost\logs both lead to the runner's second drive.
constexpr char share_host[] = "qzhost";
constexpr char share_name[] = "logs";
// Making a prefix takes seconds; a run in a made one, well under one.
constexpr std::chrono::seconds prefix_timeout{240};
constexpr std::chrono::seconds run_timeout{60};

struct WineTools {
    std::string wine;
    std::string wineserver;
};

// Debian's wine64 package runs 64-bit programs as wine64; the wine package adds the wine
// launcher and puts wineserver on PATH.
WineTools find_wine() {
    WineTools tools{find_tool("wine"), find_tool("wineserver")};
    if (tools.wine.empty()) {
        tools.wine = find_tool("wine64");
    }
    for (const char* candidate : {"/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver"}) {
        if (tools.wineserver.empty() && fs::exists(candidate)) {
            tools.wineserver = candidate;
        }
    }
    return tools;
}

// Why the suite cannot run here, or "" when it can.
std::string missing_tools() {
    if (std::string(QUELVANT_EXE).empty() || !fs::exists(QUELVANT_EXE) ||
        !fs::exists(QUELVANT_WINE_PROBE)) {
        return "quelvant.exe was not built: the mingw-w64 cross compiler is missing";
    }
    const WineTools tools = find_wine();
    if (tools.wine.empty() || tools.wineserver.empty()) {
        return "wine is not installed: it runs the Windows program";
    }
    return "";
}

// The one server that every Wine program of the run shares holds a descriptor for each file each
// of them has open, and inherits the open-file limit of whoever starts it: with the suite's groups
// side by side that is more than the 1,024 an ordinary user gets by default, and the programs'
// opens then fail with "Too many open files". The soft limit goes up to the hard one.
void lift_open_file_limit() {
    static const bool lifted = [] {
        rlimit limit{};
        return getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max &&
               (limit.rlim_cur = limit.rlim_max, setrlimit(RLIMIT_NOFILE, &limit) == 0);
    }();
    static_cast<void>(lifted);
}

Command wine_command(const std::vector<std::string>& words) {
    lift_open_file_limit();
    Command command;
    command.words = {find_wine().wine};
    command.words.insert(command.words.end(), words.begin(), words.end());
    // C.UTF-8 is on every Debian machine; Wine takes code page 1252 as its ANSI code page there
    // and names host files in UTF-8. Under faketime, file times stay true: a Wine that starts
    // its server sees the prefix as older than itself otherwise, and rebuilds it.
    // Wine makes its server's directory in TMPDIR and leaves it there when the server ends.
    command.environment = {{"WINEPREFIX", WINE_PREFIX},
                           {"TMPDIR", WINE_TEMPORARY},
                           {"WINEDEBUG", "-all"},
                           {"LC_ALL", "C.UTF-8"},
                           {"NO_FAKE_STAT", "1"}};
    command.timeout = run_timeout;
    return command;
}

Command wineserver_command(const std::string& option) {
    Command command = wine_command({});
    command.words = {find_wine().wineserver, option};
    command.timeout = prefix_timeout;
    return command;
}

// Wine starts its own services with the first program a server runs, and they stay with the
// server. Started under faketime, they live on a clock two years away from the server's and the
// program's end waits for them for ever; so a program runs on the true clock first, here
// quelvant.exe in a directory without a configuration.
void start_wine_services() {
    ScratchDirectory empty;
    Command command = wine_command({QUELVANT_EXE});
    command.directory = empty.path();
    const CommandResult run = run_command(command);
    EXPECT_EQ(run.output, dos_writing_of("\nCannot find config file\n")) << run.errors;
}

void expect_prefix() {
    ASSERT_TRUE(fs::exists(fs::path(WINE_PREFIX) / "system.reg"))
        << "the Wine prefix " << WINE_PREFIX << " is missing: WinePrefix.Create makes it";
}

TEST(WinePrefix, Create) {
    const std::string missing = missing_tools();
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    // A server left from an earlier run still serves the old prefix.
    run_command(wineserver_command("-k"));
    fs::remove_all(WINE_PREFIX);
    fs::remove_all(WINE_SECOND_DRIVE);
    fs::create_directories(WINE_SECOND_DRIVE);
    Command boot = wine_command({"wineboot.exe", "--init"});
    boot.timeout = prefix_timeout;
    const CommandResult booted = run_command(boot);
    ASSERT_EQ(booted.status, 0) << booted.output << booted.errors;
    ASSERT_EQ(run_command(wineserver_command("-w")).status, 0);
    expect_prefix();
    const fs::path devices = fs::path(WINE_PREFIX) / "dosdevices";
    fs::create_symlink(WINE_SECOND_DRIVE, devices / "d:");
    fs::create_directories(devices / "unc" / share_host);
    fs::create_symlink(WINE_SECOND_DRIVE, devices / "unc" / share_host / share_name);
    // The server stays for ten minutes after its last program ends, so that the groups of the
    // run, whenever CTest starts them, do not each start one; WinePrefix.Stop ends it sooner.
    ASSERT_EQ(run_command(wineserver_command("-p600")).status, 0);
    start_wine_services();
}

TEST(WinePrefix, Stop) {
    if (!missing_tools().empty() || !fs::exists(WINE_PREFIX)) {
        GTEST_SKIP() << "no Wine prefix to stop";
    }
    run_command(wineserver_command("-k"));
}

// Where a scenario's path lies on this machine: under the second drive for "D:/", else in the
// directory the program runs in.
std::string host_path(const std::string& work, const std::string& path) {
    if (path.rfind(second_drive_prefix, 0) == 0) {
        return (fs::path(WINE_SECOND_DRIVE) / path.substr(sizeof second_drive_prefix - 1)).string();
    }
    return (fs::path(work) / path).string();
}

void empty_second_drive() {
    for (const auto& entry : fs::directory_iterator(WINE_SECOND_DRIVE)) {
        fs::remove_all(entry.path());
    }
}

// The program's own files found under `root` that the scenario does not expect there.
std::vector<std::string> strays_under(const fs::path& root, const std::vector<std::string>& kept) {
    std::vector<std::string> strays;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        const std::string path = entry.path().string();
        if ((name == temporary_name || name == set_aside_name) && !entry.is_directory() &&
            std::find(kept.begin(), kept.end(), path) == kept.end()) {
            strays.push_back(path);
        }
    }
    return strays;
}

enum class Services { start, running };

// Whether the scenario may use drive D:, which the groups of scenarios that use it empty first.
// The random cases never do, and run beside those groups.
enum class SecondDrive { used, untouched };

// Runs the program on `scenario` and checks what it printed and left against the row.
void run_as_in_row(const Scenario& scenario, const std::string& faketime, Services services,
                   SecondDrive second_drive) {
    Command command = wine_command({QUELVANT_EXE});
    command.words.insert(command.words.end(), scenario.arguments.begin(), scenario.arguments.end());
    if (!faketime.empty()) {
        // Should the server have ended since the prefix was made, its services start again now.
        if (services == Services::start) {
            start_wine_services();
        }
        preload_faketime(command, faketime, scenario.fixed_date);
        // Only the date matters to the program; Wine's own waits keep the true monotonic clock.
        command.environment.emplace_back("DONT_FAKE_MONOTONIC", "1");
    }
    if (scenario.output_to == OutputTo::full_device) {
        command.output = StandardOutput::to_file;
        command.output_file = "/dev/full";
    }
    std::unique_ptr<ScratchDirectory> work;
    std::tm today{};
    CommandResult run{};
    const auto on_host = [&](const std::string& path) { return host_path(work->path(), path); };
    for (int attempt = 0;; ++attempt) {
        on_one_day(scenario.fixed_date, [&](const std::tm& date) {
            work = std::make_unique<ScratchDirectory>();
            if (second_drive == SecondDrive::used) {
                empty_second_drive();
            }
            today = date;
            lay_out(scenario.before, today, on_host);
            command.directory = work->path();
            run = run_command(command);
        });
        // Under a heavy load Wine has ended a run with status 1 before the program printed
        // anything, and once one of its loader's processes aborted ("free(): invalid pointer")
        // and the run hung until its timeout: neither ran the program, which never fails without
        // a word where standard output is captured. Such a run is repeated once, and said so.
        const bool never_ran =
            run.output.empty() &&
            ((run.status == 1 && run.errors.empty()) ||
             (run.timed_out && run.errors.find("invalid pointer") != std::string::npos));
        if (!never_ran || scenario.output_to != OutputTo::captured || attempt > 0) {
            break;
        }
        std::printf("a run ended with status 1 before the program ran (\"%s\"); run again\n",
                    run.errors.c_str());
    }
    std::vector<fs::path> roots = {fs::path(work->path())};
    if (second_drive == SecondDrive::used) {
        roots.emplace_back(WINE_SECOND_DRIVE);
    }
    // The reason line too ends as Windows text does, in CR LF.
    const RowHost windows_host{
        LineEnds::cr_lf, LineEnds::cr_lf,
        [&](const std::string& path) {
            return file_exists(on_host(path)) ? std::vector<std::string>{on_host(path)}
                                              : std::vector<std::string>{};
        },
        [&](const std::vector<std::string>& expected) {
            std::vector<std::string> strays;
            for (const fs::path& root : roots) {
                for (const std::string& stray : strays_under(root, expected)) {
                    strays.push_back(stray);
                }
            }
            return strays;
        },
        [&] {
            return listing(work->path()) + (second_drive == SecondDrive::used
                                                ? listing(WINE_SECOND_DRIVE, second_drive_prefix)
                                                : "");
        }};
    expect_as_in_row(scenario, today, run, windows_host);
}

class WineTest : public testing::TestWithParam<Scenario> {};

TEST_P(WineTest, Scenario) {
    const Scenario& scenario = GetParam();
    const std::string missing = missing_tools();
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    std::string faketime;
    if (!scenario.fixed_date.empty()) {
        faketime = find_faketime_library();
        if (faketime.empty()) {
            GTEST_SKIP() << "libfaketime is not installed: it sets the date this scenario needs";
        }
    }
    expect_prefix();
    if (HasFatalFailure()) {
        return;
    }
    run_as_in_row(scenario, faketime, Services::start, SecondDrive::used);
}

// The Windows build's read block: the long shapes reach past it.
constexpr std::size_t windows_read_block_size = 256 * 1024;
constexpr int standard_model_cases = 300;

// Random cases against the model of the rules, fewer than on Linux: a run under Wine takes longer.
TEST(Model, ProgramDoesWhatTheRulesSay) {
    const std::string missing = missing_tools();
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const std::string faketime = find_faketime_library();
    if (faketime.empty()) {
        GTEST_SKIP() << "libfaketime is not installed: it sets the date of each case";
    }
    expect_prefix();
    if (HasFatalFailure()) {
        return;
    }
    start_wine_services();
    const std::uint32_t first_seed = model_first_seed();
    const int cases = model_case_count(standard_model_cases);
    int failed = 0;
    int index = 0;
    for (; index < cases && failed < 10; ++index) {
        const std::uint32_t seed = first_seed + static_cast<std::uint32_t>(index);
        const ModelCase input = generate_case(seed, {windows_read_block_size, ""});
        SCOPED_TRACE("case of seed " + std::to_string(seed) + " (QUELVANT_MODEL_SEED=" +
                     std::to_string(seed) + " QUELVANT_MODEL_CASES=1 runs it alone), date " +
                     input.date + "\nconfiguration \"" + shown_bytes(input.config) + "\"\nlog \"" +
                     shown_bytes(input.log) + "\"");
        const int parts_before =
            testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        run_as_in_row(model_scenario("seed " + std::to_string(seed), input), faketime,
                      Services::running, SecondDrive::untouched);
        failed +=
            testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() >
                    parts_before
                ? 1
                : 0;
    }
    std::printf("%d cases from seed %u, %d failed\n", index, first_seed, failed);
}

enum class Dates { today, fixed };

// The groups are separate CTest tests, so that a machine without faketime skips only one. Within
// a group the scenarios run one after another: they share drive D:.
std::vector<Scenario> wine_scenarios(Dates dates) {
    std::vector<Scenario> selected;
    for (const Scenario& scenario : scenarios_running_on(Runs::windows_only)) {
        if (scenario.fixed_date.empty() == (dates == Dates::today) &&
            scenario.file_size_limit == 0) {
            selected.push_back(scenario);
        }
    }
    return selected;
}

INSTANTIATE_TEST_SUITE_P(Today, WineTest, testing::ValuesIn(wine_scenarios(Dates::today)),
                         NamedAfterRow());
INSTANTIATE_TEST_SUITE_P(FixedDate, WineTest, testing::ValuesIn(wine_scenarios(Dates::fixed)),
                         NamedAfterRow());

// The Windows rows that need wine_probe beside the program: the log's attributes, and a writer
// that holds the log open without sharing its deletion.
enum class Writer { absent, holds_log_denying_delete };

struct NeighbourRow {
    std::string name;
    std::string attributes_before;  // the letters among R H S A that the log starts with
    Writer writer;
    int status;
    bool trimmed;                  // else the log is as it was
    std::string attributes_after;  // as wine_probe prints them
    std::string reason = "";       // the reason line on standard error, in LF text
};

void PrintTo(const NeighbourRow& row, std::ostream* out) {
    *out << row.name;
}

const std::string neighbour_log =
    "+ {90} 08:00:00 too old\r\n"
    "+ {1} 23:59:59 kept, yesterday\r\n"
    "+ {0} 00:00:01 kept, today\r\n";
const std::string neighbour_log_trimmed =
    "+ {1} 23:59:59 kept, yesterday\r\n"
    "+ {0} 00:00:01 kept, today\r\n";

const NeighbourRow neighbour_rows[] = {
    {"hidden and archive attributes are kept", "HA", Writer::absent, 0, true, "HA"},
    {"a system log stays one", "HSA", Writer::absent, 0, true, "HSA"},
    // The new log has changed, so a backup that goes by the archive bit takes it again.
    {"the archive bit is set on the new log", "", Writer::absent, 0, true, "A"},
    {"a read-only log is not replaced", "RA", Writer::absent, 1, false, "RA",
     "quelvant: qz.log: may not be replaced: it is read-only\n"},
    // In the words of Windows (here Wine's) for ERROR_SHARING_VIOLATION.
    {"a log held open without delete sharing is not replaced", "A",
     Writer::holds_log_denying_delete, 1, false, "A", "quelvant: qz.log: Sharing violation\n"},
};

class WineNeighbourTest : public testing::TestWithParam<NeighbourRow> {};

std::string probe(const std::string& directory, const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {QUELVANT_WINE_PROBE};
    words.insert(words.end(), arguments.begin(), arguments.end());
    Command command = wine_command(words);
    command.directory = directory;
    CommandResult run = run_command(command);
    // Wine's loader has been seen to abort as a probe's process ended ("Inconsistency detected by
    // ld.so: dl-fini.c"), after the probe had done its work: both of its errands (setting and
    // reading attributes) may be done twice, so it is asked once more, and said so.
    if (run.status == 127 &&
        run.errors.find("Inconsistency detected by ld.so") != std::string::npos) {
        std::printf("wine_probe's loader aborted at its end (\"%s\"); run again\n",
                    run.errors.c_str());
        run = run_command(command);
    }
    EXPECT_EQ(run.status, 0) << "wine_probe failed: " << run.output << run.errors;
    return run.output;
}

TEST_P(WineNeighbourTest, Scenario) {
    const NeighbourRow& row = GetParam();
    const std::string missing = missing_tools();
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    expect_prefix();
    if (HasFatalFailure()) {
        return;
    }
    ScratchDirectory work;
    const std::tm today = local_today();
    write_file(work.file("quelvant.cfg"), configuration("30", "qz.log", "Y"));
    write_file(work.file("qz.log"), with_dates(neighbour_log, today));
    probe(work.path(), {"set-attributes", "qz.log", row.attributes_before});
    std::unique_ptr<StartedCommand> writer;
    if (row.writer == Writer::holds_log_denying_delete) {
        Command hold = wine_command({QUELVANT_WINE_PROBE, "hold", "qz.log", "ready", "release"});
        hold.directory = work.path();
        writer = std::make_unique<StartedCommand>(hold);
        ASSERT_TRUE(appears(work.file("ready"), run_timeout)) << "wine_probe did not open the log";
    }
    Command command = wine_command({QUELVANT_EXE});
    command.directory = work.path();
    const CommandResult run = run_command(command);
    if (writer) {
        write_file(work.file("release"), "");
        EXPECT_EQ(writer->finish().status, 0);
    }
    EXPECT_EQ(run.status, row.status);
    EXPECT_EQ(run.output, row.status == 0 ? "Number of records purged = 1"
                                          : dos_writing_of("\nCannot replace QZ log file\n"));
    EXPECT_EQ(dos_reading_of(run.errors), row.reason);
    EXPECT_EQ(read_file(work.file("qz.log")),
              with_dates(row.trimmed ? neighbour_log_trimmed : neighbour_log, today));
    EXPECT_EQ(probe(work.path(), {"attributes", "qz.log"}), row.attributes_after);
    EXPECT_EQ(strays_under(work.path(), {}), std::vector<std::string>{});
    if (HasFailure()) {
        ADD_FAILURE() << "status " << run.status << ", output \"" << run.output
                      << "\", files afterwards:\n"
                      << listing(work.path());
    }
}

INSTANTIATE_TEST_SUITE_P(Neighbours, WineNeighbourTest, testing::ValuesIn(neighbour_rows),
                         NamedAfterRow());

// A dry run on a large log leaves every file as it was, and counts what the trim after it does.
TEST(DryRunOfALargeLog, CountsWhatTheTrimDoes) {
    const std::string missing = missing_tools();
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    expect_prefix();
    if (HasFatalFailure()) {
        return;
    }
    constexpr int records = 400000;
    ScratchDirectory work;
    write_file(work.file("quelvant.cfg"), configuration("30", "qz.log", "Y"));
    write_file(work.file("qz.log"), shaped_log(records, local_today()));
    write_file(work.file(temporary_name), "left over\r\n");
    const auto before = files_under(work.path());
    Command dry = wine_command({QUELVANT_EXE, "--dry-run"});
    dry.directory = work.path();
    const CommandResult foreseen = run_command(dry);
    const std::string account = dos_reading_of(foreseen.output);
    ASSERT_EQ(foreseen.status, 0) << foreseen.output << foreseen.errors;
    EXPECT_TRUE(files_under(work.path()) == before) << "the dry run changed the directory";
    EXPECT_EQ(account_count(account, "Records read: "), records) << account;
    const long long kept = account_count(account, "Records kept: ");
    const long long purged = account_count(account, "Records purged: ");
    EXPECT_GT(kept, 0) << account;
    EXPECT_GT(purged, 0) << account;
    Command trim = wine_command({QUELVANT_EXE});
    trim.directory = work.path();
    const CommandResult trimmed = run_command(trim);
    ASSERT_EQ(trimmed.status, 0) << trimmed.output << trimmed.errors;
    EXPECT_EQ(trimmed.output, "Number of records purged = " + std::to_string(purged));
    EXPECT_EQ(static_cast<long long>(lines_without_newlines(read_file(work.file("qz.log"))).size()),
              kept);
}

}  // namespace

namespace {

// The tests that run quelvant.exe, or a program beside it, in the prefix that WinePrefix.Create
// made; each skips itself where Wine or the Windows build is missing.
class WineRun : public testing::Test {
  protected:
    void SetUp() override {
        if (const std::string missing = missing_tools(); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
        expect_prefix();
    }
};

class NeighboursAtOnce : public WineRun {};
class Contract : public WineRun {};

// Runs started together on one log: each waits for the one before it, so exactly one of them
// purges the old records and the others find none. Without the wait they would trip over each
// other's temporary file. The log is long enough that the runs overlap.
TEST_F(NeighboursAtOnce, RunsOnOneLogWaitForEachOther) {
    constexpr int runs = 4;
    constexpr int old_records = 100000;
    const std::string kept =
        repeated("+ {0} 12:00:00 a record of today, kept by every run\r\n", 100000);
    ScratchDirectory work;
    write_file(work.file("quelvant.cfg"), configuration("30", "qz.log", "Y"));
    write_file(
        work.file("qz.log"),
        dated(repeated("+ {90} 12:00:00 a record of long ago, purged once\r\n", old_records) +
              kept));
    Command command = wine_command({QUELVANT_EXE});
    command.directory = work.path();
    std::vector<std::unique_ptr<StartedCommand>> started;
    for (int index = 0; index < runs; ++index) {
        started.push_back(std::make_unique<StartedCommand>(command));
    }
    std::vector<std::string> outputs;
    for (const auto& run : started) {
        const CommandResult result = run->finish();
        EXPECT_EQ(result.status, 0) << result.output;
        outputs.push_back(result.output);
    }
    std::sort(outputs.begin(), outputs.end());
    std::vector<std::string> expected(runs - 1, "Number of records purged = 0");
    expected.push_back("Number of records purged = " + std::to_string(old_records));
    EXPECT_EQ(outputs, expected);
    EXPECT_EQ(read_file(work.file("qz.log")), dated(kept));
    EXPECT_EQ(strays_under(work.path(), {}), std::vector<std::string>{});
}

// The inode that `path` names now, 0 when it names nothing.
ino_t inode_of(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The lock between runs must never stop the writer: Windows locks are mandatory. A writer that
// appends every millisecond through the handle it opened before the run sees every write succeed,
// and goes on writing for a while after the run has put the new log in place, all that time into
// the old file; it stops only then. The run follows the old file and carries every one of those
// records over: the new log is the kept records and then each record the writer wrote, none lost
// and none twice. Wine 8 does not enforce byte-range locks on writes, so under Wine this shows
// the writer and the run side by side, not where the lock lies.
TEST_F(NeighboursAtOnce, WriterAppendsThroughoutARunAndLosesNothing) {
    const std::string kept = dated(repeated("+ {0} 12:00:00 a record of today, kept\r\n", 100000));
    const std::string appended = dated("+ {0} 12:00:01 appended by the writer");
    ScratchDirectory work;
    write_file(work.file("quelvant.cfg"), configuration("30", "qz.log", "Y"));
    write_file(work.file("qz.log"),
               dated(repeated("+ {90} 12:00:00 a record of long ago\r\n", 100000)) + kept);
    const ino_t old_log = inode_of(work.file("qz.log"));
    Command append =
        wine_command({QUELVANT_WINE_PROBE, "append", "qz.log", appended, "ready", "release"});
    append.directory = work.path();
    StartedCommand writer(append);
    ASSERT_TRUE(appears(work.file("ready"), run_timeout)) << "wine_probe did not start writing";
    Command command = wine_command({QUELVANT_EXE});
    command.directory = work.path();
    StartedCommand run(command);
    // The writer goes on for a while after the replacement, then stops: from then on the records
    // reach only the old file.
    const auto deadline = std::chrono::steady_clock::now() + run_timeout;
    bool replaced = false;
    while (!replaced && std::chrono::steady_clock::now() < deadline) {
        const ino_t now = inode_of(work.file("qz.log"));
        replaced = now != 0 && now != old_log;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    write_file(work.file("release"), "");
    const CommandResult written = writer.finish();
    const CommandResult result = run.finish();
    EXPECT_TRUE(replaced) << "the run never put a new log in place";
    EXPECT_EQ(written.status, 0) << "a write of the writer failed: " << written.output;
    EXPECT_EQ(result.status, 0) << result.output;
    const int records_written = std::atoi(written.output.c_str());
    EXPECT_GT(records_written, 0);
    const std::string log = read_file(work.file("qz.log"));
    ASSERT_EQ(log.substr(0, kept.size()), kept);
    const std::string after_kept = log.substr(kept.size());
    const int records_carried = static_cast<int>(after_kept.size() / (appended.size() + 2));
    EXPECT_EQ(after_kept, repeated(appended + "\r\n", records_written))
        << records_written << " records written, " << records_carried << " in the new log";
    RecordProperty("records_written", records_written);
    EXPECT_EQ(strays_under(work.path(), {}), std::vector<std::string>{});
}

// Two runs on two logs on drive C:, each from a directory of its own on another drive, both make
// their temporary file in the logs' directory: the second waits until the first is done with it,
// and then trims its own log, rather than failing on the first one's file. (Drive D: is the
// scenario groups', which empty it as they go.)
TEST_F(NeighboursAtOnce, RunsSharingATemporaryDirectoryWaitForEachOther) {
    constexpr int old_records = 100000;
    const std::string logs_directory = std::string(WINE_PREFIX) + "/drive_c/shared-temporary";
    fs::remove_all(logs_directory);
    fs::create_directories(logs_directory);
    std::vector<std::unique_ptr<ScratchDirectory>> works;
    std::vector<std::unique_ptr<StartedCommand>> runs;
    const char* logs[] = {"first.log", "second.log"};
    for (const char* name : logs) {
        write_file(
            logs_directory + "/" + name,
            dated(repeated("+ {90} 12:00:00 old, in " + std::string(name) + "\r\n", old_records) +
                  "+ {0} 12:00:00 kept, in " + name + "\r\n"));
    }
    for (const char* name : logs) {
        works.push_back(std::make_unique<ScratchDirectory>());
        write_file(works.back()->file("quelvant.cfg"),
                   configuration("30", std::string("C:\\shared-temporary\\") + name, "Y"));
    }
    for (const auto& work : works) {
        Command command = wine_command({QUELVANT_EXE});
        command.directory = work->path();
        runs.push_back(std::make_unique<StartedCommand>(command));
    }
    for (const auto& run : runs) {
        const CommandResult result = run->finish();
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(result.output, "Number of records purged = " + std::to_string(old_records));
    }
    for (const char* name : logs) {
        // Compared whole but not printed: a log left untrimmed is 100000 lines.
        const std::string log = read_file(logs_directory + "/" + name);
        EXPECT_TRUE(log == dated("+ {0} 12:00:00 kept, in " + std::string(name) + "\r\n"))
            << name << " holds " << log.size() << " bytes";
    }
    EXPECT_EQ(strays_under(logs_directory, {}), std::vector<std::string>{});
    fs::remove_all(logs_directory);
}

// The seam's contract program, built against the Windows layer, run under Wine in a scratch
// directory: every row it checks is printed, and a failed one fails this test.
TEST_F(Contract, WindowsLayerHoldsTheSeamsContract) {
    ScratchDirectory work;
    Command command = wine_command({QUELVANT_WINDOWS_CONTRACT});
    command.directory = work.path();
    const CommandResult run = run_command(command);
    std::printf("%s", run.output.c_str());
    EXPECT_EQ(run.status, 0) << run.output << run.errors;
    EXPECT_NE(run.output.find("0 failed"), std::string::npos) << run.output;
}

}  // namespace

namespace {

class CutOffPieces : public WineRun {};

// A's old log, of which a run cut off between its two steps had kept the last two records.
const std::string cut_log_a =
    "+ {90} 08:00:00 A, purged\r\n"
    "+ {2} 09:00:00 A, kept\r\n"
    "+ {1} 10:00:00 A, kept too\r\n";
const std::string cut_log_a_trimmed =
    "+ {2} 09:00:00 A, kept\r\n"
    "+ {1} 10:00:00 A, kept too\r\n";

// How Windows spells a directory of this machine from the inside: the root is drive Z:.
std::string windows_name(const std::string& host_path) {
    std::string name = "Z:" + host_path;
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

// What a run of A from `work`, cut off between the two steps of its replacement, leaves: the old
// A.LOG under its set-aside name beside it, the trimmed copy in `work`, and the record that names
// both (the full names of the log and the temporary file, and the temporary file's size).
void lay_out_cut_of_a(const std::string& logs, const ScratchDirectory& work) {
    const std::string trimmed = dated(cut_log_a_trimmed);
    write_file(logs + "/A.LOG.quelvant-old", dated(cut_log_a));
    write_file(work.file(temporary_name), trimmed);
    write_file(logs + "/A.LOG.quelvant-rep", windows_name(logs + "/A.LOG") + "\n" +
                                                 windows_name(work.file(temporary_name)) + "\n" +
                                                 std::to_string(trimmed.size()) + "\n");
    write_file(work.file("quelvant.cfg"), configuration("30", windows_name(logs + "/A.LOG"), "Y"));
}

CommandResult run_in(const ScratchDirectory& work) {
    Command command = wine_command({QUELVANT_EXE});
    command.directory = work.path();
    return run_command(command);
}

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Two configurations, one log folder: B's run never touches what A's cut-off run left there,
// and A's next run finishes A's replacement.
TEST_F(CutOffPieces, AnotherLogsRunInTheFolderLeavesThemAlone) {
    ScratchDirectory logs_root;
    const std::string logs = logs_root.file("QZ");
    fs::create_directories(logs);
    ScratchDirectory work_a;
    ScratchDirectory work_b;
    lay_out_cut_of_a(logs, work_a);
    const std::string log_b = "+ {90} 08:00:00 B, purged\r\n+ {0} 09:00:00 B, kept\r\n";
    write_file(logs + "/B.LOG", dated(log_b));
    write_file(work_b.file("quelvant.cfg"),
               configuration("30", windows_name(logs + "/B.LOG"), "Y"));
    const CommandResult b = run_in(work_b);
    EXPECT_EQ(b.status, 0) << b.output << b.errors;
    EXPECT_EQ(b.output, "Number of records purged = 1");
    EXPECT_EQ(read_file(logs + "/B.LOG"), dated("+ {0} 09:00:00 B, kept\r\n"));
    EXPECT_EQ(names_in(logs),
              (std::vector<std::string>{"A.LOG.quelvant-old", "A.LOG.quelvant-rep", "B.LOG"}));
    EXPECT_EQ(read_file(logs + "/A.LOG.quelvant-old"), dated(cut_log_a));
    EXPECT_TRUE(file_exists(work_a.file(temporary_name)));
    // The dry run of A says what A's run then does, and changes nothing.
    Command dry = wine_command({QUELVANT_EXE, "--dry-run"});
    dry.directory = work_a.path();
    const CommandResult foreseen = run_command(dry);
    EXPECT_EQ(foreseen.status, 0) << foreseen.output << foreseen.errors;
    EXPECT_NE(dos_reading_of(foreseen.output)
                  .find("A replacement was cut off: a trim first gives quelvant.!!! the log's "
                        "name;\nthese are its records.\nRecords read: 2\n"),
              std::string::npos)
        << foreseen.output;
    EXPECT_EQ(names_in(logs),
              (std::vector<std::string>{"A.LOG.quelvant-old", "A.LOG.quelvant-rep", "B.LOG"}));
    const CommandResult a = run_in(work_a);
    EXPECT_EQ(a.status, 0) << a.output << a.errors;
    EXPECT_EQ(a.output, "Number of records purged = 0");
    EXPECT_EQ(read_file(logs + "/A.LOG"), dated(cut_log_a_trimmed));
    EXPECT_EQ(names_in(logs), (std::vector<std::string>{"A.LOG", "B.LOG"}));
    EXPECT_FALSE(file_exists(work_a.file(temporary_name)));
}

// A configuration that names another log after the cut: that log never gets A's records, nor
// does its run take A's copy set aside; once the configuration names A again, A gets them all.
TEST_F(CutOffPieces, AChangedConfigurationGetsNoneOfTheCutOffLogsRecords) {
    ScratchDirectory logs_root;
    const std::string logs = logs_root.file("QZ");
    fs::create_directories(logs);
    ScratchDirectory work;
    lay_out_cut_of_a(logs, work);
    const std::string configuration_a = read_file(work.file("quelvant.cfg"));
    write_file(work.file("quelvant.cfg"), configuration("30", windows_name(logs + "/AX.LOG"), "Y"));
    const CommandResult absent = run_in(work);
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.output, dos_writing_of("\nCannot find QZ log file\n"));
    EXPECT_EQ(names_in(logs),
              (std::vector<std::string>{"A.LOG.quelvant-old", "A.LOG.quelvant-rep"}));
    EXPECT_EQ(read_file(work.file(temporary_name)), dated(cut_log_a_trimmed));
    // The writer of AX starts its log.
    write_file(logs + "/AX.LOG", dated("+ {0} 11:00:00 AX, kept\r\n"));
    const CommandResult started = run_in(work);
    EXPECT_EQ(started.status, 0) << started.output << started.errors;
    EXPECT_EQ(read_file(logs + "/AX.LOG"), dated("+ {0} 11:00:00 AX, kept\r\n"));
    EXPECT_EQ(read_file(logs + "/A.LOG.quelvant-old"), dated(cut_log_a));
    write_file(work.file("quelvant.cfg"), configuration_a);
    const CommandResult a = run_in(work);
    EXPECT_EQ(a.status, 0) << a.output << a.errors;
    EXPECT_EQ(read_file(logs + "/A.LOG"), dated(cut_log_a_trimmed));
    EXPECT_EQ(names_in(logs), (std::vector<std::string>{"A.LOG", "AX.LOG"}));
}

// The run of A from another directory, whose own temporary file is not the one that A's record
// names: it stops with its message and a reason that names the record, and leaves every file.
TEST_F(CutOffPieces, ARunFromAnotherDirectoryLeavesThemForAPerson) {
    ScratchDirectory logs_root;
    const std::string logs = logs_root.file("QZ");
    fs::create_directories(logs);
    ScratchDirectory work;
    ScratchDirectory elsewhere;
    lay_out_cut_of_a(logs, work);
    write_file(elsewhere.file("quelvant.cfg"), read_file(work.file("quelvant.cfg")));
    write_file(elsewhere.file(temporary_name), dated("+ {0} 12:00:00 another log's pass\r\n"));
    const CommandResult run = run_in(elsewhere);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, dos_writing_of("\nCannot replace QZ log file\n"));
    EXPECT_NE(dos_reading_of(run.errors).find("A.LOG.quelvant-rep: the record of a cut-off"),
              std::string::npos)
        << run.errors;
    EXPECT_EQ(names_in(logs),
              (std::vector<std::string>{"A.LOG.quelvant-old", "A.LOG.quelvant-rep"}));
    EXPECT_EQ(read_file(work.file(temporary_name)), dated(cut_log_a_trimmed));
    EXPECT_EQ(read_file(elsewhere.file(temporary_name)),
              dated("+ {0} 12:00:00 another log's pass\r\n"));
}

}  // namespace

namespace {

// A log named as one of the program's pieces, with records to purge: the run stops before it
// touches a file, and leaves every one as it was.
class WineLogNamedAsAPiece : public WineRun, public testing::WithParamInterface<PieceNameCase> {};

TEST_P(WineLogNamedAsAPiece, IsRefusedBeforeAnythingIsTouched) {
    const PieceNameCase& row = GetParam();
    ScratchDirectory work;
    fs::create_directories(work.file("LOGS"));
    write_file(work.file("quelvant.cfg"), configuration("30", row.log_file, "Y"));
    const std::string log = dated("+ {90} 08:00:00 purged\r\n+ {0} 09:00:00 kept\r\n");
    write_file(work.file(row.path), log);
    const auto before = files_under(work.path());
    const CommandResult run = run_in(work);
    EXPECT_EQ(
        piece_refusal_fault(run.status, dos_reading_of(run.output), dos_reading_of(run.errors)),
        "");
    EXPECT_TRUE(files_under(work.path()) == before) << "files were made, removed or changed:\n"
                                                    << listing(work.path());
    EXPECT_TRUE(file_exists(work.file(row.path)) && read_file(work.file(row.path)) == log)
        << "the log was changed or removed";
}

INSTANTIATE_TEST_SUITE_P(PieceNames, WineLogNamedAsAPiece,
                         testing::ValuesIn(piece_name_cases(Runs::windows_only)), NamedAfterRow());

}  // namespace

namespace {

// A Windows writer of numbered records beside a run, as the log's writer under an emulator may
// be: one that holds the log open from its first record to its last, or one that opens, appends
// and closes it for each. What it wrote after the run read the log reaches the old file, and the
// run carries it over; the old file, set aside beside the log, is deleted only once nobody holds
// it open for writing, and a writer that still does when the carry-over's bound is up leaves it
// there with its record, and the run says so. The next run leaves it as it is while the writer
// still writes it, after that run as after one killed in its carry-over; once nobody writes it,
// the next run carries what its record tells is left to the log, once.
enum class Holding { keeps_it_open, opens_each_time };

// What a run after the first does with the old file that it left.
enum class NextRun {
    none,
    // Run while the writer still writes the old file, the next run and a dry run leave it as it
    // is.
    refuses_while_written,
    // That, and once the writer is done, the next run carries the rest to the log.
    carries_once_closed,
    // Run at once, as nobody holds the old file open, the next run carries the rest to the log
    // while the writer goes on.
    carries_at_once,
};

struct NumberedWriterRow {
    std::string name;
    Holding holding;
    int records;
    int every_milliseconds;
    int status;
    bool set_aside_stays;  // the old log stays beside the log, with its record, after the first run
    // The run is killed this long after it set the old log aside, in its carry-over; never where
    // negative.
    int killed_after_milliseconds = -1;
    NextRun next = NextRun::none;
};

void PrintTo(const NumberedWriterRow& row, std::ostream* out) {
    *out << row.name;
}

const NumberedWriterRow numbered_writer_rows[] = {
    // Slower than the carry-over's quiet period, and done well within its bound.
    {"a writer that keeps the log open, writing slowly", Holding::keeps_it_open, 30, 100, 0, false},
    // 12 seconds of records, well past the bound of 5.
    {"a writer that keeps the log open past the carry-over's bound", Holding::keeps_it_open, 12000,
     1, 1, true, -1, NextRun::refuses_while_written},
    {"a writer that opens, appends and closes", Holding::opens_each_time, 3000, 1, 0, false},
    // The killed run's status is the kill's, and not looked at.
    {"a writer that keeps the log open beside a run killed in its carry-over",
     Holding::keeps_it_open, 12000, 1, -1, true, 300, NextRun::refuses_while_written},
    {"a writer that keeps the log open past the bound, and the run after it is done",
     Holding::keeps_it_open, 12000, 1, 1, true, -1, NextRun::carries_once_closed},
    {"a writer that keeps the log open beside a run killed in its carry-over, and the run after "
     "it is done",
     Holding::keeps_it_open, 12000, 1, -1, true, 300, NextRun::carries_once_closed},
    {"a writer that opens, appends and closes beside a run killed as it sets the log aside",
     Holding::opens_each_time, 3000, 1, -1, true, 0, NextRun::carries_at_once},
};

class WineNumberedWriter : public WineRun, public testing::WithParamInterface<NumberedWriterRow> {};

// The numbers of the writer's records in `text` from `offset` on, in order; -1 for any other line.
std::vector<int> writer_numbers(const std::string& text, std::size_t offset,
                                const std::string& record) {
    std::vector<int> numbers;
    const std::string start = record + " ";
    for (std::size_t line = offset; line < text.size();) {
        std::size_t end = text.find("\r\n", line);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string whole = text.substr(line, end - line);
        numbers.push_back(whole.rfind(start, 0) == 0 && whole.size() > start.size()
                              ? std::atoi(whole.c_str() + start.size())
                              : -1);
        line = end + 2;
    }
    return numbers;
}

std::vector<int> one_to(int count) {
    std::vector<int> numbers;
    for (int number = 1; number <= count; ++number) {
        numbers.push_back(number);
    }
    return numbers;
}

// The writer's records in the log and in an old log left beside it.
struct Counted {
    std::vector<int> carried;  // those in the log after its kept records, in order
    int lost = 0;              // in neither
    int doubled = 0;           // in the log twice or more
};

Counted count_records(const std::string& log, const std::string& set_aside, std::size_t kept,
                      std::size_t old_start, const std::string& record, int records) {
    Counted counted;
    counted.carried = writer_numbers(log, kept, record);
    std::vector<int> found(static_cast<std::size_t>(records) + 1, 0);
    for (const int number : counted.carried) {
        EXPECT_TRUE(number >= 1 && number <= records) << "a line that no writer wrote";
        if (number >= 1 && number <= records) {
            ++found[static_cast<std::size_t>(number)];
        }
    }
    std::vector<bool> left_beside(found.size(), false);
    for (const int number : writer_numbers(set_aside, old_start, record)) {
        EXPECT_TRUE(number >= 1 && number <= records) << "a line that no writer wrote";
        if (number >= 1 && number <= records) {
            left_beside[static_cast<std::size_t>(number)] = true;
        }
    }
    for (int number = 1; number <= records; ++number) {
        const auto index = static_cast<std::size_t>(number);
        counted.lost += found[index] == 0 && !left_beside[index] ? 1 : 0;
        counted.doubled += found[index] > 1 ? 1 : 0;
    }
    return counted;
}

TEST_P(WineNumberedWriter, LosesNoRecord) {
    const NumberedWriterRow& row = GetParam();
    ScratchDirectory work;
    const std::string purged = dated(repeated("+ {90} 12:00:00 a record of long ago\r\n", 100000));
    const std::string kept = dated(repeated("+ {0} 12:00:00 a record of today, kept\r\n", 20000));
    const std::string record = dated("+ {0} 12:00:01 written beside the run, number");
    write_file(work.file("quelvant.cfg"), configuration("30", "qz.log", "Y"));
    write_file(work.file("qz.log"), purged + kept);
    Command write =
        wine_command({QUELVANT_WINE_PROBE, "numbered", "qz.log", record,
                      std::to_string(row.records), std::to_string(row.every_milliseconds), "ready",
                      row.holding == Holding::keeps_it_open ? "keep" : "reopen"});
    write.directory = work.path();
    StartedCommand writer(write);
    ASSERT_TRUE(appears(work.file("ready"), run_timeout)) << "wine_probe did not start writing";
    const std::string set_aside = work.file("qz.log.quelvant-old");
    const bool killed = row.killed_after_milliseconds >= 0;
    Command trim = wine_command({QUELVANT_EXE});
    trim.directory = work.path();
    StartedCommand started(trim);
    if (killed) {
        ASSERT_TRUE(appears(set_aside, run_timeout)) << "the run never set the old log aside";
        std::this_thread::sleep_for(std::chrono::milliseconds(row.killed_after_milliseconds));
        ::kill(started.pid(), SIGKILL);
    }
    const CommandResult run = started.finish();
    // The next run, while the writer still writes the old log, leaves it as it is, and a dry run
    // says as much; where nobody holds it open, it carries the rest at once.
    const bool refused_while_written =
        row.next == NextRun::refuses_while_written || row.next == NextRun::carries_once_closed;
    const CommandResult next = refused_while_written || row.next == NextRun::carries_at_once
                                   ? run_in(work)
                                   : CommandResult{};
    Command dry = wine_command({QUELVANT_EXE, "--dry-run"});
    dry.directory = work.path();
    const CommandResult foreseen = refused_while_written ? run_command(dry) : CommandResult{};
    const CommandResult written = writer.finish();
    ASSERT_EQ(written.status, 0) << "the writer failed: " << written.output;
    if (!killed) {
        EXPECT_EQ(run.status, row.status) << run.output << run.errors;
        EXPECT_EQ(run.output, row.status == 0 ? "Number of records purged = 100000"
                                              : dos_writing_of("\nCannot replace QZ log file\n"));
    }
    // A record is lost when neither the new log nor an old log left beside it holds it, and
    // doubled when the new log holds it twice.
    const std::string log = read_file(work.file("qz.log"));
    ASSERT_EQ(log.substr(0, kept.size()), kept) << "the kept records are not the log's start";
    const std::string old_log = file_exists(set_aside) ? read_file(set_aside) : "";
    if (!old_log.empty()) {
        ASSERT_EQ(old_log.substr(0, purged.size() + kept.size()), purged + kept);
    }
    const Counted counted =
        count_records(log, old_log, kept.size(), purged.size() + kept.size(), record, row.records);
    std::printf("[ counted  ] %d of %d records lost, %d doubled; run status %d\n", counted.lost,
                row.records, counted.doubled, run.status);
    EXPECT_EQ(counted.lost, 0) << "of " << row.records << " records";
    EXPECT_EQ(counted.doubled, 0) << "of " << row.records << " records";
    const std::vector<std::string> only_the_log{"quelvant.cfg", "qz.log", "ready"};
    if (refused_while_written) {
        if (!killed) {
            EXPECT_EQ(dos_reading_of(run.errors),
                      "quelvant: qz.log.quelvant-old: the old log, which another process still "
                      "had open for writing when the carry-over's time was up: left as it is, "
                      "with its record, until it closes it\n");
        }
        for (const CommandResult* later : {&next, &foreseen}) {
            EXPECT_EQ(later->status, 1) << later->output << later->errors;
            EXPECT_EQ(later->output, dos_writing_of("\nCannot replace QZ log file\n"));
            EXPECT_EQ(dos_reading_of(later->errors),
                      "quelvant: qz.log.quelvant-old: the old log of a replacement that was cut "
                      "off, which another process still writes: left as it is until it closes "
                      "it\n");
        }
        ASSERT_TRUE(file_exists(set_aside)) << "the old log was deleted while it was written";
        EXPECT_TRUE(file_exists(work.file("qz.log.quelvant-rep")));
        // The old log holds every record the writer wrote, and the new one those carried over.
        EXPECT_EQ(writer_numbers(old_log, purged.size() + kept.size(), record),
                  one_to(row.records));
        EXPECT_EQ(counted.carried, one_to(static_cast<int>(counted.carried.size())));
    } else if (row.next == NextRun::carries_at_once) {
        // Every record of the writer's is in the log now, whether the old file or the writer
        // put it there.
        EXPECT_EQ(next.status, 0) << next.output << next.errors;
        EXPECT_EQ(next.errors, "");
        EXPECT_EQ(names_in(work.path()), only_the_log);
    } else {
        EXPECT_EQ(run.errors, "");
        EXPECT_EQ(names_in(work.path()), only_the_log);
        // Through one handle, the records reach the old file in the writer's order.
        if (row.holding == Holding::keeps_it_open) {
            EXPECT_EQ(counted.carried, one_to(row.records));
        }
    }
    if (row.next != NextRun::carries_once_closed) {
        return;
    }
    // Once the writer is done, a dry run says what the next run will do, and does nothing.
    const CommandResult foreseen_rest = run_command(dry);
    EXPECT_EQ(foreseen_rest.status, 0) << foreseen_rest.output << foreseen_rest.errors;
    EXPECT_NE(dos_reading_of(foreseen_rest.output)
                  .find("A replacement was cut off in its carry-over: a trim first appends to the "
                        "log\nthe records of qz.log.quelvant-old past those carried over,\nand "
                        "deletes it; these are the log's records without them.\n"),
              std::string::npos)
        << foreseen_rest.output;
    EXPECT_EQ(names_in(work.path()),
              (std::vector<std::string>{"quelvant.cfg", "qz.log", "qz.log.quelvant-old",
                                        "qz.log.quelvant-rep", "ready"}));
    // The next run gives the log the records that the old file holds past those carried, each
    // once and in the writer's order, and removes it and its record.
    const CommandResult after = run_in(work);
    EXPECT_EQ(after.status, 0) << after.output << after.errors;
    EXPECT_EQ(after.output, "Number of records purged = 0");
    EXPECT_EQ(after.errors, "");
    EXPECT_EQ(names_in(work.path()), only_the_log);
    const std::string resumed = read_file(work.file("qz.log"));
    ASSERT_EQ(resumed.substr(0, kept.size()), kept) << "the kept records are not the log's start";
    const Counted at_last = count_records(resumed, "", kept.size(), 0, record, row.records);
    std::printf("[ counted  ] after the next run: %d of %d records lost, %d doubled\n",
                at_last.lost, row.records, at_last.doubled);
    EXPECT_EQ(at_last.lost, 0) << "of " << row.records << " records";
    EXPECT_EQ(at_last.doubled, 0) << "of " << row.records << " records";
}

INSTANTIATE_TEST_SUITE_P(NumberedWriters, WineNumberedWriter,
                         testing::ValuesIn(numbered_writer_rows), NamedAfterRow());

}  // namespace
