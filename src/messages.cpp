// The message table and the reason line.
#include "messages.hpp"

namespace {

// The position is the message's number: text 8, "Cannot replace QZ log file", belongs to
// cannot_replace_log_file = 8, so a text moved here without its enumerator prints under the wrong
// failure.
constexpr const char* message_table[] = {
    "Cannot find config file",          "Cannot find QZ log file",
    "Cannot create temporary log file", "Cannot find number of days param",
    "Cannot find log file path param",  "Cannot find debug param",
    "Cannot read QZ log file",          "Cannot write temporary log file",
    "Cannot replace QZ log file",       "Cannot lock QZ log file",
};

// Compares counts only: two swapped texts still compile. The count derives from
// cannot_lock_log_file, so an enumerator added after that one must take its place there.
static_assert(sizeof message_table / sizeof message_table[0] == fatal_message_count,
              "every message number has its text");

using platform::capabilities;

// What the program knows of a problem, for a failure whose system gave no words. The problems
// that only a capability raises (links that other users may plant, where files have owners; a
// lock held by another run; a lease) have no words where it is off, and none in that build.
const char* problem_words(platform::Problem problem) {
    switch (problem) {
        case platform::Problem::none:
        case platform::Problem::failed:
            break;
        case platform::Problem::absent:
            return "not found";
        case platform::Problem::not_regular:
            return "not a regular file";
        case platform::Problem::symbolic_link:
            if constexpr (capabilities.users) {
                return "a symbolic link; name the file itself";
            }
            break;
        case platform::Problem::planted:
            if constexpr (capabilities.users) {
                return "a directory on its path is a symbolic link that another user may have put "
                       "there";
            }
            break;
        case platform::Problem::not_allowed:
            return "not allowed";
        case platform::Problem::unsupported:
            return "not supported here";
        case platform::Problem::timed_out:
            if constexpr (capabilities.locks) {
                return "locked by another process for longer than a run waits";
            }
            break;
        case platform::Problem::half_done:
            return "a replacement in steps was cut off half-way";
        case platform::Problem::busy:
            if constexpr (capabilities.leases) {
                return "held open by another process";
            }
            break;
    }
    return "failed, the system giving no reason";
}

// The problems that the program's own checks name better than the system's code for them.
bool named_by_the_program(platform::Problem problem) {
    // For these, format_reason_line never asks the system; for the others, problem_words serves
    // only when the system's words come back empty.
    return problem == platform::Problem::not_regular ||
           problem == platform::Problem::symbolic_link || problem == platform::Problem::planted ||
           problem == platform::Problem::timed_out || problem == platform::Problem::half_done;
}

void append(char* line, std::size_t& length, const char* text) {
    // The + 1 keeps a byte for the NUL: with a capacity of 320, at most 319 characters go in and
    // the rest is dropped silently.
    while (*text != '\0' && length + 1 < reason_line_capacity) {
        line[length++] = *text++;
    }
    line[length] = '\0';
}

}  // namespace

const char* fatal_message_text(FatalMessage message) {
    return message_table[static_cast<int>(message)];
}

void format_reason_line(const char* subject, const char* rule, const platform::Status& status,
                        char* line) {
    std::size_t length = 0;
    line[0] = '\0';
    append(line, length, "quelvant: ");
    // The subject must not be null, since append reads it at once.
    append(line, length, subject);
    append(line, length, ": ");
    // A rule outranks the status, which is then not looked at.
    if (rule != nullptr) {
        append(line, length, rule);
        return;
    }
    // Zeroed so that an empty first byte means no system words, also when the call below is
    // skipped.
    char system_words[reason_line_capacity] = {};
    if (!named_by_the_program(status.problem)) {
        platform::describe_system_error(status.system_error, system_words, sizeof system_words);
    }
    append(line, length, system_words[0] != '\0' ? system_words : problem_words(status.problem));
}
