// The temporary file: its place, its creation in turn with other runs, and what it leaves.
#include "replacement/temporary_file.hpp"

#include <cstring>

#include "polling.hpp"
#include "replacement/basics.hpp"

using platform::capabilities;
using replacement::close_once;
using replacement::gone_or_absent;
using replacement::join;
using replacement::unexplained;

platform::Status DirectoryTurn::take(const char* path) {
    if constexpr (capabilities.locks) {
        char directory[platform::path_capacity];
        if (!replacement::directory_of(path, directory)) {
            return unexplained;
        }
        const platform::Result<platform::FileHandle> lock = platform::lock_directory(
            directory, deadline_after_milliseconds(lock_wait_milliseconds));
        if (!lock.ok()) {
            return lock.status;
        }
        lock_ = lock.value;
        state_ = State::held;
    }
    return {};
}

void DirectoryTurn::let_go() {
    if (state_ == State::held) {
        platform::unlock_directory(lock_);
        lock_.native = platform::no_file;
        state_ = State::free;
    }
}

TemporaryFile::~TemporaryFile() {
    close();
    if (state_ == State::made) {
        platform::remove(temporary_path_);
    }
}

// In the current directory when a rename from there reaches the log's directory, else in the
// log's own directory, so that the replacement stays one rename within one volume.
bool TemporaryFile::place() {
    if (placed()) {
        return true;
    }
    const std::size_t directory_length = platform::directory_part_length(log_path_);
    char log_directory[platform::path_capacity];
    if (!replacement::directory_of(log_path_, log_directory)) {
        return false;
    }
    if constexpr (capabilities.set_aside_beside_log) {
        const std::size_t log_length = std::strlen(log_path_);
        if (!join(log_path_, log_length, set_aside_suffix, set_aside_path_) ||
            !join(log_path_, log_length, claim_suffix, claim_path_) ||
            !join(log_path_, directory_length, set_aside_file_name, earlier_set_aside_path_)) {
            return false;
        }
    } else if (!join(log_path_, 0, set_aside_file_name, set_aside_path_) ||
               !join(log_path_, 0, claim_file_name, claim_path_)) {
        return false;
    }
    const bool here = allowed_ != platform::TemporaryPlace::beside_log &&
                      platform::rename_reaches(".", log_directory);
    // Where others may take the name first beside the log, it goes nowhere else.
    if (!here && allowed_ == platform::TemporaryPlace::not_beside_log) {
        return false;
    }
    // Where names are exchanged in one step, the note of an exchange sits beside the temporary
    // file, the old log's name until the carry-over ends. Beside the log both are named from the
    // log's own name: logs of several owners may share that directory, and a piece that one owner
    // holds on to then holds up her own log alone.
    bool placed = false;
    if constexpr (capabilities.exchange_in_one_step) {
        const std::size_t log_length = std::strlen(log_path_);
        placed = here ? join(log_path_, 0, temporary_file_name, temporary_path_) &&
                            join(log_path_, 0, note_file_name, note_path_) &&
                            join(log_path_, 0, rest_file_name, rest_path_)
                      : join(log_path_, log_length, temporary_suffix, temporary_path_) &&
                            join(log_path_, log_length, note_suffix, note_path_) &&
                            join(log_path_, log_length, rest_suffix, rest_path_);
    } else {
        placed = join(log_path_, here ? 0 : directory_length, temporary_file_name, temporary_path_);
    }
    if (placed) {
        state_ = State::placed;
    }
    return placed;
}

