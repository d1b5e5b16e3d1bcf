// What a platform can do, as data that the replacement protocol and the command line read: each
// backend's platform_limits.hpp fills one of these, and the code above asks it where the
// platforms differ.
#pragma once

namespace platform {

struct Capabilities {
    // Two names can swap in one step, so the log is replaced by one exchange and a cut-off run
    // never leaves a replacement half done; else it goes in steps, through a copy set aside.
    bool exchange_in_one_step;
    // The copy set aside lies in the log's own directory (else in the current one).
    bool set_aside_beside_log;
    // Files have an identity (device and inode, volume and index) that tells whether a name
    // still leads to the file that was read.
    bool file_identity;
    // Other processes run beside this one, so runs lock the log and the temporary directory.
    bool locks;
    // Writers may ask for the run's own lock on the log and wait for it: the old log's lock is
    // then let go once it is replaced, so that a waiting writer appends there, where the run
    // still finds it, and the new file is locked before it takes the log's name, so that its
    // next record waits until the run is done.
    bool writers_take_the_lock;
    // The log, or the temporary file, may be renamed while this run holds it open; where not,
    // it is closed before the renames.
    bool rename_open_log;
    bool rename_open_replacement;
    // The temporary file is its own lock between runs whose temporary files share a path: only
    // the run's user may open it, where a lock on its directory could be held by anyone who may
    // read that.
    bool temporary_file_is_the_lock;
    // The old log stays readable after it lost its name, and writers that opened it before go
    // on appending there: the run follows it for the records that reach it afterwards.
    bool follow_file_after_rename;
    // Leases (take_lease) may be had, where the file system gives them: the replacement is then
    // made while nobody has the log open for writing, and writers who open it meanwhile wait.
    bool leases;
    // The system tells whether another process holds a file open for writing (writers_holding),
    // so that the old log is deleted only once nobody does.
    bool open_writers_known;
    // Files have owners, and a run may have powers that other users lack: the trust rule
    // (platform/trust.hpp) then decides which settings and paths it follows and as whom.
    bool users;
    // Names that differ only in the case of their letters name one file.
    bool names_ignore_case;
    // The host's line end on standard output and error.
    const char* line_end;
    // The characters that start an option on the host's command lines ("-", and "/" where DOS's
    // own commands take options so), and the words for them in the usage text.
    const char* option_marks;
    const char* option_marks_in_words;
    // Where the usage text sends a reader for the manual.
    const char* manual_place;
};

}  // namespace platform
