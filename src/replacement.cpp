// The plan of a replacement, from its start to the exchange of names and, once the carry-over is
// done, its end, once for every platform; each step is one part's (src/replacement/).
#include "replacement.hpp"

#include "output.hpp"
#include "pass.hpp"
#include "polling.hpp"

using platform::capabilities;

void LogReplacement::judge_carried_rest_by(const RetentionWindow& window) {
    if constexpr (capabilities.exchange_in_one_step) {
        resume_.judge_carried_rest_by(window);
    }
    rest_window_ = &window;
}

bool LogReplacement::carries_rest() const {
    if constexpr (capabilities.exchange_in_one_step) {
        return resume_.carries_rest();
    }
    return false;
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
        if (Failure failure = steps_.recover(how, temporary_, log_); failure.stops_the_run()) {
            return failure;
        }
    }
    if (Failure failure = log_.open(); failure.stops_the_run()) {
        return failure;
    }
    // With the log locked, so that no other run carries the same records: a copy set aside that a
    // run cut off in its carry-over left, or one its writer held open past it, gives the log the
    // records that it holds past those carried.
    if constexpr (!capabilities.exchange_in_one_step && capabilities.follow_file_after_rename) {
        if (how == Start::to_replace && rest_window_ != nullptr) {
            if (Failure failure = steps_.carry_set_aside_rest(temporary_, *rest_window_);
                failure.stops_the_run()) {
                return failure;
            }
        }
    }
    // With the log locked, so that no other run of it carries the same records: a run cut off in
    // its carry-over may have left records of the log's writers under the temporary name.
    if constexpr (capabilities.exchange_in_one_step) {
        exchange_.begin(log_path_, log_, temporary_);
        resume_.begin(log_path_, log_, temporary_, exchange_);
        if (Failure failure = how == Start::to_replace ? resume_.resume() : resume_.foresee();
            failure.stops_the_run()) {
            return failure;
        }
    }
    if (Failure failure = log_.check_holes(); failure.stops_the_run()) {
        return failure;
    }
    if (how == Start::to_read) {
        return Failure::none();
    }
    if (Failure failure = temporary_.create(log_.file()); failure.stops_the_run()) {
        return failure;
    }
    if (const Reason read = fingerprint_.take_first(log_.file()); !read.ok()) {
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
    temporary_.allow(secured.value.place);
    return Failure::none();
}

Meanwhile LogReplacement::between_readings(Pass& pass) {
    pass_ = &pass;
    return {
        [](void* replacement) { static_cast<LogReplacement*>(replacement)->wait_for_half_line(); },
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
            const platform::Result<platform::FileInfo> opened = platform::info(log_.file());
            return !opened.ok() || opened.value.size > read;
        },
        5);
}

Failure LogReplacement::replace(Pass& pass) {
    if constexpr (capabilities.exchange_in_one_step) {
        if (Failure failure = resume_.carry_rest_in(pass); failure.stops_the_run()) {
            return failure;
        }
    }
    // The bulk of the new log reaches the disk before the log is held quiet, so that the writers
    // held meanwhile wait for little more than the tail.
    if (Failure failure = replacement::make_durable(temporary_.file(), temporary_.path());
        failure.stops_the_run()) {
        return failure;
    }
    if (const Reason reason = fingerprint_.take_last(log_.file(), pass.lines().read_so_far());
        !reason.ok()) {
        return Failure::with_message(FatalMessage::cannot_read_log_file, log_path_, reason);
    }
    if (Failure failure = following_.hold_quiet(followed()); failure.stops_the_run()) {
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
        if (Failure failure = ReadFingerprint::check_nul_bytes(log_.file(), log_path_, pass.lines(),
                                                               following_.holds_old_log());
            failure.stops_the_run()) {
            return failure;
        }
    }
    if constexpr (capabilities.exchange_in_one_step) {
        if (Failure failure = exchange_.note(pass); failure.stops_the_run()) {
            return failure;
        }
    }
    if (Failure failure = commit(pass); failure.stops_the_run()) {
        return failure;
    }
    if constexpr (capabilities.exchange_in_one_step) {
        resume_.forget_rest();
    }
    if constexpr (!capabilities.follow_file_after_rename) {
        finish();
        return Failure::none();
    }
    return end_after_exchange(pass);
}

