// The replacement of the log by its trimmed copy, the whole protocol in one object, once for every
// platform. `start` puts in order what a cut-off run left, opens and locks the log, and makes the
// temporary file. After the first reading has changed the log, `replace` makes the new log
// durable, holds the log quiet where leases may be had (a read lease on the log, a write lease on
// the new file, so that no writer writes either meanwhile; the new file's alone where writers that
// come and go never leave the log closed), reads the tail, checks that the log is
// still the one read, puts the new log in its place and, where writers run alongside, carries
// over what still reaches the old log (carry_over.cpp) until the leases go. Where the platforms
// differ, the protocol reads platform::capabilities.
#pragma once

#include <cstdint>

#include "failure.hpp"
#include "file_names.hpp"
#include "platform/platform.hpp"
#include "platform/stepwise_replacement.hpp"
#include "platform_limits.hpp"
#include "replacement/note_codec.hpp"

class LineScanner;
class Pass;
struct Meanwhile;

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
static_assert(growth_limit_bytes == std::uint64_t{256} << 20, "rule::read_limit names the limit");
// The most of the log that may be holes that nobody wrote (a file made large with truncate): a
// log kept by appending has none, and a crash leaves a few blocks of NULs at the most. A log with
// more is refused with "Cannot read QZ log file" before anything is read.
inline constexpr std::uint64_t hole_limit_bytes = std::uint64_t{64} << 20;
// How much of the old log one step of following it reads at the most, so that the bound on the
// carry-over is looked at often however fast the old log grows.
inline constexpr std::uint64_t carry_over_step_bytes = std::uint64_t{4} << 20;
// How long the first reading waits for the rest of a last line whose date has not all come.
inline constexpr int half_line_wait_milliseconds = 1000;

// Room for a path named from the log's own where the platform names pieces so, else for `name`.
constexpr std::size_t capabilities_name_length(const char* name) {
    std::size_t length = 1;
    while (*name++ != '\0') {
        ++length;
    }
    return platform::capabilities.set_aside_beside_log ? platform::path_capacity : length;
}

// Room for the path of the record, which sits beside the temporary file where names are exchanged
// in one step, and is named as capabilities_name_length tells elsewhere.
constexpr std::size_t record_path_length() {
    return platform::capabilities.exchange_in_one_step ? platform::path_capacity
                                                       : capabilities_name_length(record_file_name);
}

// One replacement of the log at `log_path`. Its destructor puts away what the run leaves
// unfinished: an unplaced temporary file is closed and removed, the locks go, the log is closed.
// The log is only ever read through this object, so no close of it can lose anything, whatever
// the close answers.
class LogReplacement {
  public:
    explicit LogReplacement(const char* log_path) : log_path_(log_path) {}
    ~LogReplacement();
    LogReplacement(const LogReplacement&) = delete;
    LogReplacement& operator=(const LogReplacement&) = delete;

    // A run that replaces the log, or one that only reads it (a dry run): that one puts nothing
    // in order and makes no temporary file, and opens, locks and reads the file that putting in
    // order would give the log's name.
    enum class Start { to_replace, to_read };

    // Puts in order what an interrupted replacement left, opens and locks the log, makes the
    // temporary file, empty, and reads the log's first stretch for the checks before the
    // exchange.
    Failure start(Start how = Start::to_replace);
    // The window of the run's own pass, where names are exchanged in one step: the records that a
    // cut-off run's old log holds past its carried ones are kept where it or that run's keeps them.
    void judge_carried_rest_by(const RetentionWindow& window) { rest_window_ = &window; }
    // Whether the new log takes in the rest of a cut-off run's old log: the log is then replaced
    // even where the pass changes nothing.
    bool carries_rest() const { return rest_to_carry_; }
    // The step that a run that replaces the log would take first, as a start to read found it.
    platform::RecoveryStep recovery_ahead() const { return recovery_ahead_; }
    // The copy set aside that step acts on.
    const char* set_aside_ahead() const { return found_set_aside_; }

