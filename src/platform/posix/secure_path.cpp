// The run's trust in the files and directories it acts on, when it has root's powers: another
// user who may change a directory on its way can otherwise swap what root acts on between a look
// and the act. One rule decides it all: a name counts as root's only where nobody but root can
// take it away; everywhere else the run either does what it does with the powers of the one user
// who can change it, or refuses.
#include "secure_path.hpp"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Who, besides root, may take away or swap entries along the log's path.
struct Writers {
    bool any = false;
    bool several_users = false;
    bool several_groups = false;
    bool everyone = false;
    bool has_user = false;
    bool has_group = false;
    uid_t user = 0;
    gid_t group = 0;

    void add_user(uid_t candidate) {
        any = true;
        if (has_user && user != candidate) {
            several_users = true;
        }
        has_user = true;
        user = candidate;
    }
    void add_group(gid_t candidate) {
        any = true;
        if (has_group && group != candidate) {
            several_groups = true;
        }
        has_group = true;
        group = candidate;
    }
};

// The users and groups besides root who may remove or rename `entry` in `directory`.
void add_writers(const struct stat& directory, const struct stat& entry, Writers& writers) {
    if (!entry_may_be_swapped(directory, entry)) {
        return;
    }
    const bool sticky = (directory.st_mode & S_ISVTX) != 0;
    if (directory.st_uid != 0) {
        writers.add_user(directory.st_uid);
    }
    if (sticky) {
        // Only the entry's owner, the directory's and root may remove or rename it.
        if (entry.st_uid != 0) {
            writers.add_user(entry.st_uid);
        }
        return;
    }
    if ((directory.st_mode & S_IWGRP) != 0 && directory.st_gid != 0) {
        writers.add_group(directory.st_gid);
    }
    if ((directory.st_mode & S_IWOTH) != 0) {
        writers.any = true;
        writers.everyone = true;
    }
}

