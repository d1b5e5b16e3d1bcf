// Where names are exchanged in one step, the old log keeps the temporary file's name after the
// exchange until what its writers added has been carried over to the new log, and a note beside
// it tells what is left to carry. A run cut off meanwhile (a kill, an out-of-memory end) leaves
// both, and the next run of the same log carries the rest over, once, before its own pass, at
// the log's end; a run of another log that shares the directory leaves them as they are.
#include <cstring>

#include "decimal_field.hpp"
#include "log_lines.hpp"
#include "pass.hpp"
#include "polling.hpp"
#include "replacement.hpp"

// The log and temporary file the note belongs to, as the run names them; the two files' identities
// as they were at the exchange; where the records that the run judged before the exchange end in
// the old log, and how long the new log was then; and the window they were judged by, which the
// rest is judged by too, whatever the next run's date.
struct CarryOverNote {
    char log_path[platform::path_capacity] = {};
    char temporary_path[platform::path_capacity] = {};
    platform::FileIdentity old_log;
    platform::FileIdentity new_log;
    std::uint64_t judged_to = 0;
    std::uint64_t new_size = 0;
    RetentionWindow window;
};

namespace {

// The blocks of the rest's carry-over, which comes before the trim's own pass.
char read_block[platform::stream_block_size];
char write_block[platform::write_block_size];
char compared_block[2][64 * 1024];

// The note's text: two paths and a line of numbers.
struct NoteText {
    char bytes[2 * platform::path_capacity + 12 * (decimal_digits_capacity + 1)] = {};
    std::size_t length = 0;

