// Writing the program's words to standard output and standard error.
#include "output.hpp"

#include <cstring>

#include "decimal_field.hpp"
#include "platform_limits.hpp"

namespace {

// A control character in a path or in text read from a file would reach a terminal as a command
// (an escape sequence that rewrites the screen, a bell) or cron's mail as noise: each is shown as
// \x and its two hex digits instead, and so are the two bytes of a C1 control in UTF-8. The
// program's own LFs are its line ends.
bool shown_escaped(const unsigned char* text, std::size_t size, std::size_t index) {
    const unsigned char byte = text[index];
    const auto c1 = [](unsigned char second) { return second >= 0x80 && second <= 0x9F; };
    return byte < 0x20 || byte == 0x7F ||
           (byte == 0xC2 && index + 1 < size && c1(text[index + 1])) ||
           (c1(byte) && index > 0 && text[index - 1] == 0xC2);
}

platform::Status write_text(platform::Stream stream, const char* text, std::size_t size) {
    const char* line_end = platform::capabilities.line_end;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t start = 0;
    for (std::size_t index = 0; index < size; ++index) {
        const unsigned char byte = bytes[index];
        if (byte != '\n' && !shown_escaped(bytes, size, index)) {
            continue;
        }
        constexpr char hex_digits[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'x', hex_digits[byte >> 4], hex_digits[byte & 0xF]};
        const char* shown = byte == '\n' ? line_end : escaped;
        const std::size_t shown_size = byte == '\n' ? std::strlen(line_end) : sizeof escaped;
        if (const platform::Status written =
                platform::write_standard(stream, text + start, index - start);
            !written.ok()) {
            return written;
        }
        if (const platform::Status written = platform::write_standard(stream, shown, shown_size);
            !written.ok()) {
            return written;
        }
        start = index + 1;
    }
    return platform::write_standard(stream, text + start, size - start);
}

platform::Status write_text(platform::Stream stream, const char* text) {
    return write_text(stream, text, std::strlen(text));
}

}  // namespace

int report_failure(const Failure& failure) {
    if (!failure.stops_the_run()) {
        return 0;
    }
    if (failure.has_message()) {
        // The status already says the run failed; an unwritable standard output cannot say more.
        if (write_text(platform::Stream::output, "\n").ok() &&
            write_text(platform::Stream::output, fatal_message_text(failure.message())).ok()) {
            write_text(platform::Stream::output, "\n");
        }
        char line[reason_line_capacity];
        format_reason_line(failure.subject(), failure.reason().rule, failure.reason().status, line);
        // Nothing can be said of a failed write to standard error.
        if (write_text(platform::Stream::error, line).ok()) {
            write_text(platform::Stream::error, "\n");
        }
    }
    // The exit status is 1 whether or not the message and its reason could be written.
    return 1;
}

Failure report_purged(std::uint64_t purged) {
    // The array has no room for a terminating NUL: sizeof counts the label's own, and the - 1
    // drops it. The digits overwrite nothing and follow the label directly, so the text must go
    // out by its length, not through the strlen overload.
    char text[sizeof purged_report_label - 1 + decimal_digits_capacity];
    std::memcpy(text, purged_report_label, sizeof purged_report_label - 1);
    const std::size_t length = sizeof purged_report_label - 1 +
                               format_decimal(purged, text + sizeof purged_report_label - 1);
    const platform::Status written = write_text(platform::Stream::output, text, length);
    return written.ok() ? Failure::none() : Failure::without_message(written);
}

Failure report_dry_run(const DryRun& account) {
    char text[dry_run_text_capacity];
    format_dry_run(account, text);
    const platform::Status written = write_text(platform::Stream::output, text);
    // The failure carries the write's status, so report_failure prints nothing more for it but
    // still returns 1.
    return written.ok() ? Failure::none() : Failure::without_message(written);
}

void say_note(const char* text) {
    write_text(platform::Stream::error, text);
}

void say_waiting(const char* subject, const char* what) {
    if constexpr (platform::capabilities.locks) {
        if (platform::standard_error_is_terminal()) {
            write_text(platform::Stream::error, "quelvant: ");
            write_text(platform::Stream::error, subject);
            write_text(platform::Stream::error, ": ");
            write_text(platform::Stream::error, what);
            write_text(platform::Stream::error, "\n");
        }
    }
}

// Only success or failure comes back; the status that tells why is dropped.
bool print_text(platform::Stream stream, const char* text) {
    return write_text(stream, text).ok();
}
