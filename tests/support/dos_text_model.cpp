// The DOS text rules as the plainest code can state them.
#include "support/dos_text_model.hpp"

// Converts between DOS bytes and plain text, and cuts text into lines, by looking at one character
// at a time and keeping no state between calls.
std::string dos_reading_of(const std::string& file_bytes) {
    std::string text;
    for (const char c : file_bytes) {
        if (c == '\x1a') {
            break;
        }
        if (c != '\r') {
            text += c;
        }
    }
    return text;
}

std::string log_reading_of(const std::string& file_bytes) {
    std::string text;
    for (const char c : file_bytes) {
        if (c != '\r' && c != '\x1a') {
            text += c;
        }
    }
    return text;
}

std::string dos_writing_of(const std::string& text) {
    std::string bytes;
    for (const char c : text) {
        // A CR already in the text is kept, so "\r\n" comes out as "\r\r\n".
        bytes += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return bytes;
}

std::vector<std::string> lines_of(const std::string& text, std::size_t longest) {
    std::vector<std::string> lines;
    std::string line;
    for (const char c : text) {
        line += c;
        // With `longest` 3, "abc\n" gives "abc" and then "\n" as a line of its own.
        if (c == '\n' || line.size() == longest) {
            lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}
