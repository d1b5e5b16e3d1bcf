// The message table and the program's failure exits.
#include "fatal.hpp"

#include <cstring>

#include "platform/platform.hpp"

namespace {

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

void fatal_exit(FatalMessage message) {
    const char* text = fatal_message_text(message);
    // The status already says the run failed; an unwritable standard output cannot say more.
    if (platform::write_standard_output("\n", 1)) {
        if (platform::write_standard_output(text, std::strlen(text))) {
            platform::write_standard_output("\n", 1);
        }
    }
    platform::exit_process(1);
}

void fail_without_message() {
    platform::exit_process(1);
}
