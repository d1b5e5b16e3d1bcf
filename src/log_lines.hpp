// The log's lines as they stand in the read block: where their bytes are, where in the log they
// start, and whether they come out of the pass as they stand.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dos_text.hpp"
#include "platform/line_marks.hpp"
#include "platform_limits.hpp"

// A line of the log, or a piece of a line too long for the block, marks included. Valid until
// the next refill.
struct LinePiece {
    const char* bytes;
    std::size_t size;
    std::uint64_t log_offset;  // where the bytes start in the log
    // Writing the piece's text as DOS text gives back these very bytes: it holds no dropped mark
    // but the CR of the CR LF that ends it.
    bool exact;
    // Its first `unmarked` bytes hold no dropped mark but the CR of a CR LF: all of them when it
    // holds none, and when it holds one, as many as stand before the first or fewer.
    std::size_t unmarked;
    bool starts_line;
    // It ends with the line's LF, or it is the rest of the log's last line, which has none.
    bool ends_line;
};

// Hands out the lines of the log from a block that the caller owns, larger than a record buffer.
// A line that stands whole in the block comes whole; one longer than the block comes in pieces of
// nearly a block each. The end of the log is not final: a refill reads on over what a writer
// appended meanwhile, and a last line without its newline waits for it until last_line.
class LineScanner {
  public:
    LineScanner(platform::FileHandle log, const char* name, char* block, std::size_t block_size);

    // The next piece that stands in the block; false when the block holds no more, after which
    // refill brings more.
    bool next(LinePiece& piece) {
        // Nearly every line: whole, its LF the next of those the last search found, and no mark
        // in it; else with marks, found by the same search.
        if (next_line_feed_ < line_feed_count_) {
            const std::size_t newline = search_start_ + line_feeds_[next_line_feed_++];
            if (newline < next_mark_) {
                piece = piece_to(
                    newline + 1,
                    newline > position_ && block_[newline - 1] == dos_text::carriage_return,
                    newline + 1 - position_, true);
                return true;
            }
            marked_line_to(newline, piece);
            return true;
        }
        return next_in_any_form(piece);
    }
    // Hands `take` the whole lines that follow, one after the other, for as long as each stands
    // whole among the LFs the last search found (each search on from where the last ended),
    // has at least `shortest` bytes and no mark among its first `standing`: as next would hand
    // each out, a piece that starts and ends its line, whose first `standing` bytes are
    // characters. take(bytes, size, marked) tells whether it took the line, `marked` where it
    // holds a mark (the piece is exact where it holds none and its last two bytes are CR LF,
    // which `take` reads only where it asks): the first it does not take is the next piece that
    // next hands out. Gives the start of the last line taken, or null, and how many it took. A
    // line costs no call and no store here.
    template <class Take>
    [[gnu::always_inline]] const char* take_plain_lines(std::size_t shortest, std::size_t standing,
                                                        std::size_t& taken, Take&& take) {
        taken = 0;
        const char* last = nullptr;
        if (in_line_) {
            return last;
        }
        for (;;) {
            // After a refill the count is 0 and the next index stale.
            if (next_line_feed_ >= line_feed_count_) {
                return last;
            }
            // In locals, which the loop keeps in registers, as `take` could write anywhere.
            const char* const searched = block_ + search_start_;
            const std::uint16_t* const first = line_feeds_ + next_line_feed_;
            const std::uint16_t* const end = line_feeds_ + line_feed_count_;
            const std::uint16_t* feed = first;
            const char* const start = block_ + position_;
            const char* line = start;
            if (next_mark_ >= search_start_ + searched_) {
                // No mark left in what was searched: nothing to look for a line.
                while (feed != end) {
                    const char* const newline = searched + *feed;
                    const auto size = static_cast<std::size_t>(newline + 1 - line);
                    if (size < shortest || !take(line, size, false)) {
                        break;
                    }
                    line = newline + 1;
                    ++feed;
                }
            } else {
                // A line whose LF stands past the next mark holds it. A mark before the line
                // (where the search left none to look for) ends the run.
                const char* next_mark = block_ + next_mark_;
                while (feed != end) {
                    const char* const newline = searched + *feed;
                    const auto size = static_cast<std::size_t>(newline + 1 - line);
                    if (size < shortest) {
                        break;
                    }
                    if (newline < next_mark) {
                        if (!take(line, size, false)) {
                            break;
                        }
                    } else {
                        if (next_mark < line + standing || !take(line, size, true)) {
                            break;
                        }
                        next_mark =
                            block_ + mark_from(static_cast<std::size_t>(newline + 1 - block_));
                    }
                    line = newline + 1;
                    ++feed;
                }
                next_mark_ = static_cast<std::size_t>(next_mark - block_);
            }
            const auto taken_here = static_cast<std::size_t>(feed - first);
            taken += taken_here;
            position_ = static_cast<std::size_t>(line - block_);
            next_line_feed_ += taken_here;
            // The last line taken starts after the LF before its own.
            if (taken_here > 0) {
                last = taken_here == 1 ? start : searched + feed[-2] + 1;
            }
            // Every LF found taken: the search goes on from the next line, as next would have
            // it, unless it reached the end of what was read.
            if (feed != end || taken_here == 0 || search_start_ + searched_ == end_) {
                return last;
            }
            search_from(position_);
        }
    }
    // Where in the log the byte at `bytes`, in the block, stands.
    std::uint64_t log_offset_of(const char* bytes) const {
        return block_offset_ + static_cast<std::size_t>(bytes - block_);
    }
    // Moves the start of a line whose end has not been read to the front of the block, which
    // ends the pieces handed out so far, and reads more after it. False when it read none: the
    // log ends there for now, or the read failed, which reason() then tells. The first failure
    // sticks.
    bool refill();
    // Hands out, as the log's last line, the line that still waits for its newline, or the end of
    // one that came in pieces, which may be empty; false when none waits.
    bool last_line(LinePiece& piece);

