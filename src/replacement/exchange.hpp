// The exchange of names, where names can be exchanged in one step (POSIX), and its note: the old
// log keeps the temporary file's name after the exchange until what its writers added has been
// carried over to the new log, and a note beside it (note_codec.hpp) tells what is left to carry,
// as far as it is durable. A run cut off meanwhile (a kill, an out-of-memory end) leaves both, for
// the next run's resume (resume.hpp). Elsewhere this part holds nothing, and nothing calls it.
#pragma once

#include <cstdint>

#include "failure.hpp"
#include "platform/platform.hpp"
#include "platform_limits.hpp"
#include "replacement/note_codec.hpp"

class LockedLog;
class Pass;
class ReadFingerprint;

class TemporaryFile;

class Exchange {
  public:
    // The note, as this run holds it.
    enum class NoteState {
        none,               // none open: none made yet, or this run is done with it
        held,               // open and locked: made, or a cut-off run's taken over, before the
                            // exchange
        old_log_named,      // after the exchange the old log keeps the temporary name, and the
                            // note tells how far it is carried
        left_for_next_run,  // the carry-over failed: the old log and the note stay for the next run
    };
    // The carry-over's guard, which cuts a cut-off append back.
    enum class GuardState {
        none,      // no guard: the next run carries a cut-off append again instead
        guarding,  // a guard holds the new log's lease on, should this run end
    };
    // The append to the new log that the note knows of.
    enum class AppendState {
        ended,  // the note tells where the run's own appends end
        begun,  // one may have begun whose end the note does not tell yet
    };

    Exchange() = default;
    // What the run leaves of the exchange is put away as the carry-over's end does.
    ~Exchange() {
        if constexpr (platform::capabilities.exchange_in_one_step) {
            end_guard();
            end_carry_over();
        }
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // The parts whose files the exchange names and reads; once, before anything else.
    void begin(const char* log_path, const LockedLog& log, TemporaryFile& temporary);

    // What the resume found: a cut-off run's note, open and locked, which this run's exchange
    // follows; one it leaves as it is, closed; the old log whose rest this run's new log takes in,
    // for which the note stays until the exchange has given the log that rest.
    void take_over_note(platform::FileHandle note);
    void drop_note();
    void carries_rest_of(platform::FileIdentity old_log);
    void rest_given();

    // The note made durable with this run's exchange, before it.
    Failure note(Pass& pass);
    // The exchange of names itself, and the check of what came out under the temporary name.
    Failure exchange_names(const ReadFingerprint& fingerprint);

    // The carry-over's progress, around each append to the new log.
    Failure append_begins();
    Failure carried(std::uint64_t carried_to);
    // The guard, where the new log is held by its write lease since `leased_since`.
    void guard(bool leased, std::int64_t leased_since);
    void end_guard();
    // After a carry-over that failed to read or write: what is left goes to the next run.
    void leave_rest_to_next_run(bool leased);
    // After a carry-over that a writer of the old log outlasted: the old log keeps its name and
    // its note, which tells how far it was carried, for the run that finds it closed. False where
    // no note tells that.
    bool leave_written_old_log();
    // The old log's last name goes, then the note, unless they stay for the next run.
    void end_carry_over();

  private:
    platform::Status create_note();
    platform::Status continue_note();

    platform::FileHandle old_log() const;
    platform::FileHandle new_log() const;
    const char* temporary_path() const;
    const char* note_path() const;

    struct State {
        const char* log_path = nullptr;
        const LockedLog* log = nullptr;
        TemporaryFile* temporary = nullptr;
        NoteState note_state = NoteState::none;
        platform::FileHandle note;
        GuardState guard = GuardState::none;
        AppendState append = AppendState::ended;
        // This run's exchange as its note tells it; the cut-off run's old log whose rest this run
        // carries in, and whether the log is still to be given that rest (by this run's exchange).
        NoteGeneration exchange;
        platform::FileIdentity carried_in = no_identity;
        bool rest_pending = false;
    };
    struct Nothing {};
    template <bool, class Kept>
    struct Held {
        using type = Kept;
    };
    template <class Kept>
    struct Held<false, Kept> {
        using type = Nothing;
    };
    [[no_unique_address]]
    typename Held<platform::capabilities.exchange_in_one_step, State>::type s_;
};
