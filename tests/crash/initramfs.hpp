// The guest's initramfs, written as the kernel's "newc" cpio archive: no host tool needed.
#pragma once

#include <string>
#include <vector>

struct ArchiveMember {
    std::string path;   // inside the archive, without a leading slash
    unsigned mode;      // type and permission bits, as in st_mode
    std::string bytes;  // a file's contents; empty for a directory
};

// The archive of `members`, in their order (a directory before what lies in it), with its trailer.
std::string newc_archive(const std::vector<ArchiveMember>& members);
