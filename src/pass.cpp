// The log purge pass.
#include "pass.hpp"

bool Pass::write_failed(Failure& failure) const {
    failure = Failure::with_message(FatalMessage::cannot_write_temporary_file, kept_.name(),
                                    kept_.reason());
    return false;
}

bool Pass::start_writing(std::uint64_t unchanged_size, Failure& failure) {
    changed_ = true;
    if (const Reason read = kept_.copy_start_of(log_.file(), unchanged_size); !read.ok()) {
        failure = Failure::with_message(FatalMessage::cannot_read_log_file, log_.name(), read);
        return false;
    }
    return kept_.ok() || write_failed(failure);
}

bool Pass::hand_on_run() {
    if (run_size_ == 0) {
        return true;
    }
    const std::size_t size = run_size_;
    run_size_ = 0;
    return run_exact_ ? kept_.write_dos_bytes(run_bytes_, size) : kept_.write(run_bytes_, size);
}

// A line longer than a record is kept or purged whole, by its head. The head of a line that comes
// in pieces is complete after the first, unless that piece, though longer than a record, is
// mostly marks: the line's text so far is then all in the head, and the line changes the log
// whatever its verdict, kept without its marks or purged.
[[gnu::always_inline]] inline bool Pass::take(const LinePiece& piece, Failure& failure) {
    if (piece.starts_line) {
        head_.start_line();
        line_start_ = piece.log_offset;
        judged_ = false;
        counted_ = false;
    }
    if (!judged_) {
        const bool waited = !piece.starts_line;
        std::size_t stored = 0;
        // An exact piece that does not end its line is nearly a block long, more than a record:
        // either way its first characters are all the head needs. So are those of a whole line
        // whose marks stand past its head, or that ends in a bare LF: its only LF, and a CR of
        // a CR LF, stand past the head too.
        if (piece.starts_line && piece.size >= judged_length + 2 &&
            (piece.exact || (piece.ends_line && piece.unmarked >= judged_length))) {
            head_.store_standing(piece.bytes);
        } else {
            stored = head_.store(piece.bytes, piece.size);
        }
        // A line is a record once it has a character: the marks alone at the log's end are not.
        if (!counted_ && head_.stored() > 0) {
            ++records_;
            counted_ = true;
        }
        if ((!head_.complete() && !piece.ends_line) || !counted_) {
            return changed_ || start_writing(line_start_, failure);
        }
        judged_ = true;
        verdict_ = in_window(window_, head_.day_of_year()) ? Verdict::keep : Verdict::purge;
        purged_ += verdict_ == Verdict::purge ? 1 : 0;
        if (waited) {
            return verdict_ == Verdict::purge ||
                   (hand_on_run() && kept_.write(head_.characters(), head_.stored()) &&
                    kept_.write(piece.bytes + stored, piece.size - stored)) ||
                   write_failed(failure);
        }
    }
    if (!changed_) {
        if (verdict_ == Verdict::keep && piece.exact) {
            return true;
        }
        if (!start_writing(piece.log_offset, failure)) {
            return false;
        }
    }
    if (verdict_ == Verdict::purge) {
        return true;
    }
    if (run_size_ > 0 && piece.exact == run_exact_ && piece.bytes == run_bytes_ + run_size_) {
        run_size_ += piece.size;
        return true;
    }
    if (!hand_on_run()) {
        return write_failed(failure);
    }
    run_bytes_ = piece.bytes;
    run_size_ = piece.size;
    run_exact_ = piece.exact;
    return true;
}

// The lines that need nothing but their verdict: a kept exact one while nothing is written; a
// kept one that goes on the run to be written, in the run's form (as it stands, or its text
// without its marks), so that the lines of a log with a mark in each come as one run too; a
// purged one, marks and all, once the log is to change. Any other (the first to change the
// log, the first of a new run, one of a form the tables do not read) is left to take, which does
// for these exactly what is done here, at the cost of a piece each: a whole line whose first
// judged_length bytes are characters is judged by them where it stands.
void Pass::take_plain_lines() {
    if (changed_) {
        take_plain_lines_while<true>();
    } else {
        take_plain_lines_while<false>();
    }
}

