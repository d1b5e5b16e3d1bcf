// DOS text streams over the platform's byte-level files.
#include "dos_text.hpp"

#include <cstring>

// The block holds the file's bytes as they are, cut at the first Ctrl-Z; the CRs are dropped as
// the lines are read out, so that a line that is already DOS text can be handed on as it stands.

namespace {

constexpr char carriage_return = '\r';
constexpr char end_of_text_mark = '\x1a';

const char* find_byte(const char* bytes, char byte, std::size_t size) {
    return static_cast<const char*>(std::memchr(bytes, byte, size));
}

}  // namespace

DosTextReader::DosTextReader(platform::FileHandle file, char* block, std::size_t block_size)
    : file_(file), block_(block), block_size_(block_size) {}

// Appends what one read gives to the block, cut at a Ctrl-Z; a read may add nothing.
ReadStatus DosTextReader::fill_block() {
    if (no_more_bytes_) {
        return failed_ ? ReadStatus::failed : ReadStatus::end_of_text;
    }
    char* free_space = block_ + end_;
    const std::uint64_t taken = block_offset_ + end_;
    if (taken >= pause_at_) {
        return ReadStatus::end_of_text;
    }
    const std::uint64_t allowed = taken < most_bytes_ ? most_bytes_ - taken : 0;
    std::size_t free_size = block_size_ - end_;
    if (pause_at_ - taken < free_size) {
        free_size = static_cast<std::size_t>(pause_at_ - taken);
    }
    // At the limit, one byte more tells a file that ended there from one that goes on.
    const std::size_t wanted =
        allowed == 0 ? 1 : (allowed < free_size ? static_cast<std::size_t>(allowed) : free_size);
    const std::ptrdiff_t got = platform::read(file_, free_space, wanted);
    if (got == platform::read_failed || (allowed == 0 && got > 0)) {
        no_more_bytes_ = true;
        failed_ = true;
        return ReadStatus::failed;
    }
    // The end of the file is not final: a writer may append to the log while it is trimmed, and
    // the pass reads on past where it first ended.
    if (got == 0) {
        return ReadStatus::end_of_text;
    }
    std::size_t size = static_cast<std::size_t>(got);
    if (const char* mark = find_byte(free_space, end_of_text_mark, size)) {
        size = static_cast<std::size_t>(mark - free_space);
        no_more_bytes_ = true;
    }
    end_ += size;
    // Marks that reached the old end may have missed a line end there.
    marked_size_ = 0;
    return ReadStatus::ok;
}

// Steps over CRs, reading on as needed, so that the block holds an unread byte that is not one;
// `skipped` counts them.
ReadStatus DosTextReader::skip_carriage_returns(std::size_t& skipped) {
    skipped = 0;
    for (;;) {
        while (position_ == end_) {
            block_offset_ += end_;
            position_ = 0;
            end_ = 0;
            marked_size_ = 0;
            const ReadStatus filled = fill_block();
            if (filled != ReadStatus::ok) {
                return filled;
            }
        }
        if (block_[position_] != carriage_return) {
            return ReadStatus::ok;
        }
        ++position_;
        ++skipped;
    }
}

void DosTextReader::find_line_ends_from(std::size_t start) {
    const std::size_t left = end_ - start;
    const std::size_t limit = left < platform::line_search_size ? left : platform::line_search_size;
    std::size_t lone;
    line_feed_count_ = platform::find_line_feeds(block_ + start, left, limit, line_feeds_, lone);
    next_line_feed_ = 0;
    marks_start_ = start;
    marked_size_ = limit;
    lone_carriage_return_ = start + lone;
}

namespace {

CarriageReturns carriage_returns_of(const char* start, const char* newline) {
    if (newline > start && newline[-1] == carriage_return) {
        return find_byte(start, carriage_return, static_cast<std::size_t>(newline - 1 - start)) ==
                       nullptr
                   ? CarriageReturns::dos_line_end
                   : CarriageReturns::elsewhere;
    }
    return find_byte(start, carriage_return, static_cast<std::size_t>(newline - start)) == nullptr
               ? CarriageReturns::none
               : CarriageReturns::elsewhere;
}

}  // namespace

// A line longer than one search for line ends reaches is found the slow way.
bool DosTextReader::peek_long_line(BlockLine& line) {
    const char* start = block_ + position_;
    const char* newline = find_byte(start, '\n', end_ - position_);
    if (newline == nullptr) {
        return false;
    }
    line = BlockLine{start, static_cast<std::size_t>(newline - start) + 1,
                     carriage_returns_of(start, newline)};
    return true;
}