    bool add(const char* text, std::size_t size) {
        if (size > sizeof bytes - length) {
            return false;
        }
        std::memcpy(bytes + length, text, size);
        length += size;
        return true;
    }
    bool add_line(const char* text) { return add(text, std::strlen(text)) && add("\n", 1); }
    bool add_number(std::uint64_t value) {
        char digits[decimal_digits_capacity];
        return add(digits, format_decimal(value, digits)) && add(" ", 1);
    }
};

// Reads text up to the next newline into `into`; false when there is none or it does not fit.
bool take_line(const char*& cursor, const char* end, char* into, std::size_t capacity) {
    const char* newline = static_cast<const char*>(std::memchr(cursor, '\n', end - cursor));
    if (newline == nullptr || static_cast<std::size_t>(newline - cursor) >= capacity) {
        return false;
    }
    std::memcpy(into, cursor, newline - cursor);
    into[newline - cursor] = '\0';
    cursor = newline + 1;
    return true;
}

bool take_number(const char*& cursor, const char* end, std::uint64_t& value) {
    value = 0;
    const char* start = cursor;
    while (cursor < end && *cursor >= '0' && *cursor <= '9' && cursor - start < 20) {
        value = value * 10 + static_cast<std::uint64_t>(*cursor++ - '0');
    }
    if (cursor == start || cursor == end || *cursor != ' ') {
        return false;
    }
    ++cursor;
    return true;
}

// The window's days may stand before the year's first; they are written shifted past zero.
constexpr std::int64_t day_shift = 1000;

bool write_note(const CarryOverNote& note, NoteText& text) {
    text.length = 0;
    return text.add_line(note.log_path) && text.add_line(note.temporary_path) &&
           text.add_number(note.old_log.volume) && text.add_number(note.old_log.index) &&
           text.add_number(note.new_log.volume) && text.add_number(note.new_log.index) &&
           text.add_number(note.judged_to) && text.add_number(note.new_size) &&
           text.add_number(static_cast<std::uint64_t>(note.window.cutoff + day_shift)) &&
           text.add_number(static_cast<std::uint64_t>(note.window.today + day_shift)) &&
           text.add_number(note.window.wrapped ? 1 : 0) && text.add("\n", 1);
}

// False for anything but a whole note: one cut off while it was written, before the exchange.
bool read_note(const NoteText& text, CarryOverNote& note) {
    const char* cursor = text.bytes;
    const char* end = text.bytes + text.length;
    std::uint64_t numbers[9];
    if (!take_line(cursor, end, note.log_path, sizeof note.log_path) ||
        !take_line(cursor, end, note.temporary_path, sizeof note.temporary_path)) {
        return false;
    }
    for (std::uint64_t& number : numbers) {
        if (!take_number(cursor, end, number)) {
            return false;
        }
    }
    if (end - cursor != 1 || *cursor != '\n' || numbers[6] > 2 * day_shift ||
        numbers[7] > 2 * day_shift || numbers[8] > 1) {
        return false;
    }
    note.old_log = {numbers[0], numbers[1]};
    note.new_log = {numbers[2], numbers[3]};
    note.judged_to = numbers[4];
    note.new_size = numbers[5];
    note.window.cutoff =
        static_cast<std::int16_t>(static_cast<std::int64_t>(numbers[6]) - day_shift);
    note.window.today =
        static_cast<std::int16_t>(static_cast<std::int64_t>(numbers[7]) - day_shift);
    note.window.wrapped = numbers[8] == 1;
    return true;
}

platform::Status read_text(platform::FileHandle file, NoteText& text) {
    text.length = 0;
    while (text.length < sizeof text.bytes) {
        const platform::Result<std::size_t> got =
            platform::read(file, text.bytes + text.length, sizeof text.bytes - text.length);
        if (!got.ok() || got.value == 0) {
            return got.status;
        }
        text.length += got.value;
    }
    return {};
}

platform::Result<std::uint64_t> size_of(platform::FileHandle file) {
    const platform::Result<platform::FileInfo> opened = platform::info(file);
    return {opened.ok() ? opened.value.size : 0, opened.status};
}

// How much of `rest` the log already holds from `from` on, in whole lines: what the cut-off run
// carried over before it stopped. Writers appended after that, and their lines may begin as the
// rest's next one does.
platform::Result<std::uint64_t> carried_already(platform::FileHandle rest, platform::FileHandle log,
                                                std::uint64_t from) {
    const platform::Result<std::uint64_t> rest_size = size_of(rest);
    if (!rest_size.ok()) {
        return rest_size;
    }
    std::uint64_t matched = 0;
    std::uint64_t whole_lines = 0;
    for (;;) {
        const platform::Result<std::size_t> ours =
            platform::read_at(rest, matched, compared_block[0], sizeof compared_block[0]);
        const platform::Result<std::size_t> theirs =
            platform::read_at(log, from + matched, compared_block[1], sizeof compared_block[1]);
        if (!ours.ok() || !theirs.ok()) {
            return {0, ours.ok() ? theirs.status : ours.status};
        }
        const std::size_t both = ours.value < theirs.value ? ours.value : theirs.value;
        std::size_t same = 0;
        while (same < both && compared_block[0][same] == compared_block[1][same]) {
            if (compared_block[0][same++] == '\n') {
                whole_lines = matched + same;
            }
        }
        matched += same;
        if (matched == rest_size.value) {
            return {matched, {}};
        }
        if (same < both || both == 0) {
            return {whole_lines, {}};
        }
    }
}

// Appends `rest` from `from` on to the log in whole lines, so that a writer's line never lands
// inside one of them.
platform::Status append_rest(platform::FileHandle rest, std::uint64_t from,
                             platform::FileHandle log) {
    for (;;) {
        const platform::Result<std::size_t> got =
            platform::read_at(rest, from, compared_block[0], sizeof compared_block[0]);
        if (!got.ok() || got.value == 0) {
            return got.status;
        }
        std::size_t size = got.value;
        while (got.value == sizeof compared_block[0] && size > 0 &&
               compared_block[0][size - 1] != '\n') {
            --size;
        }
        if (size == 0) {
            size = got.value;
        }
        if (const platform::Status written = platform::write_all(log, compared_block[0], size);
            !written.ok()) {
            return written;
        }
        from += size;
    }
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
            const platform::Result<std::uint64_t> now = size_of(old_log);
            const std::int64_t at = platform::monotonic_milliseconds();
            if (!now.ok() || now.value != size) {
                size = now.value;
                since = at;
            }
            return now.ok() && at - since >= quiet_period_milliseconds;
        },
        2);
}

