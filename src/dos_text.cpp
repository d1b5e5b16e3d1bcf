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
    const std::ptrdiff_t got = platform::read(file_, free_space, block_size_ - end_);
    if (got == platform::read_failed) {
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
    return ReadStatus::ok;
}

// Steps over CRs, reading on as needed, so that the block holds an unread byte that is not one.
ReadStatus DosTextReader::skip_carriage_returns() {
    for (;;) {
        while (position_ == end_) {
            position_ = 0;
            end_ = 0;
            const ReadStatus filled = fill_block();
            if (filled != ReadStatus::ok) {
                return filled;
            }
        }
        if (block_[position_] != carriage_return) {
            return ReadStatus::ok;
        }
        ++position_;
    }
}

bool is_dos_text(const BlockLine& line) {
    return line.size >= 2 && line.data[line.size - 2] == carriage_return &&
           find_byte(line.data, carriage_return, line.size - 2) == nullptr;
}

bool DosTextReader::peek_line(BlockLine& line) {
    const char* start = block_ + position_;
    const char* newline = find_byte(start, '\n', end_ - position_);
    if (newline == nullptr) {
        return false;
    }
    line = BlockLine{start, static_cast<std::size_t>(newline - start) + 1};
    return true;
}

bool DosTextReader::gather_next_line() {
    const std::size_t rest = end_ - position_;
    if (no_more_bytes_ || rest == block_size_ ||
        find_byte(block_ + position_, '\n', rest) != nullptr) {
        return false;
    }
    std::memmove(block_, block_ + position_, rest);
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
    const ReadStatus status = skip_carriage_returns();
    if (status != ReadStatus::ok) {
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
    return ReadStatus::ok;
}

ReadStatus DosTextReader::read_line(char* line, std::size_t capacity, std::size_t& length) {
    length = 0;
    const std::size_t limit = capacity - 1;
    while (length < limit) {
        const ReadStatus status = skip_carriage_returns();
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
            break;
        }
    }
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
