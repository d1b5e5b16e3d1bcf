// The record buffer's head, stored from the bytes of a line.
#include "record.hpp"

#include "dos_text.hpp"

std::size_t Head::store(const char* bytes, std::size_t size) {
    std::size_t index = 0;
    while (index < size && !complete_) {
        const char byte = bytes[index++];
        if (dos_text::is_dropped_mark(byte)) {
            continue;
        }
        buffer_[stored_++] = byte;
        complete_ = byte == dos_text::line_feed || stored_ == record_characters;
    }
    buffer_[stored_] = '\0';
    return index;
}