    // Makes a refill that would take the log past its first `most` bytes fail, by the read
    // limit's rule: a log that another process makes grow faster than it can be read would
    // otherwise never end.
    void limit_reads_to(std::uint64_t most) { most_bytes_ = most; }
    // For a log whose next read starts at `offset`, before the first refill: the scanner reads it
    // from there on, its offsets those of the log.
    void start_at(std::uint64_t offset) { block_offset_ = offset; }
    // Makes the refills end, as at the end of the log, once they have taken `bytes` more of it
    // than they have so far; the next call of this lets them go on.
    void pause_after(std::uint64_t bytes) { pause_at_ = block_offset_ + end_ + bytes; }
    // Whether the refills ended at that pause rather than at the end of the log.
    bool paused() const { return block_offset_ + end_ >= pause_at_; }
    // How far into the log the scanner has read.
    std::uint64_t read_so_far() const { return block_offset_ + end_; }
    // The line that waits for its newline at the end of what was read, or the end of one that
    // came in pieces, as last_line would hand it out, without ending it; false when none waits.
    bool waiting_line(LinePiece& piece) const;
    // Makes the refills count the NUL bytes they read from `offset` on: bytes that a writer may
    // have made room for and not yet written. How many, and where the first stands.
    void count_nul_bytes_from(std::uint64_t offset) { nul_count_start_ = offset; }
    std::uint64_t nul_bytes() const { return nul_bytes_; }
    std::uint64_t first_nul_byte() const { return first_nul_byte_; }

    platform::FileHandle file() const { return log_; }
    const char* name() const { return name_; }
    // Why the log could not be read on; ok while it could.
    const Reason& reason() const { return reason_; }

