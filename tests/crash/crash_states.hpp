// The states a power cut can leave a disk in, given every write it received. A cut after any entry
// leaves that prefix of the writes. The disk's volatile cache may also lose any of the writes
// since the last completed flush, whatever their order, so a state may hold everything up to a
// flush and only some of the writes after it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "crash/write_log.hpp"

struct CrashState {
    std::string description;
    std::vector<std::size_t> entries;  // applied to the starting disk in this order
};

// Every prefix of `entries` (but those ending in a flush, the same as the one before), and for the
// writes between each two flushes (and after the last) every subset that is not a prefix when there
// are at most `subsets_per_flush` of them, else that many of them drawn at random with a fixed
// seed.
std::vector<CrashState> crash_states(const std::vector<DiskEntry>& entries,
                                     std::size_t subsets_per_flush);
