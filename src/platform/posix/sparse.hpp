// How much of a file is holes: bytes that it claims and that nobody ever wrote, which cost its
// owner nothing however many there are.
#pragma once

#include <cstdint>

namespace platform {

// The bytes of holes in the open file, counted until they reach `enough`, where the count stops;
// 0 where the file system cannot tell holes from data. Where the next read starts is left as it
// was; should it not be put back, `enough` (the file is then refused).
std::uint64_t count_hole_bytes(int descriptor, std::uint64_t enough);

}  // namespace platform
