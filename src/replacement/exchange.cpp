// The note of an exchange and the resume of a cut-off carry-over (exchange.hpp).
#include "replacement/exchange.hpp"

#include <cstring>

#include "log_lines.hpp"
#include "output.hpp"
#include "pass.hpp"
#include "polling.hpp"
#include "replacement/basics.hpp"
#include "replacement/locked_log.hpp"
#include "replacement/read_fingerprint.hpp"
#include "replacement/resume_rule.hpp"
#include "replacement/temporary_file.hpp"

namespace {

// The block the rest of a cut-off run's old log is read through, while the run's own pass holds
// the other one.
char rest_block[platform::stream_block_size];

// A note's line, the paths' included.
char note_line[platform::path_capacity + note_line_capacity];

// Reads the note open as `file` into `note`, a line at a time.
platform::Status read_note(platform::FileHandle file, ExchangeNote& note, bool& whole) {
    static char block[4096];
    NoteReader reader(note);
    std::size_t length = 0;
    bool overlong = false;
    for (std::uint64_t offset = 0;;) {
        const platform::Result<std::size_t> got =
            platform::read_at(file, offset, block, sizeof block);
        if (!got.ok()) {
            return got.status;
        }
        if (got.value == 0) {
            break;
        }
        offset += got.value;
        for (std::size_t index = 0; index < got.value; ++index) {
            if (block[index] == '\n') {
                reader.take_line(note_line, length, !overlong);
                length = 0;
                overlong = false;
            } else if (length < sizeof note_line) {
                note_line[length++] = block[index];
            } else {
                overlong = true;
            }
        }
    }
    // A last line without its line end was cut off while it was written.
    whole = reader.whole();
    return {};
}

platform::Status size_of(platform::FileHandle file, std::uint64_t& size) {
    const platform::Result<platform::FileInfo> opened = platform::info(file);
    size = opened.ok() ? opened.value.size : 0;
    return opened.status;
}

// Appends a line to the note and makes it durable before anything that it tells of happens.
platform::Status append_to_note(platform::FileHandle note, const char* line, std::size_t length) {
    const platform::Status written = platform::write_all(note, line, length);
    return written.ok() ? platform::sync(note) : written;
}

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

bool gone(const char* path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const platform::Status removed = platform::remove(path);
        if (removed.ok() || removed.problem == platform::Problem::absent) {
            return true;
        }
    }
    return false;
}

