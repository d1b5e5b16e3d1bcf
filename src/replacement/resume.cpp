// The resume of a cut-off carry-over (resume.hpp).
#include "replacement/resume.hpp"

#include <cstring>

#include "log_lines.hpp"
#include "output.hpp"
#include "pass.hpp"
#include "polling.hpp"
#include "replacement/basics.hpp"
#include "replacement/exchange.hpp"
#include "replacement/locked_log.hpp"
#include "replacement/resume_rule.hpp"
#include "replacement/temporary_file.hpp"

using replacement::gone;
using replacement::refused_at;
using replacement::size_of;
using replacement::sync_directory_of;

namespace {

// The block the rest of a cut-off run's old log is read through, while the run's own pass holds
// the other one.
char rest_block[platform::stream_block_size];

// Waits, the carry-over's longest at the most, until nobody writes the old log: its read lease
// can be had. Where the system gives none, until it has not grown for a quiet period.
bool wait_until_nobody_writes(platform::FileHandle old_log) {
    std::uint64_t size = ~std::uint64_t{0};
    std::int64_t since = platform::monotonic_milliseconds();
    return wait_until(
        deadline_after_milliseconds(carry_over_limit_milliseconds),
        [&] {
            const platform::Status leased =
                platform::take_lease(old_log, platform::LeaseKind::read);
            if (leased.ok() || leased.problem == platform::Problem::busy) {
                return leased.ok();
            }
            std::uint64_t now = 0;
            const platform::Status sized = size_of(old_log, now);
            const std::int64_t at = platform::monotonic_milliseconds();
            if (!sized.ok() || now != size) {
                size = now;
                since = at;
            }
            return sized.ok() && at - since >= quiet_period_milliseconds;
        },
        2);
}

// Whether a run holds what has the temporary name: a run under way, which makes its note only
// after that file, and locks the note a moment after making it.
bool held_by_a_run(const char* temporary_path) {
    const platform::Result<platform::FileHandle> opened =
        platform::open_for_reading(temporary_path, platform::Opening::log);
    if (!opened.ok()) {
        // An open refused at once while a run's lease holds the file.
        return opened.status.problem == platform::Problem::busy;
    }
    const bool held = platform::lock(opened.value, 0).problem == platform::Problem::timed_out;
    platform::close(opened.value);
    return held;
}

// What the run finds under the note's name.
enum class Found { nothing, under_way, stray, torn, note };

// Reads the note at `path` into `note`, keeping it open, for appending, and locked in `held` when
// it is one.
Found find_note(const char* path, ExchangeNote& note, platform::FileHandle& held,
                platform::Status& status) {
    const platform::Result<platform::FileHandle> opened = platform::open_for_appending(path);
    status = opened.status;
    if (opened.status.problem == platform::Problem::absent) {
        return Found::nothing;
    }
    if (!opened.ok()) {
        return Found::note;
    }
    Found found = Found::note;
    bool whole = false;
    const platform::Result<platform::FileInfo> file = platform::info(opened.value);
    if (const platform::Status locked = platform::lock(opened.value, 0);
        locked.problem == platform::Problem::timed_out) {
        found = Found::under_way;
    } else if (!locked.ok()) {
        status = locked;
    } else if (!file.ok()) {
        status = file.status;
    } else if (file.value.owned_by_another_user || file.value.others_may_open) {
        // Nothing this user's runs made: the name was taken first, as the temporary file's may be.
        found = Found::stray;
    } else if (status = read_note(opened.value, note, whole); status.ok() && !whole) {
        found = Found::torn;
    }
    if (found == Found::note && status.ok()) {
        held = opened.value;
    } else {
        platform::close(opened.value);
    }
    return found;
}

NamedFile named_file(const char* path) {
    const platform::Result<platform::FileInfo> found = platform::info_at(path);
    return {found.ok(), found.value.identity};
}

}  // namespace

