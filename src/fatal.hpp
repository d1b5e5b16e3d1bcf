// The ways a run stops on a failure: a numbered message and exit status 1, or, where no message
// can say more, the status alone. Below main a failure is a value that travels up; main alone
// prints it and ends the run.
#pragma once

#include <cstddef>

#include "platform/platform.hpp"

// The numbers are part of the interface: each is the index of its text in the message table.
enum class FatalMessage : int {
    cannot_find_config_file = 0,
    cannot_find_log_file = 1,
    cannot_create_temporary_file = 2,
    missing_number_of_days = 3,
    missing_log_file_path = 4,
    missing_debug = 5,
    cannot_read_log_file = 6,
    cannot_write_temporary_file = 7,
    cannot_replace_log_file = 8,
    cannot_lock_log_file = 9,
};

inline constexpr int fatal_message_count = static_cast<int>(FatalMessage::cannot_lock_log_file) + 1;

// The fixed text of a message, without the line ends around it.
const char* fatal_message_text(FatalMessage message);

// Room for what a reason line names: the log's path as the configuration holds it, or the
// temporary file's path, which is that path's directory and a short name.
inline constexpr std::size_t failure_subject_capacity = 64;

// What a phase of the run gives back: nothing wrong, or why the run stops, with the system's
// answer that led to it where one did, and for the reason line on standard error, the file it
// stopped at and, where a rule of the program's refused it, that rule in words.
class Failure {
  public:
    Failure() = default;

    static Failure with_message(FatalMessage message, platform::Status cause = {}) {
        return Failure(Kind::with_message, message, cause);
    }
    // The same, naming the file (copied, so it may go before the report) and, where the program
    // refused it by a rule of its own, the rule's words (a string that lives for the whole run).
    static Failure with_message(FatalMessage message, platform::Status cause, const char* subject,
                                const char* rule = nullptr) {
        Failure failure(Kind::with_message, message, cause);
        failure.name_subject(subject);
        failure.rule_ = rule;
        return failure;
    }
    // For the failures that no message of the table names (no date to build the window from, a
    // report that cannot be written), where the status is all that can still be said.
    static Failure without_message(platform::Status cause = {}) {
        return Failure(Kind::without_message, FatalMessage{}, cause);
    }

    bool stops_the_run() const { return kind_ != Kind::none; }
    bool has_message() const { return kind_ == Kind::with_message; }
    FatalMessage message() const { return message_; }
    const platform::Status& cause() const { return cause_; }
    const char* subject() const { return subject_; }
    const char* rule() const { return rule_; }

    // Names the file the failure is about, cut to fit.
    void name_subject(const char* subject) {
        std::size_t length = 0;
        while (subject != nullptr && subject[length] != '\0' &&
               length + 1 < failure_subject_capacity) {
            subject_[length] = subject[length];
            ++length;
        }
        subject_[length] = '\0';
    }
    void refuse_by_rule(const char* rule) { rule_ = rule; }

  private:
    enum class Kind : unsigned char { none, with_message, without_message };

    Failure(Kind kind, FatalMessage message, platform::Status cause)
        : kind_(kind), message_(message), cause_(cause) {}

    Kind kind_ = Kind::none;
    FatalMessage message_ = FatalMessage{};
    platform::Status cause_;
    char subject_[failure_subject_capacity] = {};
    const char* rule_ = nullptr;
};

// Prints the failure's message, if it has one, as "\n<text>\n" in the host's line ends, and the
// reason line beside it on standard error, and gives the exit status it ends the run with: for
// main alone.
int report_failure(const Failure& failure);

// Writes `text` to standard output with each LF as the host's line end. False when a write failed.
bool write_output_text(const char* text, std::size_t size);
// The same on standard error: for what the run did that its one message cannot say.
bool write_error_text(const char* text, std::size_t size);

// The reason line of a failure with a message, "quelvant: <file>: <why>" without its line end,
// into `line` (room for reason_line_capacity bytes, its NUL included): the rule that refused the
// file, or the system's words for its error, or what the program knows of the problem.
inline constexpr std::size_t reason_line_capacity = 320;
void format_reason_line(const Failure& failure, char* line);
