// What a step of the run gives back when it fails: the message that ends the run, the file it
// stopped at and why. Made where the failure happens and handed up as a value; main alone prints
// it.
#pragma once

#include <cstddef>

#include "messages.hpp"
#include "platform/platform.hpp"

// Why something failed: the system's answer where it gave one, and where one of the program's own
// rules refused the file, that rule in words (a string that lives for the whole run).
struct Reason {
    platform::Status status;
    const char* rule = nullptr;

    static Reason of(platform::Status status) { return {status, nullptr}; }
    static Reason by_rule(const char* rule,
                          platform::Status status = {platform::Problem::failed, 0}) {
        return {status, rule};
    }

    bool ok() const { return status.ok() && rule == nullptr; }
};

// Room for what a reason line names: the log's path as the configuration holds it, or the
// temporary file's path, which is that path's directory and a short name.
inline constexpr std::size_t failure_subject_capacity = 64;

class Failure {
  public:
    // Nothing went wrong: the run goes on.
    static Failure none() { return Failure(); }
    // A message of the table, about `subject` (copied, so that it may go before the report).
    static Failure with_message(FatalMessage message, const char* subject, Reason reason);
    // For the failures that no message of the table names (no date to build the window from, a
    // report that cannot be written), where the exit status is all that can still be said.
    static Failure without_message(platform::Status cause);

    bool stops_the_run() const { return kind_ != Kind::none; }
    bool has_message() const { return kind_ == Kind::with_message; }
    FatalMessage message() const { return message_; }
    const Reason& reason() const { return reason_; }
    const char* subject() const { return subject_; }

    // The same message told of another subject, for another reason: what the phase above knows
    // better, such as a path that the configuration could not hold whole.
    Failure told_as(const char* subject, Reason reason) const {
        return with_message(message_, subject, reason);
    }

  private:
    enum class Kind : unsigned char { none, with_message, without_message };

    Failure() = default;

    Kind kind_ = Kind::none;
    FatalMessage message_ = FatalMessage{};
    Reason reason_;
    char subject_[failure_subject_capacity] = {};
};
