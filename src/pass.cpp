// The log purge pass.
#include "pass.hpp"

namespace {

enum class Verdict { keep, purge };

// Kept records that stand one after the other in the read block go to the writer in one piece.
class KeptRun {
  public:
    bool add(const LogRecord& record, DosTextWriter& kept) {
        if (record.form == form_ && record.bytes == bytes_ + size_) {
            size_ += record.size;
            return true;
        }
        if (!hand_on(kept)) {
            return false;
        }
        bytes_ = record.bytes;
        size_ = record.size;
        form_ = record.form;
        return true;
    }

    bool hand_on(DosTextWriter& kept) {
        if (size_ == 0) {
            return true;
        }
        const bool written = form_ == TextForm::dos_text ? kept.write_dos_bytes(bytes_, size_)
                                                         : kept.write(bytes_, size_);
        size_ = 0;
        return written;
    }

  private:
    const char* bytes_ = nullptr;
    std::size_t size_ = 0;
    TextForm form_ = TextForm::dos_text;
};

// Until the pass finds a change, the log already holds what it would write: from the first
// change on, the unchanged start is copied from the log and the records are written after it.
PassStatus start_writing(platform::FileHandle log_file, std::uint64_t unchanged_size,
                         DosTextWriter& kept, PassResult& result) {
    result.change = LogChange::found;
    switch (kept.copy_start_of(log_file, unchanged_size)) {
        case CopyStatus::copied:
            return PassStatus::complete;
        case CopyStatus::read_failed:
            return PassStatus::read_failed;
        case CopyStatus::write_failed:
            break;
    }
    return PassStatus::write_failed;
}

}  // namespace

PassResult purge_records(RecordReader& log, platform::FileHandle log_file, DosTextWriter& kept,
                         const RetentionWindow& window, LogChange change_so_far) {
    PassResult result;
    result.change = change_so_far;
    KeptRun run;
    LogRecord record{};
    for (;;) {
        const RecordStatus status = log.next(record);
        if (status != RecordStatus::record) {
            if (status == RecordStatus::end_of_text && result.change == LogChange::none &&
                record.fidelity == Fidelity::altered) {
                result.status = start_writing(log_file, record.log_offset, kept, result);
                return result;
            }
            if (!run.hand_on(kept)) {
                result.status = PassStatus::write_failed;
                return result;
            }
            if (status == RecordStatus::block_ends) {
                continue;
            }
            if (status == RecordStatus::failed) {
                result.status = PassStatus::read_failed;
            }
            return result;
        }
        // A record too long to come in one part is kept or purged whole: each part carries its
        // record's head, also when the rest of a line comes only in a later pass.
        const Verdict verdict =
            in_window(window, record_day_of_year(record.head)) ? Verdict::keep : Verdict::purge;
        if (record.part == RecordPart::starts_record) {
            ++result.records;
            if (verdict == Verdict::purge) {
                ++result.purged;
            }
        }
        if (result.change == LogChange::none) {
            if (verdict == Verdict::keep && record.fidelity == Fidelity::exact) {
                continue;
            }
            result.status = start_writing(log_file, record.log_offset, kept, result);
            if (result.status != PassStatus::complete) {
                return result;
            }
        }
        if (verdict == Verdict::keep && !run.add(record, kept)) {
            result.status = PassStatus::write_failed;
            return result;
        }
    }
}
