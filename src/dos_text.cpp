// DOS text streams over the platform's byte-level files.
#include "dos_text.hpp"

#include <cstring>

namespace dos_text {

namespace {

using Word = std::size_t;
constexpr Word ones = ~Word{0} / 0xFF;
constexpr Word high_bits = ones * 0x80;

// The bytes of a word that equal `wanted`, as the high bit of each, and maybe of bytes after one
// that does: a borrow runs only upwards, so the lowest bit set is always true.
Word equal(Word word, unsigned char wanted) {
    const Word differences = word ^ (ones * wanted);
    return (differences - ones) & ~differences & high_bits;
}

// Whether some byte of the word is below every byte of text: the marks and the LF are, and so
// is a tab.
bool holds_control(Word word) {
    static_assert(end_of_text_mark > carriage_return && carriage_return > line_feed);
    return ((word - ones * (end_of_text_mark + 1)) & ~word & high_bits) != 0;
}

}  // namespace

// A word at a time, as such runs are most of a line.
std::size_t plain_run_length(const char* bytes, std::size_t size) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first byte is the lowest");
    std::size_t index = 0;
    for (; index + sizeof(Word) <= size; index += sizeof(Word)) {
        Word word;
        std::memcpy(&word, bytes + index, sizeof word);
        if (!holds_control(word)) {
            continue;
        }
        const Word found =
            equal(word, line_feed) | equal(word, carriage_return) | equal(word, end_of_text_mark);
        if (found != 0) {
            return index + static_cast<std::size_t>(__builtin_ctzll(found)) / 8;
        }
    }
    while (index < size && bytes[index] != line_feed && !is_dropped_mark(bytes[index])) {
        ++index;
    }
    return index;
}

}  // namespace dos_text

DosTextReader::DosTextReader(platform::FileHandle file, char* block, std::size_t block_size)
    : file_(file), block_(block), block_size_(block_size) {}

bool DosTextReader::next_byte(char& byte) {
    while (!ended_) {
        if (position_ < end_) {
            byte = block_[position_++];
            if (byte == dos_text::end_of_text_mark) {
                ended_ = true;
            } else if (byte != dos_text::carriage_return) {
                return true;
            }
            continue;
        }
        const platform::Result<std::size_t> got = platform::read(file_, block_, block_size_);
        if (!got.ok()) {
            reason_ = Reason::of(got.status);
        }
        ended_ = !got.ok() || got.value == 0;
        position_ = 0;
        end_ = got.ok() ? got.value : 0;
    }
    return false;
}

bool DosTextReader::read_line(char* line, std::size_t capacity, std::size_t& length) {
    length = 0;
    char byte = '\0';
    while (length + 1 < capacity && next_byte(byte)) {
        line[length++] = byte;
        if (byte == dos_text::line_feed) {
            break;
        }
    }
    line[length] = '\0';
    return reason_.ok() && length > 0;
}

DosTextWriter::DosTextWriter(platform::FileHandle file, const char* name, char* block,
                             std::size_t block_size, Destination destination)
    : file_(file), name_(name), block_(block), block_size_(block_size), destination_(destination) {}

bool DosTextWriter::write_through(const char* bytes, std::size_t size) {
    if (destination_ == Destination::nowhere) {
        return true;
    }
    const platform::Status written = platform::write_all(file_, bytes, size);
    if (!written.ok()) {
        reason_ = Reason::of(written);
        return false;
    }
    return true;
}

// A full block goes out up to its last line end and keeps the start of the line after it: the
// records that a run appends to a log that others append to then never interleave with theirs.
bool DosTextWriter::flush_whole_lines() {
    std::size_t whole = used_;
    while (whole > 0 && block_[whole - 1] != dos_text::line_feed) {
        --whole;
    }
    if (whole == 0) {
        return flush();
    }
    if (!write_through(block_, whole)) {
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

bool DosTextWriter::write(const char* bytes, std::size_t size) {
    if (!ok()) {
        return false;
    }
    // The text goes in runs between the marks and the bare LFs; a CR LF, whose CR is dropped
    // and whose LF is written as CR LF, stays in the run as it stands.
    std::size_t start = 0;
    std::size_t index = 0;
    while (index < size) {
        index += dos_text::plain_run_length(bytes + index, size - index);
        if (index == size) {
            break;
        }
        if (bytes[index] == dos_text::carriage_return && index + 1 < size &&
            bytes[index + 1] == dos_text::line_feed) {
            index += 2;
            continue;
        }
        const bool line_feed = bytes[index] == dos_text::line_feed;
        if (!append(bytes + start, index - start) || (line_feed && !append("\r\n", 2))) {
            return false;
        }
        start = ++index;
    }
    return append(bytes + start, size - start);
}

bool DosTextWriter::write_dos_bytes(const char* bytes, std::size_t size) {
    if (!ok()) {
        return false;
    }
    // Half a block or more goes to the file where it stands, after what is buffered: copying it
    // would cost more than the write it could spare.
    if (size >= block_size_ / 2 && size > 0) {
        return flush() && write_through(bytes, size);
    }
    return append(bytes, size);
}

Reason DosTextWriter::copy_start_of(platform::FileHandle file, std::uint64_t size) {
    if (!flush()) {
        return {};
    }
    std::uint64_t offset = 0;
    while (offset < size) {
        const std::uint64_t left = size - offset;
        const std::size_t want = left < block_size_ ? static_cast<std::size_t>(left) : block_size_;
        const platform::Result<std::size_t> got = platform::read_at(file, offset, block_, want);
        if (!got.ok()) {
            return Reason::of(got.status);
        }
        // The bytes were read once; a file that no longer has them cannot be copied.
        if (got.value == 0) {
            return Reason::by_rule(rule::cut_short);
        }
        if (!write_through(block_, got.value)) {
            return {};
        }
        offset += got.value;
    }
    return {};
}

bool DosTextWriter::flush() {
    if (!ok()) {
        return false;
    }
    if (used_ > 0 && !write_through(block_, used_)) {
        return false;
    }
    used_ = 0;
    return true;
}