    // The name under which the log was opened: the log's, or for a start to read, the one its
    // records wait under.
    const char* read_path() const { return read_path_; }
    // The log as it was opened, whatever its name later.
    platform::FileHandle old_log() const { return old_log_; }
    // The temporary file, which becomes the new log.
    platform::FileHandle new_log() const { return new_log_; }
    // The temporary file's path, once it is placed; its bare name before.
    const char* temporary_path() const { return placed_ ? temporary_path_ : temporary_file_name; }
    // How many of the log's bytes the run may read in all (growth_limit_bytes). Where the
    // platform cannot tell the log's size, only the file's end bounds it.
    std::uint64_t read_limit() const { return read_limit_; }
    // From where on the pass counts the NUL bytes it reads, which may be room a writer made and
    // had not yet filled: the log's last stretch as it was at the start, and all that reached it
    // after. Nowhere on platforms without leases.
    std::uint64_t nul_count_start() const {
        return start_size_ > stretch_size ? start_size_ - stretch_size : 0;
    }

    // What the run does between the first reading's two runs (read_the_log): where the log ends
    // in a line whose date has not all come and whose start alone would be purged, it waits a
    // little for the rest of it. Its writer may be part-way through it, and the pass would
    // otherwise judge its start as a record of its own.
    Meanwhile between_readings(Pass& pass);

    // The rest of the replacement, once the pass's first reading has changed the log and flushed
    // what it kept to the new log: on any failure before the exchange the log is as it was and the
    // temporary file gone, except where the replacement goes in steps and the log cannot be put
    // back: the files then stay as the next run's recovery finishes them.
    Failure replace(Pass& pass);

  private:
    // A stretch of the log's bytes as they were read, to be read again.
    static constexpr std::size_t stretch_size =
        platform::capabilities.follow_file_after_rename ? 4096 : 1;
    struct Stretch {
        char bytes[stretch_size] = {};
        std::size_t size = 0;
        std::uint64_t offset = 0;
    };
    // How the old log has been watched since the exchange, without leases.
    struct Watch {
        std::int64_t since;
        std::int64_t last_growth;
        std::uint64_t size;
    };
    enum class Reading { what_reached_it, to_the_last_line };

    // From the start to the exchange (replacement.cpp).
    Failure secure_path();
    bool place_temporary_file();
    Failure recover(Start how);
    Failure recover_locked(Start how);
    platform::Record record_found();
    const char* set_aside_found(platform::Record record) const;
    Reason take_step(platform::RecoveryStep step, platform::Record record);
    Reason foresee(platform::RecoveryStep step);
    const char* earlier_set_aside() const;
    void forget_record();
    Failure open_log();
    platform::Status open_and_lock_log(std::int64_t deadline, bool& done);
    Failure check_holes();
    Failure create_temporary_file();
    platform::Status create_own_temporary_file();
    platform::Status clear_leftover(std::int64_t deadline);
    bool temporary_is_the_log() const;
    bool named_temporary(const platform::FileInfo& file) const;
    platform::Status lock_temporary_directory();
    void unlock_temporary_directory();
    Reason read_stretch(std::uint64_t offset, std::size_t size, Stretch& into) const;
    const char* change_since_read(const char* path) const;
    Failure make_new_log_durable(const char* path);
    Failure hold_quiet();
    bool hold_new_log();
    Failure check_bytes_read(const LineScanner& lines) const;
    Failure commit();
    Failure put_in_place();
    Failure exchange_names();
    Failure replace_in_steps();
    Failure end_after_exchange(Pass& pass);
    void finish();

