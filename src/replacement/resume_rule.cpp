// The resume's rule. An exchange whose new log has the log's name happened, and its new log holds
// the rest of the old log it carried in; one whose old log still has the log's name did not, and
// the exchange before it is the one whose old log waits.
#include "replacement/resume_rule.hpp"

namespace {

bool holds(const NamedFile& file, const platform::FileIdentity& identity) {
    return file.present && !(identity == no_identity) && file.identity == identity;
}

// Where `generation`'s old log waits, if anywhere: its rest is to be carried into this run's
// new log, unless a cut-off append's end is unknown.
ResumeDecision carry(const ResumeFacts& facts, const NoteGeneration& generation, bool previous,
                     ResumeDecision decision) {
    decision.from_previous = previous;
    if (holds(facts.at_temporary, generation.old_log)) {
        decision.source = RestAt::temporary;
    } else if (holds(facts.at_rest, generation.old_log)) {
        // A resume moved it there to make its own temporary file, which is whatever the
        // temporary name holds now: that resume was cut off before its exchange.
        decision.source = RestAt::rest;
        decision.clear_temporary = decision.clear_temporary || facts.at_temporary.present;
    } else {
        // Its run took its last name once everything was carried, unless the exchange happened
        // and a file the note does not know has the temporary name: a rotation that came in the
        // middle of it, which could not be undone.
        const bool unknown = !previous && facts.at_temporary.present && !decision.clear_temporary &&
                             !(facts.log == generation.old_log);
        decision.step = unknown ? ResumeStep::left_unknown : ResumeStep::none;
        return decision;
    }
    // Where the log is that exchange's new log, an append that began and was never known to have
    // ended may stand in it, part-way.
    const bool unsure = generation.appending && facts.log == generation.new_log;
    decision.step = unsure ? ResumeStep::left_unsure : ResumeStep::carry_rest;
    if (unsure) {
        decision.clear_temporary = decision.clear_rest = false;
    }
    return decision;
}

}  // namespace

ResumeDecision decide_resume(const ResumeFacts& facts) {
    ResumeDecision decision;
    if (!facts.names_this_log) {
        decision.step = ResumeStep::another_log;
        return decision;
    }
    const ExchangeNote& note = *facts.note;
    const NoteGeneration& last = note.last;
    if (facts.log == last.old_log) {
        // The last exchange never happened, or was undone: its new log is no run's now.
        decision.clear_temporary = holds(facts.at_temporary, last.new_log);
        decision.clear_rest = holds(facts.at_rest, last.new_log);
        if (note.has_previous && note.previous.new_log == facts.log) {
            return carry(facts, note.previous, true, decision);
        }
        return decision;
    }
    // The last exchange happened: the old log it carried the rest of is done with.
    decision.clear_temporary = holds(facts.at_temporary, last.carried_in);
    decision.clear_rest = holds(facts.at_rest, last.carried_in);
    decision.log_replaced = !(facts.log == last.new_log);
    return carry(facts, last, false, decision);
}
