// The log purge pass.
#include "pass.hpp"

PassStatus Pass::start_writing(std::uint64_t unchanged_size) {
    changed_ = true;
    switch (kept_->copy_start_of(log_file_, unchanged_size)) {
        case CopyStatus::copied:
            return PassStatus::complete;
        case CopyStatus::read_failed:
            return PassStatus::read_failed;
        case CopyStatus::write_failed:
            break;
    }
    return PassStatus::write_failed;
}

bool Pass::hand_on_run() {
    if (run_size_ == 0) {
        return true;
    }
    const std::size_t size = run_size_;
    run_size_ = 0;
    return run_exact_ ? kept_->write_dos_bytes(run_bytes_, size) : kept_->write(run_bytes_, size);
}

// A line longer than a record is kept or purged whole, by its head. The head of a line that comes
// in pieces is complete after the first, unless that piece, though longer than a record, is
// mostly marks: the line's text so far is then all in the head, and the line changes the log
// whatever its verdict, kept without its marks or purged.
[[gnu::always_inline]] inline PassStatus Pass::take(const LinePiece& piece) {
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
        // either way its first characters are all the head needs.
        if (piece.starts_line && piece.exact && piece.size >= judged_length + 2) {
            head_.store_dos_line(piece.bytes);
        } else {
            stored = head_.store(piece.bytes, piece.size);
        }
        // A line is a record once it has a character: the marks alone at the log's end are not.
        if (!counted_ && head_.stored() > 0) {
            ++records_;
            counted_ = true;
        }
        if ((!head_.complete() && !piece.ends_line) || !counted_) {
            return changed_ ? PassStatus::complete : start_writing(line_start_);
        }
        judged_ = true;
        verdict_ = in_window(window_, head_.day_of_year()) ? Verdict::keep : Verdict::purge;
        purged_ += verdict_ == Verdict::purge ? 1 : 0;
        if (waited) {
            const bool kept = verdict_ == Verdict::purge ||
                              (hand_on_run() && kept_->write(head_.characters(), head_.stored()) &&
                               kept_->write(piece.bytes + stored, piece.size - stored));
            return kept ? PassStatus::complete : PassStatus::write_failed;
        }
    }
    if (!changed_) {
        if (verdict_ == Verdict::keep && piece.exact) {
            return PassStatus::complete;
        }
        const PassStatus status = start_writing(piece.log_offset);
        if (status != PassStatus::complete) {
            return status;
        }
    }
    if (verdict_ == Verdict::purge) {
        return PassStatus::complete;
    }
    if (run_size_ > 0 && piece.exact == run_exact_ && piece.bytes == run_bytes_ + run_size_) {
        run_size_ += piece.size;
        return PassStatus::complete;
    }
    if (!hand_on_run()) {
        return PassStatus::write_failed;
    }
    run_bytes_ = piece.bytes;
    run_size_ = piece.size;
    run_exact_ = piece.exact;
    return PassStatus::complete;
}

PassStatus Pass::run(DosTextWriter& kept) {
    kept_ = &kept;
    for (;;) {
        LinePiece piece;
        while (log_.next(piece)) {
            const PassStatus status = take(piece);
            if (status != PassStatus::complete) {
                return status;
            }
        }
        // The refill moves the block's bytes, which the run still points into.
        if (!hand_on_run()) {
            return PassStatus::write_failed;
        }
        switch (log_.refill()) {
            case ReadStatus::ok:
                break;
            case ReadStatus::end_of_text:
                return PassStatus::complete;
            case ReadStatus::failed:
                return PassStatus::read_failed;
        }
    }
}

PassStatus Pass::finish(DosTextWriter& kept) {
    PassStatus status = run(kept);
    LinePiece piece;
    if (status == PassStatus::complete && log_.last_line(piece)) {
        status = take(piece);
    }
    if (status == PassStatus::complete && !hand_on_run()) {
        status = PassStatus::write_failed;
    }
    return status;
}
