// What the run makes of the processes that hold the log open for writing while it waits for the
// read lease that only a log nobody writes can have: the rule, as a function of what it saw.
#pragma once

#include <cstdint>

#include "platform/platform.hpp"

// How long the writers are watched at the least before the run tells writers that come and go
// from one that keeps the log open, and how often they are looked at.
inline constexpr int writer_watch_milliseconds = 200;
inline constexpr int writer_look_milliseconds = 5;

enum class WritersSeen {
    // Not yet long enough to tell, or a process has kept the log open for writing throughout:
    // the run waits on for the lease.
    waiting,
    // Every process seen writing has been seen without the log open for writing since, or waits
    // for the run's lock and writes once it is let go: none keeps it open, yet some always has
    // it. The run holds the new log alone and replaces the log; those writing the old one close
    // it soon after.
    come_and_go,
    // Processes wait for the run's lock, and those that hold the log open for writing cannot all
    // be seen (a run that is not root): waiting would hold a writer that waits for the lock until
    // the end. The run goes on as for come_and_go, and fails should the old log stay open.
    lock_waiters_unseen,
};

// The processes seen writing the log at the looks so far: a process that was once seen writing
// and later not comes and goes; one seen writing at every look since it was first seen, and not
// waiting for the lock, may keep the log open.
class WriterWatch {
  public:
    void look(const platform::ProcessList& writers, const platform::ProcessList& waiters,
              std::int64_t now);
    WritersSeen seen(std::int64_t now) const;
    // When it last looked; 0 before the first look.
    std::int64_t last_look() const { return last_look_; }

  private:
    platform::ProcessList seen_writing_;
    platform::ProcessList came_and_went_;
    platform::ProcessList kept_open_;
    std::int64_t first_look_ = 0;
    std::int64_t last_look_ = 0;
    int looks_ = 0;
    bool all_seen_ = true;
    bool waiters_ = false;
    bool writers_seen_ = false;  // some look saw a process writing
    bool only_waiters_write_ = false;  // at the last look, every writer waited for the lock
};
