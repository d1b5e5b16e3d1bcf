// Leases for the systems that have none (DOS, Windows): capabilities.leases is false there and the
// protocol never asks for one, yet the seam is one list of calls for every backend.
#include "platform/platform.hpp"

namespace platform {

Status take_lease(FileHandle /*file*/, LeaseKind /*kind*/) {
    return Status{Problem::unsupported, 0};
}

bool lease_unasked(FileHandle /*file*/, LeaseKind /*kind*/) {
    return false;
}

void release_lease(FileHandle /*file*/) {}

std::int64_t lease_break_milliseconds() {
    return 0;
}

ProcessList writers_of(FileHandle /*file*/) {
    ProcessList none;
    none.whole = false;
    return none;
}

ProcessList writers_among(FileHandle /*file*/, const ProcessList& /*candidates*/) {
    ProcessList none;
    none.whole = false;
    return none;
}

ProcessList lock_waiters_among(FileHandle /*file*/, const ProcessList& /*candidates*/) {
    ProcessList none;
    none.whole = false;
    return none;
}

ProcessList lock_waiters(FileHandle /*file*/) {
    ProcessList none;
    none.whole = false;
    return none;
}

// Needed only under a write lease, which is never held here.
Result<bool> start_guard() {
    return {false, {Problem::unsupported, 0}};
}

void end_guard() {}

void leave_guard() {}

Status cut_to_size(FileHandle /*file*/, std::uint64_t /*size*/) {
    return Status{Problem::unsupported, 0};
}

}  // namespace platform
