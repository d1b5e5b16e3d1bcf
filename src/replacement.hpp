// The replacement of the log by its trimmed copy, written once over the platform's primitives:
// what a cut-off run left is put in order, the log is opened and locked, the temporary file is
// placed and made, and after the pass it is made durable, checked against a rotation, put in the
// log's place and, where writers run alongside, the old log is followed for what still reaches
// it. Where leases may be had, the last read and the exchange are made while a read lease holds
// the log and a write lease the new file, so that no writer writes either meanwhile. Where the
// platforms differ, the protocol reads platform::capabilities.
#pragma once

#include <cstdint>

#include "fatal.hpp"
#include "platform/platform.hpp"
#include "platform_limits.hpp"

// How long a run waits for another process's lock on the log, and for another run whose
// temporary file has the same path: far longer than a run on a log of many gigabytes takes.
inline constexpr int lock_wait_seconds = 100;

// After the replacement, the old log is followed until it has not grown for this long while some
// process may still write it, and for this long at the most in all; a half line at the new log's
// end is waited for as long as the quiet period.
inline constexpr int quiet_period_milliseconds = 80;
inline constexpr int carry_over_limit_milliseconds = 5000;

// The most that a run reads beyond the log's size at its start, before the replacement and after
// it: far more than writers append during a run, and a bound on a log that someone makes grow
// without end. A run that would read more fails with "Cannot read QZ log file".
inline constexpr std::uint64_t growth_limit_bytes = std::uint64_t{256} << 20;
// The most of the log that may be holes that nobody wrote (a file made large with truncate): a
// log kept by appending has none, and a crash leaves a few blocks of NULs at the most. A log with
// more is refused with "Cannot read QZ log file" before anything is read.
inline constexpr std::uint64_t hole_limit_bytes = std::uint64_t{64} << 20;
// How much of the old log one step of following it reads at the most, so that the bound on the
// carry-over is looked at often however fast the old log grows.
inline constexpr std::uint64_t carry_over_step_bytes = std::uint64_t{4} << 20;

enum class Commit { replaced, write_failed, replace_failed };

// How the log is held for the last read and the exchange.
enum class Hold {
    by_leases,  // a read lease on the log, a write lease on the new file
    // A writer kept the log open for writing for all of the wait: the run stops, the log as it
    // was.
    open_for_writing_throughout,
    // No leases here, or writers wait for the run's lock (and so hold the log open while they
    // are not writing): the protocol without leases, the lock holding those writers back.
    without_leases,
};

// Called between two requests for the old log's lease while the run follows it, with the
// context it was given; false stops. A plain function, not a virtual one: a class with virtual
// functions needs the C++ runtime's type information, which the program otherwise does without.
struct BetweenAttempts {
    bool (*go_on)(void* context);
    void* context;
};

// One replacement of the log at `log_path` through a temporary file of the given name. Its
// destructor puts away what the run leaves unfinished: an uncommitted temporary file is closed
// and removed, the locks go, the log is closed. The log is only ever read through this object,
// so no close of it can lose anything, whatever the close answers.
class LogReplacement {
  public:
    LogReplacement(const char* log_path, const char* temporary_file_name)
        : log_path_(log_path), temporary_name_(temporary_file_name) {}
    ~LogReplacement();
    LogReplacement(const LogReplacement&) = delete;
    LogReplacement& operator=(const LogReplacement&) = delete;

    // Puts in order what an interrupted replacement left, opens and locks the log, and makes the
    // temporary file, empty.
    Failure start();

    platform::FileHandle log() const { return log_; }
    // How many of the log's bytes the run may read in all (growth_limit_bytes).
    // Where the platform cannot tell the log's size, only the file's end bounds it.
    std::uint64_t read_limit() const { return read_limit_; }
    platform::FileHandle temporary() const { return temporary_; }

