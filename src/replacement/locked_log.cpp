// Opening and locking the log, and the bounds on reading it.
#include "replacement/locked_log.hpp"

#include "polling.hpp"
#include "replacement/basics.hpp"

using platform::capabilities;

// Opens the log, and where other processes run, locks it, waiting a bounded time for any other
// process that holds its lock. A run that held the lock before this one may have put a new file
// under the name meanwhile; the lock taken is then on the old file, which nobody will look at
// again, and the new one is locked instead. Runs that keep replacing the log, each taking its
// lock first, cannot hold this one off for longer than one wait for the lock.
Failure LockedLog::open() {
    const std::int64_t deadline = deadline_after_milliseconds(lock_wait_milliseconds);
    platform::Status opened = {platform::Problem::timed_out, 0};
    wait_until(deadline, [&] {
        bool done = false;
        opened = open_and_lock(deadline, done);
        return done;
    });
    if (opened.ok()) {
        state_ = State::held;
        return Failure::none();
    }
    return Failure::with_message(opened.problem == platform::Problem::timed_out
                                     ? FatalMessage::cannot_lock_log_file
                                     : FatalMessage::cannot_find_log_file,
                                 log_path_, Reason::of(opened));
}

// One attempt of open: `done` unless the log is to be opened again.
platform::Status LockedLog::open_and_lock(std::int64_t deadline, bool& done) {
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
    file_ = opened.value;
    if constexpr (!capabilities.locks) {
        return {};
    }
    const platform::Status locked =
        lock_telling(file_, deadline, {log_path_, waiting::for_log_lock});
    if (!locked.ok()) {
        replacement::close_once(file_);
        return locked;
    }
    const platform::Result<platform::FileInfo> file = platform::info(file_);
    const platform::Result<platform::FileInfo> named = platform::info_at(read_path_);
    if (!file.ok() || !named.ok()) {
        replacement::close_once(file_);
        return file.ok() ? named.status : file.status;
    }
    if (file.value.identity == named.value.identity) {
        return {};
    }
    replacement::close_once(file_);
    done = false;
    return {platform::Problem::timed_out, 0};
}

// A log that claims far more than anybody wrote to it would be read as zeros for hours.
Failure LockedLog::check_holes() {
    if constexpr (capabilities.file_identity) {
        const platform::Result<platform::FileInfo> opened = platform::info(file_);
        if (!opened.ok()) {
            return Failure::with_message(FatalMessage::cannot_read_log_file, log_path_,
                                         Reason::of(opened.status));
        }
        if (platform::hole_bytes(file_, hole_limit_bytes + 1) > hole_limit_bytes) {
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

// A failed unlock only means that a writer waiting for the lock waits until the log is closed.
void LockedLog::let_writers_in() {
    if (state_ == State::held) {
        platform::unlock(file_);
        state_ = State::let_go;
    }
}

void LockedLog::close() {
    replacement::close_once(file_);
    state_ = State::closed;
}
