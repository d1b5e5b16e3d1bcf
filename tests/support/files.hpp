// Test support: files as the tests look at them: a directory listed for a failure's message or
// taken whole for a comparison, a file waited for, bytes appended as a log's writer appends them,
// and a text's lines.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

// The files and directories under `directory`, a line each, named from there with `shown_as`
// before each name (such as "D:/" for a second drive), for the message of a failed test. What
// cannot be read is left out, as the message must not fail itself.
std::string listing(const std::string& directory, const std::string& shown_as = "");

// Every file under `directory` with its bytes (a directory with none), sorted by name, for a
// comparison before and after a run that must change nothing.
std::vector<std::pair<std::string, std::string>> files_under(const std::string& directory);

// Waits until `path` names something, for `timeout` at the most; whether it came.
bool appears(const std::string& path, std::chrono::milliseconds timeout);

// Appends `bytes` to the file at `path`, which must exist, in one open of it with O_APPEND, as a
// writer that opens the log for each record does; false when the open or a write fails.
bool append_to_file(const std::string& path, const std::string& bytes);

// The lines of `text`, each without its LF (a CR before it stays); a last line without an LF is
// a line too.
std::vector<std::string> lines_without_newlines(const std::string& text);
