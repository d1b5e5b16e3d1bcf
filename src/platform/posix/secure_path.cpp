// The walk of the log's path for a run with root's powers: another user who may change a
// directory on its way can otherwise swap what root acts on between a look and the act. The walk
// gathers the facts; the trust rule (platform/trust.hpp) decides what they allow.
#include "secure_path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "name_facts.hpp"

namespace platform {

namespace {

// The facts of the directory open as `directory` (with O_PATH), its access list included.
NameFacts directory_facts(int directory, const struct stat& status) {
    int readable;
    do {
        readable = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (readable < 0 && errno == EINTR);
    const NameFacts facts = name_facts(readable, status);
    if (readable >= 0) {
        ::close(readable);
    }
    return facts;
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

    WalkedPath walk(const char* path) {
        const std::size_t length = std::strlen(path);
        // A log's path names a file, never a directory.
        if (length == 0 || length >= sizeof rest_ || path[length - 1] == '/') {
            return walked(LogPath::missing);
        }
        std::memcpy(rest_, path, length + 1);
        if (!start_from(path[0] == '/' ? "/" : ".")) {
            return walked(LogPath::missing);
        }
        int links = 0;
        for (;;) {
            char component[NAME_MAX + 1];
            if (!take_component(component)) {
                return walked(LogPath::missing);
            }
            const bool last = rest_[0] == '\0';
            if (component[0] == '\0' || std::strcmp(component, ".") == 0) {
                if (last) {
                    return walked(LogPath::missing);
                }
                continue;
            }
            const int found = open_path(directory_, component);
            struct stat entry;
            if (found < 0 || ::fstat(found, &entry) != 0) {
                if (found >= 0) {
                    ::close(found);
                }
                return walked(LogPath::missing);
            }
            const bool upwards = std::strcmp(component, "..") == 0;
            const NameFacts entry_facts =
                S_ISDIR(entry.st_mode) ? directory_facts(found, entry) : name_facts(-1, entry);
            if (upwards) {
                // The way back up changes only when the directory left is moved, which takes the
                // right to change the one it is moved out of: the entry it has there.
                result_.writers.add(swappers_of(entry_facts, directory_facts_.owner));
            } else {
                result_.writers.add(swappers_of(directory_facts_, entry.st_uid));
            }
            if (S_ISLNK(entry.st_mode)) {
                // A link is followed only where nobody but root can have put it; the last
                // component of the log's path is never followed at all.
                const bool planted_by_others =
                    !upwards && entry_may_be_swapped(directory_facts_, entry.st_uid);
                const bool followed =
                    !last && !planted_by_others && ++links <= link_limit && follow_link(found);
                ::close(found);
                if (last) {
                    return walked(LogPath::last_link);
                }
                if (planted_by_others) {
                    return walked(LogPath::planted_link);
                }
                if (!followed) {
                    return walked(LogPath::missing);
                }
                continue;
            }
            if (last) {
                ::close(found);
                if (!S_ISREG(entry.st_mode)) {
                    return walked(LogPath::not_regular);
                }
                result_.log = entry_facts;
                result_.log_directory = directory_facts_;
                return walked(LogPath::found);
            }
            if (!S_ISDIR(entry.st_mode)) {
                ::close(found);
                return walked(LogPath::missing);
            }
            close_directory();
            directory_ = found;
            directory_facts_ = entry_facts;
        }
    }

  private:
    bool start_from(const char* directory) {
        close_directory();
        directory_ = open_path(AT_FDCWD, directory);
        struct stat status;
        if (directory_ < 0 || ::fstat(directory_, &status) != 0) {
            return false;
        }
        directory_facts_ = directory_facts(directory_, status);
        return true;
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

    WalkedPath walked(LogPath found) {
        result_.found = found;
        return result_;
    }

    int directory_ = -1;
    NameFacts directory_facts_;
    WalkedPath result_;
    char rest_[PATH_MAX * 2];
};

}  // namespace

bool run_is_privileged() {
    return ::geteuid() == 0;
}

WalkedPath walk_log_path(const char* path) {
    PathWalk walk;
    return walk.walk(path);
}

bool working_directory_facts(NameFacts& facts) {
    int here;
    do {
        here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (here < 0 && errno == EINTR);
    struct stat status;
    if (here < 0 || ::fstat(here, &status) != 0) {
        if (here >= 0) {
            ::close(here);
        }
        return false;
    }
    facts = name_facts(here, status);
    ::close(here);
    return true;
}

}  // namespace platform
