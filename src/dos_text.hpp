// DOS text: the rules by which the program reads and writes it, in one place, and the reader of
// the configuration's lines and the writer of the log's, each through a block the caller owns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.hpp"

namespace dos_text {

inline constexpr char carriage_return = '\r';
inline constexpr char line_feed = '\n';
inline constexpr char end_of_text_mark = '\x1a';

// Reading a log drops both marks and keeps what follows them: a Ctrl-Z that an editor or a copy
// left at the end of the file is followed by the records of the writers that appended after it.
inline bool is_dropped_mark(char byte) {
    return byte == carriage_return || byte == end_of_text_mark;
}

}  // namespace dos_text

enum class ReadStatus { ok, end_of_text, failed };

enum class CopyStatus { copied, read_failed, write_failed };

// Reads the lines of a short DOS text file, the configuration: every CR is dropped and the first
// Ctrl-Z ends the text, as DOS's own text mode reads it. The first failed read sticks.
class DosTextReader {
  public:
    DosTextReader(platform::FileHandle file, char* block, std::size_t block_size);

    // Reads the next line, or its first `capacity - 1` characters when it is longer, into `line`
    // and puts a NUL after them; the bytes of `line` after that NUL are left as they were.
    // `length` is the number of characters stored; end_of_text when there are none.
    ReadStatus read_line(char* line, std::size_t capacity, std::size_t& length);

  private:
    // The next byte of the file, or a status other than ok.
    ReadStatus next_byte(char& byte);

    platform::FileHandle file_;
    char* block_;
    std::size_t block_size_;
    std::size_t position_ = 0;
    std::size_t end_ = 0;
    ReadStatus ended_ = ReadStatus::ok;
};

// Writes a DOS text file. Each write to the file ends at the end of a line, unless a line is
// longer than the block or the text ends without a newline. The first failure sticks: later
// writes do nothing and report it again.
class DosTextWriter {
  public:
    DosTextWriter(platform::FileHandle file, char* block, std::size_t block_size);

    // Writes the text of bytes as a log holds them: their CRs and Ctrl-Zs dropped, each LF as
    // CR LF.
    bool write(const char* bytes, std::size_t size);
    // Writes bytes that are DOS text as they stand (CR LF line ends, no other mark).
    bool write_dos_bytes(const char* bytes, std::size_t size);
    // Writes the first `size` bytes of `file` as they stand, read again from its start; where
    // the file is read next is left as it was.
    CopyStatus copy_start_of(platform::FileHandle file, std::uint64_t size);
    bool flush();

  private:
    bool append(const char* bytes, std::size_t size);
    bool flush_whole_lines();

    platform::FileHandle file_;
    char* block_;
    std::size_t block_size_;
    std::size_t used_ = 0;
    bool failed_ = false;
};
