// The claim of one replacement in steps on its pieces, written before its first rename, told the
// carry-over's progress as it goes, and deleted after its last step.
#include "replacement/claim.hpp"

#include <cstdint>
#include <cstring>

#include "decimal_field.hpp"
#include "replacement/basics.hpp"

namespace {

using platform::capabilities;

// The size line: the temporary file's size and a newline; empty where files have no sizes the
// program can read, or the file is not there.
std::size_t size_line(const char* temporary_path, char (&line)[decimal_digits_capacity + 1]) {
    if constexpr (!capabilities.file_identity) {
        return 0;
    }
    const platform::Result<platform::FileInfo> temporary = platform::info_at(temporary_path);
    if (!temporary.ok()) {
        return 0;
    }
    const std::size_t digits = format_decimal(temporary.value.size, line);
    line[digits] = '\n';
    return digits + 1;
}

bool add_line(const char* path, ReplacementClaim& claim) {
    const std::size_t room = sizeof claim.text - claim.length;
    if (!platform::full_name(path, claim.text + claim.length, room)) {
        return false;
    }
    claim.length += std::strlen(claim.text + claim.length);
    if (claim.length + 1 >= sizeof claim.text) {
        return false;
    }
    claim.text[claim.length++] = '\n';
    return true;
}

}  // namespace

bool describe_replacement(const char* log_path, const char* temporary_path,
                          ReplacementClaim& claim) {
    claim.length = 0;
    return add_line(log_path, claim) && add_line(temporary_path, claim);
}

platform::Status write_claim(const char* path, const ReplacementClaim& claim,
                             const char* temporary_path, const NoteGeneration* exchange) {
    const platform::Status removed = platform::remove(path);
    if (!removed.ok() && removed.problem != platform::Problem::absent) {
        return removed;
    }
    const platform::Result<platform::FileHandle> created = platform::create_new(path);
    if (!created.ok()) {
        return created.status;
    }
    char size[decimal_digits_capacity + 1];
    platform::Status status = platform::write_all(created.value, claim.text, claim.length);
    if (status.ok()) {
        status = platform::write_all(created.value, size, size_line(temporary_path, size));
    }
    if constexpr (capabilities.follow_file_after_rename) {
        if (status.ok() && exchange != nullptr) {
            char line[note_line_capacity];
            status = platform::write_all(created.value, line, encode_generation(*exchange, line));
        }
    }
    if (status.ok()) {
        status = platform::sync(created.value);
    }
    const platform::Status closed = platform::close(created.value);
    return status.ok() ? closed : status;
}

platform::Claim claim_at(const char* path, const ReplacementClaim& expected,
                         const char* temporary_path) {
    const platform::Result<platform::FileHandle> opened =
        platform::open_for_reading(path, platform::Opening::settings);
    if (opened.status.problem == platform::Problem::absent) {
        return platform::Claim::none;
    }
    if (!opened.ok()) {
        return platform::Claim::another;
    }
    // The head: the names and the size line. What follows it is the carry-over's progress.
    char found[sizeof expected.text + decimal_digits_capacity + 1];
    char size[decimal_digits_capacity + 1];
    const std::size_t size_length = size_line(temporary_path, size);
    const std::size_t head = expected.length + size_length;
    std::size_t length = 0;
    bool read_whole = true;
    while (length < head) {
        const platform::Result<std::size_t> got =
            platform::read(opened.value, found + length, head - length);
        if (!got.ok() || got.value == 0) {
            read_whole = got.ok();
            break;
        }
        length += got.value;
    }
    platform::close(opened.value);
    // A temporary file that is gone has become the log, or was never made: only the names count.
    const bool names_match = read_whole && expected.length > 0 && length == head &&
                             std::memcmp(found, expected.text, expected.length) == 0;
    const bool size_matches =
        size_length == 0 || std::memcmp(found + expected.length, size, size_length) == 0;
    return names_match && size_matches ? platform::Claim::this_replacement
                                       : platform::Claim::another;
}

bool progress_at(const char* path, NoteGeneration& progress) {
    const platform::Result<platform::FileHandle> opened =
        platform::open_for_reading(path, platform::Opening::settings);
    if (!opened.ok()) {
        return false;
    }
    static ExchangeNote note;
    note = {};
    bool whole = false;
    const bool read = read_note(opened.value, note, whole).ok();
    platform::close(opened.value);
    progress = note.last;
    return read && whole;
}

// Whatever costs time comes before the step's records are written: the line that tells of them
// is written right after them, before either is made durable, so that a run killed between the
// two leaves at most a few instructions between them, and the next run then carries that step
// again.
Failure ClaimProgress::step_begins(platform::FileHandle new_log, const char* new_log_path,
                                   std::uint64_t appending) {
    if (state_ == State::closed) {
        const platform::Result<platform::FileHandle> opened = platform::open_for_appending(path_);
        if (!opened.ok()) {
            return Failure::with_message(FatalMessage::cannot_write_temporary_file, path_,
                                         Reason::of(opened.status));
        }
        file_ = opened.value;
        state_ = State::open;
    }
    const platform::Result<platform::FileInfo> now = platform::info(new_log);
    if (!now.ok()) {
        return Failure::with_message(FatalMessage::cannot_write_temporary_file, new_log_path,
                                     Reason::of(now.status));
    }
    new_length_ = now.value.size + appending;
    return Failure::none();
}

Failure ClaimProgress::carried(std::uint64_t carried_to, platform::FileHandle new_log,
                               const char* new_log_path) {
    char line[note_line_capacity];
    platform::Status status =
        platform::write_all(file_, line, encode_carried(carried_to, new_length_, line));
    if (!status.ok()) {
        return Failure::with_message(FatalMessage::cannot_write_temporary_file, path_,
                                     Reason::of(status));
    }
    if (Failure failure = replacement::make_durable(new_log, new_log_path);
        failure.stops_the_run()) {
        return failure;
    }
    status = platform::sync(file_);
    return status.ok() ? Failure::none()
                       : Failure::with_message(FatalMessage::cannot_write_temporary_file, path_,
                                               Reason::of(status));
}

void ClaimProgress::close() {
    if (state_ == State::open) {
        platform::close(file_);
        state_ = State::closed;
    }
}
