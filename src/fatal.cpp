// The message table, the program's text output and the report of a failure.
#include "fatal.hpp"

#include <cstring>

#include "platform_limits.hpp"

namespace {

// The numeric value of a FatalMessage is the index here, so the texts must stand in the order of
// the enumerators. The assertion below compares only the counts: two swapped texts would still
// compile.
constexpr const char* message_table[] = {
    "Cannot find config file",          "Cannot find QZ log file",
    "Cannot create temporary log file", "Cannot find number of days param",
    "Cannot find log file path param",  "Cannot find debug param",
    "Cannot read QZ log file",          "Cannot write temporary log file",
    "Cannot replace QZ log file",       "Cannot lock QZ log file",
};

static_assert(sizeof message_table / sizeof message_table[0] == fatal_message_count,
              "every message number has its text");

}  // namespace

const char* fatal_message_text(FatalMessage message) {
    return message_table[static_cast<int>(message)];
}

namespace {

// Sends the text in runs, with the platform's line end in place of each LF: "a\nb" becomes three
// writes, "a", the line end and "b". The first write that fails ends it, and what went out before
// stays written.
bool write_text(platform::Stream stream, const char* text, std::size_t size) {
    const char* line_end = platform::capabilities.line_end;
    const std::size_t line_end_size = std::strlen(line_end);
    std::size_t start = 0;
    for (std::size_t index = 0; index < size; ++index) {
        if (text[index] == '\n') {
            if (!platform::write_standard(stream, text + start, index - start).ok() ||
                !platform::write_standard(stream, line_end, line_end_size).ok()) {
                return false;
            }
            start = index + 1;
        }
    }
    // The rest after the last LF; its size is 0 when the text is empty or ends in LF, and the call
    // is still made.
    return platform::write_standard(stream, text + start, size - start).ok();
}

}  // namespace

bool write_output_text(const char* text, std::size_t size) {
    return write_text(platform::Stream::output, text, size);
}

bool write_error_text(const char* text, std::size_t size) {
    return write_text(platform::Stream::error, text, size);
}

// Gives 0 when nothing failed, else 1, whether or not the message could be printed. A failure
// without a message prints nothing.
int report_failure(const Failure& failure) {
    if (!failure.stops_the_run()) {
        return 0;
    }
    if (failure.has_message()) {
        const char* text = fatal_message_text(failure.message());
        // The status already says the run failed; an unwritable standard output cannot say more.
        if (write_output_text("\n", 1)) {
            if (write_output_text(text, std::strlen(text))) {
                write_output_text("\n", 1);
            }
        }
    }
    return 1;
}
