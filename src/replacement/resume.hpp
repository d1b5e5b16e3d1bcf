// The resume of a cut-off carry-over, where names are exchanged in one step: before the trim's own
// pass, a note that a cut-off run of this log left (exchange.hpp) is read, the step that
// decide_resume gives for it is taken, and the rest of that run's old log, moved to the rest's
// name, goes into this run's new log after what its own pass keeps; this run's exchange then gives
// the log the rest, once. Elsewhere this part holds nothing, and nothing calls it.
#pragma once

#include "calendar.hpp"
#include "failure.hpp"
#include "platform/platform.hpp"
#include "platform_limits.hpp"
#include "replacement/note_codec.hpp"
#include "replacement/resume_rule.hpp"

class Exchange;
class LockedLog;
class Pass;
class TemporaryFile;

class Resume {
  public:
    // The rest of a cut-off run's old log, as this run holds it.
    enum class State {
        none,     // no rest to carry
        opened,   // its old log open, being checked and waited for
        pending,  // under the rest's name, to go into the new log, which the log is not yet
        given,    // this run's exchange gave the log the rest: its old log is gone
    };

    Resume() = default;
    ~Resume() {
        if constexpr (platform::capabilities.exchange_in_one_step) {
            close_source();
        }
    }
    Resume(const Resume&) = delete;
    Resume& operator=(const Resume&) = delete;

    // The parts whose files the resume names and reads, and the exchange that takes over the note;
    // once, before anything else.
    void begin(const char* log_path, const LockedLog& log, TemporaryFile& temporary,
               Exchange& exchange);
    // The window of the run's own pass: the records that the old log holds past its carried ones
    // are kept where it or the cut-off run's keeps them.
    void judge_carried_rest_by(const RetentionWindow& window);

    // With the log open and locked: a note of this log's that a cut-off run left is acted on, and
    // one of another's stops the run, every file left as it is.
    Failure resume();
    // A dry run's look at such a note: it stops where the run would stop before its pass.
    Failure foresee();
    // Whether the new log takes in the rest: the log is then replaced even where the pass
    // changes nothing.
    bool carries_rest() const;
    // The rest, into the new log after what the pass kept so far.
    Failure carry_rest_in(Pass& pass);
    // Once this run's exchange gave the log the rest, its old log goes.
    void forget_rest();
    // The old log of the rest is closed; what it holds stays for the next run where it is pending.
    void close_source();

  private:
    Failure decide(const ExchangeNote& note, ResumeDecision& decision) const;
    Failure act_on_note(const ExchangeNote& note);
    Failure take_rest(const char* path);

    struct Held {
        const char* log_path = nullptr;
        const LockedLog* log = nullptr;
        TemporaryFile* temporary = nullptr;
        Exchange* exchange = nullptr;
        const RetentionWindow* window = nullptr;
        State state = State::none;
        // The cut-off run's exchange whose old log's rest this run carries in, and that old log.
        NoteGeneration rest;
        platform::FileHandle source;
    };
    struct Nothing {};
    template <bool, class Kept>
    struct Where {
        using type = Kept;
    };
    template <class Kept>
    struct Where<false, Kept> {
        using type = Nothing;
    };
    [[no_unique_address]]
    typename Where<platform::capabilities.exchange_in_one_step, Held>::type s_;
};
