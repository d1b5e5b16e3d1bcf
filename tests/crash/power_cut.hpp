// One power-cut case: a disk made with a log and its configuration, a guest that trims the log
// on it with every disk write recorded, and every crash state of those writes examined.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

enum class LogShape { most_purged, most_kept };

struct PowerCutCase {
    std::string name;
    std::string mount_options;  // ext4's, as the guest mounts the disk
    LogShape shape;
};

const std::vector<PowerCutCase>& power_cut_cases();

struct BrokenState {
    std::string description;
    std::string finding;
};

struct PowerCutTally {
    std::size_t writes = 0;
    std::size_t flushes = 0;
    std::size_t discards = 0;
    std::size_t states = 0;
    std::size_t old_log = 0;
    std::size_t new_log = 0;
    std::size_t temporary_left = 0;   // states holding a stale temporary file beside the log
    std::size_t old_log_kept = 0;     // states holding the old log and its note for the next run
    std::size_t e2fsck_repaired = 0;  // states e2fsck had to repair beyond recovering the journal
    bool last_state_new =
        false;  // the disk the guest left, rebuilt from the log, holds the new log
    std::vector<BrokenState> broken;
};

// Runs `power_cut` with `program`, a static build of quelvant, in the guest. Returns "" with
// `tally` filled, or why the case cannot run on this machine; throws when the run goes wrong.
std::string run_power_cut_case(const PowerCutCase& power_cut, const std::string& program,
                               const std::string& work_directory, PowerCutTally& tally);

// The tally in one line, for the test's output.
std::string describe(const PowerCutCase& power_cut, const PowerCutTally& tally);

// Names a case in test output by its description.
void PrintTo(const PowerCutCase& power_cut, std::ostream* out);