// The line's LF comes from the ones found for many lines at once, so that a line costs no call
// and no scan of its own.
bool DosTextReader::peek_line(BlockLine& line) {
    if (position_ >= end_) {
        return false;
    }
    // Lines read past the first lone CR call for a search from where they end. A search that
    // found no LF leaves its start ahead of the lines read after it; the difference then wraps
    // around and is never within what it marked.
    if (position_ - marks_start_ >= marked_size_ || position_ > lone_carriage_return_) {
        find_line_ends_from(position_);
    }
    for (;;) {
        const std::size_t offset = position_ - marks_start_;
        while (next_line_feed_ < line_feed_count_ && line_feeds_[next_line_feed_] < offset) {
            ++next_line_feed_;
        }
        if (next_line_feed_ < line_feed_count_) {
            break;
        }
        // The line goes on past what was searched: a search from its start holds it, unless it
        // is longer than a search reaches, or the block ends first.
        if (offset > 0) {
            find_line_ends_from(position_);
            continue;
        }
        return marked_size_ < end_ - position_ && peek_long_line(line);
    }
    const std::size_t newline = marks_start_ + line_feeds_[next_line_feed_];
    CarriageReturns carriage_returns = CarriageReturns::none;
    if (lone_carriage_return_ < newline) {
        carriage_returns = CarriageReturns::elsewhere;
    } else if (newline > position_ && block_[newline - 1] == carriage_return) {
        carriage_returns = CarriageReturns::dos_line_end;
    }
    line = BlockLine{block_ + position_, newline + 1 - position_, carriage_returns};
    return true;
}

bool DosTextReader::gather_next_line() {
    const std::size_t rest = end_ - position_;
    if (no_more_bytes_ || rest == block_size_ ||
        find_byte(block_ + position_, '\n', rest) != nullptr) {
        return false;
    }
    std::memmove(block_, block_ + position_, rest);
    marked_size_ = 0;
    block_offset_ += position_;
    position_ = 0;
    end_ = rest;
    return fill_block() == ReadStatus::ok;
}

bool DosTextReader::holds_unfinished_line(std::size_t characters) const {
    const std::size_t rest = end_ - position_;
    if (no_more_bytes_ || rest == 0 || find_byte(block_ + position_, '\n', rest) != nullptr) {
        return false;
    }
    if (rest < block_size_) {
        return true;
    }
    // A line that fills the block may do so only for its CRs, which reading drops: read now, it
    // would give fewer characters than it is judged by, and the rest would follow it as a line
    // of its own.
    std::size_t text = 0;
    for (std::size_t index = position_; index < end_ && text < characters; ++index) {
        text += block_[index] != carriage_return ? 1 : 0;
    }
    return text < characters;
}

ReadStatus DosTextReader::read_chunk(TextChunk& chunk) {
    std::size_t skipped;
    const ReadStatus status = skip_carriage_returns(skipped);
    if (status != ReadStatus::ok) {
        last_read_fidelity_ = skipped == 0 ? Fidelity::exact : Fidelity::altered;
        chunk = TextChunk{block_, 0, true};
        return status == ReadStatus::failed ? status : ReadStatus::ok;
    }
    const char* start = block_ + position_;
    const char* newline = find_byte(start, '\n', end_ - position_);
    std::size_t size =
        newline == nullptr ? end_ - position_ : static_cast<std::size_t>(newline - start) + 1;
    const char* carriage = find_byte(start, carriage_return, size);
    if (carriage != nullptr) {
        size = static_cast<std::size_t>(carriage - start);
    }
    position_ += size;
    chunk = TextChunk{start, size, newline != nullptr && carriage == nullptr};
    // A piece stops before a CR, so the one CR a DOS line end holds comes in front of its LF.
    const bool exact = chunk.ends_line ? skipped == 1 && size == 1 : skipped == 0;
    last_read_fidelity_ = exact ? Fidelity::exact : Fidelity::altered;
    return ReadStatus::ok;
}

