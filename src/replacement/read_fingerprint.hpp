// What the run read of the log, as far as it can be read again: its first stretch and the last one
// the pass read, and the NULs that may be room a writer made and had not yet filled. From it the
// run tells whether the log is still the one read before it replaces it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "failure.hpp"
#include "platform/platform.hpp"
#include "platform_limits.hpp"

class LineScanner;

class ReadFingerprint {
  public:
    // A stretch of the log's bytes as they were read, to be read again.
    static constexpr std::size_t stretch_size =
        platform::capabilities.follow_file_after_rename ? 4096 : 1;

    enum class State {
        empty,       // nothing read yet
        first_read,  // the log's first stretch
        last_read,   // and the last one the pass read, its NULs at the end left out
    };

    // Reads the first stretch of `log`.
    Reason take_first(platform::FileHandle log);
    // Reads the last stretch of what the pass read, `read` bytes of the log.
    Reason take_last(platform::FileHandle log, std::uint64_t read);

    // Whether `log` is still the one that was read; where `path` is given and files have
    // identities, `path` itself must name it. Gives the rule by which it is not, or null.
    const char* change_since_read(platform::FileHandle log, const char* path) const;

    // The NULs the pass read past the log's start, counted again while nobody writes the log
    // (`quiet`): another count means that the log holds other bytes now.
    static Failure check_nul_bytes(platform::FileHandle log, const char* log_path,
                                   const LineScanner& lines, bool quiet);

    State state() const { return state_; }

  private:
    struct Stretch {
        char bytes[stretch_size] = {};
        std::size_t size = 0;
        std::uint64_t offset = 0;
    };
    static Reason read_stretch(platform::FileHandle log, std::uint64_t offset, std::size_t size,
                               Stretch& into);

    State state_ = State::empty;
    Stretch first_;
    Stretch last_;
};
