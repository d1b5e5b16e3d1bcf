// Writing the program's words to standard output and standard error.
#include "output.hpp"

#include <cstring>

#include "decimal_field.hpp"
#include "platform_limits.hpp"

namespace {

// Sends the text in pieces: the characters before each LF, then the host's line end in its place,
// then whatever follows the last LF. With "\r\n" as line end, "a\nb" goes out as "a", "\r\n" and
// "b". The first write that fails ends it, so part of the text may already be out.
platform::Status write_text(platform::Stream stream, const char* text, std::size_t size) {
    const char* line_end = platform::capabilities.line_end;
    const std::size_t line_end_size = std::strlen(line_end);
    std::size_t start = 0;
    for (std::size_t index = 0; index < size; ++index) {
        if (text[index] == '\n') {
            // The piece is empty where an LF opens the text or follows another LF: for "\n\n" both
            // have index equal to start.
            if (const platform::Status written =
                    platform::write_standard(stream, text + start, index - start);
                !written.ok()) {
                return written;
            }
            if (const platform::Status written =
                    platform::write_standard(stream, line_end, line_end_size);
                !written.ok()) {
                return written;
            }
            start = index + 1;
        }
    }
    // A text without an LF goes out whole here; after a final LF the size is 0.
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

// Only success or failure comes back; the status that tells why is dropped.
bool print_text(platform::Stream stream, const char* text) {
    return write_text(stream, text).ok();
}
