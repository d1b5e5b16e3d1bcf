// DOS text files: CR LF line ends and Ctrl-Z as the end of the text, read and written through a
// block buffer that the caller owns.
#pragma once

#include <cstddef>

#include "platform/platform.hpp"

enum class ReadStatus { ok, end_of_text, failed };

// A piece of the current line as it stands in the reader's block: valid until the next call.
struct TextChunk {
    const char* data;
    std::size_t size;
    bool ends_line;  // the piece ends with the line's newline
};

// Reads a DOS text file: every CR byte is dropped and a Ctrl-Z byte ends the text.
class DosTextReader {
  public:
    DosTextReader(platform::FileHandle file, char* block, std::size_t block_size);

    // Reads the next line, or its first `capacity - 1` characters when it is longer, into `line`
    // and puts a NUL after them; the bytes of `line` after that NUL are left as they were.
    // `length` is the number of characters stored, 0 at the end of the text.
    ReadStatus read_line(char* line, std::size_t capacity, std::size_t& length);

    // Gives the next piece of the line that read_line stopped in, up to and including its
    // newline; at the end of the text the piece is empty and ends the line.
    ReadStatus read_chunk(TextChunk& chunk);

  private:
    ReadStatus fill_block();

    platform::FileHandle file_;
    char* block_;
    std::size_t block_size_;
    std::size_t position_ = 0;
    std::size_t end_ = 0;
    bool saw_end_of_text_mark_ = false;
};

// Writes a DOS text file: every LF is written as CR LF. The first failure sticks: later writes
// do nothing and report it again.
class DosTextWriter {
  public:
    DosTextWriter(platform::FileHandle file, char* block, std::size_t block_size);

    bool write(const char* text, std::size_t size);
    bool flush();

  private:
    bool append(const char* bytes, std::size_t size);

    platform::FileHandle file_;
    char* block_;
    std::size_t block_size_;
    std::size_t used_ = 0;
    bool failed_ = false;
};
