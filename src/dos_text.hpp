// DOS text files: CR LF line ends and Ctrl-Z as the end of the text, read and written through a
// block buffer that the caller owns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/line_marks.hpp"
#include "platform/platform.hpp"
#include "platform_limits.hpp"

enum class ReadStatus { ok, end_of_text, failed };

// Whether writing what a read gave, as DOS text, gives back the very bytes the read took from the
// file: true of text without CRs that holds no line end, and of a line that ends in its only CR
// and its LF.
enum class Fidelity { exact, altered };

enum class CopyStatus { copied, read_failed, write_failed };

// A piece of the current line as it stands in the reader's block: valid until the next call.
struct TextChunk {
    const char* data;
    std::size_t size;
    bool ends_line;  // the piece ends with the line's newline
};

// Where a line's CRs stand.
enum class CarriageReturns {
    dos_line_end,  // its only CR stands before its LF: the line is DOS text as it is
    none,
    elsewhere,
};

// A whole line as it stands in the reader's block, its CRs still in it and its LF at its end.
struct BlockLine {
    const char* data;
    std::size_t size;  // LF included
    CarriageReturns carriage_returns;
};

// Reads a DOS text file: every CR byte is dropped and a Ctrl-Z byte ends the text. The first
// failed read sticks: every later call reports it again.
class DosTextReader {
  public:
    DosTextReader(platform::FileHandle file, char* block, std::size_t block_size);

    // Reads the next line, or its first `capacity - 1` characters when it is longer, into `line`
    // and puts a NUL after them; the bytes of `line` after that NUL are left as they were.
    // `length` is the number of characters stored, 0 at the end of the text.
    ReadStatus read_line(char* line, std::size_t capacity, std::size_t& length);

    // Gives the next piece of the line that read_line stopped in, up to and including its
    // newline, as it stands in the block with its CRs left out; at the end of the text the piece
    // is empty and ends the line.
    ReadStatus read_chunk(TextChunk& chunk);

    // Shows the next line without copying or taking it, when it stands whole in the block. The
    // lines shown stay valid, one after the other in the block, until gather_next_line or another
    // read.
    bool peek_line(BlockLine& line);
    // Takes the line that peek_line showed: the next read starts after it.
    void take_line(const BlockLine& line) { position_ += line.size; }

    // When the block holds no whole line, moves its rest to the front and reads more behind it,
    // so that peek_line may find the next line whole. False when it read nothing: the next line
    // is whole already, or longer than the block, or the text is at its end, or a read failed;
    // read_line then gives the line, or tells which.
    bool gather_next_line();

    // Makes a read that would take the file past its first `most` bytes fail, as a failed read
    // does: a file that another process makes grow faster than it can be read would otherwise
    // never end.
    void limit_reads_to(std::uint64_t most) { most_bytes_ = most; }
    // Makes the reads end, as at the end of the file, once they have taken `bytes` more of it
    // than they have so far; the next call of this lets them go on.
    void pause_after(std::uint64_t bytes) { pause_at_ = block_offset_ + end_ + bytes; }
    // Whether the reads ended at that pause rather than at the end of the file.
    bool paused() const { return block_offset_ + end_ >= pause_at_; }

    // How many of the file's bytes the reads so far have taken: where the next read starts in
    // the file.
    std::uint64_t offset() const { return block_offset_ + position_; }
    // Whether the bytes the last read_line or read_chunk took are what writing its text gives.
    Fidelity last_read_fidelity() const { return last_read_fidelity_; }
    // Whether the text ended at a Ctrl-Z, the mark and what follows it being no part of it.
    bool ended_at_mark() const { return no_more_bytes_ && !failed_; }
    // Whether the text read so far ends in the start of a line whose newline has not come yet,
    // no Ctrl-Z or failed read having ended the text, and which could still be read whole: it is
    // shorter than the block, or holds fewer than `characters` characters that are not CRs. Only
    // meaningful once gather_next_line has found nothing more to read.
    bool holds_unfinished_line(std::size_t characters) const;

  private:
    ReadStatus fill_block();
    void find_line_ends_from(std::size_t start);
    bool peek_long_line(BlockLine& line);
    ReadStatus skip_carriage_returns(std::size_t& skipped);

    platform::FileHandle file_;
    char* block_;
    std::size_t block_size_;
    std::uint64_t block_offset_ = 0;  // where the block's first byte stands in the file
    Fidelity last_read_fidelity_ = Fidelity::exact;
    std::size_t position_ = 0;
    std::size_t end_ = 0;
    // The LFs among the block's bytes from marks_start_ on, marked_size_ of them (none when 0),
    // found at once for all the lines they hold: their offsets from marks_start_, in order, the
    // next to look at being next_line_feed_; and where the first lone CR among them stands.
    std::size_t marks_start_ = 0;
    std::size_t marked_size_ = 0;
    std::size_t line_feed_count_ = 0;
    std::size_t next_line_feed_ = 0;
    std::size_t lone_carriage_return_ = 0;
    std::uint16_t line_feeds_[platform::line_search_size + platform::line_feed_slack] = {};
    std::uint64_t most_bytes_ = ~std::uint64_t{0};
    std::uint64_t pause_at_ = ~std::uint64_t{0};
    bool no_more_bytes_ = false;  // a Ctrl-Z or a failed read was met
    bool failed_ = false;
};

// Writes a DOS text file: every LF is written as CR LF. Each write to the file ends at the end of
// a line, unless a line is longer than the block or the text ends without a newline. The first
// failure sticks: later writes do nothing and report it again.
class DosTextWriter {
  public:
    DosTextWriter(platform::FileHandle file, char* block, std::size_t block_size);

    bool write(const char* text, std::size_t size);
    // Writes bytes that are already DOS text (CR LF line ends and no other CR) as they are.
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
