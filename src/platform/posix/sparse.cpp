// Finding a file's holes with SEEK_DATA and SEEK_HOLE, one extent of data at a time.
#include "sparse.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

std::uint64_t count_hole_bytes(int descriptor, std::uint64_t enough) {
    struct stat status;
    if (::fstat(descriptor, &status) != 0 || status.st_size <= 0) {
        return 0;
    }
    // The seeks move where the next read starts; it is put back.
    const off_t reading_at = ::lseek(descriptor, 0, SEEK_CUR);
    if (reading_at < 0) {
        return 0;
    }
    const off_t size = status.st_size;
    std::uint64_t holes = 0;
    off_t at = 0;
    while (at < size && holes < enough) {
        const off_t data = ::lseek(descriptor, at, SEEK_DATA);
        if (data < 0) {
            // No data from here to the end: the rest is one hole. Any other answer (a file system
            // without the calls) tells nothing.
            if (errno == ENXIO) {
                holes += static_cast<std::uint64_t>(size - at);
            }
            break;
        }
        holes += static_cast<std::uint64_t>(data - at);
        const off_t hole = ::lseek(descriptor, data, SEEK_HOLE);
        if (hole < 0) {
            break;
        }
        at = hole;
    }
    if (::lseek(descriptor, reading_at, SEEK_SET) != reading_at) {
        // Where the reads would go on is lost: the caller must not read on as if nothing had
        // happened, and a log that cannot be read is refused.
        return enough;
    }
    return holes;
}

}  // namespace platform
