// The end-to-end scenarios shared by every build of the program.
#include "end_to_end/cases.hpp"

#include <cstdio>
#include <filesystem>

#include "messages.hpp"
#include "support/dated_records.hpp"
#include "support/rules_model.hpp"
#include "support/scratch.hpp"

namespace {

const std::string all_keys_missing_but(const std::string& line) {
    return "; nothing but one key\r\n\r\n" + line;
}

// A comment first: every run reads past one.
std::string config(const std::string& days, const std::string& log, const std::string& debug) {
    return "; retention of the qz log\r\n" + configuration(days, log, debug);
}

// Records of today, yesterday and near the start of a 30-day window are kept; the older ones,
// and the empty line after one of them, are purged. The boundary days, and separator lines (kept
// only while the window reaches into last year), are left to the in-process tests, which fix the
// date.
const std::string mixed_log =
    "+ {200} 08:00:00 far too old\r\n"
    "+ {60} 08:00:00 too old\r\n"
    "\r\n"
    "+ {32} 09:30:00 just too old\r\n"
    "+ {27} 10:00:00 kept, near the start of the window\r\n"
    "\r\n"
    "+ {1} 23:59:59 kept, yesterday\r\n"
    "+ {0} 00:00:01 kept, today\r\n";
const std::string mixed_log_trimmed =
    "+ {27} 10:00:00 kept, near the start of the window\r\n"
    "\r\n"
    "+ {1} 23:59:59 kept, yesterday\r\n"
    "+ {0} 00:00:01 kept, today\r\n";
const std::string mixed_log_purged = "4";

// What a request for help prints: the host fills in its option marks and where its manual is.
std::string usage_text(const std::string& option_marks, const std::string& manual) {
    return "Usage: quelvant [--dry-run | -n]\n"
           "       quelvant --help | -h | -? | /?\n"
           "       quelvant --version\n"
           "Trims a DOS text log to the records of its last days. Run it from the\n"
           "directory that holds quelvant.cfg, which names the log (LOG FILE), the days\n"
           "to keep (NUMBER OF DAYS) and whether to report the count (DEBUG).\n"
           "  --dry-run, -n  read the configuration and the whole log, print what a run\n"
           "                 would keep and purge, and change nothing\n"
           "  --help         print this text; --version prints the version\n"
           "Any other word that starts with " +
           option_marks +
           " stops the program with status 2\n"
           "before it opens a file; words that do not are ignored.\n"
           "The manual: " +
           manual + ".\n";
}

struct Host {
    Runs runs;
    std::string said;  // for the test's name
    std::string usage;
};

const std::vector<Host>& hosts() {
    static const std::vector<Host> all = {
        {Runs::posix_only, "posix", usage_text("-", "man quelvant")},
        {Runs::dos_only, "dos",
         usage_text("- or /", "quelvant.txt, in the Windows zip, or the manual page")},
        {Runs::windows_only, "windows", usage_text("- or /", "quelvant.txt beside quelvant.exe")},
    };
    return all;
}

// The words of a command line as a test's name can hold them, which is letters and digits.
std::string said_of(const std::vector<std::string>& words) {
    std::string said;
    for (const std::string& word : words) {
        said += said.empty() ? "" : " ";
        for (const char c : word) {
            said += c == '-' ? "dash " : c == '/' ? "slash " : c == '?' ? "question mark "
                  : c == '=' ? " equals " : std::string(1, c);
        }
    }
    return said;
}

// A row of a run that must leave every file as it found it.
Scenario untouched(const std::string& name, const std::vector<ScenarioFile>& files,
                   const std::vector<std::string>& arguments, const std::string& output, int status,
                   Runs runs, const std::string& errors = "", const std::string& fixed_date = "") {
    return Scenario{.name = name,
                    .before = files,
                    .arguments = arguments,
                    .output = output,
                    .status = status,
                    .after = files,
                    .absent_after = {},
                    .runs = runs,
                    .fixed_date = fixed_date,
                    .errors = errors,
                    .leaves = Leaves::what_it_found};
}

// A directory where a trim would change every file: a log with records to purge and a temporary
// file left over.
std::vector<ScenarioFile> files_a_trim_changes(const std::string& trim_config) {
    return {{"quelvant.cfg", trim_config},
            {"qz.log", mixed_log},
            {"quelvant.!!!", "left over\r\n"}};
}

// Each spelling of a request for help or the version, alone and among other words, on each
// host: the request wins over every word but an unknown option, and touches nothing.
void add_help_and_version(std::vector<Scenario>& scenarios, const std::string& trim_config) {
    const std::vector<ScenarioFile> files = files_a_trim_changes(trim_config);
    const std::string version = "quelvant " QUELVANT_VERSION "\n";
    for (const Host& host : hosts()) {
        const std::pair<std::vector<std::string>, std::string> requests[] = {
            {{"--help"}, host.usage},
            {{"-h"}, host.usage},
            {{"-?"}, host.usage},
            {{"/?"}, host.usage},
            {{"--version"}, version},
            {{"--help", "now"}, host.usage},
            {{"--version", "--help"}, host.usage},
            {{"--dry-run", "--version"}, version},
        };
        for (const auto& [words, text] : requests) {
            scenarios.push_back(untouched("on " + host.said + ", " + said_of(words) +
                                              " prints its text and touches nothing",
                                          files, words, text, 0, host.runs));
        }
    }
}

// Every spelling of a mistake stops the run before it opens a file: the usage text and the word
// on standard error, status 2, every file as it was. "/" starts an option on DOS and Windows only.
void add_unknown_options(std::vector<Scenario>& scenarios, const std::string& trim_config) {
    const std::vector<ScenarioFile> files = files_a_trim_changes(trim_config);
    const std::vector<std::vector<std::string>> everywhere = {
        {"--dry-rum"}, {"-v"},         {"--check"},          {"--help=all"},  {"--DRY-RUN"},
        {"-N"},        {"-"},          {"--"},               {"-nv"},         {"now", "-x"},
        {"-x", "--help"}, {"--dry-run", "--force"},
    };
    const std::vector<std::vector<std::string>> dos_and_windows = {{"/n"}, {"/X"}, {"/HELP"}};
    for (const Host& host : hosts()) {
        std::vector<std::vector<std::string>> command_lines = everywhere;
        if (host.runs != Runs::posix_only) {
            command_lines.insert(command_lines.end(), dos_and_windows.begin(),
                                 dos_and_windows.end());
        }
        for (const std::vector<std::string>& words : command_lines) {
            std::string first_option;
            for (const std::string& word : words) {
                const bool known = word == "--help" || word == "--dry-run";
                if (first_option.empty() && !known &&
                    (word[0] == '-' || (word[0] == '/' && host.runs != Runs::posix_only))) {
                    first_option = word;
                }
            }
            scenarios.push_back(untouched(
                "on " + host.said + ", " + said_of(words) + " is refused and touches nothing",
                files, words,
                "", 2, host.runs,
                host.usage + "quelvant: unknown option '" + first_option + "'\n"));
        }
    }
    // A word that starts with "/" is a path on POSIX, and ignored as words are.
    scenarios.push_back({"on posix, a word that starts with a slash is ignored",
                         files,
                         {"/n"},
                         "",
                         0,
                         {{"qz.log", mixed_log_trimmed}},
                         {"quelvant.!!!"},
                         Runs::posix_only});
}

// A log for 10 January 2024 with 30 days, for the trim and the dry run alike: the window reaches
// into last year, and keeps the separator line (day 0) and the empty line after a kept record.
constexpr char dry_run_date[] = "2024-01-10";
const std::string new_year_log =
    "+ 10 Dec 23:59:59 purged, long before\r\n"
    "+ 11 Dec 23:59:59 purged, the day before the window\r\n"
    "+ 12 Dec 00:00:00 kept, the window's first day\r\n"
    "+ -- --- -------- separator\r\n"
    "+ 31 Dec 12:00:00 kept\r\n"
    "\r\n"
    "+  1 Jan 00:00:00 kept\r\n"
    "+ 10 Jan 11:00:00 kept, today\r\n"
    "+ 11 Jan 00:00:00 purged, after today\r\n";

std::string dry_run_account(const std::string& log, const std::string& counts,
                            const std::string& window, const std::string& kept,
                            const std::string& warnings = "", const std::string& step = "") {
    return "Dry run of a trim of " + log + ": nothing was changed.\n" + step + counts +
           "Window: " + window + "\n" + kept + warnings;
}

// A dry run reads everything a trim reads and prints what the trim would do, whatever DEBUG
// says, and leaves every file as it found it, a leftover temporary file and a cut-off
// replacement's files included; where the trim would fail before its replacement, so does it.
void add_dry_runs(std::vector<Scenario>& scenarios) {
    const std::string report_config = configuration("30", "qz.log", "Y");
    const std::string new_year_account = dry_run_account(
        "qz.log", "Records read: 9\nRecords kept: 6\nRecords purged: 3\n",
        "12 Dec to 10 Jan (30 days)", "First kept record: 12 Dec\nLast kept record: 10 Jan\n");
    const std::string no_date_warning =
        "Warning: no record carries a date the rules can read: a day of 1 to 31 in\n"
        "characters 3 and 4 and a month from Jan to Dec in characters 6 to 8.\n";
    const std::string all_purged_warning = "Warning: every record would be purged.\n";
    const std::vector<ScenarioFile> new_year_files = {{"quelvant.cfg", report_config},
                                                      {"qz.log", new_year_log},
                                                      {"quelvant.!!!", "left over\r\n"}};
    scenarios.push_back(untouched("a dry run says what a trim would do and touches nothing",
                                  new_year_files, {"--dry-run"}, new_year_account, 0,
                                  Runs::everywhere, "", dry_run_date));
    scenarios.push_back(untouched(
        "a dry run by its short name, without the report",
        {{"quelvant.cfg", configuration("30", "qz.log", "N")}, {"qz.log", new_year_log}}, {"-n"},
        new_year_account, 0, Runs::everywhere, "", dry_run_date));
    // The commonest mistakes of a setup: records without the leading sign column, which the
    // rules read as day 0 (kept here, as the window reaches into last year), and a window that
    // keeps nothing of an old log.
    scenarios.push_back(
        untouched("a dry run warns of a log without a readable date",
                  {{"quelvant.cfg", report_config},
                   {"qz.log", "25 Dec 12:32:02 door opened\r\n26 Dec 08:00:00 door closed\r\n"}},
                  {"--dry-run"},
                  dry_run_account("qz.log", "Records read: 2\nRecords kept: 2\nRecords purged: 0\n",
                                  "12 Dec to 10 Jan (30 days)",
                                  "First kept record: a line without a date\n"
                                  "Last kept record: a line without a date\n",
                                  no_date_warning),
                  0, Runs::everywhere, "", dry_run_date));
    // In the first days of January the window reaches into last year and keeps separator lines,
    // which are no date to tell.
    scenarios.push_back(untouched(
        "a dry run tells a kept line without a date as such",
        {{"quelvant.cfg", report_config},
         {"qz.log", "+ -- --- -------- separator\r\n+  5 Jan 08:00:00 kept\r\n"}},
        {"--dry-run"},
        dry_run_account("qz.log", "Records read: 2\nRecords kept: 2\nRecords purged: 0\n",
                        "12 Dec to 10 Jan (30 days)",
                        "First kept record: a line without a date\nLast kept record: 5 Jan\n"),
        0, Runs::everywhere, "", dry_run_date));
    scenarios.push_back(untouched(
        "a dry run warns when every record would go",
        {{"quelvant.cfg", configuration("1", "qz.log", "Y")},
         {"qz.log", "+ 10 Dec 23:59:59 old\r\n+ 11 Dec 23:59:59 old\r\n"}},
        {"--dry-run"},
        dry_run_account("qz.log", "Records read: 2\nRecords kept: 0\nRecords purged: 2\n",
                        "10 Jan to 10 Jan (1 day)",
                        "First kept record: none\nLast kept record: none\n", all_purged_warning),
        0, Runs::everywhere, "", dry_run_date));
    scenarios.push_back(untouched(
        "a dry run of a window of no day",
        {{"quelvant.cfg", configuration("000", "qz.log", "Y")}, {"qz.log", new_year_log}},
        {"-n"},
        dry_run_account("qz.log", "Records read: 9\nRecords kept: 0\nRecords purged: 9\n",
                        "no day (NUMBER OF DAYS is 0 or less)",
                        "First kept record: none\nLast kept record: none\n", all_purged_warning),
        0, Runs::everywhere, "", dry_run_date));
    scenarios.push_back(untouched("a dry run of an empty log",
                                  {{"quelvant.cfg", report_config}, {"qz.log", ""}}, {"-n"},
                                  dry_run_account("qz.log",
                                                  "Records read: 0\nRecords kept: 0\n"
                                                  "Records purged: 0\n",
                                                  "12 Dec to 10 Jan (30 days)",
                                                  "First kept record: none\n"
                                                  "Last kept record: none\n"),
                                  0, Runs::everywhere, "", dry_run_date));
    scenarios.push_back(untouched("a dry run stops where a trim would: no log",
                                  {{"quelvant.cfg", report_config}}, {"--dry-run"},
                                  "\nCannot find QZ log file\n", 1, Runs::everywhere));
    scenarios.push_back(untouched("a dry run stops where a trim would: a key missing",
                                  {{"quelvant.cfg", "NUMBER OF DAYS = 30\r\nDEBUG = Y\r\n"},
                                   {"qz.log", mixed_log}},
                                  {"--dry-run"}, "\nCannot find log file path param\n", 1,
                                  Runs::everywhere));
    // What a replacement in steps that was cut off left: the dry run says what a trim would put
    // in order first, and counts the records the log would then hold.
    const std::string set_aside = "+ 10 Jan 08:00:00 the old log, set aside\r\n";
    scenarios.push_back(untouched(
        "a dry run after a cut between the moves counts the temporary file",
        {{"quelvant.cfg", report_config},
         {"quelvant.!!!", new_year_log},
         {"quelvant.old", set_aside}},
        {"--dry-run"},
        dry_run_account("qz.log", "Records read: 9\nRecords kept: 6\nRecords purged: 3\n",
                        "12 Dec to 10 Jan (30 days)",
                        "First kept record: 12 Dec\nLast kept record: 10 Jan\n", "",
                        "A replacement was cut off: a trim first gives quelvant.!!! the log's "
                        "name;\nthese are its records.\n"),
        0, Runs::dos_and_windows, "", dry_run_date));
    scenarios.push_back(untouched(
        "a dry run after a cut with the old log alone counts it",
        {{"quelvant.cfg", report_config}, {"quelvant.old", new_year_log}}, {"--dry-run"},
        dry_run_account("qz.log", "Records read: 9\nRecords kept: 6\nRecords purged: 3\n",
                        "12 Dec to 10 Jan (30 days)",
                        "First kept record: 12 Dec\nLast kept record: 10 Jan\n", "",
                        "A replacement was cut off: a trim first puts quelvant.old back under "
                        "the\nlog's name; these are its records.\n"),
        0, Runs::dos_and_windows, "", dry_run_date));
    scenarios.push_back(untouched(
        "a dry run after a cut before the last delete",
        {{"quelvant.cfg", report_config}, {"qz.log", new_year_log}, {"quelvant.old", set_aside}},
        {"--dry-run"},
        dry_run_account("qz.log", "Records read: 9\nRecords kept: 6\nRecords purged: 3\n",
                        "12 Dec to 10 Jan (30 days)",
                        "First kept record: 12 Dec\nLast kept record: 10 Jan\n", "",
                        "A replacement was cut off once it was done: a trim first deletes\n"
                        "quelvant.old.\n"),
        0, Runs::dos_and_windows, "", dry_run_date));
    scenarios.push_back(untouched("a dry run stops where a trim would: three files to join",
                                  {{"quelvant.cfg", report_config},
                                   {"quelvant.!!!", "the trimmed copy\r\n"},
                                   {"quelvant.old", set_aside},
                                   {"qz.log", "+ 10 Jan 09:00:00 a new log\r\n"}},
                                  {"--dry-run"}, "\nCannot replace QZ log file\n", 1,
                                  Runs::dos_and_windows, "", dry_run_date));
}

// A configuration saved as "UTF-8 with BOM", with either line end: the mark at the very start is
// skipped, anywhere else it is part of its line.
void add_byte_order_marks(std::vector<Scenario>& scenarios) {
    const std::string mark = "\xEF\xBB\xBF";
    const std::string dos_lines = configuration("30", "qz.log", "Y");
    const std::string unix_lines = "NUMBER OF DAYS = 30\nLOG FILE = qz.log\nDEBUG = Y\n";
    const std::pair<std::string, std::string> read_whole[] = {
        {"a byte-order mark before the first key, dos line ends", mark + dos_lines},
        {"a byte-order mark before the first key, lf line ends", mark + unix_lines},
        {"no byte-order mark, lf line ends", unix_lines},
    };
    for (const auto& [name, text] : read_whole) {
        scenarios.push_back({name,
                             {{"quelvant.cfg", text}, {"qz.log", mixed_log}},
                             {},
                             "Number of records purged = " + mixed_log_purged,
                             0,
                             {{"qz.log", mixed_log_trimmed}},
                             {"quelvant.!!!"}});
    }
    // Notepad's "Unicode": no key can match, and the reason line names the encoding.
    std::string utf16_little = "\xFF\xFE";
    std::string utf16_big_without_mark;
    for (const char c : dos_lines) {
        utf16_little += std::string{c, '\0'};
        utf16_big_without_mark += std::string{'\0', c};
    }
    for (const auto& [name, text] : {std::pair{"utf-16 with its mark", utf16_little},
                                     std::pair{"utf-16 big-endian without a mark",
                                               utf16_big_without_mark}}) {
        scenarios.push_back(untouched(
            std::string("a configuration saved as ") + name + " is refused with its reason",
            {{"quelvant.cfg", text}, {"qz.log", mixed_log}}, {},
            "\nCannot find number of days param\n", 1, Runs::everywhere,
            "quelvant: quelvant.cfg: saved as UTF-16; save it as ANSI or UTF-8\n"));
    }
    scenarios.push_back(
        {"a byte-order mark after the start of the file is part of its line",
         {{"quelvant.cfg", "NUMBER OF DAYS = 30\r\n" + mark + "LOG FILE = qz.log\r\nDEBUG = Y\r\n"},
          {"qz.log", mixed_log}},
         {},
         "\nCannot find log file path param\n",
         1,
         {{"qz.log", mixed_log}},
         {"quelvant.!!!"}});
}

// A LOG FILE value longer than the 40 characters the rules read: its first 40 may name another
// file, which a run would trim in the log's place, so the run refuses before it touches a file;
// blanks alone after them change no path. The second piece of a long line is its rest too.
void add_long_paths(std::vector<Scenario>& scenarios) {
    const std::string directory = "logs/archive/december/qz/old";
    const std::string other_file = directory + "/qz-2026.log";  // 40 characters
    std::vector<ScenarioFile> tree = {{"logs", "", true},
                                      {"logs/archive", "", true},
                                      {"logs/archive/december", "", true},
                                      {"logs/archive/december/qz", "", true},
                                      {directory, "", true}};
    const auto with_config = [&tree](const std::string& value, const std::string& log) {
        std::vector<ScenarioFile> files = tree;
        files.push_back({"quelvant.cfg", config("30", value, "Y")});
        files.push_back({log, mixed_log});
        return files;
    };
    scenarios.push_back(untouched(
        "a path cut to another file's trims nothing", with_config(other_file + ".tmp", other_file),
        {}, "\nCannot find QZ log file\n", 1, Runs::everywhere,
        "quelvant: " + other_file + ": cut from a longer LOG FILE value\n"));
    scenarios.push_back(
        untouched("a path cut in the second piece of its line trims nothing",
                  with_config(other_file + std::string(8, ' ') + "x", other_file), {},
                  "\nCannot find QZ log file\n", 1, Runs::everywhere,
                  "quelvant: " + other_file + ": cut from a longer LOG FILE value\n"));
    for (const auto& [name, blanks] :
         {std::pair{"blanks cut from a path change nothing", std::string(" \t  ")},
          std::pair{"blanks past the first piece of a path's line change nothing",
                    std::string(30, ' ')}}) {
        std::vector<ScenarioFile> after = tree;
        after.push_back({"quelvant.cfg", config("30", other_file + blanks, "Y")});
        after.push_back({other_file, mixed_log_trimmed});
        scenarios.push_back({name,
                             with_config(other_file + blanks, other_file),
                             {},
                             "Number of records purged = " + mixed_log_purged,
                             0,
                             after,
                             {"quelvant.!!!", "quelvant.old", directory + "/quelvant.!!!"}});
    }
}

// Control characters in a path reach neither a terminal nor cron's mail as they are: the reason
// line shows them escaped (reason_line_fault's rule), on every host.
void add_control_characters(std::vector<Scenario>& scenarios) {
    const std::string path =
        "q\x1b[2J\x1b]0;owned\x07z\xc2\x9b"
        "31m.log";
    scenarios.push_back(untouched("control characters in a path are shown escaped",
                                  {{"quelvant.cfg", config("30", path, "Y")}}, {},
                                  "\nCannot find QZ log file\n", 1, Runs::everywhere));
    // A file may carry such a name where the host allows one; the dry run's account names it.
    scenarios.push_back(
        untouched("a dry run shows control characters in the log's name escaped",
                  {{"quelvant.cfg", config("30", path, "Y")}, {path, new_year_log}}, {"-n"},
                  dry_run_account("q\\x1b[2J\\x1b]0;owned\\x07z\\xc2\\x9b31m.log",
                                  "Records read: 9\nRecords kept: 6\nRecords purged: 3\n",
                                  "12 Dec to 10 Jan (30 days)",
                                  "First kept record: 12 Dec\nLast kept record: 10 Jan\n"),
                  0, Runs::posix_only, "", dry_run_date));
}

std::vector<Scenario> make_scenarios() {
    const std::string trim_config = config("30", "qz.log", "N");
    const std::string report_config = config("30", "qz.log", "Y");
    // One old record first, so that the run has to write the rest anew.
    const std::string long_kept_start = repeated("+ {0} 12:00:00 kept as it is\r\n", 2000);
    const std::string big_trimmed_log =
        "+ {200} 08:00:00 far too old\r\n" +
        repeated("+ {0} 12:00:00 a record of today, kept\r\n", 5000);
    std::vector<Scenario> scenarios = {
        {"no configuration file", {}, {}, "\nCannot find config file\n", 1, {}, {}},
        {"no configuration file, arguments given",
         {},
         {"quelvant.cfg", "NUMBER OF DAYS = 1"},
         "\nCannot find config file\n",
         1,
         {},
         {}},
        {"a directory in place of the configuration file",
         {{"quelvant.cfg", "", true}},
         {},
         "\nCannot find config file\n",
         1,
         {},
         {}},
        {"number of days missing",
         {{"quelvant.cfg", "LOG FILE = qz.log\r\nDEBUG = Y\r\n"}},
         {},
         "\nCannot find number of days param\n",
         1,
         {},
         {}},
        {"log file path missing",
         {{"quelvant.cfg", "NUMBER OF DAYS = 30\r\nDEBUG = Y\r\n"}},
         {},
         "\nCannot find log file path param\n",
         1,
         {},
         {}},
        {"debug missing",
         {{"quelvant.cfg", "NUMBER OF DAYS = 30\r\nLOG FILE = qz.log\r\n"}},
         {},
         "\nCannot find debug param\n",
         1,
         {},
         {}},
        {"every key missing: the first is reported",
         {{"quelvant.cfg", "; only a comment\r\n\r\nnumber of days = 30\r\n"}},
         {},
         "\nCannot find number of days param\n",
         1,
         {},
         {}},
        {"log file path and debug missing: the path is reported",
         {{"quelvant.cfg", all_keys_missing_but("NUMBER OF DAYS = 30\r\n")}},
         {},
         "\nCannot find log file path param\n",
         1,
         {},
         {}},
        {"the log is missing",
         {{"quelvant.cfg", trim_config}},
         {},
         "\nCannot find QZ log file\n",
         1,
         {},
         {"qz.log", "quelvant.!!!"}},
        {"the log's directory does not exist",
         {{"quelvant.cfg", config("30", "nowhere/qz.log", "N")}},
         {},
         "\nCannot find QZ log file\n",
         1,
         {},
         {"nowhere", "quelvant.!!!"}},
        {"an empty log file path names no file",
         {{"quelvant.cfg", config("30", "", "Y")}},
         {},
         "\nCannot find QZ log file\n",
         1,
         {},
         {"quelvant.!!!"}},
        {"the log path names a directory",
         {{"quelvant.cfg", trim_config}, {"qz.log", "", true}},
         {},
         "\nCannot find QZ log file\n",
         1,
         {},
         {"quelvant.!!!"}},
        {"trims to the last days, silently",
         {{"quelvant.cfg", trim_config}, {"qz.log", mixed_log}},
         {},
         "",
         0,
         {{"qz.log", mixed_log_trimmed}},
         {"quelvant.!!!"}},
        {"words that are no options change nothing",
         {{"quelvant.cfg", trim_config}, {"qz.log", mixed_log}},
         {"NUMBER OF DAYS = 1", "now"},
         "",
         0,
         {{"qz.log", mixed_log_trimmed}},
         {"quelvant.!!!"}},
        {"reports the count on Y",
         {{"quelvant.cfg", report_config}, {"qz.log", mixed_log}},
         {},
         "Number of records purged = " + mixed_log_purged,
         0,
         {{"qz.log", mixed_log_trimmed}},
         {"quelvant.!!!"}},
        {"lower-case y reports nothing",
         {{"quelvant.cfg", config("30", "qz.log", "y")}, {"qz.log", mixed_log}},
         {},
         "",
         0,
         {{"qz.log", mixed_log_trimmed}},
         {"quelvant.!!!"}},
        {"a leftover temporary file is replaced",
         {{"quelvant.cfg", trim_config},
          {"qz.log", mixed_log},
          {"quelvant.!!!", "left over from a run that was cut off\r\n"}},
         {},
         "",
         0,
         {{"qz.log", mixed_log_trimmed}},
         {"quelvant.!!!"}},
        // Removing a leftover temporary file that is the log would lose the log; trimming the
        // configuration would leave the next run without settings.
        {"the temporary file named as the log is left alone",
         {{"quelvant.cfg", config("30", "quelvant.!!!", "Y")}, {"quelvant.!!!", mixed_log}},
         {},
         "\nCannot create temporary log file\n",
         1,
         {{"quelvant.!!!", mixed_log}},
         {}},
        {"the configuration named as the log is left alone",
         {{"quelvant.cfg", config("30", "quelvant.cfg", "Y")}},
         {},
         "\nCannot find QZ log file\n",
         1,
         {{"quelvant.cfg", config("30", "quelvant.cfg", "Y")}},
         {"quelvant.!!!"}},
        {"an empty log stays empty",
         {{"quelvant.cfg", report_config}, {"qz.log", ""}},
         {},
         "Number of records purged = 0",
         0,
         {{"qz.log", ""}},
         {"quelvant.!!!"}},
        {"a log in a subdirectory",
         {{"quelvant.cfg", config("30", "logs/qz.log", "Y")},
          {"logs", "", true},
          {"logs/qz.log", mixed_log}},
         {},
         "Number of records purged = " + mixed_log_purged,
         0,
         {{"logs/qz.log", mixed_log_trimmed}},
         {"quelvant.!!!", "logs/quelvant.!!!"}},
        {"nothing in the window empties the log",
         {{"quelvant.cfg", config("1", "qz.log", "Y")}, {"qz.log", "+ {3} old\r\n+ {2} old\r\n"}},
         {},
         "Number of records purged = 2",
         0,
         {{"qz.log", ""}},
         {"quelvant.!!!"}},
        // A run writes nothing until the first change, then copies the log's unchanged start:
        // kept starts longer than a DOS read block make that copy take several reads.
        {"nothing to purge leaves the log as it is",
         {{"quelvant.cfg", report_config}, {"qz.log", "+ {1} kept\r\n\r\n+ {0} kept\r\n"}},
         {},
         "Number of records purged = 0",
         0,
         {{"qz.log", "+ {1} kept\r\n\r\n+ {0} kept\r\n"}},
         {"quelvant.!!!"}},
        {"the first record purged",
         {{"quelvant.cfg", report_config}, {"qz.log", "+ {60} old\r\n" + long_kept_start}},
         {},
         "Number of records purged = 1",
         0,
         {{"qz.log", long_kept_start}},
         {"quelvant.!!!"}},
        {"a record in the middle purged",
         {{"quelvant.cfg", report_config},
          {"qz.log", long_kept_start + "+ {60} old\r\n+ {0} after\r\n"}},
         {},
         "Number of records purged = 1",
         0,
         {{"qz.log", long_kept_start + "+ {0} after\r\n"}},
         {"quelvant.!!!"}},
        {"the last record purged",
         {{"quelvant.cfg", report_config}, {"qz.log", long_kept_start + "+ {60} old\r\n"}},
         {},
         "Number of records purged = 1",
         0,
         {{"qz.log", long_kept_start}},
         {"quelvant.!!!"}},
        {"a lone cr in a kept log is dropped",
         {{"quelvant.cfg", report_config}, {"qz.log", long_kept_start + "+ {0} a\rb\r\n"}},
         {},
         "Number of records purged = 0",
         0,
         {{"qz.log", long_kept_start + "+ {0} ab\r\n"}},
         {"quelvant.!!!"}},
        // A text-mode append after a file that ends in a Ctrl-Z writes its records after it.
        {"a ctrl-z in a kept log is dropped and the records after it stay",
         {{"quelvant.cfg", report_config}, {"qz.log", "+ {0} a\r\n\x1a+ {0} b\r\n\x1a"}},
         {},
         "Number of records purged = 0",
         0,
         {{"qz.log", "+ {0} a\r\n+ {0} b\r\n"}},
         {"quelvant.!!!"}},
        {"a ctrl-z still ends the configuration",
         {{"quelvant.cfg", "NUMBER OF DAYS = 30\r\nLOG FILE = qz.log\r\n\x1a" "DEBUG = Y\r\n"},
          {"qz.log", mixed_log}},
         {},
         "\nCannot find debug param\n",
         1,
         {{"qz.log", mixed_log}},
         {"quelvant.!!!"}},
        // Read as 0, such a value would empty the log.
        {"a days value without a digit is missing",
         {{"quelvant.cfg", config("abc", "qz.log", "Y")}, {"qz.log", mixed_log}},
         {},
         "\nCannot find number of days param\n",
         1,
         {{"qz.log", mixed_log}},
         {"quelvant.!!!"}},
        {"lf-only lines of a kept log become dos text",
         {{"quelvant.cfg", report_config}, {"qz.log", "+ {0} a\r\n+ {0} b\n+ {0} c\r\n"}},
         {},
         "Number of records purged = 0",
         0,
         {{"qz.log", "+ {0} a\r\n+ {0} b\r\n+ {0} c\r\n"}},
         {"quelvant.!!!"}},
        {"a count past sixteen bits",
         {{"quelvant.cfg", report_config},
          {"qz.log", repeated("+ {100} old\r\n", 40000) + "+ {0} new\r\n"}},
         {},
         "Number of records purged = 40000",
         0,
         {{"qz.log", "+ {0} new\r\n"}},
         {"quelvant.!!!"}},
        {"the temporary file cannot be created",
         {{"quelvant.cfg", report_config}, {"qz.log", mixed_log}, {"quelvant.!!!", "", true}},
         {},
         "\nCannot create temporary log file\n",
         1,
         {{"qz.log", mixed_log}},
         {}},
        {"a full disk leaves the log as it was",
         {{"quelvant.cfg", report_config}, {"qz.log", big_trimmed_log}},
         {},
         "\nCannot write temporary log file\n",
         1,
         {{"qz.log", big_trimmed_log}},
         {"quelvant.!!!"},
         Runs::posix_only,
         16 * 1024},
        // The log is trimmed before the report is written, so a report that cannot be written
        // fails a run that has done its work. Two days keep today's record even when the run
        // starts just after midnight, and never the one of half a year ago.
        {"an unwritable report fails the trimmed run",
         {{"quelvant.cfg", configuration("2", "qz.log", "Y")},
          {"qz.log", "+ {180} 10:00:00 half a year old\r\n+ {0} 10:00:00 today\r\n"}},
         {},
         "",
         1,
         {{"qz.log", "+ {0} 10:00:00 today\r\n"}},
         {"quelvant.!!!"},
         Runs::posix_only,
         0,
         "",
         OutputTo::full_device},
        // 10 January 2024 with 30 days keeps 12 December to 10 January: the window reaches into
        // last year, so a separator line (day 0) is kept too, and a day after today is not.
        {"trims across the new year on a fixed date",
         {{"quelvant.cfg", report_config},
          {"qz.log", new_year_log}},
         {},
         "Number of records purged = 3",
         0,
         {{"qz.log",
           "+ 12 Dec 00:00:00 kept, the window's first day\r\n"
           "+ -- --- -------- separator\r\n"
           "+ 31 Dec 12:00:00 kept\r\n"
           "\r\n"
           "+  1 Jan 00:00:00 kept\r\n"
           "+ 10 Jan 11:00:00 kept, today\r\n"}},
         {"quelvant.!!!"},
         Runs::everywhere,
         0,
         "2024-01-10"},
        // DOS cannot rename onto an existing file, and Windows replaces a file in steps: the log
        // waits as "quelvant.old" in its own directory while its replacement takes its name.
        {"a stale set-aside copy is deleted",
         {{"quelvant.cfg", trim_config},
          {"qz.log", mixed_log},
          {"quelvant.old", "left over from a run cut off after its replacement\r\n"}},
         {},
         "",
         0,
         {{"qz.log", mixed_log_trimmed}},
         {"quelvant.!!!", "quelvant.old"},
         Runs::dos_and_windows},
        {"a log under the set-aside name is not replaced",
         {{"quelvant.cfg", config("30", "quelvant.old", "Y")}, {"quelvant.old", mixed_log}},
         {},
         "\nCannot replace QZ log file\n",
         1,
         {{"quelvant.old", mixed_log}},
         {"quelvant.!!!"},
         Runs::dos_and_windows},
        // The log cannot be renamed aside from another drive; drive D: is the runner's second one.
        {"a log on another drive is left as it was",
         {{"quelvant.cfg", config("30", "D:\\qz.log", "Y")}, {"D:/qz.log", mixed_log}},
         {},
         "\nCannot replace QZ log file\n",
         1,
         {{"D:/qz.log", mixed_log}},
         {"quelvant.!!!", "quelvant.old", "D:/quelvant.old"},
         Runs::dos_only},
        // Windows paths as a Windows user types them. The Wine runner maps drive D: and the share
        // \\qzhost\logs to one directory of its own; the current directory is on another drive.
        {"a log given with a drive letter and backslashes",
         {{"quelvant.cfg", config("30", "D:\\QZ\\QZ.LOG", "Y")},
          {"D:/QZ", "", true},
          {"D:/QZ/QZ.LOG", mixed_log}},
         {},
         "Number of records purged = " + mixed_log_purged,
         0,
         {{"D:/QZ/QZ.LOG", mixed_log_trimmed}},
         {"quelvant.!!!", "D:/QZ/quelvant.!!!", "D:/QZ/quelvant.old"},
         Runs::windows_only},
        {"a log in a subdirectory given with a backslash",
         {{"quelvant.cfg", config("30", "logs\\qz.log", "Y")},
          {"logs", "", true},
          {"logs/qz.log", mixed_log}},
         {},
         "Number of records purged = " + mixed_log_purged,
         0,
         {{"logs/qz.log", mixed_log_trimmed}},
         {"quelvant.!!!", "logs/quelvant.!!!", "logs/quelvant.old"},
         Runs::windows_only},
        {"a log on a network share",
         {{"quelvant.cfg", config("30", "\\\\qzhost\\logs\\qz.log", "Y")},
          {"D:/qz.log", mixed_log}},
         {},
         "Number of records purged = " + mixed_log_purged,
         0,
         {{"D:/qz.log", mixed_log_trimmed}},
         {"quelvant.!!!", "D:/quelvant.!!!", "D:/quelvant.old"},
         Runs::windows_only},
        // The byte 0xE4 is "a" with two dots in the ANSI code page 1252 that Wine gives the
        // runner's locale; the host file system names the file in UTF-8.
        {"a log path in the ANSI code page",
         {{"quelvant.cfg", config("30", "protokoll-\xe4.log", "Y")},
          {"protokoll-\xc3\xa4.log", mixed_log}},
         {},
         "Number of records purged = " + mixed_log_purged,
         0,
         {{"protokoll-\xc3\xa4.log", mixed_log_trimmed}},
         {"quelvant.!!!"},
         Runs::windows_only},
        // The temporary file is made beside a log on another drive, since ReplaceFileW works
        // within one volume: a directory in its way there stops the run before the pass, and one
        // in the current directory does not matter.
        {"a log on another drive is trimmed through its own directory",
         {{"quelvant.cfg", config("30", "D:\\qz.log", "Y")},
          {"D:/qz.log", mixed_log},
          {"quelvant.!!!", "", true}},
         {},
         "Number of records purged = " + mixed_log_purged,
         0,
         {{"D:/qz.log", mixed_log_trimmed}},
         {"D:/quelvant.!!!", "D:/quelvant.old"},
         Runs::windows_only},
        {"a directory in the way beside a log on another drive",
         {{"quelvant.cfg", config("30", "D:\\qz.log", "Y")},
          {"D:/qz.log", mixed_log},
          {"D:/quelvant.!!!", "", true}},
         {},
         "\nCannot create temporary log file\n",
         1,
         {{"D:/qz.log", mixed_log}},
         {"quelvant.!!!", "D:/quelvant.old"},
         Runs::windows_only},
        {"a leftover temporary file beside a log on another drive is replaced",
         {{"quelvant.cfg", config("30", "D:\\qz.log", "N")},
          {"D:/qz.log", mixed_log},
          {"D:/quelvant.!!!", "left over from a run that was cut off\r\n"}},
         {},
         "",
         0,
         {{"D:/qz.log", mixed_log_trimmed}},
         {"quelvant.!!!", "D:/quelvant.!!!", "D:/quelvant.old"},
         Runs::windows_only},
        // The leftover removed first would be the log itself.
        {"a log under the temporary file's name is not removed",
         {{"quelvant.cfg", config("30", ".\\QUELVANT.!!!", "Y")}, {"quelvant.!!!", mixed_log}},
         {},
         "\nCannot create temporary log file\n",
         1,
         {{"quelvant.!!!", mixed_log}},
         {"quelvant.old"},
         Runs::windows_only},
        // ReplaceFileW works in steps: what a run cut off in them leaves is put in order first.
        {"a cut between the moves: the temporary file becomes the log",
         {{"quelvant.cfg", report_config},
          {"quelvant.!!!", mixed_log},
          {"quelvant.old", "the old log, set aside\r\n"}},
         {},
         "Number of records purged = " + mixed_log_purged,
         0,
         {{"qz.log", mixed_log_trimmed}},
         {"quelvant.!!!", "quelvant.old"},
         Runs::windows_only},
        {"a cut between the moves beside a log on another drive",
         {{"quelvant.cfg", config("30", "D:\\qz.log", "Y")},
          {"D:/quelvant.!!!", mixed_log},
          {"D:/quelvant.old", "the old log, set aside\r\n"},
          {"quelvant.!!!", "a pass's leftover in the current directory\r\n"}},
         {},
         "Number of records purged = " + mixed_log_purged,
         0,
         {{"D:/qz.log", mixed_log_trimmed},
          {"quelvant.!!!", "a pass's leftover in the current directory\r\n"}},
         {"D:/quelvant.!!!", "D:/quelvant.old"},
         Runs::windows_only},
        {"the old log alone is put back and trimmed",
         {{"quelvant.cfg", report_config}, {"quelvant.old", mixed_log}},
         {},
         "Number of records purged = " + mixed_log_purged,
         0,
         {{"qz.log", mixed_log_trimmed}},
         {"quelvant.!!!", "quelvant.old"},
         Runs::windows_only},
        {"the old log, the temporary file and a new log are left for a person to join",
         {{"quelvant.cfg", report_config},
          {"quelvant.!!!", "the trimmed copy\r\n"},
          {"quelvant.old", "the old log, set aside\r\n"},
          {"qz.log", "+ {0} a new log started by the writer\r\n"}},
         {},
         "\nCannot replace QZ log file\n",
         1,
         {{"quelvant.!!!", "the trimmed copy\r\n"},
          {"quelvant.old", "the old log, set aside\r\n"},
          {"qz.log", "+ {0} a new log started by the writer\r\n"}},
         {},
         Runs::windows_only},
        // Device names open from any directory; none is a log.
        {"a device named as the log",
         {{"quelvant.cfg", config("30", "NUL", "Y")}},
         {},
         "\nCannot find QZ log file\n",
         1,
         {},
         {"quelvant.!!!"},
         Runs::windows_only},
    };
    add_help_and_version(scenarios, trim_config);
    add_unknown_options(scenarios, trim_config);
    add_dry_runs(scenarios);
    add_byte_order_marks(scenarios);
    add_long_paths(scenarios);
    add_control_characters(scenarios);
    return scenarios;
}

}  // namespace

