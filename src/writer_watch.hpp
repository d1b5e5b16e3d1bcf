// What the run makes of the processes that hold the log open for writing while it waits for the
// read lease that only a log nobody writes can have: the rule, as a function of what it saw.
#pragma once

#include <cstdint>

#include "platform/platform.hpp"

// How long the writers are watched at the least before the run tells writers that come and go
// from one that keeps the log open, and how often they are looked at meanwhile.
inline constexpr int writer_watch_milliseconds = 200;
inline constexpr int writer_look_milliseconds = 5;
// After that the looks, each a walk through every process's descriptors, come further apart as
// the wait lasts, an eighth of the time watched so far, and this far apart at the most: a wait of
// the whole bound beside a writer that keeps the log open then costs a few hundred looks, not
// twenty thousand. Fewer looks see fewer of the moments when a writer has closed the log, which
// only ever makes the run wait on; a writer that keeps it open is seen at every look all the same.
inline constexpr int writer_look_longest_milliseconds = 250;
// And where a look itself takes long (many processes, each with many descriptors), the next one
// waits for this many times as long, so that the looks take a small share of a processor
// whatever the machine.
inline constexpr int writer_look_pause_per_look_time = 49;
// The attempts at the lease itself stay cheap, but each wakes the run: after the watch they come
// further apart too (polling.hpp), this far apart at the most, which is how much later the run
// may see that the last writer closed the log.
inline constexpr int lease_attempt_longest_milliseconds = 20;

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
    // When the look begun at the last look's time ended.
    void finished_look(std::int64_t now) { last_look_took_ = now - last_look_; }
    // When the next look is due: at once before the first.
    std::int64_t next_look() const;

  private:
    platform::ProcessList seen_writing_;
    platform::ProcessList came_and_went_;
    platform::ProcessList kept_open_;
    std::int64_t first_look_ = 0;
    std::int64_t last_look_ = 0;
    std::int64_t last_look_took_ = 0;
    int looks_ = 0;
    bool all_seen_ = true;
    bool waiters_ = false;
    bool writers_seen_ = false;  // some look saw a process writing
    bool only_waiters_write_ = false;  // at the last look, every writer waited for the lock
};
