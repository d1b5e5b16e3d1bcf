// The one form of every wait of the run for something another process does: attempts a pause
// apart, bounded by a deadline on the monotonic clock.
#pragma once

#include <cstdint>

#include "platform/platform.hpp"

inline std::int64_t deadline_after_milliseconds(std::int64_t milliseconds) {
    return platform::monotonic_milliseconds() + milliseconds;
}

// Calls `attempt` until it answers true, `pause_milliseconds` apart, and gives up once `deadline`
// has passed: true when an attempt answered true. A deadline already passed allows one attempt.
template <class Attempt>
bool wait_until(std::int64_t deadline, Attempt attempt, int pause_milliseconds = 1) {
    for (;;) {
        if (attempt()) {
            return true;
        }
        if (platform::monotonic_milliseconds() >= deadline) {
            return false;
        }
        if (pause_milliseconds > 0) {
            platform::pause_milliseconds(pause_milliseconds);
        }
    }
}
