// Choosing, line by line, between handing a record out where it stands and reading it through
// the record buffer.
#include "record_reader.hpp"

#include <cstring>

// Brings the judged positions of the buffer to what reading the line into it would have left
// there: its characters without the CR, its newline, and the NUL after a short line. Positions
// past the judged ones are never read, so they are not copied. A long line is judged where it
// stands, which spares reading back the bytes just stored.
bool RecordReader::hand_out_block_line(const BlockLine& line, LogRecord& record) {
    if (line.carriage_returns == CarriageReturns::elsewhere) {
        return false;
    }
    const bool dos_text = line.carriage_returns == CarriageReturns::dos_line_end;
    const std::size_t length = dos_text ? line.size - 1 : line.size;
    const char* head = line.data;
    if (length > judged_length) {
        std::memcpy(buffer_, line.data, judged_length);
    } else {
        std::memcpy(buffer_, line.data, length - 1);
        buffer_[length - 1] = '\n';
        buffer_[length] = '\0';
        head = buffer_;
    }
    const std::uint64_t log_offset = text_.offset();
    text_.take_line(line);
    record = LogRecord{RecordPart::starts_record,
                       head,
                       line.data,
                       line.size,
                       dos_text ? TextForm::dos_text : TextForm::plain_text,
                       log_offset,
                       dos_text ? Fidelity::exact : Fidelity::altered};
    return true;
}

RecordStatus RecordReader::hand_out_through_buffer(LogRecord& record) {
    const std::uint64_t log_offset = text_.offset();
    std::size_t length;
    const ReadStatus status = text_.read_line(buffer_, sizeof buffer_, length);
    if (status == ReadStatus::failed) {
        return RecordStatus::failed;
    }
    if (status == ReadStatus::end_of_text) {
        // CRs read just before the end are dropped, and so are a Ctrl-Z and the bytes after it.
        const bool exact = text_.last_read_fidelity() == Fidelity::exact && !text_.ended_at_mark();
        record.log_offset = log_offset;
        record.fidelity = exact ? Fidelity::exact : Fidelity::altered;
        return RecordStatus::end_of_text;
    }
    // Where a writer may be part-way through the last line, a line read here without its newline
    // arrived after the block was found to end: it is the start of a line still being written, and
    // its rest comes as the line's next parts, never as a record of its own.
    in_long_line_ = buffer_[length - 1] != '\n' &&
                    (length == sizeof buffer_ - 1 || last_line_ == LastLine::held_back);
    record = LogRecord{
        RecordPart::starts_record, buffer_, buffer_, length, TextForm::plain_text, log_offset,
        text_.last_read_fidelity()};
    return RecordStatus::record;
}

RecordStatus RecordReader::hand_out_rest_of_line(LogRecord& record) {
    const std::uint64_t log_offset = text_.offset();
    TextChunk chunk;
    if (text_.read_chunk(chunk) == ReadStatus::failed) {
        return RecordStatus::failed;
    }
    // Only the end of the text gives an empty piece; the line may still go on there. CRs read
    // just before the end are dropped all the same, which changes the log from where they stand.
    if (chunk.size == 0 && last_line_ == LastLine::held_back) {
        record.log_offset = log_offset;
        record.fidelity = text_.last_read_fidelity();
        return RecordStatus::end_of_text;
    }
    in_long_line_ = !chunk.ends_line;
    // The buffer still holds the head that the line's first part was read with.
    record = LogRecord{RecordPart::continues_record,
                       buffer_,
                       chunk.data,
                       chunk.size,
                       TextForm::plain_text,
                       log_offset,
                       text_.last_read_fidelity()};
    return RecordStatus::record;
}

RecordStatus RecordReader::next(LogRecord& record) {
    for (;;) {
        // A record read through the buffer is rewritten by the next one's head.
        BlockLine line;
        if (handed_out_ != HandedOut::buffer_bytes && !in_long_line_ && text_.peek_line(line) &&
            hand_out_block_line(line, record)) {
            handed_out_ = HandedOut::block_bytes;
            return RecordStatus::record;
        }
        // Whatever follows may move the block's bytes or rewrite the buffer.
        if (handed_out_ != HandedOut::nothing) {
            handed_out_ = HandedOut::nothing;
            return RecordStatus::block_ends;
        }
        if (!in_long_line_ && text_.gather_next_line()) {
            continue;
        }
        if (!in_long_line_ && last_line_ == LastLine::held_back &&
            text_.holds_unfinished_line(sizeof buffer_ - 1)) {
            // Waiting for the rest of a line changes nothing in the log.
            record.log_offset = text_.offset();
            record.fidelity = Fidelity::exact;
            return RecordStatus::end_of_text;
        }
        if (in_long_line_) {
            const RecordStatus status = hand_out_rest_of_line(record);
            handed_out_ =
                status == RecordStatus::record ? HandedOut::block_bytes : HandedOut::nothing;
            return status;
        }
        const RecordStatus status = hand_out_through_buffer(record);
        handed_out_ = status == RecordStatus::record ? HandedOut::buffer_bytes : HandedOut::nothing;
        return status;
    }
}