    // Where names are exchanged in one step, the old log keeps the temporary name after the
    // exchange until its records are carried over, and a note beside it tells the next run what
    // is left to carry should this one be cut off (carry_over_note.cpp).
    Failure note_carry_over(Pass& pass);
    platform::Status create_note();
    platform::Status continue_note();
    Failure note_append_begins();
    Failure note_carried(std::uint64_t carried_to);
    void end_carry_over();
    Failure resume_carry_over();
    Failure act_on_note(const ExchangeNote& note);
    Failure take_rest(const char* path);
    Failure carry_rest_in(Pass& pass);
    void forget_rest();
    void guard_carry_over();
    void leave_rest_to_next_run();
    void end_carry_over_guard();
    void wait_for_half_line();

    // After the exchange, what reaches the old log (carry_over.cpp).
    Failure carry_over(Pass& pass);
    Failure follow_until_leased(Pass& pass);
    Failure follow_until_quiet(Pass& pass);
    Failure carry_step(Pass& pass, Reading reading);
    bool old_log_may_grow(Watch& watch) const;
    void wait_for_whole_last_line() const;
    Failure follow_rotation(Pass& pass);
    bool lease_kept(platform::FileHandle file, platform::LeaseKind kind, std::int64_t since) const;
    bool let_old_log_go();
    bool let_new_log_go();

    const char* log_path_;
    // The file opened as the log: the log itself, unless a start to read found its records
    // waiting under another name.
    const char* read_path_ = log_path_;
    platform::RecoveryStep recovery_ahead_ = platform::RecoveryStep::nothing;
    Pass* pass_ = nullptr;
    char temporary_path_[platform::path_capacity] = {};
    char set_aside_path_[platform::path_capacity] = {};
    // Where the pieces are named from the log's own name, the record's is too, and a run of an
    // earlier version set the log aside as "quelvant.old" beside it; elsewhere the fixed names do.
    char record_path_[record_path_length()] = {};
    char earlier_set_aside_path_[capabilities_name_length("")] = {};
    // The copy set aside that the recovery found the pieces under.
    const char* found_set_aside_ = set_aside_path_;
    bool placed_ = false;
    platform::TemporaryPlace place_ = platform::TemporaryPlace::anywhere;
    std::uint64_t read_limit_ = ~std::uint64_t{0};
    std::uint64_t start_size_ = ~std::uint64_t{0};
    platform::FileHandle old_log_;
    platform::FileHandle new_log_;
    platform::FileHandle directory_lock_;
    bool temporary_exists_ = false;  // made by this run and not yet the log
    // The note of the carry-over, open and locked while this run may leave the old log under the
    // temporary name, and whether it does.
    platform::FileHandle note_;
    bool old_log_named_ = false;
    const RetentionWindow* rest_window_ = nullptr;
    // Where names are exchanged in one step: this run's exchange as its note tells it, and the
    // cut-off one whose old log's rest this run carries in, with that old log, open, and whether
    // the note must stay for it, until this run's own exchange.
    struct ResumeState {
        NoteGeneration exchange;
        NoteGeneration rest;
        platform::FileHandle rest_source;
        bool rest_source_open = false;
        bool rest_pending = false;
        bool guarded = false;
        bool appending = false;
        bool keep_note = false;
    };
    struct NoResumeState {};
    template <bool, class State>
    struct Kept {
        using type = State;
    };
    template <class State>
    struct Kept<false, State> {
        using type = NoResumeState;
    };
    [[no_unique_address]] typename Kept<platform::capabilities.exchange_in_one_step,
                                        ResumeState>::type resume_;
    char rest_path_[platform::capabilities.exchange_in_one_step ? record_path_length() : 1] = {};
    bool rest_to_carry_ = false;
    Stretch first_stretch_;
    Stretch last_stretch_;
    // The write lease on the new log, held from the tail to the end of the carry-over, and the
    // read lease on the old log, held with it from the tail to the exchange unless writers that
    // come and go never let it be had (writer_watch.hpp); and since when each was taken.
    bool leases_held_ = false;
    bool old_lease_held_ = false;
    std::int64_t old_lease_since_ = 0;
    std::int64_t new_lease_since_ = 0;
};
