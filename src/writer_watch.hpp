// What the run makes of the processes that hold the log open for writing while it waits for the
// read lease that only a log nobody writes can have: the rule, as a function of what it saw.
#pragma once

#include <cstdint>

#include "platform/platform.hpp"

// How long the writers are watched at the least before the run tells writers that come and go
// from one that keeps the log open, and how often they are looked at.
inline constexpr int writer_watch_milliseconds = 200;
inline constexpr int writer_look_milliseconds = 5;
// The longest time between two looks at every process, which find writers that came since.
inline constexpr int longest_between_looks_at_every = 1600;

enum class WritersSeen {
    // Not yet long enough to tell, or a process has kept the log open for writing throughout:
    // the run waits on for the lease.
    waiting,
    // Every process seen writing has been seen without the log open for writing since, or waits
    // for the run's lock and writes once it is let go: none keeps it open, yet some always has
    // it. The run holds the new log alone and replaces the log; those writing the old one close
    // it soon after. Where some processes could not be looked at, one of them may keep the old
    // log open: its records stay there, with the note, for the next run (Following).
    come_and_go,
};

// A look at every process, or only at those already seen writing: a writer that comes and goes
// is caught in its short moments without the log by looks a few milliseconds apart, which the
// few processes seen writing afford and a look at every process does not.
enum class LookAt { every_process, writers_seen };

// The processes seen writing the log at the looks so far: a process that was once seen writing
// and later not comes and goes; one seen writing at every look since it was first seen, and not
// waiting for the lock, may keep the log open. Only a look at every process finds the writers
// that came since the last one, and only after one is the watch judged.
class WriterWatch {
  public:
    void look(const platform::ProcessList& writers, const platform::ProcessList& waiters,
              std::int64_t now, LookAt at = LookAt::every_process);
    WritersSeen seen(std::int64_t now) const;
    // When it last looked; 0 before the first look.
    std::int64_t last_look() const { return last_look_; }
    // The processes a look at the writers seen asks about.
    const platform::ProcessList& seen_writing() const { return seen_writing_; }
    // Whether every look so far could look at every process it asked about.
    bool all_seen() const { return all_seen_; }

  private:
    platform::ProcessList seen_writing_;
    platform::ProcessList came_and_went_;
    platform::ProcessList kept_open_;
    std::int64_t first_look_ = 0;
    std::int64_t last_look_ = 0;
    int looks_ = 0;
    bool all_seen_ = true;
    bool writers_seen_ = false;  // some look saw a process writing
    bool only_waiters_write_ = false;  // at the last look, every writer waited for the lock
    bool last_at_every_process_ = false;
};
