// The following of the old log, where it stays readable after it lost its name and writers that
// opened it before go on appending there: the hold that keeps writers off both logs for the tail
// and the exchange where leases may be had, and the carry-over of what still reaches the old log
// after the exchange, for as long as more may come.
#pragma once

#include <cstdint>

#include "failure.hpp"
#include "platform/platform.hpp"

class ClaimProgress;
class Exchange;
class Pass;

// The files followed, as the run holds them now.
struct FollowedFiles {
    platform::FileHandle old_log;
    platform::FileHandle new_log;
    const char* log_path;
    // Where the replacement goes in steps, the old log's name while it is followed, and the claim
    // that learns how far it is carried.
    const char* set_aside_path;
    // Where names are exchanged in one step, the old log's name after the exchange.
    const char* temporary_path;
    ClaimProgress* claim = nullptr;
};

class Following {
  public:
    // The leases the run holds, from the tail to the end of the carry-over.
    enum class Hold {
        none,           // no leases: the old log is followed until it stays quiet
        new_log_alone,  // the new log's write lease, where writers that come and go never let
                        // the old log's be had (writer_watch.hpp)
        both_logs,      // and the old log's read lease, from the tail to the exchange
    };

    // Waits, where leases may be had, until nobody has the log open for writing, and holds both
    // logs so; a process that keeps the log open for writing stops the run.
    Failure hold_quiet(const FollowedFiles& files);
    // After the exchange, what reaches the old log goes to the new one; where `exchange` keeps a
    // note, it learns the carry-over's progress around each append.
    Failure carry_over(Pass& pass, const FollowedFiles& files, Exchange& exchange);
    // The new log, still held by its write lease, is given what a rotation left in the old one.
    static Failure follow_rotation(Pass& pass, const FollowedFiles& files);
    // Lets the new log's write lease go. False when it may have been broken before.
    bool let_new_log_go(platform::FileHandle new_log);

    Hold hold() const { return hold_; }
    bool holds_leases() const { return hold_ != Hold::none; }
    bool holds_old_log() const { return hold_ == Hold::both_logs; }
    std::int64_t new_lease_since() const { return new_lease_since_; }

  private:
    enum class Reading { what_reached_it, to_the_last_line };
    // How the old log has been watched since the exchange, without leases.
    struct Watch {
        std::int64_t since;
        std::int64_t last_growth;
        std::uint64_t size;
    };

    bool hold_new_log(platform::FileHandle new_log);
    Failure follow_until_leased(Pass& pass, const FollowedFiles& files, Exchange& exchange);
    Failure follow_until_quiet(Pass& pass, const FollowedFiles& files, Exchange& exchange);
    Failure carry_step(Pass& pass, const FollowedFiles& files, Exchange& exchange, Reading reading);
    static bool old_log_may_grow(const FollowedFiles& files, Watch& watch);
    static void wait_for_whole_last_line(platform::FileHandle new_log);
    static bool wait_for_quiet_old_log(platform::FileHandle old_log, std::int64_t deadline);
    static bool lease_kept(platform::FileHandle file, platform::LeaseKind kind, std::int64_t since);
    bool let_old_log_go(platform::FileHandle old_log);

    Hold hold_ = Hold::none;
    std::int64_t old_lease_since_ = 0;
    std::int64_t new_lease_since_ = 0;
};
