// What a run with root's powers may trust on POSIX systems: which directories only root can
// change, a configuration that only root (or the user the run then acts as) can have written, a
// walk of the log's path that follows no link another user could have planted, and acting as a
// user for the rest of the run.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace platform {

// Whether the run may do what no user may: only then does anything here decide more than
// ordinary permissions would.
bool run_is_privileged();

// Whether nobody but root can add, remove or rename entries in the directory `directory`
// describes: root's own, and writable by no group but root's and not by others.
bool only_root_may_change(const struct stat& directory);

// Whether `entry`, found in `directory`, can be taken away or swapped by a user other than root:
// not in a directory only root may change, nor root's own entry in root's directory with the
// sticky bit (where others may only add names, never remove or rename root's).
bool entry_may_be_swapped(const struct stat& directory, const struct stat& entry);

// Whether the configuration open as `descriptor` (a regular file, reached without a symbolic
// link) may steer this run: on a privileged run it must be writable by nobody but its owner,
// owned by root or by a user (the run then acts as that user from here on, with that file's
// group), and have no second name when the directory lets others make one.
enum class Trust { trusted, untrusted, unknown };
// `unknown` when the file or the directory could not be looked at; errno then tells why.
Trust trust_configuration(int descriptor);

enum class LogPath {
    root_only,     // every directory on the path is one only root may change
    act_as_owner,  // the path passes through another user's directory: the run acted as the
                   // log's owner, who alone (with root) may change those directories
    missing,       // nothing under that path
    not_regular,   // a directory, a FIFO or a device where the log should be
    last_link,     // the log's own name is a symbolic link
    planted_link,  // a directory of the path is a link that another user may have put there
    refused,       // others could swap what the run acts on, and no user can safely act for it
};

// Walks `path` one component at a time, from the current directory or from the root, without
// following a symbolic link unless only root may have put it there. Where a directory on the way
// may be changed by another user, the run from then on acts as the owner of the log it found:
// provided that user is not root and every such directory may be changed by that user alone
// (with root), since otherwise one user could point the run at another's file. Ends with the run
// acting as it will for the rest of the run; nothing is opened when it returns.
LogPath judge_log_path(const char* path);

// Whether the current directory is one in which files of this run's can be made and renamed
// without another user swapping them: the run is not privileged, or only root may change it, or
// it is root's and sticky.
bool working_directory_is_steady();

// Takes on `user` and `group`, and that group alone, for the rest of the run, beyond recall.
bool act_as(uid_t user, gid_t group);

}  // namespace platform
