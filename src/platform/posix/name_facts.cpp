// Gathering the trust rule's facts on POSIX systems, and taking on a user with its own groups.
#include "name_facts.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// Linux's form of an access list in its attribute: a 4-byte version, then 8-byte entries of a
// 2-byte tag, 2-byte permissions and a 4-byte id, all little-endian.
constexpr std::uint32_t access_list_version = 2;
constexpr std::size_t entry_size = 8;
enum Tag : std::uint16_t {
    user_object = 0x01,
    named_user = 0x02,
    group_object = 0x04,
    named_group = 0x08,
    mask = 0x10,
    other = 0x20,
};
constexpr std::uint16_t permission_write = 02;

std::uint32_t little_endian(const unsigned char* bytes, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t at = size; at > 0; --at) {
        value = (value << 8) | bytes[at - 1];
    }
    return value;
}

void add_listed(std::uint32_t id, std::uint32_t (&ids)[listed_writer_capacity], std::uint8_t& count,
                bool& more) {
    if (count < listed_writer_capacity) {
        ids[count++] = id;
    } else {
        more = true;
    }
}

// Room for a list of 500 entries, more than any file system keeps on one file; a longer one is
// unreadable.
unsigned char list_bytes[4 + 500 * entry_size];

// The user database as its files hold it: nothing the name service might add from elsewhere is
// asked for, so a user found nowhere else is unknown and taken on by no run.
constexpr char passwd_file[] = "/etc/passwd";
constexpr char group_file[] = "/etc/group";

constexpr std::size_t user_name_capacity = 256;

struct UserEntry {
    char name[user_name_capacity] = {};
    std::size_t name_length = 0;
    std::uint32_t group = 0;
};

// Reads a file of colon-separated lines byte by byte through a block, so that no line is too
// long for it; `field` is given each field's bytes as they come, and `end` each line's end.
class FieldReader {
  public:
    explicit FieldReader(const char* path) {
        do {
            descriptor_ = ::open(path, O_RDONLY | O_CLOEXEC);
        } while (descriptor_ < 0 && errno == EINTR);
    }
    ~FieldReader() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    FieldReader(const FieldReader&) = delete;
    FieldReader& operator=(const FieldReader&) = delete;

    // The next byte, or -1 at the end or on a failure (which `failed` then tells).
    int next() {
        if (at_ == size_) {
            if (descriptor_ < 0) {
                failed_ = true;
                return -1;
            }
            ssize_t got;
            do {
                got = ::read(descriptor_, block_, sizeof block_);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) {
                failed_ = failed_ || got < 0;
                return -1;
            }
            size_ = static_cast<std::size_t>(got);
            at_ = 0;
        }
        return static_cast<unsigned char>(block_[at_++]);
    }
    bool failed() const { return failed_; }

  private:
    int descriptor_ = -1;
    char block_[4096];
    std::size_t size_ = 0;
    std::size_t at_ = 0;
    bool failed_ = false;
};

// A decimal id being read; any other byte spoils it.
struct Number {
    std::uint64_t value = 0;
    bool digits = false;
    bool spoilt = false;

    void add(int byte) {
        if (byte < '0' || byte > '9' || value > 0xFFFFFFFFu) {
            spoilt = true;
            return;
        }
        value = value * 10 + static_cast<std::uint64_t>(byte - '0');
        digits = true;
    }
    bool valid() const { return digits && !spoilt && value <= 0xFFFFFFFFu; }
};

// The first line of /etc/passwd for `user`: its name and primary group.
bool find_user(uid_t user, UserEntry& found) {
    FieldReader reader(passwd_file);
    UserEntry line;
    Number id;
    Number group;
    std::size_t field = 0;
    for (int byte = reader.next();; byte = reader.next()) {
        if (byte == '\n' || byte < 0) {
            if (field >= 3 && id.valid() && group.valid() && id.value == user &&
                line.name_length > 0 && line.name_length < user_name_capacity) {
                found = line;
                found.group = static_cast<std::uint32_t>(group.value);
                return true;
            }
            if (byte < 0) {
                return false;
            }
            line = UserEntry{};
            id = Number{};
            group = Number{};
            field = 0;
        } else if (byte == ':') {
            ++field;
        } else if (field == 0) {
            if (line.name_length + 1 < user_name_capacity) {
                line.name[line.name_length] = static_cast<char>(byte);
            }
            ++line.name_length;
        } else if (field == 2) {
            id.add(byte);
        } else if (field == 3) {
            group.add(byte);
        }
    }
}

