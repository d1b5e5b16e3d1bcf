// The configuration reader over a configuration given as bytes, for the tests and the fuzzers.
#pragma once

#include <string>

#include "config.hpp"

struct SettingsOutcome {
    Reason status;  // ok when the file was read to its end
    Settings settings;
};

// Reads `file_bytes` as a configuration file into empty settings. Throws std::runtime_error when
// the file to read it from cannot be made.
SettingsOutcome read_settings_from(const std::string& file_bytes);
