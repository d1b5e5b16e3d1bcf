// How the DOS and Windows layers spell the directory that holds a path: the path's directory
// part, up to its last "\", "/" or drive colon, with "." after it, since "C:" alone names a
// drive's current directory only to some calls and "\\server\share\" opens only with the dot.
#pragma once

#include <cstddef>

namespace platform {

inline bool dotted_directory(const char* path, std::size_t directory_length, char* directory,
                             std::size_t capacity) {
    if (directory_length + 2 > capacity) {
        return false;
    }
    for (std::size_t index = 0; index < directory_length; ++index) {
        directory[index] = path[index];
    }
    directory[directory_length] = '.';
    directory[directory_length + 1] = '\0';
    return true;
}

}  // namespace platform
