// What the file system says of a name, for the trust rule (platform/trust.hpp): its stat and its
// access list, read as Linux stores it in the system.posix_acl_access attribute and parsed here;
// and the user database's groups of a user.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/trust.hpp"

namespace platform {

// The facts of the file that `status` describes, with the access list of `descriptor`, which is
// open on it (not with O_PATH, which fgetxattr refuses). A descriptor of -1 means the list could
// not be read.
NameFacts name_facts(int descriptor, const struct stat& status);

// The access list's entries that grant write, from the attribute's bytes as Linux stores them.
void read_access_list(const unsigned char* bytes, std::size_t size, NameFacts& facts);

// The groups of `user` as the user database lists them; not known where the user is not in it.
UserGroups groups_of(uid_t user);

// Takes on `user`, with its own groups and no other, for the rest of the run, beyond recall.
bool act_as(uid_t user);

}  // namespace platform