namespace {

// The LOG FILE value of the scenario's configuration, as the last such line gives it whole.
std::string log_file_value(const Scenario& scenario) {
    const std::string key = "LOG FILE = ";
    std::string value;
    for (const ScenarioFile& file : scenario.before) {
        if (file.path != "quelvant.cfg" || file.is_directory) {
            continue;
        }
        std::size_t at = 0;
        while (at < file.bytes.size()) {
            std::size_t end = file.bytes.find('\n', at);
            if (end == std::string::npos) {
                end = file.bytes.size();
            }
            std::string line = file.bytes.substr(at, end - at);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.rfind(key, 0) == 0) {
                value = line.substr(key.size());
            }
            at = end + 1;
        }
    }
    return value;
}

// Text as the program shows it: every control character, and each byte of a C1 control in UTF-8,
// as \x and two hex digits.
std::string shown_escaped(const std::string& text) {
    std::string shown;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const auto byte = static_cast<unsigned char>(text[index]);
        const bool c1_lead = byte == 0xC2 && index + 1 < text.size() &&
                             (static_cast<unsigned char>(text[index + 1]) & 0xE0) == 0x80;
        const bool c1_trail = (byte & 0xE0) == 0x80 && index > 0 &&
                              static_cast<unsigned char>(text[index - 1]) == 0xC2;
        if (byte < 0x20 || byte == 0x7F || c1_lead || c1_trail) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += text[index];
        }
    }
    return shown;
}

