// Finding the log's lines in the read block, many line ends at a time.
#include "log_lines.hpp"

#include <cstring>

namespace {

// Whether the bytes from `start` to `end` hold a dropped mark other than the CR of a CR LF.
bool holds_mark(const char* start, const char* end) {
    for (const char* byte = start; byte < end; ++byte) {
        byte += dos_text::plain_run_length(byte, static_cast<std::size_t>(end - byte));
        if (byte == end) {
            break;
        }
        if (*byte == dos_text::end_of_text_mark ||
            (*byte == dos_text::carriage_return &&
             (byte + 1 == end || byte[1] != dos_text::line_feed))) {
            return true;
        }
    }
    return false;
}

}  // namespace

LineScanner::LineScanner(platform::FileHandle log, const char* name, char* block,
                         std::size_t block_size)
    : log_(log), name_(name), block_(block), block_size_(block_size) {}

void LineScanner::search_from(std::size_t start) {
    const std::size_t left = end_ - start;
    const std::size_t limit = left < platform::line_search_size ? left : platform::line_search_size;
    bool marked;
    line_feed_count_ =
        platform::find_line_feeds(block_ + start, left, limit, line_feeds_, marks_, marked);
    next_line_feed_ = 0;
    search_start_ = start;
    searched_ = limit;
    // Only a search that found marks tells their windows: nearly every search finds none.
    marked_windows_ = 0;
    if (marked) {
        for (std::size_t window = 0; window < platform::mark_windows(limit); ++window) {
            marked_windows_ |= std::uint64_t{marks_[window] != 0 ? 1u : 0u} << window;
        }
    }
    next_mark_ = marked ? mark_from(start) : start + limit;
}

// A line whose LF and marks the last search found: what follows it goes on from the same search.
void LineScanner::marked_line_to(std::size_t newline, LinePiece& piece) {
    const std::size_t unmarked = next_mark_ - position_;
    next_mark_ = mark_from(newline + 1);
    piece = piece_to(newline + 1, false, unmarked, true);
}

// The line's LF comes from the ones found for many lines at once, so that a line costs no call
// and no scan of its own; so do its marks, so that a line with one costs no more than its own
// bytes. A line that starts past what a search reached calls for a search from its own start.
bool LineScanner::find_newline(std::size_t& newline, bool& marked) {
    if (searched_ == 0 || position_ < search_start_ || position_ - search_start_ >= searched_) {
        search_from(position_);
    }
    for (;;) {
        const std::size_t offset = position_ - search_start_;
        while (next_line_feed_ < line_feed_count_ && line_feeds_[next_line_feed_] < offset) {
            ++next_line_feed_;
        }
        if (next_line_feed_ < line_feed_count_) {
            newline = search_start_ + line_feeds_[next_line_feed_++];
            if (next_mark_ < position_) {
                next_mark_ = mark_from(position_);
            }
            marked = next_mark_ <= newline;
            if (marked) {
                next_mark_ = mark_from(newline + 1);
            }
            return true;
        }
        if (search_start_ + searched_ == end_) {
            return false;
        }
        if (offset > 0) {
            search_from(position_);
            continue;
        }
        // A line longer than a search reaches is found the slow way.
        const void* found = std::memchr(block_ + position_, dos_text::line_feed, end_ - position_);
        if (found == nullptr) {
            return false;
        }
        newline = static_cast<std::size_t>(static_cast<const char*>(found) - block_);
        marked = holds_mark(block_ + position_, block_ + newline + 1);
        return true;
    }
}

bool LineScanner::next_in_any_form(LinePiece& piece) {
    if (position_ == end_) {
        return false;
    }
    std::size_t newline;
    bool marked;
    if (find_newline(newline, marked)) {
        const bool exact =
            !marked && newline > position_ && block_[newline - 1] == dos_text::carriage_return;
        piece = piece_to(newline + 1, exact, marked ? 0 : newline + 1 - position_, true);
        return true;
    }
    if (end_ - position_ < block_size_) {
        return false;
    }
    // The line fills the block. A CR at the block's end waits for the next piece, where the byte
    // after it tells whether it is the CR of a CR LF; every other CR here is followed by a byte
    // that is no LF, so a piece is exact exactly when it holds no mark at all.
    const std::size_t end = end_ - (block_[end_ - 1] == dos_text::carriage_return ? 1 : 0);
    const bool exact = !holds_mark(block_ + position_, block_ + end);
    piece = piece_to(end, exact, exact ? end - position_ : 0, false);
    return true;
}

