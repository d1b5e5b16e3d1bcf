// The replacement protocol from its start to the exchange of names and, once the carry-over is
// done, its end, once for every platform.
#include "replacement.hpp"

#include <cstring>

#include "output.hpp"
#include "pass.hpp"
#include "platform/stepwise_replacement.hpp"
#include "polling.hpp"
#include "replacement_record.hpp"
#include "writer_watch.hpp"

namespace {

using platform::capabilities;

constexpr std::int64_t lock_wait_milliseconds = std::int64_t{lock_wait_seconds} * 1000;

bool gone_or_absent(const platform::Status& status) {
    return status.ok() || status.problem == platform::Problem::absent;
}

bool is_open(platform::FileHandle file) {
    return file.native != platform::no_file;
}

void close_once(platform::FileHandle& file) {
    if (is_open(file)) {
        platform::close(file);
        file.native = platform::no_file;
    }
}

// Puts `prefix_length` bytes of `prefix` and then `name` into `path`; false when it does not fit.
template <std::size_t capacity>
bool join(const char* prefix, std::size_t prefix_length, const char* name,
          char (&path)[capacity]) {
    const std::size_t name_length = std::strlen(name);
    if (prefix_length + name_length >= sizeof path) {
        return false;
    }
    std::memcpy(path, prefix, prefix_length);
    std::memcpy(path + prefix_length, name, name_length + 1);
    return true;
}

bool directory_of(const char* path, char (&directory)[platform::path_capacity]) {
    return platform::directory_of(path, directory, sizeof directory);
}

// A failure that the system gave no answer for, where no rule of the program's names it either.
constexpr platform::Status unexplained{platform::Problem::failed, 0};

}  // namespace

LogReplacement::~LogReplacement() {
    if constexpr (capabilities.exchange_in_one_step) {
        end_carry_over_guard();
        end_carry_over();
    }
    close_once(new_log_);
    if (temporary_exists_) {
        platform::remove(temporary_path_);
    }
    unlock_temporary_directory();
    close_once(old_log_);
}

Failure LogReplacement::start(Start how) {
    // Before anything is looked at under the log's path: where other users could turn what the
    // run does to it, the run takes on the one user who may, or stops.
    if (Failure failure = secure_path(); failure.stops_the_run()) {
        return failure;
    }
    // Before anything is opened or removed: a run cut off in its replacement may have left the
    // log's records under other names.
    if constexpr (!capabilities.exchange_in_one_step) {
        if (Failure failure = recover(how); failure.stops_the_run()) {
            return failure;
        }
    }
    if (Failure failure = open_log(); failure.stops_the_run()) {
        return failure;
    }
    // With the log locked, so that no other run of it carries the same records: a run cut off in
    // its carry-over may have left records of the log's writers under the temporary name.
    if constexpr (capabilities.exchange_in_one_step) {
        if (how == Start::to_replace) {
            if (Failure failure = resume_carry_over(); failure.stops_the_run()) {
                return failure;
            }
        }
    }
    if (Failure failure = check_holes(); failure.stops_the_run()) {
        return failure;
    }
    if (how == Start::to_read) {
        return Failure::none();
    }
    if (Failure failure = create_temporary_file(); failure.stops_the_run()) {
        return failure;
    }
    if (const Reason read = read_stretch(0, stretch_size, first_stretch_); !read.ok()) {
        return Failure::with_message(FatalMessage::cannot_read_log_file, log_path_, read);
    }
    return Failure::none();
}

// The trust rule's answer for the log's path, and the step it asks for: the run takes on the
// log's owner here, with that user's own groups, before it opens anything under the path.
Failure LogReplacement::secure_path() {
    if constexpr (!capabilities.users) {
        return Failure::none();
    }
    const platform::Result<platform::SecuredPath> secured = platform::secure_log_path(log_path_);
    if (!secured.ok()) {
        switch (secured.value.refusal) {
            case platform::PathRefusal::none:
                break;
            case platform::PathRefusal::shared:
                return Failure::with_message(FatalMessage::cannot_replace_log_file, log_path_,
                                             Reason::by_rule(rule::shared_path, secured.status));
            case platform::PathRefusal::group_not_owners:
                return Failure::with_message(FatalMessage::cannot_replace_log_file, log_path_,
                                             Reason::by_rule(rule::group_not_owners));
            case platform::PathRefusal::names_taken:
                return Failure::with_message(FatalMessage::cannot_create_temporary_file,
                                             temporary_file_name,
                                             Reason::by_rule(rule::names_taken));
        }
        return Failure::with_message(FatalMessage::cannot_find_log_file, log_path_,
                                     Reason::of(secured.status));
    }
    if (secured.value.acting == platform::Acting::as_user) {
        if (const platform::Status taken = platform::take_on_user(secured.value.user);
            !taken.ok()) {
            return Failure::with_message(FatalMessage::cannot_replace_log_file, log_path_,
                                         Reason::of(taken));
        }
    }
    place_ = secured.value.place;
    return Failure::none();
}

