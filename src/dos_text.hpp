// DOS text: the rules by which the program reads and writes it, in one place, and the reader of
// the configuration's lines and the writer of the log's, each through a block the caller owns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "failure.hpp"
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

// How many of the first `size` bytes at `bytes` are neither a dropped mark nor a LF: the text
// that goes through as it stands.
std::size_t plain_run_length(const char* bytes, std::size_t size);

}  // namespace dos_text

// Reads the lines of a short DOS text file, the configuration: every CR is dropped and the first
// Ctrl-Z ends the text, as DOS's own text mode reads it. The first failed read sticks.
class DosTextReader {
  public:
    DosTextReader(platform::FileHandle file, char* block, std::size_t block_size);

    // Reads the next line, or its first `capacity - 1` characters when it is longer, into `line`
    // and puts a NUL after them; the bytes of `line` after that NUL are left as they were.
    // `length` is the number of characters stored. False when there is no line: at the end of
    // the text, or once a read failed, which reason() then tells.
    bool read_line(char* line, std::size_t capacity, std::size_t& length);
    // Why the reading stopped short of the end of the text; ok while no read failed.
    const Reason& reason() const { return reason_; }

  private:
    bool next_byte(char& byte);

    platform::FileHandle file_;
    char* block_;
    std::size_t block_size_;
    std::size_t position_ = 0;
    std::size_t end_ = 0;
    bool ended_ = false;
    Reason reason_;
};

// Where a writer's text goes: to its file, or nowhere, for a dry run that only counts.
enum class Destination { file, nowhere };

// Writes a DOS text file, known to failures by `name`. Each write to the file ends at the end of
// a line, unless a line is longer than the block or the text ends without a newline. The first
// failure sticks: later writes do nothing and report it again.
class DosTextWriter {
  public:
    DosTextWriter(platform::FileHandle file, const char* name, char* block, std::size_t block_size,
                  Destination destination = Destination::file);

    // Writes the text of bytes as a log holds them: their CRs and Ctrl-Zs dropped, each LF as
    // CR LF.
    bool write(const char* bytes, std::size_t size);
    // Writes bytes that are DOS text as they stand (CR LF line ends, no other mark).
    bool write_dos_bytes(const char* bytes, std::size_t size);
    // Writes the first `size` bytes of `file` as they stand, read again from its start; where
    // the file is read next is left as it was. Gives why `file` could not be read, its own
    // failure or a rule's (it ends before `size`, which was read once); a failed write sticks as
    // any other.
    Reason copy_start_of(platform::FileHandle file, std::uint64_t size);
    bool flush();
    // Goes on writing to `file`, known as `name`, once everything written so far is flushed: the
    // new log under the log's name after the exchange.
    void write_to(platform::FileHandle file, const char* name) {
        file_ = file;
        name_ = name;
    }

    // How many bytes it holds that the next flush writes.
    std::size_t held() const { return used_; }
    bool ok() const { return reason_.ok(); }
    // Why the first failed write failed; ok while none has.
    const Reason& reason() const { return reason_; }
    const char* name() const { return name_; }

  private:
    bool append(const char* bytes, std::size_t size);
    bool flush_whole_lines();
    bool write_through(const char* bytes, std::size_t size);

    platform::FileHandle file_;
    const char* name_;
    char* block_;
    std::size_t block_size_;
    std::size_t used_ = 0;
    Destination destination_;
    Reason reason_;
};
