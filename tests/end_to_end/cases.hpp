// End-to-end scenarios: the files a run starts with, what it must print, its exit status and the
// files it must leave. Written once for every build of the program.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

struct ScenarioFile {
    std::string path;   // relative to the directory the program runs in
    std::string bytes;  // "{N}" stands for the date N days before the run, as "DD Mon"
    bool is_directory = false;
};

// Where a scenario runs, as a set of hosts: everywhere unless it needs what only some have. A
// runner asks for the rows of its own host.
enum class Runs : unsigned {
    posix_only = 1,
    dos_only = 2,
    windows_only = 4,
    // The hosts that set the old log aside as "quelvant.old" while its replacement takes its name.
    dos_and_windows = dos_only | windows_only,
    everywhere = posix_only | dos_only | windows_only,
};

// Where the run's standard output goes: to the runner, which compares it with `output`, or to a
// device that takes no byte (/dev/full), where only the status and the files are checked.
enum class OutputTo { captured, full_device };

// What the run must leave: the row's files afterwards, or exactly the files it started with, by
// name and bytes, and nothing else.
enum class Leaves { as_row, what_it_found };

struct Scenario {
    std::string name;
    std::vector<ScenarioFile> before;
    std::vector<std::string> arguments;
    std::string output;  // with LF line ends
    int status;
    std::vector<ScenarioFile> after;  // each file's bytes after the run
    std::vector<std::string> absent_after;
    Runs runs = Runs::everywhere;
    // Needs a host that can lower the file size limit of the run.
    std::uint64_t file_size_limit = 0;
    // The date the run sees, as "YYYY-MM-DD", set through faketime; empty for the real date.
    std::string fixed_date = "";
    OutputTo output_to = OutputTo::captured;
    // What standard error must hold, with LF line ends, where the row says; elsewhere the rule of
    // reason_line_fault holds.
    std::string errors = "";
    Leaves leaves = Leaves::as_row;
};

const std::vector<Scenario>& end_to_end_scenarios();

struct ModelCase;
// A random case as a row of the table: the configuration and the log before, what the model of
// the rules expects after, and no file of the program's own left behind.
Scenario model_scenario(const std::string& name, const ModelCase& input);

// Names a scenario in test output by its description.
void PrintTo(const Scenario& scenario, std::ostream* out);
// The scenarios of the table that run on the host named, in the table's order.
std::vector<Scenario> scenarios_running_on(Runs host);

// What is wrong with what a run of the scenario wrote to standard error (LF line ends), or "". A
// run that ends with a message of the table writes one line beside it, "quelvant: <file>: <why>",
// naming the file the message is about: quelvant.cfg, the log as LOG FILE spells it, or
// quelvant.!!!; a path that LOG FILE could not hold whole is named by that rule. Any other run
// writes nothing there.
std::string reason_line_fault(const Scenario& scenario, const std::string& errors);

// Makes the files and directories a scenario starts with, "{N}" replaced by dates before `today`;
// `host_path` names the place on this machine of each of the scenario's paths. Throws when one
// cannot be made.
void lay_out(const std::vector<ScenarioFile>& files, const std::tm& today,
             const std::function<std::string(const std::string&)>& host_path);

// A log named as one of the program's own pieces on the hosts that replace it in steps: LOG FILE
// as the configuration spells it, and the log's path as a scenario's paths are given.
struct PieceNameCase {
    std::string name;
    std::string log_file;
    std::string path;
};

// The rows of `host` (dos_only or windows_only): each piece's name the host can hold, in the
// working directory and in a subdirectory of it.
std::vector<PieceNameCase> piece_name_cases(Runs host);
void PrintTo(const PieceNameCase& row, std::ostream* out);

// What is wrong with a run of a log named as a piece, its output and errors in LF text, or "":
// it must end with status 1, one message of the table, and one reason line that says the log
// needs a name of its own.
std::string piece_refusal_fault(int status, const std::string& output, const std::string& errors);
