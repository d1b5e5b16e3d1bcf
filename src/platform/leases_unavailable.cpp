// The systems without leases (DOS, Windows): every request says so, and the run keeps to the
// protocol that needs none.
#include "platform/leases.hpp"

namespace platform {

Lease take_read_lease(FileHandle /*file*/) {
    return Lease::unavailable;
}

Lease take_write_lease(FileHandle /*file*/) {
    return Lease::unavailable;
}

LeaseEnd release_lease(FileHandle /*file*/) {
    return LeaseEnd::kept;
}

Lease wait_for_read_lease(FileHandle /*file*/, int /*milliseconds*/, BetweenAttempts& /*between*/) {
    return Lease::unavailable;
}

// Never called: without a write lease the new log cannot be cut safely.
bool empty_replacement(Replacement& /*replacement*/) {
    return false;
}

// No lease is ever held, so none is ever broken.
long long lease_break_milliseconds() {
    return 0;
}

QuietLog hold_log_quiet(FileHandle /*log*/, int /*milliseconds*/) {
    return QuietLog::leases_unavailable;
}

}  // namespace platform
