// What a run does with the note of an exchange that a cut-off run left: a rule of the facts
// alone (the note, and which files the names lead to), never of what the files hold.
#pragma once

#include "replacement/note_codec.hpp"

// What a name beside the note leads to.
struct NamedFile {
    bool present = false;
    platform::FileIdentity identity;
};

struct ResumeFacts {
    const ExchangeNote* note = nullptr;
    bool names_this_log = false;  // the note names this log and temporary file, as the run does
    platform::FileIdentity log;   // the file the run opened and locked as the log
    NamedFile at_temporary;       // the temporary file's name
    NamedFile at_rest;            // the name a resume moves a cut-off run's old log to
};

enum class ResumeStep {
    none,          // nothing is left to carry: the pieces named below and the note go
    carry_rest,    // the rest of the pending exchange's old log goes into this run's new log
    another_log,   // the note is another log's, or one made from another directory
    left_unsure,   // a cut-off append's end is not known: the files stay for a person
    left_unknown,  // the temporary name holds a file the note does not know: they stay too
};

enum class RestAt { temporary, rest };

struct ResumeDecision {
    ResumeStep step = ResumeStep::none;
    // The exchange whose old log's rest is carried: the note's last, or the one before it.
    bool from_previous = false;
    RestAt source = RestAt::temporary;
    // What the names hold that nothing needs any more: a new log that never took the log's name,
    // or an old log whose rest the log already holds.
    bool clear_temporary = false;
    bool clear_rest = false;
    // The log is another file than either of the exchange's: rotated or replaced since.
    bool log_replaced = false;
};

ResumeDecision decide_resume(const ResumeFacts& facts);
