// The configuration file "quelvant.cfg" in the current directory: three keys, comments and empty
// lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dos_text.hpp"
#include "failure.hpp"

inline constexpr int log_file_path_capacity = 40;

struct Settings {
    std::int16_t number_of_days = 0;
    // Presence flags: 'Y' once their key was seen, else 0.
    char have_number_of_days = 0;
    char have_log_file = 0;
    char have_debug = 0;
    char log_file[log_file_path_capacity + 1] = {};
    // 'Y' when the last LOG FILE value ran past what log_file holds with more than blanks, which
    // makes log_file another path than the one written, else 0.
    char log_file_cut = 0;
    // 'Y' when the last NUMBER OF DAYS line gave no digit, which leaves the key missing, else 0.
    char number_of_days_without_digit = 0;
    // 'Y' when the file is UTF-16 text, in which no key can match, else 0.
    char saved_as_utf16 = 0;
    char debug = '\0';
};

// The process-wide settings, filled once by read_config.
extern Settings settings;

// Reads the configuration text from `config` to its end into `into`, line by line. Gives why a
// read of the file failed part-way; ok when it was read to its end.
Reason read_settings(DosTextReader& config, Settings& into);

// Whether the first bytes of a file are UTF-16 text, as Notepad's "Unicode" saves it: a
// byte-order mark (FF FE or FE FF), or a NUL in every other byte.
bool looks_like_utf16(const char* start, std::size_t size);

// Stores the value of the key that `line` (NUL-terminated) starts with, if any. A NUMBER OF DAYS
// value that gives no digit leaves the key missing. True when the line is a LOG FILE line.
bool parse_config_line(const char* line, Settings& into);

// A key that a configuration must hold, and the message for a configuration without it.
struct RequiredKey {
    char Settings::*presence;
    FatalMessage missing;
    const char* rule;  // why the configuration is refused, for the reason line
};

// The first key, in the order NUMBER OF DAYS, LOG FILE, DEBUG, that `read` never saw; null when
// all were seen.
const RequiredKey* first_missing_key(const Settings& read);

// The phases of the run: read "quelvant.cfg" into `settings`, then check that it held every
// key. Each gives back the failure that stops the run, with its message.
Failure read_config();
Failure check_config();