  private:
    bool next_in_any_form(LinePiece& piece);
    void marked_line_to(std::size_t newline, LinePiece& piece);
    bool find_newline(std::size_t& newline, bool& marked);
    void search_from(std::size_t start);
    // Where the first mark at or after `start`, among the bytes searched, stands; where the
    // search ends when none does. Without a loop or a branch on where it stands: in a log with a
    // mark in every line, as one that went through a text-mode stream twice has, the next mark
    // is a line on, a window or two away, and a loop's exit would be mispredicted every other
    // line.
    [[gnu::always_inline]] std::size_t mark_from(std::size_t start) const {
        constexpr std::size_t window_size = platform::mark_window_size;
        constexpr std::size_t windows = platform::mark_windows(platform::line_search_size);
        static_assert(windows <= window_size,
                      "the windows with a mark are told a bit each in one word");
        const std::size_t offset = start - search_start_;
        const std::size_t end = search_start_ + searched_;
        if (offset >= searched_) {
            return end;
        }
        // A top bit keeps the count of an empty word defined, and is then never taken; in the
        // word of windows it is the last window's, so that the window read stays a window.
        constexpr platform::MarkWindow top_bit = platform::MarkWindow{1} << (window_size - 1);
        constexpr platform::MarkWindow last_window = platform::MarkWindow{1} << (windows - 1);
        const std::size_t window = offset / window_size;
        const platform::MarkWindow here =
            marks_[window] & (~platform::MarkWindow{0} << (offset % window_size));
        const platform::MarkWindow later = marked_windows_ & (~platform::MarkWindow{1} << window);
        const auto next = static_cast<std::size_t>(__builtin_ctzll(later | last_window));
        const std::size_t in_here =
            window * window_size + static_cast<std::size_t>(__builtin_ctzll(here | top_bit));
        const std::size_t in_next =
            next * window_size + static_cast<std::size_t>(__builtin_ctzll(marks_[next] | top_bit));
        // Chosen by masks: the compiler makes a branch of a choice.
        const auto choose = [](bool first, std::size_t chosen, std::size_t other) {
            const std::size_t mask = 0 - static_cast<std::size_t>(first);
            return (chosen & mask) | (other & ~mask);
        };
        return choose(here != 0, search_start_ + in_here,
                      choose(later != 0, search_start_ + in_next, end));
    }
    void count_nul_bytes(std::size_t start, std::size_t size);
    bool read_trailing_nul_bytes_again();
    LinePiece piece_to(std::size_t end, bool exact, std::size_t unmarked, bool ends_line) {
        const LinePiece piece{block_ + position_, end - position_, block_offset_ + position_,
                              exact, unmarked, !in_line_, ends_line};
        in_line_ = !ends_line;
        position_ = end;
        return piece;
    }

    platform::FileHandle log_;
    const char* name_;
    char* block_;
    std::size_t block_size_;
    std::uint64_t block_offset_ = 0;  // where the block's first byte stands in the log
    std::size_t position_ = 0;
    std::size_t end_ = 0;
    bool in_line_ = false;  // the last piece handed out did not end its line
    // The LFs found at once among the searched_ bytes from search_start_ (none searched when 0):
    // their offsets from search_start_, in order, the next to look at being next_line_feed_, which
    // when there is one is never before position_. Found with them, the dropped marks that are
    // not the CR of a CR LF, a bit each, and where the next of them stands that is not before
    // position_ (search_start_ + searched_ when none is).
    std::size_t search_start_ = 0;
    std::size_t searched_ = 0;
    std::size_t line_feed_count_ = 0;
    std::size_t next_line_feed_ = 0;
    std::size_t next_mark_ = 0;
    std::uint16_t line_feeds_[platform::line_search_size + platform::line_feed_slack] = {};
    platform::MarkWindow marks_[platform::mark_windows(platform::line_search_size)] = {};
    // Bit w: window w of the last search holds a mark.
    std::uint64_t marked_windows_ = 0;
    std::uint64_t most_bytes_ = ~std::uint64_t{0};
    std::uint64_t pause_at_ = ~std::uint64_t{0};
    std::uint64_t nul_count_start_ = ~std::uint64_t{0};
    std::uint64_t nul_bytes_ = 0;
    std::uint64_t first_nul_byte_ = 0;
    Reason reason_;
};
