// The host programs that the end-to-end runners start beside the one under test.
#pragma once

#include <string>
#include <vector>

// The full path of `name` found through PATH, or "" when it is not installed.
std::string find_on_path(const std::string& name);

// The words that start a command under faketime at noon of `date` ("YYYY-MM-DD"), the clock then
// running on from there; `faketime` is the path find_on_path gave.
std::vector<std::string> faketime_prefix(const std::string& faketime, const std::string& date);

// Replaces this process, a child just forked, by the command `words` (the first one a path);
// returns only when the command cannot be started.
void exec_command(std::vector<std::string> words);
