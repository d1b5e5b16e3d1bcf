// Each member is a header of "070701" and thirteen eight-digit hexadecimal fields, the name with
// its NUL, padding to four bytes, the data and padding again; "TRAILER!!!" ends the archive.
#include "crash/initramfs.hpp"

#include <cstdio>

namespace {

void pad_to_four(std::string& archive) {
    archive.append((4 - archive.size() % 4) % 4, '\0');
}

void append_member(std::string& archive, unsigned inode, const ArchiveMember& member) {
    const unsigned long fields[] = {
        inode, member.mode, 0, 0, 1, 0, member.bytes.size(), 0, 0, 0, 0, member.path.size() + 1, 0};
    archive += "070701";
    for (const unsigned long field : fields) {
        char hexadecimal[9];
        std::snprintf(hexadecimal, sizeof hexadecimal, "%08lX", field);
        archive += hexadecimal;
    }
    archive += member.path;
    archive += '\0';
    pad_to_four(archive);
    archive += member.bytes;
    pad_to_four(archive);
}

}  // namespace

std::string newc_archive(const std::vector<ArchiveMember>& members) {
    std::string archive;
    unsigned inode = 1;
    for (const ArchiveMember& member : members) {
        append_member(archive, inode++, member);
    }
    append_member(archive, 0, {"TRAILER!!!", 0, ""});
    return archive;
}