// Makes the note at `path` durable, in place of whatever had that name, and keeps it open and
// locked in `held`.
platform::Status create_note(const char* path, const NoteText& text, platform::FileHandle& held) {
    if (const platform::Status removed = platform::remove(path);
        !removed.ok() && removed.problem != platform::Problem::absent) {
        return removed;
    }
    const platform::Result<platform::FileHandle> created = platform::create_new(path);
    if (!created.ok()) {
        return created.status;
    }
    held = created.value;
    platform::Status status = platform::lock(held, 0);
    if (status.ok()) {
        status = platform::write_all(held, text.bytes, text.length);
    }
    if (status.ok()) {
        status = platform::sync(held);
    }
    char directory[platform::path_capacity];
    if (status.ok() && platform::directory_of(path, directory, sizeof directory)) {
        status = platform::sync_directory(directory);
    }
    return status;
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

Failure refused(const char* path, Reason reason) {
    return Failure::with_message(FatalMessage::cannot_replace_log_file, path, reason);
}

// What the run finds under the note's name.
enum class Found { nothing, under_way, stray, torn, note };

// Reads the note at `path` into `note`, keeping it open and locked in `held` when it is one.
Found find_note(const char* path, CarryOverNote& note, platform::FileHandle& held,
                platform::Status& status) {
    const platform::Result<platform::FileHandle> opened =
        platform::open_for_reading(path, platform::Opening::log);
    status = opened.status;
    if (opened.status.problem == platform::Problem::absent) {
        return Found::nothing;
    }
    if (!opened.ok()) {
        return Found::note;
    }
    static NoteText text;
    Found found = Found::note;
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
    } else if (status = read_text(opened.value, text); status.ok() && !read_note(text, note)) {
        found = Found::torn;
    }
    if (found == Found::note && status.ok()) {
        held = opened.value;
    } else {
        platform::close(opened.value);
    }
    return found;
}

int days_ahead(int from, int to) {
    return ((to - from) % days_in_year + days_in_year) % days_in_year;
}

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

// The rest of the old log, from where the cut-off run's judged records end, judged as that run's
// pass would have judged it, or by `now`'s window where that keeps a record.
Failure judge_rest(platform::FileHandle old_log, const CarryOverNote& note,
                   const RetentionWindow& now, platform::FileHandle into) {
    if (const platform::Status moved = platform::seek(old_log, note.judged_to); !moved.ok()) {
        return Failure::with_message(FatalMessage::cannot_read_log_file, note.temporary_path,
                                     Reason::of(moved));
    }
    LineScanner lines(old_log, note.temporary_path, read_block, sizeof read_block);
    lines.start_at(note.judged_to);
    lines.limit_reads_to(note.judged_to + growth_limit_bytes);
    DosTextWriter kept(into, note.temporary_path, write_block, sizeof write_block);
    Pass pass(lines, kept, either_window(note.window, now));
    pass.write_from_the_start();
    Failure failure = pass.finish();
    return failure.stops_the_run() ? failure : pass.flush();
}

// Waits a quiet period at the most until the log ends at a line end: a writer may be part-way
// through its last line.
void wait_for_line_end(platform::FileHandle log) {
    wait_until(deadline_after_milliseconds(quiet_period_milliseconds), [&] {
        const platform::Result<std::uint64_t> size = size_of(log);
        char last = '\n';
        if (size.ok() && size.value > 0 && !platform::read_at(log, size.value - 1, &last, 1).ok()) {
            return true;
        }
        return last == '\n';
    });
}

// A writer that seeks to the log's end before it writes would write over what is appended after
// its seek: the rest waits, the carry-over's longest at the most, for a moment when nobody has the
// log open for writing. Writers that append at the end lose nothing either way.
void wait_for_no_writer(platform::FileHandle log) {
    wait_until(
        deadline_after_milliseconds(carry_over_limit_milliseconds),
        [&] {
            const platform::Status leased = platform::take_lease(log, platform::LeaseKind::read);
            if (leased.ok()) {
                platform::release_lease(log);
            }
            return leased.problem != platform::Problem::busy;
        },
        2);
}

