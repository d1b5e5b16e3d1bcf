// The ways the program stops on a failure: a numbered message and exit status 1, or, where no
// message can say more, the status alone.
#pragma once

// The numbers are part of the interface: each is the index of its text in the message table.
enum class FatalMessage : int {
    cannot_find_config_file = 0,
    cannot_find_log_file = 1,
    cannot_create_temporary_file = 2,
    missing_number_of_days = 3,
    missing_log_file_path = 4,
    missing_debug = 5,
    cannot_read_log_file = 6,
    cannot_write_temporary_file = 7,
    cannot_replace_log_file = 8,
    cannot_lock_log_file = 9,
};

inline constexpr int fatal_message_count = static_cast<int>(FatalMessage::cannot_lock_log_file) + 1;

// The fixed text of a message, without the line ends around it.
const char* fatal_message_text(FatalMessage message);

// Prints "\n<text>\n" to standard output and ends the process with status 1.
[[noreturn]] void fatal_exit(FatalMessage message);

// Ends the process with status 1 and prints nothing: for the failures that no message of the
// table names (no date to build the window from, a report that cannot be written), where the
// status is all that can still be said.
[[noreturn]] void fail_without_message();