// In the current directory when a rename from there reaches the log's directory, else in the
// log's own directory, so that the replacement stays one rename within one volume. Found from
// the directories, not the log, so that the recovery of a run cut off while the log was away
// looks where that run made it.
bool LogReplacement::place_temporary_file() {
    if (placed_) {
        return true;
    }
    const std::size_t directory_length = platform::directory_part_length(log_path_);
    char log_directory[platform::path_capacity];
    if (!directory_of(log_path_, log_directory)) {
        return false;
    }
    if constexpr (capabilities.set_aside_beside_log) {
        const std::size_t log_length = std::strlen(log_path_);
        if (!join(log_path_, log_length, set_aside_suffix, set_aside_path_) ||
            !join(log_path_, log_length, record_suffix, record_path_) ||
            !join(log_path_, directory_length, set_aside_file_name, earlier_set_aside_path_)) {
            return false;
        }
    } else if (!join(log_path_, 0, set_aside_file_name, set_aside_path_) ||
               !join(log_path_, 0, record_file_name, record_path_)) {
        return false;
    }
    const bool here = place_ != platform::TemporaryPlace::beside_log &&
                      platform::rename_reaches(".", log_directory);
    // Where others may take the name first beside the log, it goes nowhere else.
    if (!here && place_ == platform::TemporaryPlace::not_beside_log) {
        return false;
    }
    // Where names are exchanged in one step, the note of a carry-over sits beside the temporary
    // file, the old log's name until the carry-over ends. Beside the log both are named from the
    // log's own name: logs of several owners may share that directory, and a piece that one owner
    // holds on to then holds up her own log alone.
    if constexpr (capabilities.exchange_in_one_step) {
        const std::size_t log_length = std::strlen(log_path_);
        placed_ = here ? join(log_path_, 0, temporary_file_name, temporary_path_) &&
                             join(log_path_, 0, record_file_name, record_path_) &&
                             join(log_path_, 0, rest_file_name, rest_path_)
                       : join(log_path_, log_length, temporary_suffix, temporary_path_) &&
                             join(log_path_, log_length, record_suffix, record_path_) &&
                             join(log_path_, log_length, rest_suffix, rest_path_);
    } else {
        placed_ =
            join(log_path_, here ? 0 : directory_length, temporary_file_name, temporary_path_);
    }
    return placed_;
}

// A replacement in steps that was cut off (a power failure, a reset) leaves the files that
// recovery_step tells what to do with; this puts them in order before anything is opened or
// removed, so that the run goes on as usual.
Failure LogReplacement::recover(Start how) {
    platform::Status locked = unexplained;
    if (place_temporary_file()) {
        // Runs whose temporary files share a path look at these files in turn: another run's
        // replacement, under way, would look cut off. The lock goes before the log's lock is
        // waited for, since the run that holds that one waits for this one. A directory that is
        // not there holds nothing a cut-off run left; the log is missing with it, and the open
        // that follows says so.
        locked = lock_temporary_directory();
        if (locked.ok()) {
            Failure failure = recover_locked(how);
            unlock_temporary_directory();
            return failure;
        }
    }
    return gone_or_absent(locked) ? Failure::none()
                                  : Failure::with_message(FatalMessage::cannot_replace_log_file,
                                                          set_aside_path_, Reason::of(locked));
}

Failure LogReplacement::recover_locked(Start how) {
    using platform::Presence;
    using platform::Record;
    const Record record = record_found();
    found_set_aside_ = set_aside_found(record);
    const Presence set_aside = platform::presence(found_set_aside_);
    if (set_aside == Presence::absent) {
        return Failure::none();
    }
    // A log under one of the program's own names is never set aside or put back; the commit
    // refuses it before anything moves.
    if (set_aside == Presence::present &&
        (platform::names_same_file(log_path_, found_set_aside_) ||
         platform::names_same_file(log_path_, temporary_path_))) {
        return Failure::none();
    }
    const platform::RecoveryStep step = platform::recovery_step(
        record, set_aside, platform::presence(temporary_path_), platform::presence(log_path_));
    const Reason reason = how == Start::to_read ? foresee(step) : take_step(step, record);
    if (reason.ok()) {
        return Failure::none();
    }
    // Pieces that another replacement's record names are that log's, or were made from another
    // directory: the reason names the record, which names them.
    const bool others = record == Record::another && step == platform::RecoveryStep::refuse;
    return Failure::with_message(FatalMessage::cannot_replace_log_file,
                                 others ? record_path_ : found_set_aside_,
                                 others ? Reason::by_rule(rule::another_replacement) : reason);
}

// Whose the record of a replacement is, if there is one.
platform::Record LogReplacement::record_found() {
    ReplacementRecord expected;
    if (!describe_replacement(log_path_, temporary_path_, expected)) {
        expected.length = 0;
    }
    return record_at(record_path_, expected, temporary_path_);
}

// Without a record, the pieces are an earlier version's, under its names, or one named after the
// log whose record went after its delete, which the system finishes once nobody holds it open.
const char* LogReplacement::set_aside_found(platform::Record record) const {
    if (record == platform::Record::none &&
        (!capabilities.set_aside_beside_log ||
         platform::presence(set_aside_path_) == platform::Presence::absent)) {
        return earlier_set_aside();
    }
    return set_aside_path_;
}