bool LineScanner::refill() {
    const std::size_t rest = end_ - position_;
    std::memmove(block_, block_ + position_, rest);
    block_offset_ += position_;
    position_ = 0;
    end_ = rest;
    searched_ = 0;
    line_feed_count_ = 0;
    const std::uint64_t taken = block_offset_ + end_;
    if (!reason_.ok() || taken >= pause_at_) {
        return false;
    }
    // Only where leases may be had do writers fill room behind the run's back while it reads.
    if constexpr (platform::capabilities.leases) {
        if (end_ > 0 && block_[end_ - 1] == '\0' && !read_trailing_nul_bytes_again()) {
            return false;
        }
    }
    std::size_t wanted = block_size_ - end_;
    if (pause_at_ - taken < wanted) {
        wanted = static_cast<std::size_t>(pause_at_ - taken);
    }
    // At the limit, one byte more tells a log that ended there from one that goes on.
    const std::uint64_t allowed = taken < most_bytes_ ? most_bytes_ - taken : 0;
    if (allowed < wanted) {
        wanted = allowed == 0 ? 1 : static_cast<std::size_t>(allowed);
    }
    const platform::Result<std::size_t> got = platform::read(log_, block_ + end_, wanted);
    if (!got.ok()) {
        reason_ = Reason::of(got.status);
        return false;
    }
    if (allowed == 0 && got.value > 0) {
        reason_ = Reason::by_rule(rule::read_limit);
        return false;
    }
    if constexpr (platform::capabilities.leases) {
        if (block_offset_ + end_ + got.value > nul_count_start_) {
            count_nul_bytes(end_, got.value);
        }
    }
    end_ += got.value;
    return got.value > 0;
}

// NULs that ended what the log held when they were read may be room that a writer made at its
// end and has filled since: they are read again before the bytes after them. This and the count
// stay out of line: the pass inlines the refill, and its loop would grow with them.
[[gnu::noinline]] bool LineScanner::read_trailing_nul_bytes_again() {
    std::size_t start = end_;
    while (start > 0 && block_[start - 1] == '\0') {
        --start;
    }
    const platform::Result<std::size_t> got =
        platform::read_at(log_, block_offset_ + start, block_ + start, end_ - start);
    if (!got.ok()) {
        reason_ = Reason::of(got.status);
        return false;
    }
    // A file cut short meanwhile gives fewer: its bytes there are what the checks after the pass
    // look at, and the block keeps the NULs.
    if (got.value == end_ - start) {
        const std::uint64_t start_offset = block_offset_ + start;
        const std::uint64_t counted_from =
            start_offset > nul_count_start_ ? start_offset : nul_count_start_;
        const std::uint64_t old_count =
            block_offset_ + end_ > counted_from ? block_offset_ + end_ - counted_from : 0;
        nul_bytes_ -= old_count;
        count_nul_bytes(start, end_ - start);
    }
    return true;
}

[[gnu::noinline]] void LineScanner::count_nul_bytes(std::size_t start, std::size_t size) {
    const std::uint64_t offset = block_offset_ + start;
    std::size_t index = offset >= nul_count_start_
                            ? start
                            : start + static_cast<std::size_t>(nul_count_start_ - offset);
    const std::size_t end = start + size;
    while (index < end) {
        const void* found = std::memchr(block_ + index, '\0', end - index);
        if (found == nullptr) {
            break;
        }
        index = static_cast<std::size_t>(static_cast<const char*>(found) - block_);
        if (nul_bytes_++ == 0 || block_offset_ + index < first_nul_byte_) {
            first_nul_byte_ = block_offset_ + index;
        }
        ++index;
    }
}

bool LineScanner::waiting_line(LinePiece& piece) const {
    if (position_ == end_ && !in_line_) {
        return false;
    }
    const bool marked = holds_mark(block_ + position_, block_ + end_);
    piece = {block_ + position_,
             end_ - position_,
             block_offset_ + position_,
             !marked,
             marked ? 0 : end_ - position_,
             !in_line_,
             true};
    return true;
}

bool LineScanner::last_line(LinePiece& piece) {
    // A line that came in pieces ends here even when its last piece took the block's last byte.
    if (position_ == end_ && !in_line_) {
        return false;
    }
    const bool marked = holds_mark(block_ + position_, block_ + end_);
    piece = piece_to(end_, !marked, marked ? 0 : end_ - position_, true);
    return true;
}
