// The claim of one replacement in steps on its pieces (file_names.hpp): what it says, and how it is
// written and read, so that a cut-off run's pieces are told from another log's. Where the old log
// is followed after the replacement, the claim also tells, in the lines of an exchange's note
// (note_codec.hpp), how far the old log's records are in the new one, so that the next run carries
// exactly the rest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "failure.hpp"
#include "platform/platform.hpp"
#include "platform/stepwise_replacement.hpp"
#include "platform_limits.hpp"
#include "replacement/note_codec.hpp"

// The full names of the log and of the temporary file, a line each; where files have sizes, the
// temporary file's size as it was made follows on a line of its own when the claim is written.
struct ReplacementClaim {
    char text[2 * platform::path_capacity + 2] = {};
    std::size_t length = 0;
};

// What a replacement of the log at `log_path` through the temporary file at `temporary_path`
// claims; false where a name cannot be told or does not fit.
bool describe_replacement(const char* log_path, const char* temporary_path,
                          ReplacementClaim& claim);

// Writes `claim` at `path` and makes it durable, in place of whatever had that name; where
// `exchange` is given, the replacement's own line follows: the old and the new log, how far the
// pass judged the old one and how long the new one was then, and the window.
platform::Status write_claim(const char* path, const ReplacementClaim& claim,
                             const char* temporary_path, const NoteGeneration* exchange);

// Whose the claim at `path` is: this replacement's when it begins with what `expected` says and,
// where files have sizes and the temporary file is there, that file has the size it was made
// with. Anything that cannot be read is another's.
platform::Claim claim_at(const char* path, const ReplacementClaim& expected,
                         const char* temporary_path);

// How far the claim at `path` tells that the old log was carried into the new one, as far as
// that is durable (its replacement's line and its last whole carry-over line). False where it
// tells nothing of it: a claim of an earlier version, or one where the old log is not followed.
bool progress_at(const char* path, NoteGeneration& progress);

// The claim held open while the carry-over appends to it.
class ClaimProgress {
  public:
    enum class State {
        closed,  // not open: none made, or its lines are all written
        open,    // open for appending, as the carry-over goes
    };

    ClaimProgress() = default;
    ~ClaimProgress() {
        if constexpr (platform::capabilities.follow_file_after_rename) {
            close();
        }
    }
    ClaimProgress(const ClaimProgress&) = delete;
    ClaimProgress& operator=(const ClaimProgress&) = delete;

    // Where the claim is.
    void place(const char* path) { path_ = path; }
    // Before a step's records go to `new_log`, known as `new_log_path`: `appending` bytes of them.
    Failure step_begins(platform::FileHandle new_log, const char* new_log_path,
                        std::uint64_t appending);
    // After them: the old log is carried to `carried_to`; the claim says so, and both are made
    // durable.
    Failure carried(std::uint64_t carried_to, platform::FileHandle new_log,
                    const char* new_log_path);
    void close();

  private:
    const char* path_ = nullptr;
    State state_ = State::closed;
    platform::FileHandle file_;
    // Where the step's records end in the new log, had nobody else appended meanwhile.
    std::uint64_t new_length_ = 0;
};
