// Root's trust in the names it acts on, as pure functions of what the file system says of them:
// a name counts as root's only where nobody but root can take it away; everywhere else the run
// acts with the powers of the one user who can, or refuses. Each backend with users and owners
// only gathers the facts (owner, group, mode, access list, the user database's groups) and asks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.hpp"

namespace platform {

// The mode bits that the rule reads, with the values every POSIX system gives them.
inline constexpr std::uint32_t mode_other_write = 02;
inline constexpr std::uint32_t mode_group_write = 020;
inline constexpr std::uint32_t mode_sticky = 01000;
inline constexpr std::uint32_t mode_set_group = 02000;

inline constexpr std::uint32_t root_user = 0;
inline constexpr std::uint32_t root_group = 0;

// How many named entries of an access list that grant write are told apart; more count as
// anyone.
inline constexpr std::size_t listed_writer_capacity = 8;

enum class AccessList : std::uint8_t {
    absent,      // none on the name, or none on its file system: the mode bits say it all
    read,        // the entries below are the list's
    unreadable,  // there may be one, but it could not be read whole
};

// What the file system says of one name: its stat and its access list.
struct NameFacts {
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint32_t mode = 0;  // the permission bits with set-group-ID and sticky
    AccessList list = AccessList::absent;
    // From a list that was read: whether the owning group's entry and the mask grant write
    // (a list without a mask caps nothing), and the named entries that grant write, mask aside.
    bool owning_group_writes = false;
    bool mask_writes = true;
    std::uint8_t user_count = 0;
    std::uint8_t group_count = 0;
    bool more_writers = false;  // more named entries grant write than are kept here
    std::uint32_t users[listed_writer_capacity] = {};
    std::uint32_t groups[listed_writer_capacity] = {};
};

// A user's groups as the user database lists them, primary and supplementary.
inline constexpr std::size_t user_group_capacity = 64;
struct UserGroups {
    bool known = false;  // the user is in the database and the list fits
    std::size_t count = 0;
    std::uint32_t ids[user_group_capacity] = {};
};

constexpr bool member_of(const UserGroups& groups, std::uint32_t group) {
    for (std::size_t at = 0; groups.known && at < groups.count; ++at) {
        if (groups.ids[at] == group) {
            return true;
        }
    }
    return false;
}

// Who besides root may change something: one user, one group, or more.
struct Writers {
    bool any = false;
    bool everyone = false;
    bool several_users = false;
    bool several_groups = false;
    bool has_user = false;
    bool has_group = false;
    std::uint32_t user = 0;
    std::uint32_t group = 0;