int open_path(int directory, const char* name) {
    int descriptor;
    do {
        descriptor = ::openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

constexpr int link_limit = 40;

// The walk's state: the directory reached so far, and the rest of the path to walk from it.
class PathWalk {
  public:
    ~PathWalk() { close_directory(); }

    LogPath walk(const char* path) {
        const std::size_t length = std::strlen(path);
        // A log's path names a file, never a directory.
        if (length == 0 || length >= sizeof rest_ || path[length - 1] == '/') {
            return LogPath::missing;
        }
        std::memcpy(rest_, path, length + 1);
        if (!start_from(path[0] == '/' ? "/" : ".")) {
            return LogPath::missing;
        }
        int links = 0;
        for (;;) {
            char component[NAME_MAX + 1];
            if (!take_component(component)) {
                return LogPath::missing;
            }
            const bool last = rest_[0] == '\0';
            if (component[0] == '\0' || std::strcmp(component, ".") == 0) {
                if (last) {
                    return LogPath::missing;
                }
                continue;
            }
            const int found = open_path(directory_, component);
            struct stat entry;
            if (found < 0 || ::fstat(found, &entry) != 0) {
                if (found >= 0) {
                    ::close(found);
                }
                return LogPath::missing;
            }
            if (std::strcmp(component, "..") == 0) {
                // The way back up changes only when the directory left is moved, which takes the
                // right to change the one it is moved out of: the entry it has there.
                add_writers(entry, directory_status_, writers_);
            } else {
                add_writers(directory_status_, entry, writers_);
            }
            if (S_ISLNK(entry.st_mode)) {
                // A link is followed only where nobody but root can have put it; the last
                // component of the log's path is never followed at all.
                const bool planted_by_others = std::strcmp(component, "..") != 0 &&
                                               entry_may_be_swapped(directory_status_, entry);
                if (!last && planted_by_others) {
                    ::close(found);
                    return LogPath::planted_link;
                }
                if (last) {
                    ::close(found);
                    return LogPath::last_link;
                }
                if (++links > link_limit || !follow_link(found)) {
                    ::close(found);
                    return LogPath::missing;
                }
                ::close(found);
                continue;
            }
            if (last) {
                ::close(found);
                if (!S_ISREG(entry.st_mode)) {
                    return LogPath::not_regular;
                }
                log_status_ = entry;
                return writers_.any ? judge_writers() : LogPath::root_only;
            }
            if (!S_ISDIR(entry.st_mode)) {
                ::close(found);
                return LogPath::missing;
            }
            close_directory();
            directory_ = found;
            directory_status_ = entry;
        }
    }

  private:
    bool start_from(const char* directory) {
        close_directory();
        directory_ = open_path(AT_FDCWD, directory);
        return directory_ >= 0 && ::fstat(directory_, &directory_status_) == 0;
    }

    void close_directory() {
        if (directory_ >= 0) {
            ::close(directory_);
            directory_ = -1;
        }
    }

    // Moves the next component of rest_ into `component`, and rest_ on past it and its slashes.
    bool take_component(char (&component)[NAME_MAX + 1]) {
        const char* start = rest_;
        while (*start == '/') {
            ++start;
        }
        const char* end = start;
        while (*end != '\0' && *end != '/') {
            ++end;
        }
        const std::size_t length = static_cast<std::size_t>(end - start);
        if (length > NAME_MAX) {
            return false;
        }
        std::memcpy(component, start, length);
        component[length] = '\0';
        while (*end == '/') {
            ++end;
        }
        std::memmove(rest_, end, std::strlen(end) + 1);
        return true;
    }

    // Puts the link's target before the rest of the path, from the root or from the directory
    // that holds the link.
    bool follow_link(int link) {
        char target[PATH_MAX];
        const ssize_t length = ::readlinkat(link, "", target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
            return false;
        }
        const std::size_t rest_length = std::strlen(rest_);
        const std::size_t joined = static_cast<std::size_t>(length) + 1 + rest_length;
        if (joined >= sizeof rest_) {
            return false;
        }
        std::memmove(rest_ + length + 1, rest_, rest_length + 1);
        std::memcpy(rest_, target, static_cast<std::size_t>(length));
        rest_[length] = rest_length == 0 ? '\0' : '/';
        if (target[0] == '/') {
            return start_from("/");
        }
        return true;
    }

    // Another user may change the path: the run goes on as the log's owner, provided that user
    // is the only one besides root who may.
    LogPath judge_writers() const {
        const uid_t owner = log_status_.st_uid;
        const gid_t group = log_status_.st_gid;
        if (owner == 0 || group == 0 || writers_.everyone || writers_.several_users ||
            writers_.several_groups || (writers_.has_user && writers_.user != owner) ||
            (writers_.has_group && writers_.group != group)) {
            return LogPath::refused;
        }
        return act_as(owner, group) ? LogPath::act_as_owner : LogPath::refused;
    }

    int directory_ = -1;
    struct stat directory_status_ {};
    struct stat log_status_ {};
    Writers writers_;
    char rest_[PATH_MAX * 2];
};

}  // namespace

bool run_is_privileged() {
    return ::geteuid() == 0;
}

bool only_root_may_change(const struct stat& directory) {
    if (directory.st_uid != 0 || (directory.st_mode & S_IWOTH) != 0) {
        return false;
    }
    return (directory.st_mode & S_IWGRP) == 0 || directory.st_gid == 0;
}

bool entry_may_be_swapped(const struct stat& directory, const struct stat& entry) {
    if (only_root_may_change(directory)) {
        return false;
    }
    const bool sticky = (directory.st_mode & S_ISVTX) != 0;
    return !(sticky && directory.st_uid == 0 && entry.st_uid == 0);
}

Trust trust_configuration(int descriptor) {
    if (!run_is_privileged()) {
        return Trust::trusted;
    }
    struct stat status;
    struct stat here;
    if (::fstat(descriptor, &status) != 0 || ::stat(".", &here) != 0) {
        return Trust::unknown;
    }
    // Settings that another user could have written would steer root; a second name made by a
    // user who may write the directory could be any file of root's.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        (status.st_nlink != 1 && entry_may_be_swapped(here, status))) {
        return Trust::untrusted;
    }
    // A user's own settings are followed with that user's powers alone.
    if (status.st_uid == 0) {
        return Trust::trusted;
    }
    return status.st_gid != 0 && act_as(status.st_uid, status.st_gid) ? Trust::trusted
                                                                      : Trust::untrusted;
}

LogPath judge_log_path(const char* path) {
    if (!run_is_privileged()) {
        // Ordinary permissions decide everything a user's run may do.
        return LogPath::root_only;
    }
    PathWalk walk;
    return walk.walk(path);
}

bool working_directory_is_steady() {
    if (!run_is_privileged()) {
        return true;
    }
    struct stat here;
    if (::stat(".", &here) != 0) {
        return false;
    }
    return only_root_may_change(here) || (here.st_uid == 0 && (here.st_mode & S_ISVTX) != 0);
}

bool act_as(uid_t user, gid_t group) {
    // Group first, while the powers to change it remain; the user last, as it gives them up. All
    // three identities of each, so that none can be taken back.
    if (::setgroups(1, &group) != 0 || ::setresgid(group, group, group) != 0 ||
        ::setresuid(user, user, user) != 0) {
        return false;
    }
    uid_t real;
    uid_t effective;
    uid_t saved;
    return ::getresuid(&real, &effective, &saved) == 0 && real == user && effective == user &&
           saved == user;
}

}  // namespace platform