// Before the trim's own pass, with the log open and locked: a note of this log's that a cut-off
// run left is acted on, and one of another's stops the run, every file left as it is.
Failure Resume::resume() {
    if (!s_.temporary->place()) {
        return Failure::none();
    }
    static ExchangeNote note;
    note = {};
    platform::Status status;
    platform::FileHandle held;
    switch (find_note(s_.temporary->note_path(), note, held, status)) {
        case Found::nothing:
        case Found::under_way:
            return Failure::none();
        case Found::stray:
            platform::remove(s_.temporary->note_path());
            return Failure::none();
        case Found::torn:
            // Cut off while it was made, before any exchange; or made this moment by a run under
            // way, which is left to lock and write it.
            if (!held_by_a_run(s_.temporary->temporary_path())) {
                platform::remove(s_.temporary->note_path());
            }
            return Failure::none();
        case Found::note:
            break;
    }
    if (!status.ok()) {
        return refused_at(s_.temporary->note_path(), Reason::of(status));
    }
    s_.exchange->take_over_note(held);
    const Failure failure = act_on_note(note);
    // A note that this run leaves stays for the run that can act on it.
    if (failure.stops_the_run()) {
        close_source();
        s_.exchange->drop_note();
    }
    return failure;
}

// Which step the note and the files under the log's, the temporary and the rest's names ask for
// (decide_resume); a step that leaves the files for a person stops the run.
Failure Resume::decide(const ExchangeNote& note, ResumeDecision& decision) const {
    const platform::Result<platform::FileInfo> log = platform::info(s_.log->file());
    if (!log.ok()) {
        return refused_at(s_.log_path, Reason::of(log.status));
    }
    ResumeFacts facts;
    facts.note = &note;
    facts.names_this_log = std::strcmp(note.log_path, s_.log_path) == 0 &&
                           std::strcmp(note.temporary_path, s_.temporary->temporary_path()) == 0;
    facts.log = log.value.identity;
    facts.at_temporary = named_file(s_.temporary->temporary_path());
    facts.at_rest = named_file(s_.temporary->rest_path());
    decision = decide_resume(facts);
    switch (decision.step) {
        case ResumeStep::another_log:
            return refused_at(s_.temporary->note_path(),
                              Reason::by_rule(rule::another_replacement));
        case ResumeStep::left_unsure:
            return refused_at(s_.temporary->temporary_path(),
                              Reason::by_rule(rule::carry_over_unsure));
        case ResumeStep::left_unknown:
            return refused_at(s_.temporary->temporary_path(),
                              Reason::by_rule(rule::cut_off_replacement));
        case ResumeStep::none:
        case ResumeStep::carry_rest:
            break;
    }
    return Failure::none();
}

// A dry run finds what a run would, and stops where it would stop before its pass: at a note
// that a run leaves for a person, or whose old log another process still writes. It opens the
// note and that old log for reading alone, and moves, removes and writes nothing.
Failure Resume::foresee() {
    if (!s_.temporary->place()) {
        return Failure::none();
    }
    const platform::Result<platform::FileHandle> opened =
        platform::open_for_reading(s_.temporary->note_path(), platform::Opening::log);
    if (!opened.ok()) {
        return Failure::none();
    }
    static ExchangeNote note;
    note = {};
    bool whole = false;
    Failure failure = Failure::none();
    const platform::Result<platform::FileInfo> file = platform::info(opened.value);
    // A note a run under way holds, or one that is no run's, stops no run.
    if (file.ok() && !file.value.owned_by_another_user && !file.value.others_may_open &&
        platform::lock(opened.value, 0).ok() && read_note(opened.value, note, whole).ok() &&
        whole) {
        ResumeDecision decision;
        failure = decide(note, decision);
        if (!failure.stops_the_run() && decision.step == ResumeStep::carry_rest) {
            const NoteGeneration& rest = decision.from_previous ? note.previous : note.last;
            const char* path = decision.source == RestAt::temporary
                                   ? s_.temporary->temporary_path()
                                   : s_.temporary->rest_path();
            const platform::Result<platform::FileHandle> source =
                platform::open_for_reading(path, platform::Opening::log);
            const platform::Result<platform::FileInfo> found =
                source.ok() ? platform::info(source.value) : platform::Result<platform::FileInfo>{};
            if (source.ok() && found.ok() && found.value.identity == rest.old_log) {
                if (!wait_until_nobody_writes(source.value)) {
                    failure = refused_at(path, Reason::by_rule(rule::old_log_still_written));
                }
                platform::release_lease(source.value);
            }
            if (source.ok()) {
                platform::close(source.value);
            }
        }
    }
    platform::close(opened.value);
    return failure;
}