// Appends to the log what of the judged rest it does not hold yet after its length at the
// exchange, and makes it durable.
Failure append_missing(platform::FileHandle rest, const CarryOverNote& note, const char* log_path) {
    const platform::Result<platform::FileHandle> opened = platform::open_for_appending(log_path);
    if (!opened.ok()) {
        return refused(log_path, Reason::of(opened.status));
    }
    const platform::FileHandle log = opened.value;
    const platform::Result<platform::FileInfo> found = platform::info(log);
    platform::Status status = found.status;
    const char* changed = nullptr;
    if (found.ok() &&
        (!(found.value.identity == note.new_log) || found.value.size < note.new_size)) {
        changed = rule::rewritten;
    } else if (found.ok()) {
        const platform::Result<std::uint64_t> carried = carried_already(rest, log, note.new_size);
        status = carried.status;
        if (carried.ok()) {
            wait_for_line_end(log);
            status = append_rest(rest, carried.value, log);
        }
        if (status.ok()) {
            status = platform::sync(log);
        }
    }
    const platform::Status closed = platform::close(log);
    if (changed != nullptr) {
        return refused(log_path, Reason::by_rule(changed));
    }
    if (status.ok() && !closed.ok()) {
        status = closed;
    }
    return status.ok() ? Failure::none() : refused(log_path, Reason::of(status));
}

// The judged rest goes to a file without a name beside the temporary file's, from which what the
// log lacks of it is appended.
Failure judge_and_append(platform::FileHandle old_log, const CarryOverNote& note,
                         const RetentionWindow& now, const char* log_path,
                         platform::FileHandle log) {
    char directory[platform::path_capacity];
    if (!platform::directory_of(note.temporary_path, directory, sizeof directory)) {
        return refused(note.temporary_path, Reason::of({platform::Problem::failed, 0}));
    }
    const platform::Result<platform::FileHandle> scratch = platform::create_unnamed(directory);
    if (!scratch.ok()) {
        return Failure::with_message(FatalMessage::cannot_create_temporary_file,
                                     note.temporary_path, Reason::of(scratch.status));
    }
    Failure failure = judge_rest(old_log, note, now, scratch.value);
    if (!failure.stops_the_run()) {
        wait_for_no_writer(log);
        failure = append_missing(scratch.value, note, log_path);
    }
    platform::close(scratch.value);
    return failure;
}

}  // namespace

// The note reaches the disk before the exchange, and stays open and locked while this run may
// leave the old log under the temporary name: a note that nobody holds is a cut-off run's.
Failure LogReplacement::note_carry_over(Pass& pass) {
    static CarryOverNote note;
    std::strcpy(note.log_path, log_path_);
    std::strcpy(note.temporary_path, temporary_path_);
    LinePiece waiting;
    note.judged_to =
        pass.lines().waiting_line(waiting) ? waiting.log_offset : pass.lines().read_so_far();
    note.window = pass.window();
    const platform::Result<platform::FileInfo> old_log = platform::info(old_log_);
    const platform::Result<platform::FileInfo> new_log = platform::info(new_log_);
    static NoteText text;
    platform::Status status = old_log.ok() ? new_log.status : old_log.status;
    if (status.ok()) {
        note.old_log = old_log.value.identity;
        note.new_log = new_log.value.identity;
        note.new_size = new_log.value.size;
        status = write_note(note, text) ? create_note(record_path_, text, note_)
                                        : platform::Status{platform::Problem::failed, 0};
    }
    if (!status.ok()) {
        end_carry_over();
        return Failure::with_message(FatalMessage::cannot_write_temporary_file, record_path_,
                                     Reason::of(status));
    }
    return Failure::none();
}

// The old log's last name goes once its records are in the new log, then the note. A name that
// will not go, asked twice, stays with its note, which the next run finds: it carries nothing
// twice, and removes both.
void LogReplacement::end_carry_over() {
    bool ended = true;
    if (old_log_named_) {
        ended = gone(temporary_path_);
        char directory[platform::path_capacity];
        if (ended && platform::directory_of(temporary_path_, directory, sizeof directory)) {
            platform::sync_directory(directory);
        }
        old_log_named_ = false;
    }
    if (note_.native != platform::no_file) {
        if (ended) {
            gone(record_path_);
        }
        platform::close(note_);
        note_.native = platform::no_file;
    }
}

