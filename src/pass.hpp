// The pass that copies the records inside the retention window and counts the others, and its
// readings of the log in the order the program makes them.
#pragma once

#include <cstdint>

#include "calendar.hpp"
#include "dos_text.hpp"
#include "failure.hpp"
#include "log_lines.hpp"
#include "platform_limits.hpp"
#include "record.hpp"

namespace pass_tables {

// Where the build has no room for the tables: nothing, and no line is read through them.
struct NoVerdicts {
    explicit NoVerdicts(const RetentionWindow&) {}
    DayVerdicts::Verdict verdict(const char*) const { return DayVerdicts::other; }
};

template <bool tables>
struct Verdicts {
    using Type = NoVerdicts;
};

template <>
struct Verdicts<true> {
    using Type = DayVerdicts;
};

}  // namespace pass_tables

// Judges the log's lines as records and writes the kept ones, as DOS text, to `kept`. While every
// record is kept and already DOS text, it writes nothing: at the first change it copies the log's
// bytes before it, read again, and writes on from there. It keeps its own counts. A failure is
// "Cannot read QZ log file" about the log, or "Cannot write temporary log file" about the file
// written.
class Pass {
  public:
    Pass(LineScanner& log, DosTextWriter& kept, const RetentionWindow& window)
        : log_(log), kept_(kept), window_(window), verdicts_(window) {}

    // Judges the lines that have reached the log, to where it ends now; a last line without its
    // newline waits for it. Called again, goes on over what was appended meanwhile. Does not
    // flush.
    Failure run();
    // Runs on to the end of the log and then judges a last line that still has no newline, as it
    // stands: nobody will finish it. Does not flush.
    Failure finish();
    // Writes out what the writer holds.
    Failure flush();

    // What the line still waiting for its newline at the log's end makes of a log in which
    // nothing else changes, judged as it stands without ending it: nothing, where there is none
    // or it is kept as it is; a change, where it holds a mark or its date is outside the window;
    // and where too few of its characters have come to hold the whole date and what it holds
    // would be purged, a change that its writer may yet undo.
    enum class WaitingLine { unchanged, changes, date_incomplete };
    WaitingLine waiting_line() const;
    // Where the waiting line changes the log, or may: the log's start before it is copied, as at
    // any change, and the line waits on for the last reading, which judges it. Where it does not,
    // it counts as a record kept.
    Failure take_on_waiting_line();

    LineScanner& lines() { return log_; }
    DosTextWriter& kept() { return kept_; }
    std::uint64_t records() const { return records_; }
    std::uint64_t purged() const { return purged_; }
    std::uint64_t kept_records() const { return records_ - purged_; }
    // Whether the records kept so far, as they are written, differ from the log read so far.
    bool changed() const { return changed_; }
    const RetentionWindow& window() const { return window_; }
    // For a pass over the rest of a log whose start another pass judged and wrote: it writes what
    // it keeps from its first record on, with nothing before that to copy.
    void write_from_the_start() { changed_ = true; }

  private:
    enum class Verdict { keep, purge };

    bool take(const LinePiece& piece, Failure& failure);
    void take_plain_lines();
    template <bool writing>
    [[gnu::noinline]] void take_plain_lines_while();
    bool start_writing(std::uint64_t unchanged_size, Failure& failure);
    bool hand_on_run();
    bool write_failed(Failure& failure) const;

    LineScanner& log_;
    DosTextWriter& kept_;
    const RetentionWindow window_;  // a copy: the stores of the pass cannot touch it
    // Where the build has room for them, the window's verdicts as tables.
    [[no_unique_address]] const pass_tables::Verdicts<platform::plain_lines_at_once>::Type
        verdicts_;
    Head head_;
    std::uint64_t records_ = 0;
    std::uint64_t purged_ = 0;
    bool changed_ = false;
    // The line being read: where it starts in the log, whether it has a character yet, and its
    // verdict once its head is complete.
    std::uint64_t line_start_ = 0;
    bool counted_ = false;
    bool judged_ = false;
    Verdict verdict_ = Verdict::keep;
    // Kept pieces that stand one after the other in the block, in one form, go to the writer in
    // one piece.
    const char* run_bytes_ = nullptr;
    std::size_t run_size_ = 0;
    bool run_exact_ = true;
};

// The readings of the log, in the order the program makes them; the tests run them the same way.

// What happens between the first reading's two runs: nothing in the program, where writers
// append when they will; the tests append there.
struct Meanwhile {
    void (*act)(void* context) = nullptr;
    void* context = nullptr;
};

// The first reading: the log to its end. Where that found nothing to change, it reads on once over
// what was appended meanwhile, and where it still finds nothing, asks whether a last line still
// waiting for its newline changes the log, without ending it: a writer may be part-way through
// it, and only the last reading, after the exchange, judges it. A log that stays as it is needs
// no replacement, no lease and no wait. Flushes what it kept once the log is to change.
Failure read_the_log(Pass& pass, Meanwhile meanwhile = {});

// Whether a line still without its newline at the end of the tail waits for the carry-over,
// which follows the old log after the exchange, or is judged with the tail, where nobody will
// finish it.
enum class LastLine { waits, judged };

// The tail: the records appended since the first reading, the last read before the exchange.
// Flushes.
Failure read_the_tail(Pass& pass, LastLine last_line);

// The run's last reading: a line still without its newline is judged as it stands. Flushes.
Failure judge_last_line(Pass& pass);
