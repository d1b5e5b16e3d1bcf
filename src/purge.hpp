// Trimming the log in its place: the pass through "quelvant.!!!", the replacement and the report.
#pragma once

#include "calendar.hpp"

enum class PurgeReport { silent, printed };

// Trims the log at `log_path` to the records inside `window`, through "quelvant.!!!", and prints
// the number of purged records when asked. Stops the program with a fatal message on any failure,
// leaving the log as it was.
void trim_log(const char* log_path, const RetentionWindow& window, PurgeReport report);

// The phase of the run that trims the log the settings name, by the retention window.
void purge_log();