// What the reason line beside the scenario's message names, or "" for a run that prints none.
std::string reason_subject(const Scenario& scenario) {
    const std::string message = scenario.output.size() > 2 && scenario.output.front() == '\n'
                                    ? scenario.output.substr(1, scenario.output.size() - 2)
                                    : "";
    if (scenario.status != 1 || message.empty()) {
        return "";
    }
    if (message == "Cannot find config file" || message.find(" param") != std::string::npos) {
        return "quelvant.cfg";
    }
    if (message.find("temporary") != std::string::npos) {
        return "quelvant.!!!";
    }
    constexpr std::size_t path_capacity = 40;
    const std::string log = log_file_value(scenario).substr(0, path_capacity);
    return log.empty() ? "LOG FILE" : shown_escaped(log);
}

}  // namespace

std::string reason_line_fault(const Scenario& scenario, const std::string& errors) {
    if (!scenario.errors.empty()) {
        return errors == scenario.errors ? ""
                                         : "standard error should hold \"" + scenario.errors +
                                               "\", yet holds \"" + errors + "\"";
    }
    std::string subject = reason_subject(scenario);
    // Files that a replacement in steps left for a person are named by the copy set aside.
    if (scenario.output == "\nCannot replace QZ log file\n" &&
        errors.rfind("quelvant: quelvant.old: ", 0) == 0) {
        subject = "quelvant.old";
    }
    if (subject.empty()) {
        return errors.empty() ? "" : "no reason line was due, yet standard error holds \"" +
                                         errors + "\"";
    }
    const std::string start = "quelvant: ";
    // quelvant.!!! may be made beside the log, and is then named with the log's directory.
    const std::size_t subject_end =
        errors.rfind(start, 0) != 0 ? std::string::npos : errors.find(subject + ": ", start.size());
    const bool named = subject_end == start.size() ||
                       (subject == "quelvant.!!!" && subject_end != std::string::npos);
    const std::size_t reason = subject_end + subject.size() + 2;
    if (!named || errors.size() <= reason + 1 || errors.back() != '\n' ||
        errors.find('\n') != errors.size() - 1) {
        return "standard error should be one line \"" + start + subject +
               ": <reason>\", yet holds \"" + errors + "\"";
    }
    return "";
}