// Takes the step on the pieces found, and once they are in order, forgets their record.
Reason LogReplacement::take_step(platform::RecoveryStep step, platform::Record record) {
    using platform::RecoveryStep;
    platform::Status status;
    switch (step) {
        case RecoveryStep::nothing:
            return {};
        case RecoveryStep::finish_replacement:
            status = platform::rename(temporary_path_, log_path_);
            if (!status.ok()) {
                return Reason::of(status);
            }
            // The log is the new one now; a copy that will not go is stale for the next run.
            status = platform::remove(found_set_aside_);
            break;
        case RecoveryStep::delete_set_aside:
            // Deleted before the temporary file exists, so that the three files are never found
            // together after a cut in this run's pass.
            status = platform::remove(found_set_aside_);
            if (!gone_or_absent(status)) {
                return Reason::of(status);
            }
            break;
        case RecoveryStep::restore_set_aside:
            status = platform::rename(found_set_aside_, log_path_);
            if (!status.ok()) {
                return Reason::of(status);
            }
            break;
        case RecoveryStep::refuse:
            return Reason::by_rule(rule::cut_off_replacement);
    }
    if (record == platform::Record::this_replacement && gone_or_absent(status)) {
        forget_record();
    }
    return {};
}

const char* LogReplacement::earlier_set_aside() const {
    return capabilities.set_aside_beside_log ? earlier_set_aside_path_ : set_aside_path_;
}

void LogReplacement::forget_record() {
    platform::remove(record_path_);
}

// A run that only reads the log takes no step: it notes the one a trim would take, and reads the
// file that the step would give the log's name, which a trim would then judge.
Reason LogReplacement::foresee(platform::RecoveryStep step) {
    recovery_ahead_ = step;
    if (step == platform::RecoveryStep::finish_replacement) {
        read_path_ = temporary_path_;
    } else if (step == platform::RecoveryStep::restore_set_aside) {
        read_path_ = found_set_aside_;
    }
    return step == platform::RecoveryStep::refuse ? Reason::by_rule(rule::cut_off_replacement)
                                                  : Reason{};
}

// Opens the log, and where other processes run, locks it, waiting a bounded time for any other
// process that holds its lock. A run that held the lock before this one may have put a new file
// under the name meanwhile; the lock taken is then on the old file, which nobody will look at
// again, and the new one is locked instead. Runs that keep replacing the log, each taking its
// lock first, cannot hold this one off for longer than one wait for the lock.
Failure LogReplacement::open_log() {
    const std::int64_t deadline = deadline_after_milliseconds(lock_wait_milliseconds);
    platform::Status opened = {platform::Problem::timed_out, 0};
    wait_until(deadline, [&] {
        bool done = false;
        opened = open_and_lock_log(deadline, done);
        return done;
    });
    if (opened.ok()) {
        return Failure::none();
    }
    return Failure::with_message(opened.problem == platform::Problem::timed_out
                                     ? FatalMessage::cannot_lock_log_file
                                     : FatalMessage::cannot_find_log_file,
                                 log_path_, Reason::of(opened));
}

// One attempt of open_log: `done` unless the log is to be opened again.
platform::Status LogReplacement::open_and_lock_log(std::int64_t deadline, bool& done) {
    const platform::Result<platform::FileHandle> opened =
        platform::open_for_reading(read_path_, platform::Opening::log);
    // Another run holds the new log by its lease for a few milliseconds, and an open that may not
    // block is refused meanwhile.
    if (opened.status.problem == platform::Problem::busy) {
        return opened.status;
    }
    done = true;
    if (!opened.ok()) {
        return opened.status;
    }
    old_log_ = opened.value;
    if constexpr (!capabilities.locks) {
        return {};
    }
    const platform::Status locked =
        lock_telling(old_log_, deadline, {log_path_, waiting::for_log_lock});
    if (!locked.ok()) {
        close_once(old_log_);
        return locked;
    }
    const platform::Result<platform::FileInfo> file = platform::info(old_log_);
    const platform::Result<platform::FileInfo> named = platform::info_at(read_path_);
    if (!file.ok() || !named.ok()) {
        close_once(old_log_);
        return file.ok() ? named.status : file.status;
    }
    if (file.value.identity == named.value.identity) {
        return {};
    }
    close_once(old_log_);
    done = false;
    return {platform::Problem::timed_out, 0};
}

// A log that claims far more than anybody wrote to it would be read as zeros for hours.
Failure LogReplacement::check_holes() {
    if constexpr (capabilities.file_identity) {
        const platform::Result<platform::FileInfo> opened = platform::info(old_log_);
        if (!opened.ok()) {
            return Failure::with_message(FatalMessage::cannot_read_log_file, log_path_,
                                         Reason::of(opened.status));
        }
        if (platform::hole_bytes(old_log_, hole_limit_bytes + 1) > hole_limit_bytes) {
            return Failure::with_message(FatalMessage::cannot_read_log_file, log_path_,
                                         Reason::by_rule(rule::holes));
        }
        read_limit_ = opened.value.size + growth_limit_bytes;
        if constexpr (capabilities.leases) {
            start_size_ = opened.value.size;
        }
    }
    return Failure::none();
}

// Whether removing whatever has the temporary file's name would remove the log: the name is one
// of the log's own, however the log's path spells it. Another name of the log (a hard link) may
// go, since the log keeps its own. When it cannot be told, the answer is yes.
bool LogReplacement::temporary_is_the_log() const {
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
           (!directory_of(log_path_, log_directory) ||
            !directory_of(temporary_path_, temporary_directory) ||
            platform::names_same_file(log_directory, temporary_directory));
}

