// The configuration file "quelvant.cfg" in the current directory: three keys, comments and empty
// lines.
#pragma once

#include <cstdint>

inline constexpr int log_file_path_capacity = 40;

struct Settings {
    std::int16_t number_of_days = 0;
    // Presence flags: 'Y' once their key was seen, else 0. check_config walks them in this order.
    char have_number_of_days = 0;
    char have_log_file = 0;
    char have_debug = 0;
    char log_file[log_file_path_capacity + 1] = {};
    char debug = '\0';
};

// The process-wide settings, filled once by read_config.
extern Settings settings;

// Reads "quelvant.cfg" into `settings`; stops the program when the file cannot be opened.
void read_config();

// Stores the value of the key that `line` (NUL-terminated) starts with, if any.
void parse_config_line(const char* line, Settings& into);

// Stops the program with the message for the first key that was never seen.
void check_config();