// Whether removing whatever has the temporary file's name would remove the log: the name is one
// of the log's own, however the log's path spells it. Another name of the log (a hard link) may
// go, since the log keeps its own. When it cannot be told, the answer is yes.
bool TemporaryFile::is_the_log() const {
    if constexpr (!capabilities.file_identity) {
        return platform::names_same_file(temporary_path_, log_path_);
    }
    const platform::Result<platform::FileInfo> temporary = platform::info_at(temporary_path_);
    if (!temporary.ok()) {
        return temporary.status.problem != platform::Problem::absent;
    }
    const platform::Result<platform::FileInfo> log = platform::info_at(log_path_);
    if (!log.ok()) {
        return true;
    }
    if (!(temporary.value.identity == log.value.identity)) {
        return false;
    }
    if (log.value.links == 1) {
        return true;
    }
    // Several names for one file: the log's is the temporary one when both lie in one directory
    // under the same last component.
    const char* log_name = log_path_ + platform::directory_part_length(log_path_);
    const char* temporary_name = temporary_path_ + platform::directory_part_length(temporary_path_);
    char log_directory[platform::path_capacity];
    char temporary_directory[platform::path_capacity];
    return std::strcmp(log_name, temporary_name) == 0 &&
           (!replacement::directory_of(log_path_, log_directory) ||
            !replacement::directory_of(temporary_path_, temporary_directory) ||
            platform::names_same_file(log_directory, temporary_directory));
}

// The name is fixed, so anyone who may write the directory may have planted a link there: the
// leftover name goes, and the new file is made exclusively, so that nothing is written through a
// symbolic link or into a file that a hard link shares. A directory in the way stays and makes
// the creation fail. Runs whose temporary files have one path take turns, so that none removes or
// renames another one's unfinished file: through the lock of the file itself where the platform
// can (create_own), else through the turn of its directory, held until the new file has the log's
// name.
Failure TemporaryFile::create(platform::FileHandle log) {
    const auto refused = [this](Reason reason) {
        return Failure::with_message(FatalMessage::cannot_create_temporary_file, path(), reason);
    };
    if (!place()) {
        return refused(allowed_ == platform::TemporaryPlace::not_beside_log
                           ? Reason::by_rule(rule::names_taken)
                           : Reason::of(unexplained));
    }
    if (is_the_log()) {
        return refused(Reason::by_rule(rule::temporary_is_the_log));
    }
    if constexpr (capabilities.temporary_file_is_the_lock) {
        const platform::Status created = create_own(log);
        return created.ok() ? Failure::none() : refused(Reason::of(created));
    } else {
        if (const platform::Status locked = directory_turn_.take(temporary_path_); !locked.ok()) {
            return refused(Reason::of(locked));
        }
        if (const platform::Status removed = platform::remove(temporary_path_);
            !gone_or_absent(removed)) {
            return refused(Reason::of(removed));
        }
        const platform::Result<platform::FileHandle> created =
            platform::create_new(temporary_path_);
        if (!created.ok()) {
            return refused(Reason::of(created.status));
        }
        // Writers that wait for the run's lock come only with a temporary file that is its own
        // lock (platform::coherent): this one needs none against them.
        file_ = created.value;
        state_ = State::made;
        return Failure::none();
    }
}

bool TemporaryFile::named_temporary(const platform::FileInfo& file) const {
    const platform::Result<platform::FileInfo> named = platform::info_at(temporary_path_);
    return named.ok() && named.value.identity == file.identity;
}

