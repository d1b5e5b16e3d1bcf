// The log that qemu's blklogwrites driver keeps of a disk: every write, flush and discard the
// guest issued, in the order it issued them, in the format of the kernel's dm-log-writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class DiskOperation { write, flush, discard };

struct DiskEntry {
    DiskOperation operation;
    std::uint64_t offset;  // in bytes, as are the lengths
    std::uint64_t length;
    std::string bytes;  // what a write put there
};

// The entries of the log in `path`; throws std::runtime_error, saying why, on a log that is not
// one or that ends before the entries its superblock counts.
std::vector<DiskEntry> read_write_log(const std::string& path);

// `entry` done on `image`, a whole disk held in memory.
void apply_entry(const DiskEntry& entry, std::string& image);