void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

const std::vector<Scenario>& end_to_end_scenarios() {
    static const std::vector<Scenario> scenarios = make_scenarios();
    return scenarios;
}

std::vector<Scenario> scenarios_running_on(Runs host) {
    std::vector<Scenario> selected;
    for (const Scenario& scenario : end_to_end_scenarios()) {
        if ((static_cast<unsigned>(scenario.runs) & static_cast<unsigned>(host)) != 0) {
            selected.push_back(scenario);
        }
    }
    return selected;
}

void lay_out(const std::vector<ScenarioFile>& files, const std::tm& today,
             const std::function<std::string(const std::string&)>& host_path) {
    for (const ScenarioFile& file : files) {
        const std::string path = host_path(file.path);
        if (file.is_directory) {
            std::filesystem::create_directories(path);
        } else {
            write_file(path, with_dates(file.bytes, today));
        }
    }
}

Scenario model_scenario(const std::string& name, const ModelCase& input) {
    const ModelRun expected = model_run(input);
    return Scenario{name,
                    {{"quelvant.cfg", input.config}, {"qz.log", input.log}},
                    {},
                    expected.output,
                    expected.status,
                    {{"quelvant.cfg", input.config}, {"qz.log", expected.log}},
                    {"quelvant.!!!", "quelvant.old"},
                    Runs::everywhere,
                    0,
                    input.date};
}