// Runs whose temporary files have one path take turns through the lock of the temporary file
// itself, which only the run's user may open: a lock on the directory could be held by anyone
// who may read it. A file under that name that another user owns is no run's and goes at once;
// one of this user's that nobody holds is what a cut-off run left, and goes too; one that
// another run holds is waited for, a bounded time, until it has become the log or is left.
// Nobody else knows the new file yet, so its lock is free; it is taken before the file is the
// log, so that a later run or a writer that asks for it waits for the carry-over.
platform::Status TemporaryFile::create_own(platform::FileHandle log) {
    const std::int64_t deadline = deadline_after_milliseconds(lock_wait_milliseconds);
    platform::Status result = {platform::Problem::timed_out, 0};
    // The waits are the lock's, on a leftover another run holds: the attempts need no pause.
    wait_until(deadline,
               [&] {
                   const platform::Result<platform::FileHandle> created =
                       platform::create_new(temporary_path_);
                   if (created.ok()) {
                       file_ = created.value;
                       // Another run may have opened the new file and taken its lock first, taking
                       // it for a leftover; it removes it, and this run starts again.
                       const platform::Result<platform::FileInfo> made = platform::info(file_);
                       const platform::Status locked = platform::lock(file_, 0);
                       if (locked.ok() && made.ok() && named_temporary(made.value)) {
                           state_ = State::made;
                           result = {};
                           return true;
                       }
                       close_once(file_);
                       // A lock that fails for another reason than another run's holding it (a file
                       // system without locks) fails every time: the file is this run's, and goes
                       // with the run.
                       if (!locked.ok() && locked.problem != platform::Problem::timed_out) {
                           platform::remove(temporary_path_);
                           result = locked;
                           return true;
                       }
                   } else if (platform::info_at(temporary_path_).status.problem ==
                              platform::Problem::absent) {
                       // Nothing in the way: the creation itself failed (no room, a read-only
                       // directory).
                       result = created.status;
                       return true;
                   } else if (platform::presence(note_path_) != platform::Presence::absent) {
                       // What has the name may be another log's old log, its records still to be
                       // carried over: it goes with its note, by that log's run.
                       platform::pause_milliseconds(2);
                   } else if (const platform::Status cleared = clear_leftover(log, deadline);
                              !cleared.ok()) {
                       result = cleared;
                       return true;
                   }
                   result = {platform::Problem::timed_out, 0};
                   return false;
               },
               0, {temporary_path_, waiting::for_temporary_file});
    return result;
}

// Takes away what has the temporary file's name when it is no other run's file under way.
platform::Status TemporaryFile::clear_leftover(platform::FileHandle log, std::int64_t deadline) {
    const platform::Result<platform::FileHandle> opened =
        platform::open_for_reading(temporary_path_, platform::Opening::log);
    if (!opened.ok()) {
        if (opened.status.problem == platform::Problem::absent) {
            return {};
        }
        // A link, a FIFO or a file this user may not read: never a run's. A directory stays, and
        // the creation then fails.
        const platform::Status removed = platform::remove(temporary_path_);
        return gone_or_absent(removed) ? platform::Status{} : removed;
    }
    platform::FileHandle leftover = opened.value;
    const platform::Result<platform::FileInfo> found = platform::info(leftover);
    const platform::Result<platform::FileInfo> opened_log = platform::info(log);
    platform::Status result;
    if (!found.ok() || !opened_log.ok()) {
        result = found.ok() ? opened_log.status : found.status;
    } else if (found.value.owned_by_another_user ||
               found.value.identity == opened_log.value.identity ||
               (found.value.others_may_open &&
                platform::presence(note_path_) == platform::Presence::absent)) {
        // Another name of the log is no run's temporary file either, and its lock is this run's.
        // One that others may open is no run's under way (a run's stays its own until the step
        // before the exchange, and its note is there from before that step until its end), and
        // anyone could hold its lock.
        const platform::Status removed = platform::remove(temporary_path_);
        result = gone_or_absent(removed) ? platform::Status{} : removed;
    } else if (found.value.others_may_open) {
        // Another run's, in its last steps or its carry-over: the wait goes on.
    } else if (const platform::Status locked =
                   lock_telling(leftover, deadline, {temporary_path_, waiting::for_temporary_file});
               !locked.ok()) {
        result = locked;
    } else if (named_temporary(found.value)) {
        const platform::Status removed = platform::remove(temporary_path_);
        result = gone_or_absent(removed) ? platform::Status{} : removed;
    }
    close_once(leftover);
    return result;
}

platform::Status TemporaryFile::close_for_rename() {
    const platform::Status closed = platform::close(file_);
    file_.native = platform::no_file;
    return closed;
}

// Should it not open, none can be carried over, and one that reaches the old log then fails the
// run.
void TemporaryFile::reopen_as(const char* log_path) {
    if (!replacement::is_open(file_)) {
        const platform::Result<platform::FileHandle> reopened =
            platform::open_for_appending(log_path);
        if (reopened.ok()) {
            file_ = reopened.value;
        }
    }
}

void TemporaryFile::close() {
    close_once(file_);
}
