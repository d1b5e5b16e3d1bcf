// Carrying the log's attributes over to its replacement, from one open file to the other.
#include "attributes.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// The largest list of names and the largest value that Linux keeps for one file. Static: the
// program's memory stays fixed, and the pages are touched only on a file that has attributes.
constexpr std::size_t names_capacity = 65536;
constexpr std::size_t value_capacity = 65536;
char log_names[names_capacity];
char replacement_names[names_capacity];
char value[value_capacity];

constexpr char access_list[] = "system.posix_acl_access";

bool starts_with(const char* name, const char* prefix) {
    return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// An attribute whose loss could let someone use the log who may not use the old one: an access
// list can deny a user what the permission bits allow, and a security label can confine who reads.
bool limits_access(const char* name) {
    return starts_with(name, "system.posix_acl") || starts_with(name, "security.");
}

// Whether `name` is among the NUL-separated names of `list`.
bool listed(const char* list, std::size_t size, const char* name) {
    for (std::size_t at = 0; at < size; at += std::strlen(list + at) + 1) {
        if (std::strcmp(list + at, name) == 0) {
            return true;
        }
    }
    return false;
}

// The names of the attributes on `file`, or -1; a file system without attributes has none.
ssize_t attribute_names(int file, char* list) {
    const ssize_t size = ::flistxattr(file, list, names_capacity);
    if (size < 0 && (errno == ENOTSUP || errno == ENOSYS)) {
        return 0;
    }
    return size;
}

// The new file was made in a directory whose default access list it may have taken on; only
// what the log has may stay, or the new log would let in whom the old one did not.
bool remove_inherited_access_list(int replacement, const char* log_list, ssize_t log_size) {
    const ssize_t size = attribute_names(replacement, replacement_names);
    if (size < 0) {
        return false;
    }
    if (!listed(replacement_names, static_cast<std::size_t>(size), access_list) ||
        listed(log_list, static_cast<std::size_t>(log_size), access_list)) {
        return true;
    }
    return ::fremovexattr(replacement, access_list) == 0 || errno == ENODATA;
}

AttributesTaken copy_extended_attributes(int log, int replacement) {
    const ssize_t size = attribute_names(log, log_names);
    if (size < 0) {
        // Too many to read, or unreadable: what they deny cannot be known to be kept.
        return AttributesTaken::access_not_kept;
    }
    if (!remove_inherited_access_list(replacement, log_names, size)) {
        return AttributesTaken::access_not_kept;
    }
    for (std::size_t at = 0; at < static_cast<std::size_t>(size);
         at += std::strlen(log_names + at) + 1) {
        const char* name = log_names + at;
        // A file capability would give powers to whoever runs the file; a trimmed log is no
        // program, and dropping the capability takes nobody's access away.
        if (std::strcmp(name, "security.capability") == 0) {
            continue;
        }
        const ssize_t length = ::fgetxattr(log, name, value, sizeof value);
        const bool copied = length >= 0 && ::fsetxattr(replacement, name, value,
                                                       static_cast<std::size_t>(length), 0) == 0;
        // The others (user.*, trusted.*) grant and deny nothing: one that will not copy is lost
        // with no one let in, as on a file system that keeps none.
        if (!copied && limits_access(name)) {
            return AttributesTaken::access_not_kept;
        }
    }
    return AttributesTaken::all;
}

}  // namespace

AttributesTaken take_attributes_of(int log, int replacement) {
    struct stat target;
    if (::fstat(log, &target) != 0) {
        return AttributesTaken::failed;
    }
    // Owner first: a change of owner clears the set-user-ID and set-group-ID bits.
    if (::fchown(replacement, target.st_uid, target.st_gid) != 0 && errno != EPERM &&
        errno != EINVAL) {
        return AttributesTaken::failed;
    }
    // Judged by the owner the file ended up with, not by fchown's answer: a file system without
    // owners of its own refuses every change, yet its files all have the mount's owner, the
    // log's too.
    struct stat made;
    if (::fstat(replacement, &made) != 0) {
        return AttributesTaken::failed;
    }
    if (made.st_uid != target.st_uid || made.st_gid != target.st_gid) {
        return AttributesTaken::not_the_owner;
    }
    // The permission bits before the access list: setting the list sets the group bits to its
    // mask, which the log's own bits already show.
    if (::fchmod(replacement, target.st_mode & 07777) != 0) {
        return AttributesTaken::failed;
    }
    return copy_extended_attributes(log, replacement);
}

}  // namespace platform
