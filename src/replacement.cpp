// The replacement protocol, once for every platform.
#include "replacement.hpp"

#include <cstring>

#include "platform/stepwise_replacement.hpp"

namespace {

using platform::capabilities;

// The name under which the log waits while a replacement in steps gives its name to the new one;
// whenever the log is not under its own name, it is complete under this one.
constexpr char set_aside_name[] = "quelvant.old";

// How often the old log's size is looked at while the run follows it.
constexpr int growth_poll_milliseconds = 2;

bool failed(const platform::Status& status) {
    return !status.ok();
}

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
bool join(const char* prefix, std::size_t prefix_length, const char* name,
          char (&path)[platform::path_capacity]) {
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

// The rules by which the replacement refuses, as the reason line gives them.
constexpr char rotated_rule[] =
    "moved or cut short during the run; both files are left as they are";
constexpr char attributes_rule[] =
    "may not be replaced: the new log cannot be given its owner and group, or it is read-only";
constexpr char temporary_is_log_rule[] = "the log itself; a log needs a name of its own";
constexpr char shared_path_rule[] =
    "users other than its owner may change the directories on its path, or it is root's in "
    "another user's directory; the manual's SECURITY tells what a root run trims";
constexpr char holes_rule[] = "holds more holes than a log can (see step 6 in the manual)";
constexpr char cut_off_rule[] =
    "left by a replacement that was cut off; the manual's FILES tells how to join the files";

std::int64_t deadline_after(int seconds) {
    return platform::monotonic_milliseconds() + static_cast<std::int64_t>(seconds) * 1000;
}

}  // namespace

LogReplacement::~LogReplacement() {
    close_once(temporary_);
    if (temporary_exists_) {
        platform::remove(temporary_path_);
    }
    unlock_temporary_directory();
    close_once(log_);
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
    if (!directory_of(log_path_, log_directory) ||
        !join(log_path_, capabilities.set_aside_beside_log ? directory_length : 0, set_aside_name,
              set_aside_path_)) {
        return false;
    }
    const bool here = !beside_log_ && platform::rename_reaches(".", log_directory);
    placed_ = join(log_path_, here ? 0 : directory_length, temporary_name_, temporary_path_);
    return placed_;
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

// Whether `path` itself is the file open as the log, and that file still holds at least the
// bytes read from it. A log moved away, replaced or cut shorter by a rotation fails this.
bool LogReplacement::is_the_log_read(const char* path) const {
    const platform::Result<platform::FileInfo> named = platform::info_at(path);
    const platform::Result<platform::FileInfo> opened = platform::info(log_);
    const platform::Result<std::uint64_t> read_so_far = platform::position(log_);
    return named.ok() && opened.ok() && read_so_far.ok() &&
           named.value.identity == opened.value.identity && opened.value.size >= read_so_far.value;
}

platform::Status LogReplacement::lock_temporary_directory() {
    if constexpr (capabilities.locks) {
        char directory[platform::path_capacity];
        if (!directory_of(temporary_path_, directory)) {
            return platform::Status{platform::Problem::failed, 0};
        }
        const platform::Result<platform::FileHandle> lock =
            platform::lock_directory(directory, deadline_after(lock_wait_seconds));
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

// A replacement in steps that was cut off (a power failure, a reset) leaves the files that
// recovery_step tells what to do with; this puts them in order before anything is opened or
// removed, so that the run goes on as usual.
platform::Status LogReplacement::recover() {
    if (!place_temporary_file()) {
        return platform::Status{platform::Problem::failed, 0};
    }
    // Runs whose temporary files share a path look at these files in turn: another run's
    // replacement, under way, would look cut off. The lock goes before the log's lock is waited
    // for, since the run that holds that one waits for this one.
    if (const platform::Status locked = lock_temporary_directory(); !locked.ok()) {
        // A directory that is not there holds nothing a cut-off run left; the log is missing
        // with it, and the open that follows says so.
        return locked.problem == platform::Problem::absent ? platform::Status{} : locked;
    }
    const platform::Status recovered = recover_locked();
    unlock_temporary_directory();
    return recovered;
}

platform::Status LogReplacement::recover_locked() {
    using platform::Presence;
    using platform::RecoveryStep;
    const Presence set_aside = platform::presence(set_aside_path_);
    if (set_aside == Presence::absent) {
        return {};
    }
    // A log under one of the program's own names is never set aside or put back; the commit
    // refuses it before anything moves.
    if (set_aside == Presence::present && (platform::names_same_file(log_path_, set_aside_path_) ||
                                           platform::names_same_file(log_path_, temporary_path_))) {
        return {};
    }
    switch (platform::recovery_step(set_aside, platform::presence(temporary_path_),
                                    platform::presence(log_path_))) {
        case RecoveryStep::nothing:
            return {};
        case RecoveryStep::finish_replacement: {
            const platform::Status renamed = platform::rename(temporary_path_, log_path_);
            if (renamed.ok()) {
                // The log is the new one now; a copy that will not go is stale for the next run.
                platform::remove(set_aside_path_);
            }
            return renamed;
        }
        case RecoveryStep::delete_set_aside: {
            // Deleted before the temporary file exists, so that the three files are never found
            // together after a cut in this run's pass.
            const platform::Status removed = platform::remove(set_aside_path_);
            return gone_or_absent(removed) ? platform::Status{} : removed;
        }
        case RecoveryStep::restore_set_aside:
            return platform::rename(set_aside_path_, log_path_);
        case RecoveryStep::refuse:
            break;
    }
    return platform::Status{platform::Problem::failed, 0};
}

// Opens the log, and where other processes run, locks it, waiting a bounded time for any other
// process that holds its lock. A run that held the lock before this one may have put a new file
// under the name meanwhile; the lock taken is then on the old file, which nobody will look at
// again, and the new one is locked instead. Runs that keep replacing the log, each taking its
// lock first, cannot hold this one off for longer than one wait for the lock.
platform::Status LogReplacement::open_log() {
    const std::int64_t deadline = deadline_after(lock_wait_seconds);
    for (;;) {
        const platform::Result<platform::FileHandle> opened =
            platform::open_for_reading(log_path_, platform::Opening::log);
        // Another run holds the new log by its lease for a few milliseconds, and an open that
        // may not block is refused meanwhile.
        if (opened.status.problem == platform::Problem::busy &&
            platform::monotonic_milliseconds() < deadline) {
            platform::pause_milliseconds(1);
            continue;
        }
        if (!opened.ok()) {
            return opened.status;
        }
        log_ = opened.value;
        if constexpr (!capabilities.locks) {
            return {};
        }
        const platform::Status locked = platform::lock(log_, deadline);
        if (!locked.ok()) {
            close_once(log_);
            return locked;
        }
        const platform::Result<platform::FileInfo> file = platform::info(log_);
        const platform::Result<platform::FileInfo> named = platform::info_at(log_path_);
        if (!file.ok() || !named.ok()) {
            close_once(log_);
            return file.ok() ? named.status : file.status;
        }
        if (file.value.identity == named.value.identity) {
            return {};
        }
        close_once(log_);
        if (platform::monotonic_milliseconds() >= deadline) {
            return platform::Status{platform::Problem::timed_out, 0};
        }
    }
}

// The name is fixed, so anyone who may write the directory may have planted a link there: the
// leftover name goes, and the new file is made exclusively, so that nothing is written through a
// symbolic link or into a file that a hard link shares. A directory in the way stays and makes
// the creation fail. Runs whose temporary files have one path take turns, so that none removes or
// renames another one's unfinished file: through the lock of the file itself where the platform
// can (create_own_temporary_file), else through the lock on its directory, held until the new file
// has the log's name.
platform::Status LogReplacement::create_temporary_file() {
    if (!place_temporary_file()) {
        return platform::Status{platform::Problem::failed, 0};
    }
    if (temporary_is_the_log()) {
        rule_ = temporary_is_log_rule;
        return platform::Status{platform::Problem::failed, 0};
    }
    if constexpr (capabilities.temporary_file_is_the_lock) {
        return create_own_temporary_file();
    }
    if (const platform::Status locked = lock_temporary_directory(); !locked.ok()) {
        return locked;
    }
    const platform::Status removed = platform::remove(temporary_path_);
    if (!gone_or_absent(removed)) {
        return removed;
    }
    const platform::Result<platform::FileHandle> created = platform::create_new(temporary_path_);
    if (!created.ok()) {
        return created.status;
    }
    temporary_ = created.value;
    temporary_exists_ = true;
    // Nobody else knows the new file yet, so its lock is free; it is taken before the file is
    // the log, so that a later run or a writer that asks for it waits for the carry-over.
    if constexpr (capabilities.writers_take_the_lock) {
        const platform::Status locked = platform::lock(temporary_, 0);
        if (!locked.ok()) {
            return locked;
        }
    }
    return {};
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
    const std::int64_t deadline = deadline_after(lock_wait_seconds);
    for (;;) {
        const platform::Result<platform::FileHandle> created =
            platform::create_new(temporary_path_);
        if (created.ok()) {
            temporary_ = created.value;
            // Another run may have opened the new file and taken its lock first, taking it for a
            // leftover; it removes it, and this run starts again.
            const platform::Result<platform::FileInfo> made = platform::info(temporary_);
            const platform::Status locked = platform::lock(temporary_, 0);
            if (locked.ok() && made.ok() && named_temporary(made.value)) {
                temporary_exists_ = true;
                return {};
            }
            close_once(temporary_);
            // A lock that fails for another reason than another run's holding it (a file system
            // without locks) fails every time: the file is this run's, and goes with the run.
            if (!locked.ok() && locked.problem != platform::Problem::timed_out) {
                platform::remove(temporary_path_);
                return locked;
            }
        } else if (platform::info_at(temporary_path_).status.problem == platform::Problem::absent) {
            // Nothing in the way: the creation itself failed (no room, a read-only directory).
            return created.status;
        } else if (const platform::Status cleared = clear_leftover(deadline); !cleared.ok()) {
            return cleared;
        }
        if (platform::monotonic_milliseconds() >= deadline) {
            return platform::Status{platform::Problem::timed_out, 0};
        }
    }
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
    const platform::Result<platform::FileInfo> log = platform::info(log_);
    platform::Status result;
    if (!found.ok() || !log.ok()) {
        result = found.ok() ? log.status : found.status;
    } else if (found.value.owned_by_another_user || found.value.identity == log.value.identity) {
        // Another name of the log is no run's temporary file either, and its lock is this run's.
        const platform::Status removed = platform::remove(temporary_path_);
        result = gone_or_absent(removed) ? platform::Status{} : removed;
    } else if (const platform::Status locked = platform::lock(leftover, deadline); !locked.ok()) {
        result = locked;
    } else if (named_temporary(found.value)) {
        const platform::Status removed = platform::remove(temporary_path_);
        result = gone_or_absent(removed) ? platform::Status{} : removed;
    }
    close_once(leftover);
    return result;
}

Failure LogReplacement::start() {
    // Before anything is looked at under the log's path: where other users could turn what the
    // run does to it, the run takes on the one user who may, or stops.
    const platform::Result<platform::TemporaryPlace> secured = platform::secure_log_path(log_path_);
    if (!secured.ok()) {
        cause_ = secured.status;
        switch (secured.status.problem) {
            case platform::Problem::not_allowed:
                rule_ = shared_path_rule;
                return failure(FatalMessage::cannot_replace_log_file, log_path_);
            default:
                return failure(FatalMessage::cannot_find_log_file, log_path_);
        }
    }
    beside_log_ = secured.value == platform::TemporaryPlace::beside_log;
    // Before anything is opened or removed: a run cut off in its replacement may have left the
    // log's records under other names.
    if constexpr (!capabilities.exchange_in_one_step) {
        if (const platform::Status recovered = recover(); failed(recovered)) {
            cause_ = recovered;
            // Only the files that no rule puts together come back without a system's answer.
            rule_ = recovered.problem == platform::Problem::failed && recovered.system_error == 0
                        ? cut_off_rule
                        : nullptr;
            return failure(FatalMessage::cannot_replace_log_file, set_aside_path_);
        }
    }
    if (const platform::Status opened = open_log(); failed(opened)) {
        cause_ = opened;
        return failure(opened.problem == platform::Problem::timed_out
                           ? FatalMessage::cannot_lock_log_file
                           : FatalMessage::cannot_find_log_file,
                       log_path_);
    }
    // A log that claims far more than anybody wrote to it would be read as zeros for hours.
    if constexpr (capabilities.file_identity) {
        const platform::Result<platform::FileInfo> opened = platform::info(log_);
        if (!opened.ok() || platform::hole_bytes(log_, hole_limit_bytes + 1) > hole_limit_bytes) {
            cause_ = opened.status;
            rule_ = opened.ok() ? holes_rule : nullptr;
            return failure(FatalMessage::cannot_read_log_file, log_path_);
        }
        read_limit_ = opened.value.size + growth_limit_bytes;
    }
    if (const platform::Status created = create_temporary_file(); failed(created)) {
        cause_ = created;
        return failure(FatalMessage::cannot_create_temporary_file, temporary_path());
    }
    return Failure();
}

bool LogReplacement::make_durable() {
    cause_ = platform::sync(temporary_);
    return cause_.ok();
}

// Gives the new file the log's name, but only if that name still leads to the log that was
// read. Where names can be exchanged, they are, in one step, and what came out under the
// temporary name is then checked: a rotation that slips in after the first check is found there,
// and the exchange is undone. Elsewhere the log is set aside under a known name while the new
// file takes its name, so that every failure leaves a complete log under a known name.
Commit LogReplacement::put_in_place() {
    if constexpr (capabilities.file_identity) {
        if (!is_the_log_read(log_path_)) {
            rule_ = rotated_rule;
            return Commit::replace_failed;
        }
    }
    if constexpr (capabilities.exchange_in_one_step) {
        const platform::Status exchanged = platform::exchange(temporary_path_, log_path_);
        cause_ = exchanged;
        if (exchanged.ok()) {
            // The old log's last name goes; its handle keeps it readable.
            if (is_the_log_read(temporary_path_) && platform::remove(temporary_path_).ok()) {
                return Commit::replaced;
            }
            // Back as it was: the file found under the log's name returns to it, and the new
            // file, under the temporary name again, is removed. Where neither way back works,
            // the temporary name holds that other file, and both stay as they are.
            if (failed(platform::exchange(temporary_path_, log_path_)) &&
                failed(platform::rename(temporary_path_, log_path_))) {
                temporary_exists_ = false;
            }
            rule_ = rotated_rule;
            return Commit::replace_failed;
        }
        // Only a file system that cannot exchange names goes on to the plain rename, right after
        // the check.
        if (exchanged.problem != platform::Problem::unsupported) {
            return Commit::replace_failed;
        }
        cause_ = platform::rename(temporary_path_, log_path_);
        return cause_.ok() ? Commit::replaced : Commit::replace_failed;
    }
    // A copy set aside that is not the log can only be left from a run cut off after its
    // replacement was in place; a log of that name cannot be set aside under it.
    if (platform::names_same_file(log_path_, set_aside_path_) ||
        !gone_or_absent(platform::remove(set_aside_path_))) {
        return Commit::replace_failed;
    }
    const platform::Status replaced =
        platform::replace_keeping_backup(log_path_, temporary_path_, set_aside_path_);
    cause_ = replaced;
    if (replaced.ok()) {
        return Commit::replaced;
    }
    if (replaced.problem == platform::Problem::half_done) {
        // The old log is under the set-aside name and its own name is free: the new log moves on
        // into it, or failing that the old one moves back.
        if (platform::rename(temporary_path_, log_path_).ok()) {
            return Commit::replaced;
        }
        if (failed(platform::rename(set_aside_path_, log_path_))) {
            // The files stay as a cut between the two renames leaves them, for the next run to
            // finish. Without the temporary file, a new log started by the writer would make the
            // whole old log under the set-aside name look stale.
            temporary_exists_ = false;
        }
    }
    return Commit::replace_failed;
}

Commit LogReplacement::commit() {
    // The temporary file reaches the disk before it takes the log's name, so that a power cut
    // leaves either the old log or the complete new one under that name. A file that cannot be
    // given the log's owner does not take its place: it could shut the log's writer out.
    const platform::Status attributes =
        platform::carry_attributes(log_, log_path_, temporary_, temporary_path_);
    cause_ = attributes;
    if (failed(attributes)) {
        if (attributes.problem == platform::Problem::not_allowed) {
            rule_ = attributes_rule;
            return Commit::replace_failed;
        }
        return Commit::write_failed;
    }
    cause_ = platform::sync(temporary_);
    if (failed(cause_)) {
        return Commit::write_failed;
    }
    if constexpr (!capabilities.rename_open_replacement) {
        const platform::Status closed = platform::close(temporary_);
        temporary_.native = platform::no_file;
        cause_ = closed;
        if (failed(closed)) {
            return Commit::write_failed;
        }
    }
    if constexpr (!capabilities.rename_open_log) {
        close_once(log_);
    }
    const Commit placed = put_in_place();
    if (placed != Commit::replaced) {
        return placed;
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
        platform::unlock(log_);
    }
    // Makes the rename itself durable. Its failure is not the run's: the rename has happened, and
    // a power cut before the directory reaches the disk brings back the whole old log, which is
    // one of the two states a run may leave.
    char directory[platform::path_capacity];
    if (directory_of(log_path_, directory)) {
        platform::sync_directory(directory);
    }
    if constexpr (!capabilities.follow_file_after_rename) {
        finish(false);
        return Commit::replaced;
    }
    // The new file was closed for the replacement: the records carried over go to it by its new
    // name. Should it not open, none can be carried over, and one that reaches the old log then
    // fails the run.
    if (!is_open(temporary_)) {
        const platform::Result<platform::FileHandle> reopened =
            platform::open_for_appending(log_path_);
        if (reopened.ok()) {
            temporary_ = reopened.value;
        }
    }
    return Commit::replaced;
}

void LogReplacement::start_watching() {
    if (!watching_) {
        const platform::Result<platform::FileInfo> opened = platform::info(log_);
        watching_ = true;
        watch_since_ = platform::monotonic_milliseconds();
        last_growth_ = watch_since_;
        watched_size_ = opened.ok() ? opened.value.size : 0;
    }
}

bool LogReplacement::carry_over_time_is_up() {
    start_watching();
    return platform::monotonic_milliseconds() - watch_since_ >= carry_over_limit_milliseconds;
}

bool LogReplacement::old_log_may_grow() {
    start_watching();
    for (;;) {
        if (!platform::others_may_write(log_)) {
            return false;
        }
        const std::int64_t now = platform::monotonic_milliseconds();
        if (now - last_growth_ >= quiet_period_milliseconds ||
            now - watch_since_ >= carry_over_limit_milliseconds) {
            return false;
        }
        platform::pause_milliseconds(growth_poll_milliseconds);
        const platform::Result<platform::FileInfo> opened = platform::info(log_);
        if (!opened.ok()) {
            return false;
        }
        if (opened.value.size != watched_size_) {
            watched_size_ = opened.value.size;
            last_growth_ = platform::monotonic_milliseconds();
            return true;
        }
    }
}

void LogReplacement::wait_for_whole_last_line() {
    const std::int64_t since = platform::monotonic_milliseconds();
    for (;;) {
        const platform::Result<platform::FileInfo> opened = platform::info(temporary_);
        char last;
        if (!opened.ok() || opened.value.size == 0 ||
            platform::read_at(temporary_, opened.value.size - 1, &last, 1) != 1 || last == '\n' ||
            platform::monotonic_milliseconds() - since >= quiet_period_milliseconds) {
            return;
        }
        platform::pause_milliseconds(1);
    }
}

bool LogReplacement::finish(bool carried_records) {
    bool durable = true;
    if (carried_records) {
        cause_ = is_open(temporary_) ? platform::sync(temporary_)
                                     : platform::Status{platform::Problem::failed, 0};
        durable = cause_.ok();
    }
    // Closing lets the new log's lock go. Both closes come after the sync that counts, or after
    // nothing was written at all: a failed one loses nothing.
    close_once(temporary_);
    close_once(log_);
    // Once the old log is closed, the copy set aside can go; should it stay, the next run
    // removes it.
    if constexpr (!capabilities.exchange_in_one_step) {
        platform::remove(set_aside_path_);
    }
    unlock_temporary_directory();
    return durable;
}

// Asks for the log's lease a millisecond apart until nobody has the log open for writing. The
// log's lock stays held meanwhile, so that no other run starts on the log. A writer or a run that
// comes to wait for that lock holds the log open while it waits, and would wait for ever: the run
// then goes on under the lock instead. (A lock of its own that other runs waited at instead would
// be one that any user who may read its directory could hold.)
Hold LogReplacement::hold_quiet() {
    if constexpr (!capabilities.leases) {
        return Hold::without_leases;
    }
    const std::int64_t deadline = deadline_after(lock_wait_seconds);
    for (;;) {
        const platform::Status leased = platform::take_lease(log_, platform::LeaseKind::read);
        if (leased.ok()) {
            return hold_new_log();
        }
        if (leased.problem != platform::Problem::busy || platform::others_wait_for_lock(log_)) {
            return Hold::without_leases;
        }
        if (platform::monotonic_milliseconds() >= deadline) {
            return Hold::open_for_writing_throughout;
        }
        platform::pause_milliseconds(1);
    }
}

// Nobody else knows the new file yet, so only a file system that gives read leases and no write
// leases refuses this one; the old log's lease then goes, and so do the leases.
Hold LogReplacement::hold_new_log() {
    old_lease_since_ = platform::monotonic_milliseconds();
    if (!platform::take_lease(temporary_, platform::LeaseKind::write).ok()) {
        platform::release_lease(log_);
        return Hold::without_leases;
    }
    new_lease_since_ = platform::monotonic_milliseconds();
    return Hold::by_leases;
}

// The system breaks a lease only once a process has waited its break time for it, so a lease held
// for less than that was kept; one held longer was kept if nobody asked for it at all.
bool LogReplacement::lease_kept(platform::FileHandle file, platform::LeaseKind kind,
                                std::int64_t since) const {
    return platform::monotonic_milliseconds() - since < platform::lease_break_milliseconds() ||
           platform::lease_unasked(file, kind);
}

bool LogReplacement::let_old_log_go() {
    const bool kept = lease_kept(log_, platform::LeaseKind::read, old_lease_since_);
    platform::release_lease(log_);
    return kept;
}

bool LogReplacement::follow_old_log_until_quiet(const BetweenAttempts& between) {
    // Writers who wait for the new log wait for this: a quarter of the break time, 5 s at most.
    const std::int64_t quarter = platform::lease_break_milliseconds() / 4;
    const std::int64_t longest =
        quarter < carry_over_limit_milliseconds ? quarter : carry_over_limit_milliseconds;
    const std::int64_t deadline = platform::monotonic_milliseconds() + longest;
    for (;;) {
        if (platform::take_lease(log_, platform::LeaseKind::read).ok()) {
            old_lease_since_ = platform::monotonic_milliseconds();
            return true;
        }
        if (!between.go_on(between.context) || platform::monotonic_milliseconds() >= deadline) {
            return false;
        }
        platform::pause_milliseconds(1);
    }
}

bool LogReplacement::empty_new_log() {
    return platform::cut_to_empty(temporary_).ok();
}

bool LogReplacement::let_new_log_go() {
    const bool kept = lease_kept(temporary_, platform::LeaseKind::write, new_lease_since_);
    platform::release_lease(temporary_);
    return kept;
}
