// The log's records, handed out one call each from a DOS text reader: what each is judged by,
// where its bytes stand and in which form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dos_text.hpp"
#include "record.hpp"

enum class TextForm {
    dos_text,    // CR LF at the end and no other CR: written as it stands
    plain_text,  // no CR, LF line ends: each LF is written as CR LF
};

enum class RecordPart {
    starts_record,     // the record's first bytes, with the head it is judged by
    continues_record,  // more of a record too long for the reader to hand out at once
};

struct LogRecord {
    RecordPart part;
    // The judged positions (judged_length bytes) of the record, in each of its parts.
    const char* head;
    const char* bytes;
    std::size_t size;
    TextForm form;
    // Where the bytes that the part was read from start in the log file, and whether writing
    // the part gives them back unchanged. At the end of the text: where the text ends, and
    // whether the log holds bytes there that no record gives back (CRs dropped, a Ctrl-Z).
    std::uint64_t log_offset;
    Fidelity fidelity;
};

enum class RecordStatus {
    record,
    // The reader is about to reuse the memory that the records handed out so far stand in: write
    // out whatever still points into it, then call again.
    block_ends,
    end_of_text,
    failed,
};

// Reads a log record by record. A record is one line, judged by its first 111 characters as they
// would stand in a record buffer of record_buffer_capacity bytes. That buffer is reused and its
// bytes after a short line's terminator keep what earlier records put there: an empty line is
// judged by the date of the record before it, and the log format relies on that. A line that
// stands whole in the read block, as DOS text or without any CR, is handed out where it stands;
// other lines (CRs inside them, longer than the block, the last one without a newline) are read
// through the buffer, the part of them past 111 characters in later parts.
class RecordReader {
  public:
    // What becomes of a last line that has no newline yet.
    enum class LastLine {
        judged,     // it is a record like any other
        held_back,  // a writer is part-way through it: it waits for its newline
    };

    explicit RecordReader(DosTextReader& text, LastLine last_line = LastLine::judged)
        : text_(text), last_line_(last_line) {}

    // From now on a last line without its newline is judged as it stands: nobody will finish it.
    void judge_last_line() { last_line_ = LastLine::judged; }
    // Whether part of the current line has been handed out and the rest has not come yet.
    bool part_way_through_line() const { return in_long_line_; }

    // The bytes of the records handed out stay valid until a call returns block_ends. The end of
    // the text is not final: a later call reads on over what was appended meanwhile.
    RecordStatus next(LogRecord& record);

  private:
    bool hand_out_block_line(const BlockLine& line, LogRecord& record);
    RecordStatus hand_out_through_buffer(LogRecord& record);
    RecordStatus hand_out_rest_of_line(LogRecord& record);

    DosTextReader& text_;
    LastLine last_line_;
    char buffer_[record_buffer_capacity] = {};
    bool in_long_line_ = false;
    // Where the bytes of the records handed out since the last block_ends stand.
    enum class HandedOut { nothing, block_bytes, buffer_bytes };
    HandedOut handed_out_ = HandedOut::nothing;
};
