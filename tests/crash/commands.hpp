// The host tools the power-cut test drives (qemu, mkfs.ext4, e2fsck, debugfs, apt-get), each run
// to its end or killed at a deadline, with what it printed kept apart from what it complained.
#pragma once

#include <string>
#include <vector>

struct CommandResult {
    int status;  // the exit status, 128 plus the signal that ended it, or -1 when it timed out
    std::string output;
    std::string errors;
};

// Runs `words` (the first one a path) in `directory` ("" for the current one) and waits for it,
// at most `timeout_seconds`.
CommandResult run_command(const std::vector<std::string>& words, int timeout_seconds,
                          const std::string& directory = "");

// The full path of a tool: through PATH, then the system directories a non-root PATH lacks
// (e2fsck and debugfs live in /usr/sbin). "" when it is not installed.
std::string find_tool(const std::string& name);