// Before the trim's own pass, with the log open and locked: a note of this log's that a cut-off
// run left is acted on, and one of another's stops the run, every file left as it is.
Failure LogReplacement::resume_carry_over() {
    if (!place_temporary_file()) {
        return Failure::none();
    }
    static CarryOverNote note;
    platform::Status status;
    switch (find_note(record_path_, note, note_, status)) {
        case Found::nothing:
        case Found::under_way:
            return Failure::none();
        case Found::stray:
            platform::remove(record_path_);
            return Failure::none();
        case Found::torn:
            // Cut off while it was written, before any exchange; or made this moment by a run under
            // way, which is left to lock and write it.
            if (!held_by_a_run(temporary_path_)) {
                platform::remove(record_path_);
            }
            return Failure::none();
        case Found::note:
            break;
    }
    if (!status.ok()) {
        return refused(record_path_, Reason::of(status));
    }
    const Failure failure = act_on_note(note);
    // A note that this run leaves stays for the run that can act on it.
    if (failure.stops_the_run() && note_.native != platform::no_file) {
        platform::close(note_);
        note_.native = platform::no_file;
    }
    return failure;
}

// Which step the note and the files under the log's and the temporary name ask for.
Failure LogReplacement::act_on_note(const CarryOverNote& note) {
    if (std::strcmp(note.log_path, log_path_) != 0 ||
        std::strcmp(note.temporary_path, temporary_path_) != 0) {
        return refused(record_path_, Reason::by_rule(rule::another_replacement));
    }
    const platform::Result<platform::FileInfo> left = platform::info_at(temporary_path_);
    const platform::Result<platform::FileInfo> log = platform::info(old_log_);
    if (left.status.problem == platform::Problem::absent) {
        end_carry_over();
        return Failure::none();
    }
    if (!left.ok() || !log.ok()) {
        return refused(temporary_path_, Reason::of(left.ok() ? log.status : left.status));
    }
    if (left.value.identity == note.old_log && log.value.identity == note.new_log) {
        return carry_rest_over(note);
    }
    // Cut off before the exchange, or once it was undone: the log is the old one, whole, and what
    // has the temporary name is garbage that the new temporary file takes the place of.
    if (left.value.identity == note.new_log || log.value.identity == note.old_log) {
        end_carry_over();
        return Failure::none();
    }
    return refused(temporary_path_, Reason::by_rule(rule::cut_off_replacement));
}

// Judges what reached the old log after the records judged before the exchange, as the cut-off
// run would have, into a file without a name; appends to the log what of that the cut-off run
// had not carried yet; and makes it durable before the old log's name and the note go.
Failure LogReplacement::carry_rest_over(const CarryOverNote& note) {
    const platform::Result<platform::FileHandle> opened =
        platform::open_for_reading(temporary_path_, platform::Opening::log);
    if (!opened.ok()) {
        return refused(temporary_path_, Reason::of(opened.status));
    }
    platform::FileHandle old_log = opened.value;
    Failure failure = Failure::none();
    const platform::Result<platform::FileInfo> found = platform::info(old_log);
    if (!found.ok() || !(found.value.identity == note.old_log)) {
        failure = refused(temporary_path_, Reason::by_rule(rule::cut_off_replacement));
    } else if (!wait_until_nobody_writes(old_log)) {
        failure = refused(temporary_path_, Reason::by_rule(rule::old_log_still_written));
    } else {
        failure =
            judge_and_append(old_log, note, rest_window_ != nullptr ? *rest_window_ : note.window,
                             log_path_, old_log_);
        platform::release_lease(old_log);
    }
    platform::close(old_log);
    if (failure.stops_the_run()) {
        return failure;
    }
    old_log_named_ = true;
    end_carry_over();
    return Failure::none();
}