std::vector<PieceNameCase> piece_name_cases(Runs host) {
    // DOS names are 8.3; the long ones are made from the log's own name, beside it.
    std::vector<std::string> pieces = {"QUELVANT.!!!", "QUELVANT.REP", "QUELVANT.OLD"};
    if (host == Runs::windows_only) {
        pieces.insert(pieces.end(),
                      {"QZ.LOG.quelvant-new", "QZ.LOG.quelvant-rep", "QZ.LOG.quelvant-old"});
    }
    std::vector<PieceNameCase> cases;
    for (const std::string& piece : pieces) {
        cases.push_back({piece + " in the working directory", piece, piece});
    }
    for (const std::string& piece : pieces) {
        cases.push_back({piece + " in a subdirectory", "LOGS\\" + piece, "LOGS/" + piece});
    }
    return cases;
}

void PrintTo(const PieceNameCase& row, std::ostream* out) {
    *out << row.name;
}

std::string piece_refusal_fault(int status, const std::string& output, const std::string& errors) {
    std::string fault;
    if (status != 1) {
        fault += "status " + std::to_string(status) + ", not 1; ";
    }
    bool table_message = false;
    for (int index = 0; index < fatal_message_count; ++index) {
        table_message =
            table_message ||
            output ==
                "\n" + std::string(fatal_message_text(static_cast<FatalMessage>(index))) + "\n";
    }
    if (!table_message) {
        fault += "output \"" + output + "\" is no message of the table; ";
    }
    const bool one_line = errors.rfind("quelvant: ", 0) == 0 && !errors.empty() &&
                          errors.find('\n') == errors.size() - 1;
    if (!one_line || errors.find("a log needs a name of its own") == std::string::npos) {
        fault += "errors \"" + errors +
                 "\" are not one reason line saying that a log needs a name of its own; ";
    }
    return fault;
}
