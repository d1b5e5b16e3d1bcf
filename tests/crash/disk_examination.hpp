// What one crash state of the disk holds, judged without mounting it: e2fsck recovers the journal
// as a mount would and checks the rest, then debugfs lists the log's directory and reads its
// files.
#pragma once

#include <string>
#include <vector>

struct DiskTools {
    std::string e2fsck;
    std::string debugfs;
};

struct UntouchedFile {
    std::string name;
    std::string bytes;
};

struct ExpectedDirectory {
    std::string path;  // on the disk, such as "/data"
    std::string log_name;
    std::string old_log;
    std::string new_log;
    std::string log_mode;                  // as debugfs shows it, such as "100644"
    std::vector<UntouchedFile> untouched;  // files that must stay as they were
    std::string temporary_name;            // may be there, holding part of the new log
    // May be there, holding anything; with it, and the new log under the log's name, the
    // temporary name may hold the whole old log, its writers' records still to be carried over.
    std::string note_name;
};

enum class LogHeld { old_log, new_log, neither };

struct StateVerdict {
    LogHeld held = LogHeld::neither;
    bool temporary_present = false;
    bool old_log_kept = false;  // the old log under the temporary name, with the note
    // Of the full check after the journal's recovery: 0 when the filesystem was sound, 1 or 2 when
    // e2fsck had to repair it.
    int e2fsck_status = 0;
    std::string finding;  // empty when the state is one the tool promises
};

// Examines the disk image at `image`, which e2fsck is allowed to change.
StateVerdict examine_disk(const DiskTools& tools, const std::string& image,
                          const ExpectedDirectory& expected);
