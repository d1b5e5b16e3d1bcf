// The claim of one replacement in steps on its pieces (file_names.hpp): what it says, and how it is
// written and read, so that a cut-off run's pieces are told from another log's.
#pragma once

#include <cstddef>

#include "platform/platform.hpp"
#include "platform/stepwise_replacement.hpp"
#include "platform_limits.hpp"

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

// Writes `claim` at `path` and makes it durable, in place of whatever had that name.
platform::Status write_claim(const char* path, const ReplacementClaim& claim,
                             const char* temporary_path);

// Whose the claim at `path` is: this replacement's when it says what `expected` says and, where
// files have sizes and the temporary file is there, that file has the size it was made with.
// Anything that cannot be read is another's.
platform::Claim claim_at(const char* path, const ReplacementClaim& expected,
                         const char* temporary_path);
