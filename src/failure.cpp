// Making failures: out of line, as every step that can fail makes one, and the DOS program has
// little room for copies.
#include "failure.hpp"

Failure Failure::with_message(FatalMessage message, const char* subject, Reason reason) {
    Failure failure;
    failure.kind_ = Kind::with_message;
    failure.message_ = message;
    failure.reason_ = reason;
    // Cut to fit.
    std::size_t length = 0;
    while (subject != nullptr && subject[length] != '\0' && length + 1 < failure_subject_capacity) {
        failure.subject_[length] = subject[length];
        ++length;
    }
    return failure;
}

Failure Failure::without_message(platform::Status cause) {
    Failure failure;
    failure.kind_ = Kind::without_message;
    failure.reason_ = Reason::of(cause);
    return failure;
}
