// Standard output and standard error: the one module that writes them, each LF as the host's
// line end.
#pragma once

#include <cstdint>

#include "dry_run.hpp"
#include "failure.hpp"

// Prints the failure's message, if it has one, as "\n<text>\n", and its reason line on standard
// error, and gives the exit status the failure ends the run with: for main alone.
int report_failure(const Failure& failure);

// Prints "Number of records purged = <count>", with no line end. The log is already replaced or
// left as it was; a report that cannot be written still fails the run, without a message, so that
// whoever asked for it learns that it is missing.
Failure report_purged(std::uint64_t purged);

// Prints a dry run's account on standard output; a failure to write it fails the run, without a
// message, as the report's does.
Failure report_dry_run(const DryRun& account);

// Says on standard error what a run that goes on did that no message can say. Nothing can be done
// about a failure there.
void say_note(const char* text);

// Says on standard error, where it is a terminal, "quelvant: <subject>: <what>": what a run that
// has waited for a while waits for. Under cron, and wherever nobody watches, it says nothing.
void say_waiting(const char* subject, const char* what);

// Prints a text that the command line asked for, or a dry run's account; false when it could not
// be written.
bool print_text(platform::Stream stream, const char* text);
