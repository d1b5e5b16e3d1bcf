// What a run with root's powers gathers on POSIX systems for the trust rule (platform/trust.hpp):
// a walk of the log's path that follows no link another user could have planted and collects who
// may change it, and the facts of the current directory.
#pragma once

#include "platform/trust.hpp"

namespace platform {

// Whether the run may do what no user may: only then does the trust rule decide more than
// ordinary permissions would.
bool run_is_privileged();

enum class LogPath {
    found,         // a regular file: the facts below are its path's
    missing,       // nothing under that path
    not_regular,   // a directory, a FIFO or a device where the log should be
    last_link,     // the log's own name is a symbolic link
    planted_link,  // a directory of the path is a link that another user may have put there
};

struct WalkedPath {
    LogPath found = LogPath::missing;
    Writers writers;  // who besides root may take away or swap a name on the way
    NameFacts log;    // the log itself, its access list aside
    NameFacts log_directory;
};

// Walks `path` one component at a time, from the current directory or from the root, without
// following a symbolic link unless only root may have put it there. Nothing is left open.
WalkedPath walk_log_path(const char* path);

// The current directory's facts; false when it cannot be looked at.
bool working_directory_facts(NameFacts& facts);

}  // namespace platform
