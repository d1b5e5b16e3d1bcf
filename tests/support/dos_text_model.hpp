// The DOS text rules, one byte at a time: what the tests and fuzzers hold the reader and the
// writer to.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The text that reading a configuration's bytes gives: every CR dropped, nothing from the first
// Ctrl-Z on.
std::string dos_reading_of(const std::string& file_bytes);

// The text that reading a log's bytes gives: every CR and every Ctrl-Z dropped.
std::string log_reading_of(const std::string& file_bytes);

// The bytes that writing `text` as DOS text gives: each LF as CR LF.
std::string dos_writing_of(const std::string& text);

// The lines of `text`, each up to and including its newline but at most `longest` characters; a
// last line without a newline is a line too.
std::vector<std::string> lines_of(const std::string& text, std::size_t longest = std::string::npos);
