// The note of an exchange: what a run that exchanges the log's names writes beside its temporary
// file before the exchange and as its carry-over goes, so that the next run, should this one be
// cut off, knows from the note alone which of the old log's records the log already holds. Only
// appended to, a line at a time, each line whole or not at all for the reader: a line cut off by a
// crash, or one whose check does not match, counts as never written. Where the log is replaced in
// steps beside its writers, the claim on the pieces carries the same lines after its head
// (claim.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "calendar.hpp"
#include "log_lines.hpp"
#include "platform/platform.hpp"
#include "platform_limits.hpp"

// One exchange of the log's names: the old log (which keeps the temporary name after it) and the
// new one, where the records judged before the exchange end in the old log and how long the new
// log was then, the window they were judged by, and the earlier old log whose rest the new one
// was given (none where there was none). Then the carry-over's progress, as far as it is durable:
// the old log is judged and carried to `carried_to`, and the new log holds the run's own appends
// to `new_length`; `appending` where an append from there may have begun and its end is not
// known.
struct NoteGeneration {
    platform::FileIdentity old_log;
    platform::FileIdentity new_log;
    platform::FileIdentity carried_in;
    std::uint64_t judged_to = 0;
    std::uint64_t new_size = 0;
    RetentionWindow window;
    std::uint64_t carried_to = 0;
    std::uint64_t new_length = 0;
    bool appending = false;
};

inline constexpr platform::FileIdentity no_identity{};

// The note as the reader found it: the log and the temporary file it belongs to, as the run named
// them, and its last two exchanges, the later one last.
struct ExchangeNote {
    char log_path[platform::path_capacity] = {};
    char temporary_path[platform::path_capacity] = {};
    NoteGeneration last;
    NoteGeneration previous;
    bool has_previous = false;
};

// Room for the longest line but the paths.
inline constexpr std::size_t note_line_capacity = 320;

// The lines a run appends, each with its line end, into `line` (note_line_capacity bytes): the
// length written. The paths come first, when the note is made.
std::size_t encode_generation(const NoteGeneration& generation, char* line);
// An append to the new log from `new_length` on may begin.
std::size_t encode_append_begins(std::uint64_t new_length, char* line);
// The old log is carried to `carried_to`, and the new log holds the run's appends to `new_length`,
// durably.
std::size_t encode_carried(std::uint64_t carried_to, std::uint64_t new_length, char* line);
// The new log was cut back to `new_length`, where its last append may have stopped part-way.
std::size_t encode_cut_back(std::uint64_t new_length, char* line);

// The exchange as the note or a claim tells it, as `lines` read the old log: how far the pass
// judged it (a line still waiting for its newline not included), by `window`, and both logs as
// they are now, the new one's size included; its carry-over has not begun.
platform::Status measure_exchange(const LineScanner& lines, const RetentionWindow& window,
                                  platform::FileHandle old_log, platform::FileHandle new_log,
                                  NoteGeneration& exchange);

// Reads the note open as `file` into `note`, a line at a time; `whole` unless it was cut off
// while it was made.
platform::Status read_note(platform::FileHandle file, ExchangeNote& note, bool& whole);

// Reads a note line by line, its line end excluded; `whole` is false for a last line without one.
class NoteReader {
  public:
    explicit NoteReader(ExchangeNote& note) : note_(note) {}
    void take_line(const char* text, std::size_t length, bool whole);
    // A note with both paths and at least one whole exchange; anything less is one cut off while
    // it was made, before any exchange.
    bool whole() const { return generations_ > 0; }

  private:
    bool take_entry(const char* text, std::size_t length);

    ExchangeNote& note_;
    int lines_ = 0;
    int generations_ = 0;
};
