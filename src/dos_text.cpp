// DOS text streams over the platform's byte-level files.
#include "dos_text.hpp"

#include <cstring>

namespace {

constexpr char carriage_return = '\r';
constexpr char end_of_text_mark = '\x1a';

// Removes every CR from bytes[0, size) in place and returns the new size. Works a line at a time,
// so that a block of CR LF lines costs one search and one move per line, not a test per byte.
std::size_t drop_carriage_returns(char* bytes, std::size_t size) {
    char* found = static_cast<char*>(std::memchr(bytes, carriage_return, size));
    if (found == nullptr) {
        return size;
    }
    char* out = found;
    const char* in = found + 1;
    const char* end = bytes + size;
    while (in < end) {
        const char* next = static_cast<const char*>(
            std::memchr(in, carriage_return, static_cast<std::size_t>(end - in)));
        const char* stop = next == nullptr ? end : next;
        const std::size_t run = static_cast<std::size_t>(stop - in);
        std::memmove(out, in, run);
        out += run;
        in = stop + (next == nullptr ? 0 : 1);
    }
    return static_cast<std::size_t>(out - bytes);
}

}  // namespace

DosTextReader::DosTextReader(platform::FileHandle file, char* block, std::size_t block_size)
    : file_(file), block_(block), block_size_(block_size) {}

ReadStatus DosTextReader::fill_block() {
    position_ = 0;
    end_ = 0;
    // A block of nothing but CRs cooks down to nothing, so keep reading until something is left.
    while (end_ == 0) {
        if (saw_end_of_text_mark_) {
            return ReadStatus::end_of_text;
        }
        const std::ptrdiff_t got = platform::read(file_, block_, block_size_);
        if (got == platform::read_failed) {
            return ReadStatus::failed;
        }
        if (got == 0) {
            return ReadStatus::end_of_text;
        }
        std::size_t size = static_cast<std::size_t>(got);
        if (const void* mark = std::memchr(block_, end_of_text_mark, size)) {
            size = static_cast<std::size_t>(static_cast<const char*>(mark) - block_);
            saw_end_of_text_mark_ = true;
        }
        end_ = drop_carriage_returns(block_, size);
    }
    return ReadStatus::ok;
}

ReadStatus DosTextReader::read_chunk(TextChunk& chunk) {
    if (position_ == end_) {
        const ReadStatus filled = fill_block();
        if (filled != ReadStatus::ok) {
            chunk = TextChunk{block_, 0, true};
            return filled == ReadStatus::failed ? ReadStatus::failed : ReadStatus::ok;
        }
    }
    const char* start = block_ + position_;
    const std::size_t available = end_ - position_;
    const void* newline = std::memchr(start, '\n', available);
    const std::size_t size =
        newline == nullptr
            ? available
            : static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1;
    position_ += size;
    chunk = TextChunk{start, size, newline != nullptr};
    return ReadStatus::ok;
}

ReadStatus DosTextReader::read_line(char* line, std::size_t capacity, std::size_t& length) {
    length = 0;
    const std::size_t limit = capacity - 1;
    while (length < limit) {
        if (position_ == end_) {
            const ReadStatus filled = fill_block();
            if (filled == ReadStatus::failed) {
                return filled;
            }
            if (filled == ReadStatus::end_of_text) {
                break;
            }
        }
        const char* start = block_ + position_;
        std::size_t take = end_ - position_;
        if (take > limit - length) {
            take = limit - length;
        }
        const void* newline = std::memchr(start, '\n', take);
        if (newline != nullptr) {
            take = static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1;
        }
        std::memcpy(line + length, start, take);
        length += take;
        position_ += take;
        if (newline != nullptr) {
            break;
        }
    }
    line[length] = '\0';
    return length == 0 ? ReadStatus::end_of_text : ReadStatus::ok;
}

DosTextWriter::DosTextWriter(platform::FileHandle file, char* block, std::size_t block_size)
    : file_(file), block_(block), block_size_(block_size) {}

bool DosTextWriter::append(const char* bytes, std::size_t size) {
    while (size > 0) {
        if (used_ == block_size_ && !flush()) {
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