// Gives the new file the log's attributes, makes it durable and puts it in the log's place,
// provided the log is still the one read: an administrator may have rotated it meanwhile. Under
// the leases nobody can have cut or rewritten the log since the tail was read, and what is
// checked now holds until the exchange; without them, the check after the exchange finds a
// rotation that comes later.
Failure LogReplacement::commit(Pass& pass) {
    if (const char* changed = fingerprint_.change_since_read(log_.file(), log_path_);
        changed != nullptr) {
        return Failure::with_message(FatalMessage::cannot_replace_log_file, log_path_,
                                     Reason::by_rule(changed));
    }
    // A log its owner marked as one that must not change is not replaced.
    if (const platform::Result<platform::FileInfo> log = platform::info(log_.file());
        log.ok() && log.value.read_only) {
        return Failure::with_message(
            FatalMessage::cannot_replace_log_file, log_path_,
            Reason::by_rule(rule::read_only, {platform::Problem::not_allowed, 0}));
    }
    // The temporary file reaches the disk before it takes the log's name, so that a power cut
    // leaves either the old log or the complete new one under that name: its records first, then
    // its attributes. Those come in the last step before the exchange, so that the file is its
    // user's alone until then, and a run cut off earlier leaves nothing others may open and lock.
    const char* const temporary_path = temporary_.temporary_path();
    if (Failure failure = replacement::make_durable(temporary_.file(), temporary_path);
        failure.stops_the_run()) {
        return failure;
    }
    // A file that cannot be given the log's owner does not take its place: it could shut the
    // log's writer out.
    const platform::Status attributes =
        platform::carry_attributes(log_.file(), log_path_, temporary_.file(), temporary_path);
    if (!attributes.ok()) {
        return attributes.problem == platform::Problem::not_allowed
                   ? Failure::with_message(FatalMessage::cannot_replace_log_file, log_path_,
                                           Reason::by_rule(rule::owner_not_given, attributes))
                   : Failure::with_message(FatalMessage::cannot_write_temporary_file,
                                           temporary_path, Reason::of(attributes));
    }
    if (Failure failure = replacement::make_durable(temporary_.file(), temporary_path);
        failure.stops_the_run()) {
        return failure;
    }
    // Where the old log is followed after a replacement in steps, its claim tells how far the
    // pass judged it and how long the new log was then, so that the next run knows what is left
    // to carry should this one be cut off.
    NoteGeneration exchange;
    const bool told =
        capabilities.follow_file_after_rename && !capabilities.exchange_in_one_step &&
        measure_exchange(pass.lines(), pass.window(), log_.file(), temporary_.file(), exchange)
            .ok();
    if constexpr (!capabilities.rename_open_replacement) {
        if (const platform::Status closed = temporary_.close_for_rename(); !closed.ok()) {
            return Failure::with_message(FatalMessage::cannot_write_temporary_file, temporary_path,
                                         Reason::of(closed));
        }
    }
    if constexpr (!capabilities.rename_open_log) {
        log_.close();
    }
    // Gives the new file the log's name, where names can be exchanged in one step, else in steps
    // through the copy set aside.
    if constexpr (capabilities.exchange_in_one_step) {
        if (Failure failure = exchange_.exchange_names(fingerprint_); failure.stops_the_run()) {
            return failure;
        }
    } else if (Failure failure = steps_.replace(temporary_, told ? &exchange : nullptr);
               failure.stops_the_run()) {
        return failure;
    }
    temporary_.now_in_place();
    // Where the replacement went in steps, the old log keeps the set-aside name until the run is
    // done with it, and the next run that shares the name waits until then.
    if constexpr (capabilities.exchange_in_one_step) {
        temporary_.directory_turn().let_go();
    }
    // A writer waiting for the old log's lock now appends its record there, where the run still
    // finds it; its next record waits for the new log's lock.
    if constexpr (capabilities.writers_take_the_lock) {
        log_.let_writers_in();
    }
    // Makes the rename itself durable. Its failure is not the run's: the rename has happened, and
    // a power cut before the directory reaches the disk brings back the whole old log, which is
    // one of the two states a run may leave.
    char directory[platform::path_capacity];
    if (replacement::directory_of(log_path_, directory)) {
        platform::sync_directory(directory);
    }
    // The new file was closed for the replacement: the records carried over go to it by its new
    // name.
    if constexpr (capabilities.follow_file_after_rename) {
        temporary_.reopen_as(log_path_);
    }
    return Failure::none();
}