platform::Status LogReplacement::lock_temporary_directory() {
    if constexpr (capabilities.locks) {
        char directory[platform::path_capacity];
        if (!directory_of(temporary_path_, directory)) {
            return unexplained;
        }
        const platform::Result<platform::FileHandle> lock = platform::lock_directory(
            directory, deadline_after_milliseconds(lock_wait_milliseconds));
        if (!lock.ok()) {
            return lock.status;
        }
        directory_lock_ = lock.value;
    }
    return {};
}

void LogReplacement::unlock_temporary_directory() {
    if (is_open(directory_lock_)) {
        platform::unlock_directory(directory_lock_);
        directory_lock_.native = platform::no_file;
    }
}

// The name is fixed, so anyone who may write the directory may have planted a link there: the
// leftover name goes, and the new file is made exclusively, so that nothing is written through a
// symbolic link or into a file that a hard link shares. A directory in the way stays and makes
// the creation fail. Runs whose temporary files have one path take turns, so that none removes or
// renames another one's unfinished file: through the lock of the file itself where the platform
// can (create_own_temporary_file), else through the lock on its directory, held until the new file
// has the log's name.
Failure LogReplacement::create_temporary_file() {
    const auto refused = [this](Reason reason) {
        return Failure::with_message(FatalMessage::cannot_create_temporary_file, temporary_path(),
                                     reason);
    };
    if (!place_temporary_file()) {
        return refused(place_ == platform::TemporaryPlace::not_beside_log
                           ? Reason::by_rule(rule::names_taken)
                           : Reason::of(unexplained));
    }
    if (temporary_is_the_log()) {
        return refused(Reason::by_rule(rule::temporary_is_the_log));
    }
    if constexpr (capabilities.temporary_file_is_the_lock) {
        const platform::Status created = create_own_temporary_file();
        return created.ok() ? Failure::none() : refused(Reason::of(created));
    }
    if (const platform::Status locked = lock_temporary_directory(); !locked.ok()) {
        return refused(Reason::of(locked));
    }
    if (const platform::Status removed = platform::remove(temporary_path_);
        !gone_or_absent(removed)) {
        return refused(Reason::of(removed));
    }
    const platform::Result<platform::FileHandle> created = platform::create_new(temporary_path_);
    if (!created.ok()) {
        return refused(Reason::of(created.status));
    }
    new_log_ = created.value;
    temporary_exists_ = true;
    // Nobody else knows the new file yet, so its lock is free; it is taken before the file is
    // the log, so that a later run or a writer that asks for it waits for the carry-over.
    if constexpr (capabilities.writers_take_the_lock) {
        if (const platform::Status locked = platform::lock(new_log_, 0); !locked.ok()) {
            return refused(Reason::of(locked));
        }
    }
    return Failure::none();
}

bool LogReplacement::named_temporary(const platform::FileInfo& file) const {
    const platform::Result<platform::FileInfo> named = platform::info_at(temporary_path_);
    return named.ok() && named.value.identity == file.identity;
}