    // A failure with `message` about `subject`, with the system's answer or the rule that made
    // the last step of this replacement fail.
    Failure failure(FatalMessage message, const char* subject) const {
        return Failure::with_message(message, cause_, subject, rule_);
    }
    // The temporary file's path, once it is placed; its bare name before.
    const char* temporary_path() const { return placed_ ? temporary_path_ : temporary_name_; }
    const char* set_aside_path() const { return set_aside_path_; }

    // Makes what was written so far durable, so that the commit has little left to write.
    bool make_durable();

    // Gives the temporary file the log's attributes, makes it durable and puts it in the log's
    // place, provided the log's name still leads to the file that was read and that file is no
    // shorter than what was read: an administrator may have rotated the log meanwhile. On any
    // failure the log is as it was and the temporary file gone, except where the replacement
    // goes in steps and the log cannot be put back: the files then stay as the next run's
    // recovery finishes them.
    Commit commit();

    // After the pass, where leases may be had: waits, as long as for the lock at the most, until
    // nobody has the log open for writing, and holds it so with a read lease, and the new file
    // with a write lease, until the commit and let_new_log_go. It keeps the log's lock meanwhile:
    // a writer or a run that comes to wait for that lock makes it go on without leases.
    Hold hold_quiet();
    // After a commit under leases: lets the old log's lease go, so that writers held while
    // opening it append to it. False when the lease may have been broken before.
    bool let_old_log_go();
    // Asks for a read lease on the old log until it is granted (nobody writes it any more) or a
    // wait well inside the lease-break time has passed, calling `between` after each refusal.
    // True when it was granted: the old log is then held again until let_old_log_go.
    bool follow_old_log_until_quiet(const BetweenAttempts& between);
    // Cuts the new log, still held by its write lease, to nothing.
    bool empty_new_log();
    // Lets the new log's write lease go. False when it may have been broken before.
    bool let_new_log_go();

    // After a commit, where the platform follows the old log: waits a little and tells whether
    // the old log may have grown; false once nothing more will reach it that the run would see.
    bool old_log_may_grow();
    // Whether the carry-over has gone on for as long as it may (carry_over_limit_milliseconds).
    bool carry_over_time_is_up();
    // Waits, a quiet period at the most, until the new log ends at the end of a line, so that
    // records carried over to it do not land in a line that a writer is part-way through.
    void wait_for_whole_last_line();
    // Ends a committed replacement: makes the records carried over durable where there are any,
    // closes both files, which lets their locks go, and removes the copy set aside. False when
    // the carried records could not be made durable.
    bool finish(bool carried_records);

  private:
    bool place_temporary_file();
    bool temporary_is_the_log() const;
    bool is_the_log_read(const char* path) const;
    Hold hold_new_log();
    bool lease_kept(platform::FileHandle file, platform::LeaseKind kind, std::int64_t since) const;
    platform::Status lock_temporary_directory();
    void unlock_temporary_directory();
    platform::Status recover();
    platform::Status recover_locked();
    platform::Status open_log();
    platform::Status create_temporary_file();
    platform::Status create_own_temporary_file();
    void start_watching();
    platform::Status clear_leftover(std::int64_t deadline);
    bool named_temporary(const platform::FileInfo& file) const;
    Commit put_in_place();

    const char* log_path_;
    const char* temporary_name_;
    char temporary_path_[platform::path_capacity] = {};
    char set_aside_path_[platform::path_capacity] = {};
    bool placed_ = false;
    bool beside_log_ = false;  // the temporary file must lie in the log's own directory
    std::uint64_t read_limit_ = ~std::uint64_t{0};
    // Why the last step that failed did, for the reason line.
    platform::Status cause_;
    const char* rule_ = nullptr;
    platform::FileHandle log_;
    platform::FileHandle temporary_;
    platform::FileHandle directory_lock_;
    std::int64_t old_lease_since_ = 0;
    std::int64_t new_lease_since_ = 0;
    bool temporary_exists_ = false;  // made by this run and not yet the log
    // How the old log has been watched since the commit.
    bool watching_ = false;
    std::int64_t watch_since_ = 0;
    std::int64_t last_growth_ = 0;
    std::uint64_t watched_size_ = 0;
};