    constexpr void add_user(std::uint32_t candidate) {
        if (candidate == root_user) {
            return;
        }
        any = true;
        several_users = several_users || (has_user && user != candidate);
        has_user = true;
        user = candidate;
    }
    constexpr void add_group(std::uint32_t candidate) {
        if (candidate == root_group) {
            return;
        }
        any = true;
        several_groups = several_groups || (has_group && group != candidate);
        has_group = true;
        group = candidate;
    }
    constexpr void add_everyone() {
        any = true;
        everyone = true;
    }
    constexpr void add(const Writers& others) {
        if (others.everyone) {
            add_everyone();
        }
        if (others.has_user) {
            add_user(others.user);
        }
        if (others.has_group) {
            add_group(others.group);
        }
        several_users = several_users || others.several_users;
        several_groups = several_groups || others.several_groups;
    }
    // Whether someone but `user` (and root) is among them.
    constexpr bool besides(std::uint32_t user_acting) const {
        return everyone || several_users || has_group || (has_user && user != user_acting);
    }
};

// Who besides root may add, remove or rename names in the directory: its owner, the owning group
// and others where the mode or the list lets them write, and every named entry of the list that
// grants write under its mask. A list that could not be read hides its entries in the group
// bits, which are then the mask: where they grant write, anyone may.
constexpr Writers directory_writers(const NameFacts& directory) {
    Writers writers;
    writers.add_user(directory.owner);
    if ((directory.mode & mode_other_write) != 0) {
        writers.add_everyone();
    }
    const bool group_bits_write = (directory.mode & mode_group_write) != 0;
    switch (directory.list) {
        case AccessList::absent:
            if (group_bits_write) {
                writers.add_group(directory.group);
            }
            break;
        case AccessList::unreadable:
            if (group_bits_write) {
                writers.add_everyone();
            }
            break;
        case AccessList::read:
            if (!directory.mask_writes) {
                break;
            }
            if (directory.owning_group_writes) {
                writers.add_group(directory.group);
            }
            if (directory.more_writers) {
                writers.add_everyone();
            }
            for (std::size_t at = 0; at < directory.user_count; ++at) {
                writers.add_user(directory.users[at]);
            }
            for (std::size_t at = 0; at < directory.group_count; ++at) {
                writers.add_group(directory.groups[at]);
            }
            break;
    }
    return writers;
}

constexpr bool only_root_may_change(const NameFacts& directory) {
    return !directory_writers(directory).any;
}

// Who besides root may remove or rename an entry owned by `entry_owner` in the directory: every
// writer of the directory, except where it is sticky, which leaves that to the directory's owner
// and the entry's.
constexpr Writers swappers_of(const NameFacts& directory, std::uint32_t entry_owner) {
    const Writers writers = directory_writers(directory);
    if (!writers.any || (directory.mode & mode_sticky) == 0) {
        return writers;
    }
    Writers swappers;
    swappers.add_user(directory.owner);
    swappers.add_user(entry_owner);
    return swappers;
}

constexpr bool entry_may_be_swapped(const NameFacts& directory, std::uint32_t entry_owner) {
    return swappers_of(directory, entry_owner).any;
}

// Whether another user may make a name in the directory before the run does, and keep it there
// against the run: in a sticky directory that others may write (/tmp) the run cannot remove
// another user's file, and a leftover of its own may be held by anyone who may open it.
constexpr bool others_may_take_names(const NameFacts& directory, std::uint32_t user_acting) {
    return (directory.mode & mode_sticky) != 0 && directory_writers(directory).besides(user_acting);
}

// What a privileged run does with a log whose path has `writers` besides root.
enum class PathVerdict {
    as_root,           // nobody but root may change the path: the run stays root
    as_log_owner,      // the run takes on the log's owner, with that user's own groups
    shared,            // someone besides the log's owner may change it, or the log is root's
    group_not_owners,  // the log's group is not its owner's, and the new log could not get it
};

// The run may act for the log's owner only where that user alone (and groups of that user's
// whose one group is the log's) may change the path: otherwise one user could point the run at
// another's file. A log of root's, or of group root, in another user's directory may be a link
// to anything. The run takes on the owner's own groups; the new log needs the log's group, which
// the owner may give it only as a member, or which the log's set-group-ID directory gives it.
constexpr PathVerdict judge_log_path(const Writers& writers, const NameFacts& log,
                                     const NameFacts& log_directory,
                                     const UserGroups& owner_groups) {
    if (!writers.any) {
        return PathVerdict::as_root;
    }
    if (log.owner == root_user || log.group == root_group || writers.everyone ||
        writers.several_users || writers.several_groups ||
        (writers.has_user && writers.user != log.owner)) {
        return PathVerdict::shared;
    }
    if (writers.has_group &&
        (writers.group != log.group || !member_of(owner_groups, writers.group))) {
        return PathVerdict::shared;
    }
    const bool directory_gives_group =
        (log_directory.mode & mode_set_group) != 0 && log_directory.group == log.group;
    if (!owner_groups.known || (!member_of(owner_groups, log.group) && !directory_gives_group)) {
        return PathVerdict::group_not_owners;
    }
    return PathVerdict::as_log_owner;
}

// Whether a run that stays root may make its temporary file in the working directory: only where
// nobody but root may change it, so that nobody swaps the file or takes its name first.
constexpr bool working_directory_is_steady(const NameFacts& here) {
    return only_root_may_change(here);
}

// Everything the rule reads of one privileged run's log path.
struct PathFacts {
    Writers writers;  // who besides root may take away or swap a name on the way
    NameFacts log;
    NameFacts log_directory;
    NameFacts here;           // the current directory
    UserGroups owner_groups;  // the log's owner's, where the run would act as that user
};

// Whom the run acts as and where its temporary file goes. A run that stays root makes it in the
// current directory where only root may change that, else beside the log; one that acts as the
// log's owner makes it beside the log, where the owner may. Nowhere that others may take its name
// first: that is refused, or the name goes where they cannot.
constexpr SecuredPath decide_log_path(const PathFacts& facts) {
    SecuredPath decided;
    switch (judge_log_path(facts.writers, facts.log, facts.log_directory, facts.owner_groups)) {
        case PathVerdict::shared:
            decided.refusal = PathRefusal::shared;
            return decided;
        case PathVerdict::group_not_owners:
            decided.refusal = PathRefusal::group_not_owners;
            return decided;
        case PathVerdict::as_log_owner:
            decided.acting = Acting::as_user;
            decided.user = facts.log.owner;
            decided.place = TemporaryPlace::beside_log;
            break;
        case PathVerdict::as_root:
            decided.place = working_directory_is_steady(facts.here) ? TemporaryPlace::anywhere
                                                                    : TemporaryPlace::beside_log;
            break;
    }
    if (others_may_take_names(facts.log_directory, decided.user)) {
        if (decided.place == TemporaryPlace::beside_log) {
            decided.refusal = PathRefusal::names_taken;
        } else {
            decided.place = TemporaryPlace::not_beside_log;
        }
    }
    return decided;
}

// What a privileged run does with its configuration.
enum class SettingsVerdict {
    as_root,    // root's, and written by nobody else: followed as root
    as_owner,   // a user's: followed with that user's powers alone, from before its first line
    untrusted,  // another user could have written it, or it may be a second name of any file
};

// Settings that another user could have written would steer root; a second name made by a user
// who may change the directory could be any file of root's.
constexpr SettingsVerdict judge_settings(const NameFacts& file, std::uint32_t links,
                                         const NameFacts& here) {
    const bool others_write =
        (file.mode & (mode_group_write | mode_other_write)) != 0 ||
        (file.list == AccessList::read && file.mask_writes &&
         (file.user_count != 0 || file.group_count != 0 || file.more_writers));
    if (others_write || (links != 1 && entry_may_be_swapped(here, file.owner))) {
        return SettingsVerdict::untrusted;
    }
    return file.owner == root_user ? SettingsVerdict::as_root : SettingsVerdict::as_owner;
}

}  // namespace platform
