// The attributes that a new log takes from the one it replaces on POSIX systems: owner, group,
// permission bits, access control lists, security labels and other extended attributes, all read
// from the open log, never from a name that someone may have pointed elsewhere meanwhile.
#pragma once

namespace platform {

enum class AttributesTaken {
    all,
    not_the_owner,    // the new file cannot have the log's owner and group
    access_not_kept,  // an attribute that limits who may use the log could not be carried over
    failed,
};

// Gives the file open as `replacement` the attributes of the file open as `log`.
AttributesTaken take_attributes_of(int log, int replacement);

}  // namespace platform
