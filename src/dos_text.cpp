// DOS text streams over the platform's byte-level files.
#include "dos_text.hpp"

#include <cstring>

DosTextReader::DosTextReader(platform::FileHandle file, char* block, std::size_t block_size)
    : file_(file), block_(block), block_size_(block_size) {}

ReadStatus DosTextReader::next_byte(char& byte) {
    while (ended_ == ReadStatus::ok) {
        if (position_ < end_) {
            byte = block_[position_++];
            if (byte == dos_text::end_of_text_mark) {
                ended_ = ReadStatus::end_of_text;
            } else if (byte != dos_text::carriage_return) {
                return ReadStatus::ok;
            }
            continue;
        }
        const std::ptrdiff_t got = platform::read(file_, block_, block_size_);
        if (got == platform::read_failed) {
            ended_ = ReadStatus::failed;
        } else if (got == 0) {
            ended_ = ReadStatus::end_of_text;
        }
        position_ = 0;
        end_ = got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    return ended_;
}

ReadStatus DosTextReader::read_line(char* line, std::size_t capacity, std::size_t& length) {
    length = 0;
    char byte = '\0';
    ReadStatus status = ReadStatus::ok;
    while (length + 1 < capacity && (status = next_byte(byte)) == ReadStatus::ok) {
        line[length++] = byte;
        if (byte == dos_text::line_feed) {
            break;
        }
    }
    line[length] = '\0';
    if (status == ReadStatus::failed) {
        return status;
    }
    return length == 0 ? ReadStatus::end_of_text : ReadStatus::ok;
}

DosTextWriter::DosTextWriter(platform::FileHandle file, char* block, std::size_t block_size)
    : file_(file), block_(block), block_size_(block_size) {}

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

bool DosTextWriter::write(const char* bytes, std::size_t size) {
    std::size_t start = 0;
    for (std::size_t index = 0; !failed_ && index < size; ++index) {
        const char byte = bytes[index];
        if (byte != dos_text::line_feed && !dos_text::is_dropped_mark(byte)) {
            continue;
        }
        if (!append(bytes + start, index - start) ||
            (byte == dos_text::line_feed && !append("\r\n", 2))) {
            return false;
        }
        start = index + 1;
    }
    return !failed_ && append(bytes + start, size - start);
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
