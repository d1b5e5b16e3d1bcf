// The DOS program's test runner: DOSBox sessions over drives kept on this machine, the batch lines
// that run a program and keep what it printed and its exit status, and the names as DOS sees them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Why the DOS program cannot be run here, QUELVANT.COM not built or dosbox missing; "" when it can.
std::string dos_program_missing();

// Every host path that DOS would take for `relative` ("/" between its names) under `root`. DOS
// names ignore case, and DOSBox gives the files it creates upper-case names, so a rename that
// left the old file beside the new one shows up here as two matches.
std::vector<std::filesystem::path> dos_matches(const std::filesystem::path& root,
                                               const std::string& relative);

// Batch lines that change to `directory` (a DOS path), run `command` there with its standard
// output in "C:\RESULTS\<name>.OUT", its exit status in "C:\RESULTS\<name>.ST" and the screen it
// left, which holds what it wrote to standard error, in "C:\RESULTS\<name>.ERR", and change back
// to the root. `name` (at most eight characters) also names the lines' labels.
std::string recorded_run(const std::string& directory, const std::string& command,
                         const std::string& name);

struct DosRun {
    bool ran = false;  // false when the batch never recorded a status
    int status = -1;
    std::string output;
    std::string errors;  // its standard error, as the screen shows it, with LF line ends
};

// What recorded_run kept as `name`, from drive C: at `drive_c`.
DosRun read_recorded_run(const std::filesystem::path& drive_c, const std::string& name);

struct DosboxSession {
    std::filesystem::path drive_c;  // holds RUN.BAT and RESULTS, made here
    std::filesystem::path drive_d;  // mounted as D: when not empty
    std::filesystem::path home;     // DOSBox's own settings file goes here
    std::string batch;              // written to RUN.BAT, with LF line ends
    std::string fixed_date;         // "YYYY-MM-DD" set through faketime, or empty for today
};

struct DosboxResult {
    std::string failure;  // empty when DOSBox ran the batch and ended on its own
    std::string log;      // what DOSBox printed
};

// Runs the session's batch file in one DOSBox, bounded by a timeout, with SCREEN.COM, which
// reads the screen for recorded_run, on drive C:.
DosboxResult run_dosbox(const DosboxSession& session);
