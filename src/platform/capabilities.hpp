// What a platform can do, as data that the replacement protocol and the command line read: each
// backend's platform_limits.hpp chooses a profile, a few choices whose legal combinations are
// checked as the program is compiled, and the facts that the code above asks, where the platforms
// differ, follow from it. No fact can be chosen on its own, so no branch exists for a combination
// that no platform has.
#pragma once

namespace platform {

// How the new log takes the log's name.
enum class Replacing {
    in_steps,             // through a copy set aside under a fixed name in the current directory
    in_steps_beside_log,  // through a copy set aside beside the log, named from the log's name
    by_exchange,          // by one exchange of the two names, which a cut never leaves half done
};

// Who works beside a run.
enum class Company {
    // One program at a time: nothing appends to the log while a run trims it, nothing needs
    // locking, and an open file cannot be renamed.
    none,
    // Writers append to the log during the run: runs lock the log and the temporary file's
    // directory, files have identities, and the old log, renamed open, is followed.
    writers,
    // And other users, whose files and locks a run must tell from its own: the run's own lock is
    // the one writers wait for, and the temporary file, only its user's, is the lock between runs.
    writers_and_users,
};

// Whether leases (take_lease) may be had, where the file system gives them.
enum class Leasing { never, where_given };

enum class NameCase { matters, ignored };

struct Profile {
    Replacing replacing;
    Company company;
    Leasing leasing;
    NameCase name_case;
};

// The three profiles the code is written for: a program alone that replaces in steps; one beside
// writers that replaces in steps beside the log; one beside writers and users that exchanges the
// names, follows the old log and may hold leases.
constexpr bool legal(const Profile& profile) {
    switch (profile.replacing) {
        case Replacing::in_steps:
            return profile.company == Company::none && profile.leasing == Leasing::never;
        case Replacing::in_steps_beside_log:
            return profile.company == Company::writers && profile.leasing == Leasing::never;
        case Replacing::by_exchange:
            return profile.company == Company::writers_and_users;
    }
    return false;
}

// The host's words on its command lines.
struct HostTexts {
    // The host's line end on standard output and error.
    const char* line_end;
    // The characters that start an option on the host's command lines ("-", and "/" where DOS's
    // own commands take options so), and the words for them in the usage text.
    const char* option_marks;
    const char* option_marks_in_words;
    // Where the usage text sends a reader for the manual.
    const char* manual_place;
};

struct Capabilities {
    constexpr Capabilities(Profile chosen, HostTexts texts)
        : profile(chosen),
          exchange_in_one_step(chosen.replacing == Replacing::by_exchange),
          set_aside_beside_log(chosen.replacing == Replacing::in_steps_beside_log),
          file_identity(chosen.company != Company::none),
          locks(chosen.company != Company::none),
          writers_take_the_lock(chosen.company == Company::writers_and_users),
          rename_open_log(chosen.company != Company::none),
          rename_open_replacement(chosen.replacing == Replacing::by_exchange),
          temporary_file_is_the_lock(chosen.company == Company::writers_and_users),
          follow_file_after_rename(chosen.company != Company::none),
          leases(chosen.leasing == Leasing::where_given),
          // Where the log is replaced in steps beside it (Windows), an open that shares nothing
          // tells whether another process holds a file open for writing.
          open_writers_known(chosen.replacing == Replacing::in_steps_beside_log),
          users(chosen.company == Company::writers_and_users),
          names_ignore_case(chosen.name_case == NameCase::ignored),
          line_end(texts.line_end),
          option_marks(texts.option_marks),
          option_marks_in_words(texts.option_marks_in_words),
          manual_place(texts.manual_place) {}

    Profile profile;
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
    const char* line_end;
    const char* option_marks;
    const char* option_marks_in_words;
    const char* manual_place;
};

// What the code relies on between the facts, whatever the profile: a writer that waits for the
// run's lock is locked out of the new file by the temporary file's own lock; the note of an
// exchange lies beside the temporary file, and the old log it tells of is followed.
constexpr bool coherent(const Capabilities& can) {
    return legal(can.profile) && (!can.writers_take_the_lock || can.temporary_file_is_the_lock) &&
           (!can.exchange_in_one_step ||
            (can.follow_file_after_rename && !can.set_aside_beside_log)) &&
           (!can.leases || can.exchange_in_one_step) &&
           (!can.follow_file_after_rename || can.file_identity);
}

}  // namespace platform