// Where the platform follows the old log: the records that still reach it are carried over to
// the new log as it is open now, under the log's name, and reach the disk before anyone else may
// write after them; then the leases go.
Failure LogReplacement::end_after_exchange(Pass& pass) {
    const std::uint64_t kept_before = pass.kept_records();
    pass.kept().write_to(temporary_.file(), log_path_);
    if constexpr (capabilities.exchange_in_one_step) {
        exchange_.guard(following_.holds_leases(), following_.new_lease_since());
    }
    Failure failure = following_.carry_over(pass, followed(), exchange_);
    // A rotation that copied the old log and truncated it after the exchange (it waited for the
    // lease) meant the log to hold only what is written after it.
    const bool rotated = !failure.stops_the_run() && following_.holds_leases() &&
                         fingerprint_.change_since_read(log_.file(), nullptr) != nullptr;
    if (rotated) {
        failure = Following::follow_rotation(pass, followed());
    }
    // Under the leases the new log is made durable before anyone else may write to it, whatever
    // was carried; without them, only what was carried needs it, the rest went with the commit.
    if (following_.holds_leases() || pass.kept_records() > kept_before) {
        if (Failure synced = replacement::make_durable(temporary_.file(), log_path_);
            synced.stops_the_run() && !failure.stops_the_run()) {
            failure = synced;
        }
    }
    if constexpr (capabilities.exchange_in_one_step) {
        exchange_.end_guard();
        // A carry-over that could not read the old log or write the new one (a full disk) leaves
        // both with the note, which tells the next run exactly what is left to carry.
        if (failure.has_message() && !rotated &&
            (failure.message() == FatalMessage::cannot_read_log_file ||
             failure.message() == FatalMessage::cannot_write_temporary_file)) {
            exchange_.leave_rest_to_next_run(following_.holds_leases());
        }
        exchange_.end_carry_over();
        resume_.close_source();
    }
    // Where the replacement went in steps, a carry-over that failed leaves the copy set aside with
    // its claim, which tells the next run what is left to carry.
    if constexpr (!capabilities.exchange_in_one_step && capabilities.follow_file_after_rename) {
        if (failure.stops_the_run()) {
            steps_.leave_rest_to_next_run();
        }
    }
    if (following_.holds_leases() && !following_.let_new_log_go(temporary_.file())) {
        say_note(note::new_lease_broken);
    }
    finish();
    if (failure.stops_the_run() || !rotated) {
        return failure;
    }
    return Failure::with_message(FatalMessage::cannot_replace_log_file, log_path_,
                                 Reason::by_rule(rule::truncated_during_replacement));
}

// Ends a committed replacement: closes both files, which lets their locks go, and removes the
// copy set aside.
void LogReplacement::finish() {
    // Both closes come after the sync that counts, or after nothing was written at all: a failed
    // one loses nothing.
    temporary_.close();
    log_.close();
    // Once the old log is closed, the copy set aside can go; should it stay, the next run
    // removes it.
    if constexpr (!capabilities.exchange_in_one_step) {
        steps_.finish(temporary_);
    }
    temporary_.directory_turn().let_go();
}