// Adds the groups whose member lists in /etc/group name the user; false when they do not fit or
// the file cannot be read.
bool add_member_groups(const UserEntry& user, UserGroups& groups) {
    FieldReader reader(group_file);
    Number id;
    std::size_t field = 0;
    std::size_t matched = 0;  // bytes of the member so far that match the user's name
    bool differs = false;
    bool member = false;
    for (int byte = reader.next();; byte = reader.next()) {
        const bool line_end = byte == '\n' || byte < 0;
        if (field == 3 && (line_end || byte == ',')) {
            member = member || (!differs && matched == user.name_length);
            matched = 0;
            differs = false;
        }
        if (line_end) {
            if (member && id.valid() && !member_of(groups, static_cast<std::uint32_t>(id.value))) {
                if (groups.count == user_group_capacity) {
                    return false;
                }
                groups.ids[groups.count++] = static_cast<std::uint32_t>(id.value);
            }
            if (byte < 0) {
                return !reader.failed();
            }
            id = Number{};
            field = 0;
            member = false;
        } else if (byte == ':') {
            ++field;
        } else if (field == 2) {
            id.add(byte);
        } else if (field == 3 && byte != ',') {
            differs = differs || matched >= user.name_length ||
                      static_cast<unsigned char>(user.name[matched]) != byte;
            ++matched;
        }
    }
}

}  // namespace

void read_access_list(const unsigned char* bytes, std::size_t size, NameFacts& facts) {
    facts.list = AccessList::unreadable;
    if (size < 4 || (size - 4) % entry_size != 0 ||
        little_endian(bytes, 4) != access_list_version) {
        return;
    }
    facts.mask_writes = true;
    facts.owning_group_writes = false;
    facts.user_count = 0;
    facts.group_count = 0;
    facts.more_writers = false;
    for (std::size_t at = 4; at < size; at += entry_size) {
        const auto tag = static_cast<std::uint16_t>(little_endian(bytes + at, 2));
        const bool writes = (little_endian(bytes + at + 2, 2) & permission_write) != 0;
        const std::uint32_t id = little_endian(bytes + at + 4, 4);
        switch (tag) {
            case named_user:
                if (writes) {
                    add_listed(id, facts.users, facts.user_count, facts.more_writers);
                }
                break;
            case named_group:
                if (writes) {
                    add_listed(id, facts.groups, facts.group_count, facts.more_writers);
                }
                break;
            case group_object:
                facts.owning_group_writes = writes;
                break;
            case mask:
                facts.mask_writes = writes;
                break;
            case user_object:
            case other:
                break;
            default:
                // A tag this code does not know may grant anything.
                facts.more_writers = true;
                break;
        }
    }
    facts.list = AccessList::read;
}

NameFacts name_facts(int descriptor, const struct stat& status) {
    NameFacts facts;
    facts.owner = status.st_uid;
    facts.group = status.st_gid;
    facts.mode = status.st_mode & 07777;
    if (descriptor < 0) {
        facts.list = AccessList::unreadable;
        return facts;
    }
    const ssize_t size =
        ::fgetxattr(descriptor, "system.posix_acl_access", list_bytes, sizeof list_bytes);
    if (size >= 0) {
        read_access_list(list_bytes, static_cast<std::size_t>(size), facts);
    } else if (errno == ENODATA || errno == ENOTSUP || errno == ENOSYS) {
        facts.list = AccessList::absent;
    } else {
        facts.list = AccessList::unreadable;
    }
    return facts;
}

UserGroups groups_of(uid_t user) {
    UserGroups groups;
    UserEntry entry;
    if (!find_user(user, entry)) {
        return groups;
    }
    groups.ids[0] = entry.group;
    groups.count = 1;
    groups.known = add_member_groups(entry, groups);
    return groups;
}

bool act_as(uid_t user) {
    const UserGroups groups = groups_of(user);
    if (!groups.known) {
        return false;
    }
    gid_t ids[user_group_capacity];
    for (std::size_t at = 0; at < groups.count; ++at) {
        ids[at] = groups.ids[at];
    }
    // Groups first, while the powers to change them remain; the user last, as it gives them up.
    // All three identities of each, so that none can be taken back.
    const gid_t primary = ids[0];
    if (::setgroups(groups.count, ids) != 0 || ::setresgid(primary, primary, primary) != 0 ||
        ::setresuid(user, user, user) != 0) {
        return false;
    }
    uid_t real;
    uid_t effective;
    uid_t saved;
    gid_t real_group;
    gid_t effective_group;
    gid_t saved_group;
    return ::getresuid(&real, &effective, &saved) == 0 && real == user && effective == user &&
           saved == user && ::getresgid(&real_group, &effective_group, &saved_group) == 0 &&
           real_group == primary && effective_group == primary && saved_group == primary;
}

}  // namespace platform
