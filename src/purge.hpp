// Trimming the log in its place: the pass through "quelvant.!!!", the replacement and the report.
#pragma once

#include "calendar.hpp"
#include "failure.hpp"

enum class PurgeReport { silent, printed };

// Trims the log at `log_path` to the records inside `window`, through "quelvant.!!!", and prints
// the number of purged records when asked. Any failure before the replacement leaves the log as
// it was.
Failure trim_log(const char* log_path, const RetentionWindow& window, PurgeReport report);

// The phase of the run that trims the log the settings name, by the retention window.
Failure purge_log();