// The step that the note asks for.
Failure Resume::act_on_note(const ExchangeNote& note) {
    ResumeDecision decision;
    if (Failure failure = decide(note, decision); failure.stops_the_run()) {
        return failure;
    }
    // What nothing needs any more goes first, so that the rest finds its name free.
    if ((decision.clear_temporary && !gone(s_.temporary->temporary_path())) ||
        (decision.clear_rest && !gone(s_.temporary->rest_path()))) {
        return refused_at(
            decision.clear_temporary ? s_.temporary->temporary_path() : s_.temporary->rest_path(),
            Reason::by_rule(rule::cut_off_replacement));
    }
    if (decision.step == ResumeStep::none) {
        s_.exchange->end_carry_over();
        return Failure::none();
    }
    if (decision.log_replaced) {
        say_note(note::log_replaced_since_cut_off);
    }
    s_.rest = decision.from_previous ? note.previous : note.last;
    return take_rest(decision.source == RestAt::temporary ? s_.temporary->temporary_path()
                                                          : s_.temporary->rest_path());
}

// Opens the old log whose rest this run carries, waits until nobody writes it, and gives it the
// rest's name, so that this run's temporary file can have its own. It is read once the run's
// own pass has read the log (carry_rest_in).
Failure Resume::take_rest(const char* path) {
    const platform::Result<platform::FileHandle> opened =
        platform::open_for_reading(path, platform::Opening::log);
    if (!opened.ok()) {
        return refused_at(path, Reason::of(opened.status));
    }
    s_.source = opened.value;
    s_.state = State::opened;
    const platform::Result<platform::FileInfo> found = platform::info(s_.source);
    if (!found.ok() || !(found.value.identity == s_.rest.old_log)) {
        return refused_at(path, Reason::by_rule(rule::cut_off_replacement));
    }
    if (!wait_until_nobody_writes(s_.source)) {
        return refused_at(path, Reason::by_rule(rule::old_log_still_written));
    }
    platform::release_lease(s_.source);
    s_.state = State::pending;
    s_.exchange->carries_rest_of(s_.rest.old_log);
    if (path != s_.temporary->rest_path()) {
        if (const platform::Status moved = platform::rename(path, s_.temporary->rest_path());
            !moved.ok()) {
            return refused_at(path, Reason::of(moved));
        }
        sync_directory_of(s_.temporary->rest_path());
    }
    return Failure::none();
}

// The rest of the cut-off run's old log, from where its records were judged and carried to, as
// that run's pass would have judged it, or by this run's window where that keeps a record, goes
// into this run's new log after what its own pass kept so far.
Failure Resume::carry_rest_in(Pass& pass) {
    if (!replacement::is_open(s_.source)) {
        return Failure::none();
    }
    const NoteGeneration& rest = s_.rest;
    if (const platform::Status moved = platform::seek(s_.source, rest.carried_to); !moved.ok()) {
        return Failure::with_message(FatalMessage::cannot_read_log_file, s_.temporary->rest_path(),
                                     Reason::of(moved));
    }
    if (Failure failure = pass.flush(); failure.stops_the_run()) {
        return failure;
    }
    LineScanner lines(s_.source, s_.temporary->rest_path(), rest_block, sizeof rest_block);
    lines.start_at(rest.carried_to);
    lines.limit_reads_to(rest.carried_to + growth_limit_bytes);
    Pass rest_pass(lines, pass.kept(),
                   either_window(rest.window, s_.window != nullptr ? *s_.window : rest.window));
    rest_pass.write_from_the_start();
    Failure failure = rest_pass.finish();
    return failure.stops_the_run() ? failure : rest_pass.flush();
}

// Once this run's own exchange gave the log the rest, the cut-off run's old log goes, and the
// note then tells of this run's exchange alone.
void Resume::forget_rest() {
    if (s_.state != State::pending) {
        return;
    }
    s_.state = State::given;
    s_.exchange->rest_given();
    if (gone(s_.temporary->rest_path())) {
        sync_directory_of(s_.temporary->rest_path());
    }
}

void Resume::begin(const char* log_path, const LockedLog& log, TemporaryFile& temporary,
                   Exchange& exchange) {
    s_.log_path = log_path;
    s_.log = &log;
    s_.temporary = &temporary;
    s_.exchange = &exchange;
}

void Resume::judge_carried_rest_by(const RetentionWindow& window) {
    s_.window = &window;
}

bool Resume::carries_rest() const {
    return s_.state == State::pending || s_.state == State::given;
}

void Resume::close_source() {
    replacement::close_once(s_.source);
}