ReadStatus DosTextReader::read_line(char* line, std::size_t capacity, std::size_t& length) {
    length = 0;
    const std::size_t limit = capacity - 1;
    std::size_t dropped = 0;
    bool line_feed_follows_carriage_return = false;
    bool ends_line = false;
    while (length < limit) {
        std::size_t skipped;
        const ReadStatus status = skip_carriage_returns(skipped);
        dropped += skipped;
        if (status == ReadStatus::failed) {
            return status;
        }
        if (status == ReadStatus::end_of_text) {
            break;
        }
        const char* start = block_ + position_;
        std::size_t take = end_ - position_;
        if (take > limit - length) {
            take = limit - length;
        }
        const char* newline = find_byte(start, '\n', take);
        if (newline != nullptr) {
            take = static_cast<std::size_t>(newline - start) + 1;
        }
        // A CR stops the copy; skip_carriage_returns steps over it on the next round.
        const char* carriage = find_byte(start, carriage_return, take);
        if (carriage != nullptr) {
            take = static_cast<std::size_t>(carriage - start);
        }
        std::memcpy(line + length, start, take);
        length += take;
        position_ += take;
        if (newline != nullptr && carriage == nullptr) {
            ends_line = true;
            line_feed_follows_carriage_return = newline == start && skipped > 0;
            break;
        }
    }
    const bool exact = ends_line ? dropped == 1 && line_feed_follows_carriage_return : dropped == 0;
    last_read_fidelity_ = exact ? Fidelity::exact : Fidelity::altered;
    line[length] = '\0';
    return length == 0 ? ReadStatus::end_of_text : ReadStatus::ok;
}

DosTextWriter::DosTextWriter(platform::FileHandle file, char* block, std::size_t block_size)
    : file_(file), block_(block), block_size_(block_size) {}

// A full block goes out up to its last line end and keeps the start of the line after it: the
// records that a run appends to a log that others append to then never interleave with theirs.
bool DosTextWriter::flush_whole_lines() {
    std::size_t whole = used_;
    while (whole > 0 && block_[whole - 1] != '\n') {
        --whole;
    }
    if (whole == 0) {
        return flush();
    }
    if (!platform::write_all(file_, block_, whole)) {
        failed_ = true;
        return false;
    }
    std::memmove(block_, block_ + whole, used_ - whole);
    used_ -= whole;
    return true;
}

bool DosTextWriter::append(const char* bytes, std::size_t size) {
    while (size > 0) {
        if (used_ == block_size_ && !flush_whole_lines()) {
            return false;
        }
        std::size_t take = block_size_ - used_;
        if (take > size) {
            take = size;
        }
        std::memcpy(block_ + used_, bytes, take);
        used_ += take;
        bytes += take;
        size -= take;
    }
    return true;
}

bool DosTextWriter::write(const char* text, std::size_t size) {
    while (!failed_ && size > 0) {
        const void* newline = std::memchr(text, '\n', size);
        const std::size_t run =
            newline == nullptr ? size
                               : static_cast<std::size_t>(static_cast<const char*>(newline) - text);
        if (!append(text, run) || (newline != nullptr && !append("\r\n", 2))) {
            return false;
        }
        const std::size_t consumed = run + (newline != nullptr ? 1 : 0);
        text += consumed;
        size -= consumed;
    }
    return !failed_;
}

bool DosTextWriter::write_dos_bytes(const char* bytes, std::size_t size) {
    if (failed_) {
        return false;
    }
    // Half a block or more goes to the file where it stands, after what is buffered: copying it
    // would cost more than the write it could spare.
    if (size >= block_size_ / 2 && size > 0) {
        if (!flush()) {
            return false;
        }
        if (!platform::write_all(file_, bytes, size)) {
            failed_ = true;
            return false;
        }
        return true;
    }
    return append(bytes, size);
}

CopyStatus DosTextWriter::copy_start_of(platform::FileHandle file, std::uint64_t size) {
    if (!flush()) {
        return CopyStatus::write_failed;
    }
    std::uint64_t offset = 0;
    while (offset < size) {
        const std::uint64_t left = size - offset;
        const std::size_t want = left < block_size_ ? static_cast<std::size_t>(left) : block_size_;
        const std::ptrdiff_t got = platform::read_at(file, offset, block_, want);
        // The bytes were read once; a file that no longer has them cannot be copied.
        if (got == platform::read_failed || got == 0) {
            return CopyStatus::read_failed;
        }
        if (!platform::write_all(file_, block_, static_cast<std::size_t>(got))) {
            failed_ = true;
            return CopyStatus::write_failed;
        }
        offset += static_cast<std::uint64_t>(got);
    }
    return CopyStatus::copied;
}

bool DosTextWriter::flush() {
    if (failed_) {
        return false;
    }
    if (used_ > 0 && !platform::write_all(file_, block_, used_)) {
        failed_ = true;
        return false;
    }
    used_ = 0;
    return true;
}