// Out of line, so that the loop has the registers to itself.
template <bool writing>
void Pass::take_plain_lines_while() {
    const char* run_end = run_bytes_ + run_size_;
    const bool run_open = run_size_ > 0;
    const bool run_exact = run_exact_;
    std::uint64_t purged = 0;
    std::size_t taken;
    const char* const last = log_.take_plain_lines(
        judged_length + 2, judged_length, taken,
        [&](const char* bytes, std::size_t size, bool marked) {
            const DayVerdicts::Verdict verdict = verdicts_.verdict(bytes);
            if (verdict == DayVerdicts::keep) {
                const bool exact = !marked && bytes[size - 2] == dos_text::carriage_return;
                if constexpr (writing) {
                    if (!run_open || bytes != run_end || exact != run_exact) {
                        return false;
                    }
                    run_end += size;
                } else if (!exact) {
                    return false;
                }
                return true;
            }
            if (!writing || verdict != DayVerdicts::purge) {
                return false;
            }
            ++purged;
            return true;
        });
    if (last == nullptr) {
        return;
    }
    // As take leaves the pass after the last of them.
    records_ += taken;
    purged_ += purged;
    if constexpr (writing) {
        if (run_open) {
            run_size_ = static_cast<std::size_t>(run_end - run_bytes_);
        }
    }
    head_.start_line();
    head_.store_standing(last);
    line_start_ = log_.log_offset_of(last);
    counted_ = true;
    judged_ = true;
    verdict_ = verdicts_.verdict(last) == DayVerdicts::keep ? Verdict::keep : Verdict::purge;
}

Failure Pass::run() {
    Failure failure = Failure::none();
    for (;;) {
        LinePiece piece;
        for (;;) {
            if constexpr (platform::plain_lines_at_once) {
                take_plain_lines();
            }
            if (!log_.next(piece)) {
                break;
            }
            if (!take(piece, failure)) {
                return failure;
            }
        }
        // The refill moves the block's bytes, which the run still points into.
        if (!hand_on_run()) {
            write_failed(failure);
            return failure;
        }
        if (!log_.refill()) {
            if (!log_.reason().ok()) {
                return Failure::with_message(FatalMessage::cannot_read_log_file, log_.name(),
                                             log_.reason());
            }
            return failure;
        }
    }
}

Failure Pass::finish() {
    Failure failure = run();
    LinePiece piece;
    if (!failure.stops_the_run() && log_.last_line(piece) && !take(piece, failure)) {
        return failure;
    }
    if (!failure.stops_the_run() && !hand_on_run()) {
        write_failed(failure);
    }
    return failure;
}

Pass::WaitingLine Pass::waiting_line() const {
    LinePiece piece;
    if (!log_.waiting_line(piece)) {
        return WaitingLine::unchanged;
    }
    if (!piece.exact) {
        return WaitingLine::changes;
    }
    // The rest of a line that came in pieces has its verdict from the first.
    if (!piece.starts_line) {
        return verdict_ == Verdict::keep ? WaitingLine::unchanged : WaitingLine::changes;
    }
    Head head = head_;
    head.start_line();
    head.store(piece.bytes, piece.size);
    if (in_window(window_, head.day_of_year())) {
        return WaitingLine::unchanged;
    }
    return head.stored() >= judged_length ? WaitingLine::changes : WaitingLine::date_incomplete;
}

Failure Pass::take_on_waiting_line() {
    Failure failure = Failure::none();
    LinePiece piece;
    if (changed_ || !log_.waiting_line(piece)) {
        return failure;
    }
    if (waiting_line() != WaitingLine::unchanged) {
        start_writing(piece.log_offset, failure);
    } else if (piece.starts_line && piece.size > 0) {
        ++records_;
    }
    return failure;
}

Failure Pass::flush() {
    Failure failure = Failure::none();
    if (!kept_.flush()) {
        write_failed(failure);
    }
    return failure;
}

Failure read_the_log(Pass& pass, Meanwhile meanwhile) {
    Failure failure = pass.run();
    if (!failure.stops_the_run() && meanwhile.act != nullptr) {
        meanwhile.act(meanwhile.context);
    }
    if (!failure.stops_the_run() && !pass.changed()) {
        failure = pass.run();
    }
    if (!failure.stops_the_run() && !pass.changed()) {
        failure = pass.take_on_waiting_line();
    }
    if (failure.stops_the_run() || !pass.changed()) {
        return failure;
    }
    return pass.flush();
}

Failure read_the_tail(Pass& pass, LastLine last_line) {
    if (Failure failure = pass.run(); failure.stops_the_run()) {
        return failure;
    }
    return last_line == LastLine::judged ? judge_last_line(pass) : pass.flush();
}

Failure judge_last_line(Pass& pass) {
    if (Failure failure = pass.finish(); failure.stops_the_run()) {
        return failure;
    }
    return pass.flush();
}
