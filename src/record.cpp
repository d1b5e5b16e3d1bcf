// The record buffer's head, stored from the bytes of a line.
#include "record.hpp"

#include "dos_text.hpp"

std::size_t Head::store(const char* bytes, std::size_t size) {
    std::size_t index = 0;
    // The characters between the marks go in runs, as many as the buffer has room for.
    while (index < size && !complete_) {
        const std::size_t room = record_characters - stored_;
        const std::size_t left = size - index < room ? size - index : room;
        const std::size_t run = dos_text::plain_run_length(bytes + index, left);
        std::memcpy(buffer_ + stored_, bytes + index, run);
        stored_ += run;
        index += run;
        if (run < left && bytes[index++] == dos_text::line_feed) {
            buffer_[stored_++] = dos_text::line_feed;
            complete_ = true;
        }
        complete_ = complete_ || stored_ == record_characters;
    }
    buffer_[stored_] = '\0';
    return index;
}