void sync_directory_of(const char* path) {
    char directory[platform::path_capacity];
    if (platform::directory_of(path, directory, sizeof directory)) {
        platform::sync_directory(directory);
    }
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

Failure refused_at(const char* path, Reason reason) {
    return Failure::with_message(FatalMessage::cannot_replace_log_file, path, reason);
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

int days_ahead(int from, int to) {
    return ((to - from) % days_in_year + days_in_year) % days_in_year;
}

}  // namespace

// The window that keeps what either keeps, ending where the later one ends: what the cut-off
// run's window kept may have been carried over already, and records that reached the old log
// since may be dated after its last day. An arc of the year's days from the earlier start, the
// whole year once the two span it; where they do not meet it keeps the days between too, which
// the pass that follows purges.
RetentionWindow either_window(const RetentionWindow& then, const RetentionWindow& now) {
    const int span_then = days_ahead(then.cutoff, then.today) + days_ahead(then.today, now.today);
    const int span_now = days_ahead(now.cutoff, now.today);
    const int span = span_then > span_now ? span_then : span_now;
    RetentionWindow either = now;
    if (span >= days_in_year) {
        either.cutoff = now.today;
        either.wrapped = true;
        return either;
    }
    const int start = now.today - span;
    either.cutoff = static_cast<std::int16_t>(start >= 1 ? start : start + days_in_year);
    either.wrapped = start < 1;
    return either;
}

// The note reaches the disk before the exchange, and stays open and locked while this run may
// leave the old log under the temporary name: a note that nobody holds is a cut-off run's. A note
// this run took over from a cut-off one gets this exchange after that one's.
Failure Exchange::note(Pass& pass) {
    NoteGeneration& exchange = s_.exchange;
    LinePiece waiting;
    exchange.judged_to =
        pass.lines().waiting_line(waiting) ? waiting.log_offset : pass.lines().read_so_far();
    exchange.window = pass.window();
    exchange.carried_in = s_.rest_source_open ? s_.rest.old_log : no_identity;
    const platform::Result<platform::FileInfo> old_file = platform::info(old_log());
    const platform::Result<platform::FileInfo> new_file = platform::info(new_log());
    platform::Status status = old_file.ok() ? new_file.status : old_file.status;
    if (status.ok()) {
        exchange.old_log = old_file.value.identity;
        exchange.new_log = new_file.value.identity;
        exchange.new_size = new_file.value.size;
        exchange.carried_to = exchange.judged_to;
        exchange.new_length = exchange.new_size;
        status = s_.note_state != NoteState::none ? continue_note() : create_note();
    }
    if (!status.ok()) {
        end_carry_over();
        return Failure::with_message(FatalMessage::cannot_write_temporary_file, note_path(),
                                     Reason::of(status));
    }
    return Failure::none();
}

// Makes the note durable, in place of whatever had its name, with this run's exchange, and keeps
// it open and locked.
platform::Status Exchange::create_note() {
    if (const platform::Status removed = platform::remove(note_path());
        !removed.ok() && removed.problem != platform::Problem::absent) {
        return removed;
    }
    const platform::Result<platform::FileHandle> created = platform::create_new(note_path());
    if (!created.ok()) {
        return created.status;
    }
    s_.note = created.value;
    s_.note_state = NoteState::held;
    platform::Status status = platform::lock(s_.note, 0);
    std::size_t length = 0;
    const char* const paths[] = {s_.log_path, temporary_path()};
    for (const char* path : paths) {
        const std::size_t path_length = std::strlen(path);
        std::memcpy(note_line + length, path, path_length);
        note_line[length + path_length] = '\n';
        length += path_length + 1;
    }
    length += encode_generation(s_.exchange, note_line + length);
    if (status.ok()) {
        status = append_to_note(s_.note, note_line, length);
    }
    if (status.ok()) {
        char directory[platform::path_capacity];
        status = platform::directory_of(note_path(), directory, sizeof directory)
                     ? platform::sync_directory(directory)
                     : platform::Status{platform::Problem::failed, 0};
    }
    return status;
}

// The note a cut-off run left, held since the start: this exchange follows its own, after a line
// end should its last line have been cut off.
platform::Status Exchange::continue_note() {
    std::uint64_t size = 0;
    char last = '\n';
    platform::Status status = size_of(s_.note, size);
    if (status.ok() && size > 0) {
        const platform::Result<std::size_t> got = platform::read_at(s_.note, size - 1, &last, 1);
        status = got.status;
    }
    std::size_t length = 0;
    if (last != '\n') {
        note_line[length++] = '\n';
    }
    length += encode_generation(s_.exchange, note_line + length);
    return status.ok() ? append_to_note(s_.note, note_line, length) : status;
}

// Tells the note, before an append to the new log during the carry-over, where it starts, and
// after it, once it is durable, where it ends and how far the old log was carried: so that the
// next run, should this one be cut off, carries exactly the rest.
Failure Exchange::append_begins() {
    // Without a guard, nobody could cut back an append cut off part-way: the next run carries the
    // step again instead, which doubles its records at the worst and never loses one.
    if (s_.note_state == NoteState::none || s_.guard == GuardState::none) {
        return Failure::none();
    }
    std::uint64_t size = 0;
    platform::Status status = size_of(new_log(), size);
    if (status.ok()) {
        status = append_to_note(s_.note, note_line, encode_append_begins(size, note_line));
    }
    if (status.ok()) {
        s_.append = AppendState::begun;
    }
    return status.ok() ? Failure::none()
                       : Failure::with_message(FatalMessage::cannot_write_temporary_file,
                                               note_path(), Reason::of(status));
}

Failure Exchange::carried(std::uint64_t carried_to) {
    if (s_.note_state == NoteState::none) {
        return Failure::none();
    }
    std::uint64_t size = 0;
    platform::Status status = size_of(new_log(), size);
    if (status.ok()) {
        status = append_to_note(s_.note, note_line, encode_carried(carried_to, size, note_line));
    }
    if (status.ok()) {
        s_.exchange.carried_to = carried_to;
        s_.exchange.new_length = size;
        s_.append = AppendState::ended;
    }
    return status.ok() ? Failure::none()
                       : Failure::with_message(FatalMessage::cannot_write_temporary_file,
                                               note_path(), Reason::of(status));
}

// The old log's last name goes once its records are in the new log, then the note. A name that
// will not go, asked twice, stays with its note, which the next run finds: it carries nothing
// twice, and removes both. A note this run took over before its own exchange stays as it was, for
// the next run, as does the old log it tells of.
void Exchange::end_carry_over() {
    bool ended = true;
    if (s_.note_state == NoteState::old_log_named) {
        ended = gone(temporary_path());
        if (ended) {
            sync_directory_of(temporary_path());
        }
    }
    close_rest_source();
    if (s_.note_state != NoteState::none) {
        if (ended && !s_.rest_pending && s_.note_state != NoteState::left_for_next_run) {
            gone(note_path());
        }
        platform::close(s_.note);
        s_.note.native = platform::no_file;
        s_.note_state = NoteState::none;
    }
}

void Exchange::close_rest_source() {
    if (s_.rest_source_open) {
        platform::close(s_.rest_source);
        s_.rest_source_open = false;
    }
}

// Before the trim's own pass, with the log open and locked: a note of this log's that a cut-off
// run left is acted on, and one of another's stops the run, every file left as it is.
Failure Exchange::resume() {
    if (!s_.temporary->place()) {
        return Failure::none();
    }
    static ExchangeNote note;
    note = {};
    platform::Status status;
    switch (find_note(note_path(), note, s_.note, status)) {
        case Found::nothing:
        case Found::under_way:
            return Failure::none();
        case Found::stray:
            platform::remove(note_path());
            return Failure::none();
        case Found::torn:
            // Cut off while it was made, before any exchange; or made this moment by a run under
            // way, which is left to lock and write it.
            if (!held_by_a_run(temporary_path())) {
                platform::remove(note_path());
            }
            return Failure::none();
        case Found::note:
            break;
    }
    if (!status.ok()) {
        return refused_at(note_path(), Reason::of(status));
    }
    s_.note_state = NoteState::held;
    const Failure failure = act_on_note(note);
    // A note that this run leaves stays for the run that can act on it.
    if (failure.stops_the_run()) {
        close_rest_source();
        if (s_.note_state != NoteState::none) {
            platform::close(s_.note);
            s_.note.native = platform::no_file;
            s_.note_state = NoteState::none;
        }
    }
    return failure;
}

// Which step the note and the files under the log's, the temporary and the rest's names ask for
// (decide_resume), and that step.
Failure Exchange::act_on_note(const ExchangeNote& note) {
    const platform::Result<platform::FileInfo> log = platform::info(old_log());
    if (!log.ok()) {
        return refused_at(s_.log_path, Reason::of(log.status));
    }
    ResumeFacts facts;
    facts.note = &note;
    facts.names_this_log = std::strcmp(note.log_path, s_.log_path) == 0 &&
                           std::strcmp(note.temporary_path, temporary_path()) == 0;
    facts.log = log.value.identity;
    facts.at_temporary = named_file(temporary_path());
    facts.at_rest = named_file(rest_path());
    const ResumeDecision decision = decide_resume(facts);
    switch (decision.step) {
        case ResumeStep::another_log:
            return refused_at(note_path(), Reason::by_rule(rule::another_replacement));
        case ResumeStep::left_unsure:
            return refused_at(temporary_path(), Reason::by_rule(rule::carry_over_unsure));
        case ResumeStep::left_unknown:
            return refused_at(temporary_path(), Reason::by_rule(rule::cut_off_replacement));
        case ResumeStep::none:
        case ResumeStep::carry_rest:
            break;
    }
    // What nothing needs any more goes first, so that the rest finds its name free.
    if ((decision.clear_temporary && !gone(temporary_path())) ||
        (decision.clear_rest && !gone(rest_path()))) {
        return refused_at(decision.clear_temporary ? temporary_path() : rest_path(),
                          Reason::by_rule(rule::cut_off_replacement));
    }
    if (decision.step == ResumeStep::none) {
        end_carry_over();
        return Failure::none();
    }
    if (decision.log_replaced) {
        say_note(note::log_replaced_since_cut_off);
    }
    s_.rest = decision.from_previous ? note.previous : note.last;
    return take_rest(decision.source == RestAt::temporary ? temporary_path() : rest_path());
}

// Opens the old log whose rest this run carries, waits until nobody writes it, and gives it the
// rest's name, so that this run's temporary file can have its own. It is read once the run's
// own pass has read the log (carry_rest_in).
Failure Exchange::take_rest(const char* path) {
    const platform::Result<platform::FileHandle> opened =
        platform::open_for_reading(path, platform::Opening::log);
    if (!opened.ok()) {
        return refused_at(path, Reason::of(opened.status));
    }
    s_.rest_source = opened.value;
    s_.rest_source_open = true;
    const platform::Result<platform::FileInfo> found = platform::info(s_.rest_source);
    if (!found.ok() || !(found.value.identity == s_.rest.old_log)) {
        return refused_at(path, Reason::by_rule(rule::cut_off_replacement));
    }
    if (!wait_until_nobody_writes(s_.rest_source)) {
        return refused_at(path, Reason::by_rule(rule::old_log_still_written));
    }
    platform::release_lease(s_.rest_source);
    s_.rest_pending = true;
    if (path != rest_path()) {
        if (const platform::Status moved = platform::rename(path, rest_path()); !moved.ok()) {
            return refused_at(path, Reason::of(moved));
        }
        sync_directory_of(rest_path());
    }
    return Failure::none();
}

// The rest of the cut-off run's old log, from where its records were judged and carried to, as
// that run's pass would have judged it, or by this run's window where that keeps a record, goes
// into this run's new log after what its own pass kept so far.
Failure Exchange::carry_rest_in(Pass& pass) {
    if (!s_.rest_source_open) {
        return Failure::none();
    }
    const NoteGeneration& rest = s_.rest;
    if (const platform::Status moved = platform::seek(s_.rest_source, rest.carried_to);
        !moved.ok()) {
        return Failure::with_message(FatalMessage::cannot_read_log_file, rest_path(),
                                     Reason::of(moved));
    }
    if (Failure failure = pass.flush(); failure.stops_the_run()) {
        return failure;
    }
    LineScanner lines(s_.rest_source, rest_path(), rest_block, sizeof rest_block);
    lines.start_at(rest.carried_to);
    lines.limit_reads_to(rest.carried_to + growth_limit_bytes);
    Pass rest_pass(
        lines, pass.kept(),
        either_window(rest.window, s_.rest_window != nullptr ? *s_.rest_window : rest.window));
    rest_pass.write_from_the_start();
    Failure failure = rest_pass.finish();
    return failure.stops_the_run() ? failure : rest_pass.flush();
}

// Once this run's own exchange gave the log the rest, the cut-off run's old log goes, and the
// note then tells of this run's exchange alone.
void Exchange::forget_rest() {
    if (!s_.rest_pending) {
        return;
    }
    s_.rest_pending = false;
    if (gone(rest_path())) {
        sync_directory_of(rest_path());
    }
}

// Where the new log is held by its write lease, the carry-over is guarded: should the run end
// before it is done, by a kill or a crash of its own, its guard, which holds the lease on, cuts
// the new log back to where the last append began unless that append is known to have ended, so
// that the note tells exactly what the log holds. Nobody else can have written the new log
// meanwhile: the lease keeps every other opener waiting until the system breaks it, and the guard
// acts only while that cannot have come.
void Exchange::guard(bool leased, std::int64_t leased_since) {
    if (!leased || s_.note_state == NoteState::none) {
        return;
    }
    const platform::Result<bool> started = platform::start_guard();
    if (!started.ok()) {
        return;
    }
    if (!started.value) {
        s_.guard = GuardState::guarding;
        return;
    }
    static ExchangeNote note;
    note = {};
    bool whole = false;
    const bool in_time = platform::monotonic_milliseconds() - leased_since <
                         platform::lease_break_milliseconds() / 2;
    if (in_time && read_note(s_.note, note, whole).ok() && whole && note.last.appending &&
        note.last.new_log == s_.exchange.new_log &&
        platform::cut_to_size(new_log(), note.last.new_length).ok() &&
        platform::sync(new_log()).ok()) {
        append_to_note(s_.note, note_line, encode_cut_back(note.last.new_length, note_line));
    }
    platform::leave_guard();
}

void Exchange::end_guard() {
    if (s_.guard == GuardState::guarding) {
        platform::end_guard();
        s_.guard = GuardState::none;
    }
}

// The new log, still held by its lease, loses what an append that failed part-way put there, and
// the old log keeps its name and its note for the next run. Where the append's end cannot be
// taken back, the note says it began, and the next run leaves the files for a person.
void Exchange::leave_rest_to_next_run(bool leased) {
    if (s_.note_state == NoteState::none) {
        return;
    }
    if (s_.append == AppendState::begun && leased &&
        platform::cut_to_size(new_log(), s_.exchange.new_length).ok() &&
        platform::sync(new_log()).ok() &&
        append_to_note(s_.note, note_line, encode_cut_back(s_.exchange.new_length, note_line))
            .ok()) {
        s_.append = AppendState::ended;
    }
    // An old log that holds nothing past what was carried needs no next run.
    std::uint64_t size = 0;
    if (s_.append == AppendState::ended && size_of(old_log(), size).ok() &&
        size <= s_.exchange.carried_to) {
        return;
    }
    s_.note_state = NoteState::left_for_next_run;
}

void Exchange::begin(const char* log_path, const LockedLog& log, TemporaryFile& temporary) {
    s_.log_path = log_path;
    s_.log = &log;
    s_.temporary = &temporary;
}

void Exchange::judge_carried_rest_by(const RetentionWindow& window) {
    s_.rest_window = &window;
}

bool Exchange::carries_rest() const {
    return s_.rest_pending;
}

platform::FileHandle Exchange::old_log() const {
    return s_.log->file();
}

platform::FileHandle Exchange::new_log() const {
    return s_.temporary->file();
}

const char* Exchange::temporary_path() const {
    return s_.temporary->temporary_path();
}

const char* Exchange::note_path() const {
    return s_.temporary->note_path();
}

const char* Exchange::rest_path() const {
    return s_.temporary->rest_path();
}

// The names are exchanged in one step, and what came out under the temporary name is then
// checked: a rotation that slips in after the first check is found there, and the exchange is
// undone.
Failure Exchange::exchange_names(const ReadFingerprint& fingerprint) {
    const platform::Status exchanged = platform::exchange(temporary_path(), s_.log_path);
    if (exchanged.ok()) {
        // The old log keeps the temporary name while its note is held, until its records are
        // carried over; elsewhere its last name goes, and its handle keeps it readable.
        const char* changed = fingerprint.change_since_read(old_log(), temporary_path());
        if (changed == nullptr && s_.note_state != NoteState::none) {
            s_.note_state = NoteState::old_log_named;
            return Failure::none();
        }
        if (changed == nullptr) {
            const platform::Status removed = platform::remove(temporary_path());
            if (removed.ok()) {
                return Failure::none();
            }
            changed = rule::moved;
        }
        // Back as it was: the file found under the log's name returns to it, and the new file,
        // under the temporary name again, is removed. Where neither way back works, the temporary
        // name holds that other file, and both stay as they are, with the note, which tells the
        // next run that they are no leftover of a pass.
        if (!platform::exchange(temporary_path(), s_.log_path).ok() &&
            !platform::rename(temporary_path(), s_.log_path).ok()) {
            s_.temporary->leave();
            if (s_.note_state != NoteState::none) {
                platform::close(s_.note);
                s_.note.native = platform::no_file;
                s_.note_state = NoteState::none;
            }
        }
        return refused_at(s_.log_path, Reason::by_rule(changed));
    }
    // Only a file system that cannot exchange names goes on to the plain rename, right after the
    // check.
    if (exchanged.problem != platform::Problem::unsupported) {
        return refused_at(s_.log_path, Reason::of(exchanged));
    }
    const platform::Status renamed = platform::rename(temporary_path(), s_.log_path);
    return renamed.ok() ? Failure::none() : refused_at(s_.log_path, Reason::of(renamed));
}
