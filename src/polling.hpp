// The one form of every wait of the run for something another process does: attempts a pause
// apart, bounded by a deadline on the monotonic clock.
#pragma once

#include <cstdint>

#include "output.hpp"
#include "platform/platform.hpp"

inline std::int64_t deadline_after_milliseconds(std::int64_t milliseconds) {
    return platform::monotonic_milliseconds() + milliseconds;
}

// A wait for another process that lasts longer than this is told, once, to whoever watches the
// run on a terminal: a run that says nothing for a minute and a half looks hung.
inline constexpr std::int64_t wait_told_after_milliseconds = 3000;

// What a wait for another process is for, told once it has lasted: the file waited on and the
// words of messages.hpp's waiting namespace. An empty one tells nothing.
class WaitTeller {
  public:
    WaitTeller() = default;
    // Where no other process runs (DOS), nothing is waited for, and nothing told.
    WaitTeller(const char* subject, const char* what) {
        if constexpr (platform::capabilities.locks) {
            subject_ = subject;
            what_ = what;
            told_at_ = platform::monotonic_milliseconds() + wait_told_after_milliseconds;
        }
    }

    // Tells the wait once its time has come.
    void check() {
        if constexpr (platform::capabilities.locks) {
            if (what_ != nullptr && platform::monotonic_milliseconds() >= told_at_) {
                say_waiting(subject_, what_);
                what_ = nullptr;
            }
        }
    }
    // When the wait is to be told, for a wait that blocks until a deadline; never once told.
    std::int64_t told_at() const { return what_ != nullptr ? told_at_ : never; }

  private:
    static constexpr std::int64_t never = 0x7FFFFFFFFFFFFFFF;
    const char* subject_ = nullptr;
    const char* what_ = nullptr;
    std::int64_t told_at_ = 0;
};

// Calls `attempt` until it answers true, `pause_milliseconds` apart, and gives up once `deadline`
// has passed: true when an attempt answered true. A deadline already passed allows one attempt.
// A wait for another process tells what it waits for through `teller` once it has lasted.
template <class Attempt>
bool wait_until(std::int64_t deadline, Attempt attempt, int pause_milliseconds = 1,
                WaitTeller teller = {}) {
    for (;;) {
        if (attempt()) {
            return true;
        }
        if (platform::monotonic_milliseconds() >= deadline) {
            return false;
        }
        teller.check();
        if (pause_milliseconds > 0) {
            platform::pause_milliseconds(pause_milliseconds);
        }
    }
}

// wait_until, the attempts 1 ms apart, for another process, whose wait `teller` tells once it has
// lasted.
template <class Attempt>
bool wait_for_others(std::int64_t deadline, WaitTeller teller, Attempt attempt) {
    return wait_until(deadline, attempt, 1, teller);
}

// Locks `file` as platform::lock does, waiting until `deadline` for the process that holds its
// lock, and tells that wait through `teller` once it has lasted.
inline platform::Status lock_telling(platform::FileHandle file, std::int64_t deadline,
                                     WaitTeller teller) {
    if (platform::capabilities.locks && teller.told_at() < deadline) {
        const platform::Status locked = platform::lock(file, teller.told_at());
        if (locked.problem != platform::Problem::timed_out) {
            return locked;
        }
        teller.check();
    }
    return platform::lock(file, deadline);
}
