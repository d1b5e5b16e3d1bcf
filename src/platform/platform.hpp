// The operating system as the rest of the program sees it: byte-level files, today's date, the
// safe replacement of a file, standard output and the exit. Nothing outside this folder includes
// a system header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

using FileHandle = int;

// What a read gives back: the number of bytes read (0 at the end of the file), or read_failed.
inline constexpr std::ptrdiff_t read_failed = -1;

struct CalendarDate {
    int year;
    int month;  // 1 to 12
    int day;    // 1 to 31
};

// False when the system cannot tell the date.
bool local_date(CalendarDate& today);

// Opens a regular file for reading; anything else (a FIFO, a device, a directory) is refused at
// once, never waited on.
bool open_for_reading(const char* path, FileHandle& file);

enum class LogOpen {
    opened,
    unavailable,       // no regular file to open under that path
    locked_elsewhere,  // another process held its lock for longer than the run waits
};

// Opens the log to be trimmed, for reading; only a regular file is a log, and a path whose last
// component is a symbolic link names none. Where the platform has other processes, waits a
// bounded time for any other process that holds a lock on the log, and the log then stays locked
// against a second trim until the commit.
LogOpen open_log(const char* path, FileHandle& file);
// Whether the two paths name one file, however each is spelt. Where the platform cannot tell,
// true, so that the caller refuses rather than guesses.
bool names_same_file(const char* first, const char* second);
std::ptrdiff_t read(FileHandle file, char* buffer, std::size_t size);
// Reads from `offset` bytes into the file, as `read` does, and leaves the place where `read` goes
// on as it was: for bytes read once already and wanted again.
std::ptrdiff_t read_at(FileHandle file, std::uint64_t offset, char* buffer, std::size_t size);
bool close(FileHandle file);

// A file being written to take the place of another one. The target is touched only by
// recover_replacement, which finishes or undoes a replacement that was cut off, and by
// commit_replacement, which either replaces it whole or leaves it as it was.
struct Replacement {
    FileHandle file;
    const char* temporary_path;
};

enum class CommitResult { replaced, write_failed, replace_failed };

// Called before the log is opened: brings back in order what a replacement of `target_path`
// through `temporary_name` that was cut off (a power failure, a reset) left behind, so that the
// run goes on as usual. Where the platform replaces a file in one step nothing can be left half
// done and there is nothing to do. False when the files left behind hold records that no rule can
// put together without losing some; nothing is then changed.
bool recover_replacement(const char* temporary_name, const char* target_path);

// Creates the temporary file `temporary_name` new and empty, ready to be written through
// `write_all`, in a place from which it can take the place of `target_path`. Whatever had that
// name before is removed, never written through; when that name is the target's own, nothing is
// removed and the creation fails. Where the platform has other processes, first waits a bounded
// time for any other run whose temporary file has the same path, and keeps the new file locked
// until finish_replacement, so that a run or a writer that asks for its lock once it is the log
// waits until the records that reach the old log after the commit are in it.
bool create_replacement(const char* temporary_name, const char* target_path,
                        Replacement& replacement);
bool write_all(FileHandle file, const char* bytes, std::size_t size);
// Makes the bytes written so far durable and leaves the file open for more, so that the
// commit that follows has little left to write. On failure the caller discards the replacement.
bool sync_replacement(Replacement& replacement);
// Gives the file the target's permissions where the platform has them, makes the written bytes
// durable and puts it in the place of `target_path`, provided that name still leads to the file
// that `log` (the target's handle from open_log) read and that file is no shorter than what was
// read from it: an administrator may have rotated the log meanwhile. On any failure both files
// are closed, the temporary file is gone and the target is unchanged, except where the platform
// replaces in steps and the target cannot be put back: the files then stay as
// recover_replacement finishes them. Where files have owners, a file that cannot be given the
// target's owner and group does not take its place: replace_failed. Where an open file cannot be
// renamed, both files are closed before the rename, in every case. Where other processes may
// write the log (log_writers_run_alongside), a replaced log stays open and unlocked, so that a
// writer that waits for its lock appends its record there, and the new file stays open for
// appending, until finish_replacement.
CommitResult commit_replacement(Replacement& replacement, FileHandle log, const char* target_path);

// After a commit that replaced the log, where writers run alongside: waits, a quiet period at the
// most, until the new log ends at the end of a line, so that records carried over to it do not
// land in the middle of a line that a writer is part-way through.
void wait_for_whole_last_line(Replacement& replacement);

enum class OldLog { may_have_grown, settled };

// After a commit that replaced the log, where writers run alongside: waits a little and tells
// whether the old log may have grown. `settled` once nothing more will reach it that the run
// would see: no process has it open for writing any more, or it has not grown for a quiet
// period, or the run has watched it for as long as it may.
OldLog wait_for_old_log(FileHandle log);

enum class QuietLog {
    held,                         // a read lease is held on the log: nobody writes it now
    open_for_writing_throughout,  // another process kept it open for writing for all the wait
    leases_unavailable,           // none to be had here: the protocol without them applies
    // Writers wait for the log's lock, which the run holds: they keep the log open meanwhile, so
    // no lease can be had, and the lock holds them back instead, as without leases.
    lock_waiters,
};

// Waits, for `milliseconds` at the most, until no other process has the log open for writing,
// and takes a read lease on it, which makes every process that opens it for writing or truncates
// it wait for release_lease. While it waits, writers that wait for the log's lock get it in turn,
// and other runs are kept waiting as by the lock, until the commit.
QuietLog hold_log_quiet(FileHandle log, int milliseconds);

enum class Appended { nothing, records };

// Ends a replacement that commit_replacement left open: makes the records appended to the new
// file since the commit durable when there are any, and closes both files, which lets their
// locks go. False when the appended records could not be made durable.
bool finish_replacement(Replacement& replacement, FileHandle log, Appended appended);

// Closes and removes the temporary file; the target is never touched.
void discard_replacement(Replacement& replacement);

// Writes to standard output in the host's own text convention.
bool write_standard_output(const char* text, std::size_t size);

// Writes to standard error: for what the run did that its one message cannot say.
bool write_standard_error(const char* text, std::size_t size);

[[noreturn]] void exit_process(int status);

}  // namespace platform
