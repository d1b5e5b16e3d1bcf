// The exchange of names and its note (exchange.hpp).
#include "replacement/exchange.hpp"

#include <cstring>

#include "log_lines.hpp"
#include "pass.hpp"
#include "replacement/basics.hpp"
#include "replacement/locked_log.hpp"
#include "replacement/read_fingerprint.hpp"
#include "replacement/temporary_file.hpp"

using replacement::gone;
using replacement::refused_at;
using replacement::size_of;
using replacement::sync_directory_of;

namespace {

// A note's line, read or written; written, the note's head: both paths and the first exchange.
char note_line[2 * platform::path_capacity + note_line_capacity];

// Appends a line to the note and makes it durable before anything that it tells of happens.
platform::Status append_to_note(platform::FileHandle note, const char* line, std::size_t length) {
    const platform::Status written = platform::write_all(note, line, length);
    return written.ok() ? platform::sync(note) : written;
}

}  // namespace

// The note reaches the disk before the exchange, and stays open and locked while this run may
// leave the old log under the temporary name: a note that nobody holds is a cut-off run's. A note
// this run took over from a cut-off one gets this exchange after that one's.
Failure Exchange::note(Pass& pass) {
    NoteGeneration& exchange = s_.exchange;
    exchange.carried_in = s_.carried_in;
    platform::Status status =
        measure_exchange(pass.lines(), pass.window(), old_log(), new_log(), exchange);
    if (status.ok()) {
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
    s_.append = status.ok() ? AppendState::begun : AppendState::ended;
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
    if (s_.note_state != NoteState::none) {
        if (ended && !s_.rest_pending && s_.note_state != NoteState::left_for_next_run) {
            gone(note_path());
        }
        platform::close(s_.note);
        s_.note.native = platform::no_file;
        s_.note_state = NoteState::none;
    }
}

// A note a cut-off run left, found and locked by the resume, which this run's exchange follows.
void Exchange::take_over_note(platform::FileHandle note) {
    s_.note = note;
    s_.note_state = NoteState::held;
}

// A note that this run leaves stays for the run that can act on it.
void Exchange::drop_note() {
    if (s_.note_state != NoteState::none) {
        platform::close(s_.note);
        s_.note.native = platform::no_file;
        s_.note_state = NoteState::none;
    }
}

void Exchange::carries_rest_of(platform::FileIdentity old_log) {
    s_.carried_in = old_log;
    s_.rest_pending = true;
}

void Exchange::rest_given() {
    s_.rest_pending = false;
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

bool Exchange::leave_written_old_log() {
    if (s_.note_state != NoteState::old_log_named || s_.append != AppendState::ended) {
        return false;
    }
    s_.note_state = NoteState::left_for_next_run;
    return true;
}

void Exchange::begin(const char* log_path, const LockedLog& log, TemporaryFile& temporary) {
    s_.log_path = log_path;
    s_.log = &log;
    s_.temporary = &temporary;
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
            drop_note();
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
