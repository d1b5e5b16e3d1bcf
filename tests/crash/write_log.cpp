// Reads blklogwrites' log. Sector 0 is a superblock; from sector 1 each entry is one sector of
// header and then, for a write, its data rounded up to whole sectors. The entry count in the
// superblock is rewritten at each flush.
#include "crash/write_log.hpp"

#include <algorithm>
#include <stdexcept>

#include "support/scratch.hpp"

namespace {

constexpr std::uint64_t log_magic = 0x6a736677736872;
constexpr std::uint64_t log_version = 1;
constexpr std::uint64_t flush_flag = 1;
constexpr std::uint64_t fua_flag = 2;
constexpr std::uint64_t discard_flag = 4;
constexpr std::uint64_t mark_flag = 8;

std::uint64_t little_endian(const std::string& bytes, std::size_t at, int size) {
    if (at + static_cast<std::size_t>(size) > bytes.size()) {
        throw std::runtime_error("the write log ends inside a header");
    }
    std::uint64_t value = 0;
    for (int index = size - 1; index >= 0; --index) {
        value =
            value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(index)]);
    }
    return value;
}

}  // namespace

std::vector<DiskEntry> read_write_log(const std::string& path) {
    const std::string log = read_file(path);
    if (little_endian(log, 0, 8) != log_magic || little_endian(log, 8, 8) != log_version) {
        throw std::runtime_error(path + " is not a blklogwrites log");
    }
    const std::uint64_t count = little_endian(log, 16, 8);
    const std::uint64_t sector_size = little_endian(log, 24, 4);
    if (sector_size < 512 || sector_size > 65536) {
        throw std::runtime_error("the write log names a sector size of " +
                                 std::to_string(sector_size));
    }
    std::vector<DiskEntry> entries;
    std::size_t at = sector_size;
    for (std::uint64_t index = 0; index < count; ++index) {
        const std::uint64_t sector = little_endian(log, at, 8);
        const std::uint64_t sectors = little_endian(log, at + 8, 8);
        const std::uint64_t flags = little_endian(log, at + 16, 8);
        at += sector_size;
        // A FUA write would look like a plain one here, and marks are never made by qemu: an
        // entry of either kind means the log is not what the crash model was built for.
        if ((flags & (fua_flag | mark_flag)) != 0 ||
            (flags & ~(flush_flag | fua_flag | discard_flag | mark_flag)) != 0) {
            throw std::runtime_error("entry " + std::to_string(index) + " has flags " +
                                     std::to_string(flags) + ", which the crash model lacks");
        }
        DiskEntry entry{DiskOperation::write, sector * sector_size, sectors * sector_size, ""};
        if ((flags & flush_flag) != 0) {
            if (sectors != 0) {
                throw std::runtime_error("entry " + std::to_string(index) +
                                         " is a flush that carries data");
            }
            entry.operation = DiskOperation::flush;
        } else if ((flags & discard_flag) != 0) {
            entry.operation = DiskOperation::discard;
        } else {
            if (at + entry.length > log.size()) {
                throw std::runtime_error("the write log ends inside the data of entry " +
                                         std::to_string(index));
            }
            entry.bytes = log.substr(at, entry.length);
            at += entry.length;
        }
        entries.push_back(std::move(entry));
    }
    // The guest ends with a flush, so every entry is counted; any beyond would be left out.
    if (at != log.size()) {
        throw std::runtime_error("the write log holds more than the " + std::to_string(count) +
                                 " entries its superblock counts");
    }
    return entries;
}

void apply_entry(const DiskEntry& entry, std::string& image) {
    if (entry.operation == DiskOperation::flush) {
        return;
    }
    if (entry.offset + entry.length > image.size()) {
        throw std::runtime_error("an entry of the write log lies past the end of the disk");
    }
    if (entry.operation == DiskOperation::write) {
        image.replace(entry.offset, entry.length, entry.bytes);
    } else {
        // The image is a plain file, whose discarded ranges read back as zeros.
        std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(entry.offset), entry.length, '\0');
    }
}