// Runs whose temporary files have one path take turns through the lock of the temporary file
// itself, which only the run's user may open: a lock on the directory could be held by anyone
// who may read it. A file under that name that another user owns is no run's and goes at once;
// one of this user's that nobody holds is what a cut-off run left, and goes too; one that
// another run holds is waited for, a bounded time, until it has become the log or is left.
platform::Status LogReplacement::create_own_temporary_file() {
    const std::int64_t deadline = deadline_after_milliseconds(lock_wait_milliseconds);
    platform::Status result = {platform::Problem::timed_out, 0};
    // The waits are the lock's, on a leftover another run holds: the attempts need no pause.
    wait_until(
        deadline,
        [&] {
            const platform::Result<platform::FileHandle> created =
                platform::create_new(temporary_path_);
            if (created.ok()) {
                new_log_ = created.value;
                // Another run may have opened the new file and taken its lock first, taking it
                // for a leftover; it removes it, and this run starts again.
                const platform::Result<platform::FileInfo> made = platform::info(new_log_);
                const platform::Status locked = platform::lock(new_log_, 0);
                if (locked.ok() && made.ok() && named_temporary(made.value)) {
                    temporary_exists_ = true;
                    result = {};
                    return true;
                }
                close_once(new_log_);
                // A lock that fails for another reason than another run's holding it (a file
                // system without locks) fails every time: the file is this run's, and goes with
                // the run.
                if (!locked.ok() && locked.problem != platform::Problem::timed_out) {
                    platform::remove(temporary_path_);
                    result = locked;
                    return true;
                }
            } else if (platform::info_at(temporary_path_).status.problem ==
                       platform::Problem::absent) {
                // Nothing in the way: the creation itself failed (no room, a read-only directory).
                result = created.status;
                return true;
            } else if (platform::presence(record_path_) != platform::Presence::absent) {
                // What has the name may be another log's old log, its records still to be carried
                // over: it goes with its note, by that log's run.
                platform::pause_milliseconds(2);
            } else if (const platform::Status cleared = clear_leftover(deadline); !cleared.ok()) {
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
platform::Status LogReplacement::clear_leftover(std::int64_t deadline) {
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
    const platform::Result<platform::FileInfo> log = platform::info(old_log_);
    platform::Status result;
    if (!found.ok() || !log.ok()) {
        result = found.ok() ? log.status : found.status;
    } else if (found.value.owned_by_another_user || found.value.identity == log.value.identity ||
               (found.value.others_may_open &&
                platform::presence(record_path_) == platform::Presence::absent)) {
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

// Reads `size` bytes of the log from `offset`, a stretch at the most: fewer only at the end of
// the file.
Reason LogReplacement::read_stretch(std::uint64_t offset, std::size_t size, Stretch& into) const {
    into.offset = offset;
    into.size = 0;
    while (into.size < size && into.size < stretch_size) {
        const platform::Result<std::size_t> got = platform::read_at(
            old_log_, offset + into.size, into.bytes + into.size, size - into.size);
        if (!got.ok()) {
            return Reason::of(got.status);
        }
        if (got.value == 0) {
            break;
        }
        into.size += got.value;
    }
    return {};
}

// Whether the log is still the one that was read: the file open as the log still holds every byte
// read from it, its first bytes and the last ones the pass read as they were (a log copied,
// truncated and written again past the size that was read, by a rotation or a writer that keeps
// its own offset, is as long as the one read, yet holds other bytes there), and where `path` is
// given and files have identities, `path` itself names it. Gives the rule by which it is not,
// or null. What writers appended after the part read does not count.
const char* LogReplacement::change_since_read(const char* path) const {
    const platform::Result<std::uint64_t> read_so_far = platform::position(old_log_);
    if (!read_so_far.ok()) {
        return rule::rewritten;
    }
    const std::uint64_t end = read_so_far.value;
    char byte;
    const platform::Result<std::size_t> last_byte =
        end == 0 ? platform::Result<std::size_t>{1, {}}
                 : platform::read_at(old_log_, end - 1, &byte, 1);
    if (!last_byte.ok() || last_byte.value != 1) {
        return rule::rewritten;
    }
    const Stretch* const stretches[] = {&first_stretch_, &last_stretch_};
    for (const Stretch* stretch : stretches) {
        Stretch again;
        if (!read_stretch(stretch->offset, stretch->size, again).ok() ||
            again.size != stretch->size ||
            std::memcmp(again.bytes, stretch->bytes, again.size) != 0) {
            return rule::rewritten;
        }
    }
    if constexpr (capabilities.file_identity) {
        if (path != nullptr) {
            const platform::Result<platform::FileInfo> named = platform::info_at(path);
            const platform::Result<platform::FileInfo> opened = platform::info(old_log_);
            if (!named.ok() || !opened.ok() || !(named.value.identity == opened.value.identity) ||
                opened.value.size < end) {
                return rule::moved;
            }
        }
    }
    return nullptr;
}

Meanwhile LogReplacement::between_readings(Pass& pass) {
    pass_ = &pass;
    return {[](void* replacement) {
                static_cast<LogReplacement*>(replacement)->wait_for_half_line();
            },
            this};
}

// Waits until the log grows past what the pass read, a bounded time, where its last line waits for
// the rest of its date.
void LogReplacement::wait_for_half_line() {
    if constexpr (!capabilities.leases) {
        return;
    }
    if (pass_ == nullptr || pass_->waiting_line() != Pass::WaitingLine::date_incomplete) {
        return;
    }
    const std::uint64_t read = pass_->lines().read_so_far();
    wait_until(
        deadline_after_milliseconds(half_line_wait_milliseconds),
        [&] {
            const platform::Result<platform::FileInfo> opened = platform::info(old_log_);
            return !opened.ok() || opened.value.size > read;
        },
        5);
}

Failure LogReplacement::make_new_log_durable(const char* path) {
    const platform::Status synced = platform::sync(new_log_);
    return synced.ok() ? Failure::none()
                       : Failure::with_message(FatalMessage::cannot_write_temporary_file, path,
                                               Reason::of(synced));
}

Failure LogReplacement::replace(Pass& pass) {
    if constexpr (capabilities.exchange_in_one_step) {
        if (Failure failure = carry_rest_in(pass); failure.stops_the_run()) {
            return failure;
        }
    }
    // The bulk of the new log reaches the disk before the log is held quiet, so that the writers
    // held meanwhile wait for little more than the tail.
    if (Failure failure = make_new_log_durable(temporary_path_); failure.stops_the_run()) {
        return failure;
    }
    const std::uint64_t read = pass.lines().read_so_far();
    const std::uint64_t last_offset = read > stretch_size ? read - stretch_size : 0;
    if (const Reason reason =
            read_stretch(last_offset, static_cast<std::size_t>(read - last_offset), last_stretch_);
        !reason.ok()) {
        return Failure::with_message(FatalMessage::cannot_read_log_file, log_path_, reason);
    }
    // NULs at the end of what was read may be room that a writer has made and not yet filled:
    // what it writes there is no rewrite, and the pass reads them again (check_bytes_read).
    while (last_stretch_.size > 0 && last_stretch_.bytes[last_stretch_.size - 1] == '\0') {
        --last_stretch_.size;
    }
    if (Failure failure = hold_quiet(); failure.stops_the_run()) {
        return failure;
    }
    // Where the run does not follow the old log, nobody finishes a line still without its
    // newline, and it is judged with the tail.
    if (Failure failure = read_the_tail(
            pass, capabilities.follow_file_after_rename ? LastLine::waits : LastLine::judged);
        failure.stops_the_run()) {
        return failure;
    }
    if constexpr (capabilities.leases) {
        if (Failure failure = check_bytes_read(pass.lines()); failure.stops_the_run()) {
            return failure;
        }
    }
    if constexpr (capabilities.exchange_in_one_step) {
        if (Failure failure = note_carry_over(pass); failure.stops_the_run()) {
            return failure;
        }
    }
    if (Failure failure = commit(); failure.stops_the_run()) {
        return failure;
    }
    if constexpr (capabilities.exchange_in_one_step) {
        forget_rest();
    }
    if constexpr (!capabilities.follow_file_after_rename) {
        finish();
        return Failure::none();
    }
    return end_after_exchange(pass);
}

// Where the platform follows the old log: the records that still reach it are carried over to
// the new log as it is open now, under the log's name (carry_over.cpp), and reach the disk before
// anyone else may write after them; then the leases go.
Failure LogReplacement::end_after_exchange(Pass& pass) {
    const std::uint64_t kept_before = pass.kept_records();
    pass.kept().write_to(new_log_, log_path_);
    if constexpr (capabilities.exchange_in_one_step) {
        guard_carry_over();
    }
    Failure failure = carry_over(pass);
    // A rotation that copied the old log and truncated it after the exchange (it waited for the
    // lease) meant the log to hold only what is written after it.
    const bool rotated =
        !failure.stops_the_run() && leases_held_ && change_since_read(nullptr) != nullptr;
    if (rotated) {
        failure = follow_rotation(pass);
    }
    // Under the leases the new log is made durable before anyone else may write to it, whatever
    // was carried; without them, only what was carried needs it, the rest went with the commit.
    if (leases_held_ || pass.kept_records() > kept_before) {
        if (Failure synced = make_new_log_durable(log_path_);
            synced.stops_the_run() && !failure.stops_the_run()) {
            failure = synced;
        }
    }
    if constexpr (capabilities.exchange_in_one_step) {
        end_carry_over_guard();
        // A carry-over that could not read the old log or write the new one (a full disk) leaves
        // both with the note, which tells the next run exactly what is left to carry.
        if (failure.has_message() && !rotated &&
            (failure.message() == FatalMessage::cannot_read_log_file ||
             failure.message() == FatalMessage::cannot_write_temporary_file)) {
            leave_rest_to_next_run();
        }
        end_carry_over();
    }
    if (leases_held_ && !let_new_log_go()) {
        say_note(note::new_lease_broken);
    }
    finish();
    if (failure.stops_the_run() || !rotated) {
        return failure;
    }
    return Failure::with_message(FatalMessage::cannot_replace_log_file, log_path_,
                                 Reason::by_rule(rule::truncated_during_replacement));
}

// After the pass, where leases may be had: waits, as long as for the lock at the most, until
// nobody has the log open for writing, and holds it so with a read lease, and the new file with a
// write lease, until the carry-over. The log's lock stays held meanwhile, so that no other run
// starts on the log; a run or a reader that waits for it holds the log open for reading only,
// which the lease allows. Writers that always have the log open between them, or that wait for
// the run's lock holding it open, never let the lease be had: where none of them has been seen
// keeping it open throughout (writer_watch.hpp), the run holds the new file alone and goes on, and
// the old log, which only writers that opened it before the exchange still write, is followed
// until its lease can be had. A process that keeps the log open for writing stops the run here.
Failure LogReplacement::hold_quiet() {
    if constexpr (!capabilities.leases) {
        return Failure::none();
    }
    WriterWatch watch;
    const std::int64_t deadline = deadline_after_milliseconds(lock_wait_milliseconds);
    const bool decided = wait_for_others_backing_off(
        deadline, {log_path_, waiting::for_writers}, writer_watch_milliseconds,
        lease_attempt_longest_milliseconds, [&] {
        const platform::Status leased = platform::take_lease(old_log_, platform::LeaseKind::read);
        if (leased.ok()) {
            old_lease_since_ = platform::monotonic_milliseconds();
            leases_held_ = hold_new_log();
            old_lease_held_ = leases_held_;
            if (!leases_held_) {
                platform::release_lease(old_log_);
            }
            return true;
        }
        if (leased.problem != platform::Problem::busy) {
            return true;
        }
        const std::int64_t now = platform::monotonic_milliseconds();
        if (now < watch.next_look()) {
            return false;
        }
        watch.look(platform::writers_of(old_log_), platform::lock_waiters(old_log_), now);
        watch.finished_look(platform::monotonic_milliseconds());
        if (watch.seen(now) == WritersSeen::waiting) {
            return false;
        }
        leases_held_ = hold_new_log();
        return true;
    });
    if (!decided) {
        return Failure::with_message(
            FatalMessage::cannot_lock_log_file, log_path_,
            Reason::by_rule(rule::held_open, platform::Status{platform::Problem::busy, 0}));
    }
    return Failure::none();
}

// Nobody else knows the new file yet, so only a file system that gives read leases and no write
// leases refuses this one; the run then goes on without leases.
bool LogReplacement::hold_new_log() {
    if (!platform::take_lease(new_log_, platform::LeaseKind::write).ok()) {
        return false;
    }
    new_lease_since_ = platform::monotonic_milliseconds();
    return true;
}

// The pass may have read, as NULs, bytes that a writer had made room for and not yet written (one
// that maps the log, or extends it and then writes into it): where it read any past the log's
// start, they are counted again under the read lease, when nobody writes, from the first of them
// on. Another count, or no lease to count under, means that what was read is not what the log
// holds, and the run refuses before the exchange.
Failure LogReplacement::check_bytes_read(const LineScanner& lines) const {
    if (lines.nul_bytes() == 0) {
        return Failure::none();
    }
    const auto refused = [this] {
        return Failure::with_message(FatalMessage::cannot_replace_log_file, log_path_,
                                     Reason::by_rule(rule::filled_after_read));
    };
    if (!old_lease_held_) {
        return refused();
    }
    std::uint64_t count = 0;
    for (std::uint64_t offset = lines.first_nul_byte(); offset < lines.read_so_far();) {
        char bytes[4096];
        const std::uint64_t left = lines.read_so_far() - offset;
        const platform::Result<std::size_t> got = platform::read_at(
            old_log_, offset, bytes, left < sizeof bytes ? static_cast<std::size_t>(left)
                                                         : sizeof bytes);
        if (!got.ok() || got.value == 0) {
            return refused();
        }
        for (std::size_t index = 0; index < got.value; ++index) {
            count += bytes[index] == '\0' ? 1 : 0;
        }
        offset += got.value;
    }
    return count == lines.nul_bytes() ? Failure::none() : refused();
}

// Gives the new file the log's attributes, makes it durable and puts it in the log's place,
// provided the log is still the one read: an administrator may have rotated it meanwhile. Under
// the leases nobody can have cut or rewritten the log since the tail was read, and what is
// checked now holds until the exchange; without them, the check after the exchange finds a
// rotation that comes later.
Failure LogReplacement::commit() {
    if (const char* changed = change_since_read(log_path_); changed != nullptr) {
        return Failure::with_message(FatalMessage::cannot_replace_log_file, log_path_,
                                     Reason::by_rule(changed));
    }
    // A log its owner marked as one that must not change is not replaced.
    if (const platform::Result<platform::FileInfo> log = platform::info(old_log_);
        log.ok() && log.value.read_only) {
        return Failure::with_message(
            FatalMessage::cannot_replace_log_file, log_path_,
            Reason::by_rule(rule::read_only, {platform::Problem::not_allowed, 0}));
    }
    // The temporary file reaches the disk before it takes the log's name, so that a power cut
    // leaves either the old log or the complete new one under that name: its records first, then
    // its attributes. Those come in the last step before the exchange, so that the file is its
    // user's alone until then, and a run cut off earlier leaves nothing others may open and lock.
    if (Failure failure = make_new_log_durable(temporary_path_); failure.stops_the_run()) {
        return failure;
    }
    // A file that cannot be given the log's owner does not take its place: it could shut the
    // log's writer out.
    const platform::Status attributes =
        platform::carry_attributes(old_log_, log_path_, new_log_, temporary_path_);
    if (!attributes.ok()) {
        return attributes.problem == platform::Problem::not_allowed
                   ? Failure::with_message(FatalMessage::cannot_replace_log_file, log_path_,
                                           Reason::by_rule(rule::owner_not_given, attributes))
                   : Failure::with_message(FatalMessage::cannot_write_temporary_file,
                                           temporary_path_, Reason::of(attributes));
    }
    if (Failure failure = make_new_log_durable(temporary_path_); failure.stops_the_run()) {
        return failure;
    }
    if constexpr (!capabilities.rename_open_replacement) {
        const platform::Status closed = platform::close(new_log_);
        new_log_.native = platform::no_file;
        if (!closed.ok()) {
            return Failure::with_message(FatalMessage::cannot_write_temporary_file, temporary_path_,
                                         Reason::of(closed));
        }
    }
    if constexpr (!capabilities.rename_open_log) {
        close_once(old_log_);
    }
    if (Failure failure = put_in_place(); failure.stops_the_run()) {
        return failure;
    }
    temporary_exists_ = false;
    // Where the replacement went in steps, the old log keeps the set-aside name until the run is
    // done with it, and the next run that shares the name waits until then.
    if constexpr (capabilities.exchange_in_one_step) {
        unlock_temporary_directory();
    }
    // A writer waiting for the old log's lock now appends its record there, where the run still
    // finds it; its next record waits for the new log's lock. A failed unlock only means that such
    // a writer waits until the old log is closed.
    if constexpr (capabilities.writers_take_the_lock) {
        platform::unlock(old_log_);
    }
    // Makes the rename itself durable. Its failure is not the run's: the rename has happened, and
    // a power cut before the directory reaches the disk brings back the whole old log, which is
    // one of the two states a run may leave.
    char directory[platform::path_capacity];
    if (directory_of(log_path_, directory)) {
        platform::sync_directory(directory);
    }
    // The new file was closed for the replacement: the records carried over go to it by its new
    // name. Should it not open, none can be carried over, and one that reaches the old log then
    // fails the run.
    if constexpr (capabilities.follow_file_after_rename) {
        if (!is_open(new_log_)) {
            const platform::Result<platform::FileHandle> reopened =
                platform::open_for_appending(log_path_);
            if (reopened.ok()) {
                new_log_ = reopened.value;
            }
        }
    }
    return Failure::none();
}

// Gives the new file the log's name, where names can be exchanged in one step, else in steps
// through the copy set aside.
Failure LogReplacement::put_in_place() {
    if constexpr (capabilities.exchange_in_one_step) {
        return exchange_names();
    }
    return replace_in_steps();
}

// The names are exchanged in one step, and what came out under the temporary name is then
// checked: a rotation that slips in after the first check is found there, and the exchange is
// undone.
Failure LogReplacement::exchange_names() {
    const auto refused = [this](Reason reason) {
        return Failure::with_message(FatalMessage::cannot_replace_log_file, log_path_, reason);
    };
    const platform::Status exchanged = platform::exchange(temporary_path_, log_path_);
    if (exchanged.ok()) {
        // The old log keeps the temporary name while its note is held, until its records are
        // carried over; elsewhere its last name goes, and its handle keeps it readable.
        const char* changed = change_since_read(temporary_path_);
        if (changed == nullptr && is_open(note_)) {
            old_log_named_ = true;
            return Failure::none();
        }
        if (changed == nullptr) {
            const platform::Status removed = platform::remove(temporary_path_);
            if (removed.ok()) {
                return Failure::none();
            }
            changed = rule::moved;
        }
        // Back as it was: the file found under the log's name returns to it, and the new file,
        // under the temporary name again, is removed. Where neither way back works, the temporary
        // name holds that other file, and both stay as they are, with the note, which tells the
        // next run that they are no leftover of a pass.
        if (!platform::exchange(temporary_path_, log_path_).ok() &&
            !platform::rename(temporary_path_, log_path_).ok()) {
            temporary_exists_ = false;
            close_once(note_);
        }
        return refused(Reason::by_rule(changed));
    }
    // Only a file system that cannot exchange names goes on to the plain rename, right after the
    // check.
    if (exchanged.problem != platform::Problem::unsupported) {
        return refused(Reason::of(exchanged));
    }
    const platform::Status renamed = platform::rename(temporary_path_, log_path_);
    return renamed.ok() ? Failure::none() : refused(Reason::of(renamed));
}

// The log is set aside under a known name while the new file takes its name, so that every
// failure leaves a complete log under a known name.
Failure LogReplacement::replace_in_steps() {
    const auto refused = [this](Reason reason) {
        return Failure::with_message(FatalMessage::cannot_replace_log_file, log_path_, reason);
    };
    // A copy set aside that is not the log can only be left from a run cut off after its
    // replacement was in place; a log of that name cannot be set aside under it, nor one under
    // the record's name hold it.
    if (platform::names_same_file(log_path_, set_aside_path_) ||
        platform::names_same_file(log_path_, earlier_set_aside()) ||
        platform::names_same_file(log_path_, record_path_)) {
        return refused(Reason::by_rule(rule::log_is_set_aside_name));
    }
    if (const platform::Status removed = platform::remove(set_aside_path_);
        !gone_or_absent(removed)) {
        return refused(Reason::of(removed));
    }
    // The record reaches the disk before the first rename, so that whatever a cut leaves is
    // known as this log's.
    ReplacementRecord record;
    if (!describe_replacement(log_path_, temporary_path_, record)) {
        return refused(Reason::of(unexplained));
    }
    if (const platform::Status written = write_record(record_path_, record, temporary_path_);
        !written.ok()) {
        forget_record();
        return refused(Reason::of(written));
    }
    const platform::Status replaced =
        platform::replace_keeping_backup(log_path_, temporary_path_, set_aside_path_);
    if (replaced.ok()) {
        return Failure::none();
    }
    if (replaced.problem == platform::Problem::half_done) {
        // The old log is under the set-aside name and its own name is free: the new log moves on
        // into it, or failing that the old one moves back.
        if (platform::rename(temporary_path_, log_path_).ok()) {
            return Failure::none();
        }
        if (!platform::rename(set_aside_path_, log_path_).ok()) {
            // The files stay as a cut between the two renames leaves them, with their record, for
            // the next run to finish. Without the temporary file, a new log started by the writer
            // would make the whole old log under the set-aside name look stale.
            temporary_exists_ = false;
            return refused(Reason::of(replaced));
        }
    }
    forget_record();
    return refused(Reason::of(replaced));
}

// Ends a committed replacement: closes both files, which lets their locks go, and removes the
// copy set aside.
void LogReplacement::finish() {
    // Both closes come after the sync that counts, or after nothing was written at all: a failed
    // one loses nothing.
    close_once(new_log_);
    close_once(old_log_);
    // Once the old log is closed, the copy set aside can go; should it stay, the next run
    // removes it.
    if constexpr (!capabilities.exchange_in_one_step) {
        if (gone_or_absent(platform::remove(set_aside_path_))) {
            forget_record();
        }
    }
    unlock_temporary_directory();
}
