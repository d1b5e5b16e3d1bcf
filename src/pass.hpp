// The pass that copies the records inside the retention window and counts the others.
#pragma once

#include <cstdint>

#include "calendar.hpp"
#include "dos_text.hpp"
#include "log_lines.hpp"
#include "record.hpp"

enum class PassStatus { complete, read_failed, write_failed };

// Judges the log's lines as records and writes the kept ones, as DOS text, to the writer each call
// is given. While every record is kept and already DOS text, it writes nothing: at the first
// change it copies the log's bytes before it from `log_file`, read again, and writes on from
// there. It keeps its own counts. Does not flush the writer.
class Pass {
  public:
    Pass(LineScanner& log, platform::FileHandle log_file, const RetentionWindow& window)
        : log_(log), log_file_(log_file), window_(window) {}

    // Judges the lines that have reached the log, to where it ends now; a last line without its
    // newline waits for it. Called again, goes on over what was appended meanwhile.
    PassStatus run(DosTextWriter& kept);
    // Runs on to the end of the log and then judges a last line that still has no newline, as it
    // stands: nobody will finish it.
    PassStatus finish(DosTextWriter& kept);

    std::uint64_t records() const { return records_; }
    std::uint64_t purged() const { return purged_; }
    // Whether the records kept so far, as they are written, differ from the log read so far.
    bool changed() const { return changed_; }

  private:
    enum class Verdict { keep, purge };

    PassStatus take(const LinePiece& piece);
    PassStatus start_writing(std::uint64_t unchanged_size);
    bool hand_on_run();

    LineScanner& log_;
    platform::FileHandle log_file_;
    DosTextWriter* kept_ = nullptr;  // the writer of the call under way
    const RetentionWindow& window_;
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
