// The replacement of the log by its trimmed copy: the plan of one run, once for every platform,
// over the parts that each own one resource (src/replacement/). `start` puts in order what a
// cut-off run left, opens and locks the log, and makes the temporary file. After the first reading
// has changed the log, `replace` makes the new log durable, holds the log quiet where leases may
// be had (a read lease on the log, a write lease on the new file, so that no writer writes either
// meanwhile; the new file's alone where writers that come and go never leave the log closed),
// reads the tail, checks that the log is still the one read, puts the new log in its place and,
// where writers run alongside, carries over what still reaches the old log until the leases go.
// Where the platforms differ, the plan reads platform::capabilities.
#pragma once

#include <cstdint>

#include "failure.hpp"
#include "platform/platform.hpp"
#include "platform/stepwise_replacement.hpp"
#include "replacement/basics.hpp"
#include "replacement/exchange.hpp"
#include "replacement/following.hpp"
#include "replacement/locked_log.hpp"
#include "replacement/read_fingerprint.hpp"
#include "replacement/resume.hpp"
#include "replacement/steps.hpp"
#include "replacement/temporary_file.hpp"

class Pass;
struct Meanwhile;

// One replacement of the log at `log_path`. Its parts put away what the run leaves unfinished, the
// later taken first: the rest's old log, the exchange's guard, old log and note, the temporary file
// unless it was kept, the turn of its directory, and the log.
class LogReplacement {
  public:
    explicit LogReplacement(const char* log_path)
        : log_path_(log_path), log_(log_path), temporary_(log_path), steps_(log_path) {}
    LogReplacement(const LogReplacement&) = delete;
    LogReplacement& operator=(const LogReplacement&) = delete;

    using Start = replacement::Start;

    // Puts in order what an interrupted replacement left, opens and locks the log, makes the
    // temporary file, empty, and reads the log's first stretch for the checks before the
    // exchange.
    Failure start(Start how = Start::to_replace);
    // The window of the run's own pass: the records that a cut-off run's old log holds past its
    // carried ones are kept where it or that run's keeps them.
    void judge_carried_rest_by(const RetentionWindow& window);
    // Whether the new log takes in the rest of a cut-off run's old log: the log is then replaced
    // even where the pass changes nothing.
    bool carries_rest() const;
    // The step that a run that replaces the log would take first, as a start to read found it.
    platform::RecoveryStep recovery_ahead() const { return steps_.recovery_ahead(); }
    // Whether that step gives the log the rest of the copy set aside, before it deletes it.
    bool set_aside_rest_ahead() const {
        return steps_.set_aside_rest() == StepwiseReplacement::SetAsideRest::to_carry;
    }
    // The copy set aside that step acts on.
    const char* set_aside_ahead() const {
        return steps_.found_set_aside() != nullptr ? steps_.found_set_aside()
                                                   : temporary_.set_aside_path();
    }

    // The name under which the log was opened: the log's, or for a start to read, the one its
    // records wait under.
    const char* read_path() const { return log_.read_path(); }
    // The log as it was opened, whatever its name later.
    platform::FileHandle old_log() const { return log_.file(); }
    // The temporary file, which becomes the new log.
    platform::FileHandle new_log() const { return temporary_.file(); }
    // The temporary file's path, once it is placed; its bare name before.
    const char* temporary_path() const { return temporary_.path(); }
    // How many of the log's bytes the run may read in all (growth_limit_bytes).
    std::uint64_t read_limit() const { return log_.read_limit(); }
    // From where on the pass counts the NUL bytes it reads, which may be room a writer made and
    // had not yet filled: the log's last stretch as it was at the start, and all that reached it
    // after. Nowhere on platforms without leases.
    std::uint64_t nul_count_start() const {
        return log_.start_size() > ReadFingerprint::stretch_size
                   ? log_.start_size() - ReadFingerprint::stretch_size
                   : 0;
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
    Failure secure_path();
    void wait_for_half_line();
    Failure commit(Pass& pass);
    Failure end_after_exchange(Pass& pass);
    void finish();
    FollowedFiles followed() {
        return {log_.file(), temporary_.file(), log_path_, temporary_.set_aside_path(),
                temporary_.temporary_path(), capabilities_claim_progress()};
    }
    // The claim that learns the carry-over's progress, where the replacement goes in steps and
    // the old log is followed.
    ClaimProgress* capabilities_claim_progress() {
        return platform::capabilities.exchange_in_one_step ? nullptr : &steps_.progress();
    }

    const char* log_path_;
    Pass* pass_ = nullptr;
    // The window of the run's own pass, by which the rest of a cut-off run's old log is judged
    // where that run's window would purge a record.
    const RetentionWindow* rest_window_ = nullptr;
    // Declared in the order they are taken: each part is put away after those taken later.
    LockedLog log_;
    TemporaryFile temporary_;
    ReadFingerprint fingerprint_;
    StepwiseReplacement steps_;
    Following following_;
    [[no_unique_address]] Exchange exchange_;
    [[no_unique_address]] Resume resume_;
};
