// Trimming the log in its place: the pass through "quelvant.!!!", the replacement and the report;
// or, for a dry run, the same reading of the log and an account of what a trim would do.
#pragma once

#include "calendar.hpp"
#include "dry_run.hpp"
#include "failure.hpp"

enum class PurgeReport { silent, printed };

// Trims the log at `log_path` to the records inside `window`, through "quelvant.!!!", and prints
// the number of purged records when asked. Any failure before the replacement leaves the log as
// it was.
Failure trim_log(const char* log_path, const RetentionWindow& window, PurgeReport report);

// Reads the log at `log_path` as a trim would, up to the replacement, and fills `account` with
// what the trim would do; writes, renames and removes nothing, takes no lease, and holds the log's
// lock only while it reads. A cut-off replacement that a trim would put in order first is left as
// it is: its step goes to the account, and the records read are those the step would give the
// log's name. Fails as a trim would fail up to its replacement.
Failure foresee_trim(const char* log_path, const RetentionWindow& window, DryRun& account);

// The phase of the run that trims the log the settings name, by the retention window.
Failure purge_log();
// The phase of a dry run in its place: prints the account of what purge_log would do.
Failure dry_run_purge();
