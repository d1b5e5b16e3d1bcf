// The operating system as the rest of the program sees it: the primitives every system offers, in
// the program's words, each a thin wrapper of its system calls that decides nothing. What to
// check, in what order and how long to wait is the caller's (src/replacement.cpp and its parts in
// src/replacement/). Nothing outside this folder includes a system header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// What a call that did not succeed ran into, as far as the program tells cases apart; the
// system's own code goes with it for a reason line.
enum class Problem : std::uint8_t {
    none,
    absent,       // no file of that name (or no directory on the way to it)
    not_regular,  // a directory, a device or a FIFO where a regular file was asked for
    symbolic_link,  // a symbolic link where the file itself was asked for
    planted,        // reached through a symbolic link that another user may have put there
    not_allowed,  // the file may not change: another owner, or marked read-only
    unsupported,  // the system or the file system has no such call
    timed_out,    // a lock was still held elsewhere at the deadline
    half_done,    // a replacement in steps took the first and failed the second
    busy,         // another process holds the file open, or holds a lease on it: ask again later
    failed,       // anything else
};

// The outcome of a call: errno, GetLastError() or the DOS error code, 0 where the system gave
// none.
struct Status {
    Problem problem = Problem::none;
    std::uint32_t system_error = 0;

    bool ok() const { return problem == Problem::none; }
};

template <class Value>
struct Result {
    Value value{};
    Status status;

    bool ok() const { return status.ok(); }
};

// An open file, or a held lock: the system's own handle (a descriptor, a HANDLE, a DOS handle).
struct FileHandle {
    FileHandle() = default;
    // From the system's own number, as the tests hand in descriptors they opened themselves.
    FileHandle(std::intptr_t handle) : native(handle) {}  // NOLINT: implicit on purpose

    std::intptr_t native = -1;
};

inline constexpr std::intptr_t no_file = -1;

// The text layer's transfers. A read gives the number of bytes read, 0 at the end of the file.
// Reads at the place where the last read stopped.
Result<std::size_t> read(FileHandle file, char* buffer, std::size_t size);
// Reads from `offset` bytes into the file and leaves the place where `read` goes on as it was.
Result<std::size_t> read_at(FileHandle file, std::uint64_t offset, char* buffer,
                            std::size_t size);
// Writes every byte (at the end, for a file made by create_new), or fails.
Status write_all(FileHandle file, const char* bytes, std::size_t size);

struct CalendarDate {
    int year;
    int month;  // 1 to 12
    int day;    // 1 to 31
};

Result<CalendarDate> local_date();

// Milliseconds on a clock that no change of the date moves; where it cannot be read, a time so
// late that every deadline has passed.
std::int64_t monotonic_milliseconds();
void pause_milliseconds(int milliseconds);

enum class Opening {
    settings,  // a regular file under that very name, not through a symbolic link in its place
    log,       // a regular file under that very name, not through a symbolic link in its place,
               // and where the system can, others kept from writing it meanwhile (DOS's SHARE)
};

// Opens a regular file for reading; anything else (a FIFO, a device, a directory) is refused at
// once, never waited on.
Result<FileHandle> open_for_reading(const char* path, Opening opening);
// Makes a new, empty file that only its owner may read and write, readable, every write going to
// its end; fails where anything has that name, and never writes through a link.
Result<FileHandle> create_new(const char* path);
// Opens an existing regular file for reading and for writes at its end.
Result<FileHandle> open_for_appending(const char* path);
// Once close has been asked the handle is gone, whatever it answers.
Status close(FileHandle file);
// Makes what was written durable. Never retried by the caller: after a failed sync the system
// may have dropped the bytes, and a second sync that succeeds proves nothing about them.
Status sync(FileHandle file);

// One file however it is reached; meaningful only where capabilities.file_identity.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;

    bool operator==(const FileIdentity&) const = default;
};

struct FileInfo {
    FileIdentity identity;
    std::uint64_t size = 0;
    std::uint32_t links = 1;  // the names the file has; 0 once it has none left
    // Owned by a user other than the one the run acts as: nothing this run or another run of
    // that user's made. False where files have no owners.
    bool owned_by_another_user = false;
    // Users besides its owner may open it (and so hold a shared lock on it). False where files
    // have no owners.
    bool others_may_open = false;
    // Its owner has marked it as one that must not change (Windows' read-only attribute).
    bool read_only = false;
};

Result<FileInfo> info(FileHandle file);
// How many of the file's bytes are holes that nobody wrote, counted up to `enough`; 0 where the
// system cannot tell. Where the next read starts stays as it was.
std::uint64_t hole_bytes(FileHandle file, std::uint64_t enough);
// What `path` names itself, a directory too; a symbolic link in its place is not followed.
Result<FileInfo> info_at(const char* path);
// Where the next `read` starts: how many bytes the reads so far have taken.
Result<std::uint64_t> position(FileHandle file);
// Where the old log is followed (capabilities.follow_file_after_rename) only: the next `read`
// starts at `offset`.
Status seek(FileHandle file, std::uint64_t offset);
// Where names are exchanged in one step only: a file without a name, readable and writable, on
// the volume of `directory` where the system can, that goes once it is closed.
Result<FileHandle> create_unnamed(const char* directory);

// Whom the run acts as from a step on: itself, or a user it takes on for the rest of the run.
enum class Acting : std::uint8_t { as_itself, as_user };

// Where the temporary file may be made: in the current directory or beside the log (where a
// rename from the current one cannot reach), beside the log only, or never beside it.
enum class TemporaryPlace : std::uint8_t { anywhere, beside_log, not_beside_log };

// Why a privileged run may not trim the log at that path, by the trust rule.
enum class PathRefusal : std::uint8_t {
    none,
    shared,            // users other than its owner may change its path, or it is root's there
    group_not_owners,  // the new log could not be given the log's group
    names_taken,       // others may take the temporary file's name first where it must go
};

struct SecuredPath {
    Acting acting = Acting::as_itself;
    std::uint32_t user = 0;  // the user to take on, where `as_user`
    TemporaryPlace place = TemporaryPlace::anywhere;
    PathRefusal refusal = PathRefusal::none;
};

// Where the run may have powers that other users lack (root on POSIX): walks `path` so that no
// other user can turn what the run does to it, and asks the trust rule (platform/trust.hpp) whom
// the run must act as and where its temporary file may go. absent when nothing safe is found there
// (a link another user may have planted counts as nothing); not_allowed, with the refusal, when
// the rule refuses. Takes on nobody itself. Elsewhere, `as_itself` and `anywhere` at once.
Result<SecuredPath> secure_log_path(const char* path);

// Where the run may have powers that other users lack: whether the configuration open as `file`
// may steer it, and whom the run must then act as (its owner, where a user's). not_allowed where
// another user could have written it. Elsewhere, `as_itself` at once.
Result<Acting> trust_settings(FileHandle file, std::uint32_t& owner);

// Takes on `user` with that user's own groups, primary and supplementary as the user database
// lists them, and no other, for the rest of the run, beyond recall. not_allowed where that cannot
// be done whole; unsupported where the system has no users.
Status take_on_user(std::uint32_t user);

// Gives `replacement` what of `original` must go with its name (owner, group and permissions on
// POSIX; the hidden, system and not-indexed attributes and a set archive bit on Windows).
// not_allowed where the replacement cannot take the original's place: it could not be given its
// owner, or (POSIX) an access list or security label that keeps someone out could not be carried
// over.
Status carry_attributes(FileHandle original, const char* original_path, FileHandle replacement,
                        const char* replacement_path);

// Takes the exclusive lock between runs on an open file, waiting until `deadline` (on the
// monotonic clock) at the most; a deadline already passed tries once. The lock goes with the
// handle's close or the process's end, however the run ends. On Windows it lies on a byte far past
// the end of any file, as locks there are mandatory and one on the data would stop the writer.
Status lock(FileHandle file, std::int64_t deadline);
Status unlock(FileHandle file);
// Takes a lock that stands for the directory, shared by every process that asks for it by this
// path or another path of the same directory, until unlock_directory.
Result<FileHandle> lock_directory(const char* directory, std::int64_t deadline);
void unlock_directory(FileHandle lock);

enum class Presence { absent, present, unknown };

// Whether a file of that name is there. A directory of the name holds no records, so it counts as
// absent, and the rename or delete that meets it fails; a name that cannot be looked at is
// unknown.
Presence presence(const char* path);
// Whether the two paths name one file, however each is spelt. Where it cannot be told, true, so
// that the caller refuses rather than guesses.
bool names_same_file(const char* first, const char* second);
// The full name of `path` from the root of its drive, as the system spells it (DOS's true name,
// Windows' full path name); the file need not exist. False where it does not fit in `capacity`
// bytes or the system cannot tell. POSIX systems replace a log in one step and need none.
bool full_name(const char* path, char* name, std::size_t capacity);
// How many bytes of `path` are its directory part, up to and including its last separator: 0 for
// a bare name.
std::size_t directory_part_length(const char* path);
// The directory that holds `path`, spelt so that it opens: "." for a bare name. False when it does
// not fit in `capacity` bytes.
bool directory_of(const char* path, char* directory, std::size_t capacity);
// Whether a rename from directory `from` into directory `to` can work: one volume (and on Linux
// one mount).
bool rename_reaches(const char* from, const char* to);

// Gives `from` the name `to`, made durable where the system can say so. Whether an existing `to`
// is replaced is the system's (it is on POSIX, never on DOS or Windows), so the caller asks only
// where `to` is free or is to be replaced.
Status rename(const char* from, const char* to);
// Swaps the two names in one step; unsupported where the system or file system cannot.
Status exchange(const char* first, const char* second);
// Gives `replacement` the name `target`, leaving the old `target` under `backup` while it works
// (ReplaceFileW on Windows; the two renames on DOS): failed leaves both under their own names,
// half_done leaves the old target under `backup` and its own name free. Unsupported on POSIX.
Status replace_keeping_backup(const char* target, const char* replacement, const char* backup);
// absent when there was nothing to remove.
Status remove(const char* path);
// Makes a rename in `directory` durable.
Status sync_directory(const char* directory);

// Whether a process other than this one may still write the open file: false only where the
// system can tell that nobody can (no name leads to it and nobody has it open for writing).
bool others_may_write(FileHandle file);
// Whether another process holds the file at `path` open for writing (or to delete it), where
// capabilities.open_writers_known: present while one does, absent while nobody does or no file
// has the name, which holds for that moment only; unknown where it cannot be told. This run's
// own handles, which only read the files it does not make, do not count.
Presence writers_holding(const char* path);

// Leases, where capabilities.leases: while one is held, the system makes every other process
// that opens the file for writing (a read lease) or at all (a write lease), or truncates it, wait
// until it is let go or the system's lease-break time runs out.
enum class LeaseKind { read, write };
// busy while another process has the file open in a way the lease cannot allow; not_allowed
// where the run is neither the file's owner nor privileged; unsupported on a file system or a
// system without leases.
Status take_lease(FileHandle file, LeaseKind kind);
// Whether the lease taken is whole: nobody has asked to get past it, and the system has not
// broken it.
bool lease_unasked(FileHandle file, LeaseKind kind);
void release_lease(FileHandle file);
// How long the system lets a process wait for a lease before it breaks it, in milliseconds.
std::int64_t lease_break_milliseconds();
// Processes by their ids, as many as fit; `whole` is false where some could not be listed: the
// system keeps their files from this run, or more were found than the list holds.
inline constexpr std::size_t process_list_capacity = 32;
struct ProcessList {
    std::uint32_t ids[process_list_capacity] = {};
    std::size_t count = 0;
    bool whole = true;

    bool holds(std::uint32_t id) const {
        for (std::size_t index = 0; index < count; ++index) {
            if (ids[index] == id) {
                return true;
            }
        }
        return false;
    }
    void add(std::uint32_t id) {
        if (holds(id)) {
            return;
        }
        if (count == process_list_capacity) {
            whole = false;
            return;
        }
        ids[count++] = id;
    }
};
// The processes other than this one that have the open file open for writing now, as /proc
// shows their descriptors; not whole where the system cannot tell.
ProcessList writers_of(FileHandle file);
// Of the processes `candidates`, those that have the open file open for writing now: a look at a
// few processes' descriptors, where writers_of looks at every process's.
ProcessList writers_among(FileHandle file, const ProcessList& candidates);
// The processes that wait for the lock this run holds on the open file; not whole where the
// system cannot tell.
ProcessList lock_waiters(FileHandle file);
// Of the processes `candidates`, those blocked in a wait for a lock on the open file, as the
// call each is in shows: where lock_waiters cannot tell, for the few processes seen writing.
ProcessList lock_waiters_among(FileHandle file, const ProcessList& candidates);
// Cuts the file to its first `size` bytes.
Status cut_to_size(FileHandle file, std::uint64_t size);

// Where leases may be had: starts a process of the run's own, its guard, which shares every file
// the run has open, and with them the leases it holds, and waits. It answers false in the run at
// once; in the guard it answers true only once the run has ended without end_guard, and the guard
// then acts on what the run left and ends with leave_guard. Termination signals sent to both
// (the service's stop) end only the run. unsupported elsewhere.
Result<bool> start_guard();
// In the run: the guard is no longer needed, and ends; nothing where none was started.
void end_guard();
// In the guard, once it has acted: it ends there.
void leave_guard();

enum class Stream { output, error };

// Writes the bytes as they are; the host's line ends are the caller's (capabilities.line_end).
Status write_standard(Stream stream, const char* bytes, std::size_t size);
// Whether standard error is a terminal (a console), where a person may be watching the run; not
// for a pipe or a file, as under cron. Only where capabilities.locks, as nothing else waits.
bool standard_error_is_terminal();

// Writes the system's own words for an error code it gave (errno, GetLastError() or a DOS error
// code) to `text`, cut to fit `capacity` and with a NUL after them: "" where it has none.
void describe_system_error(std::uint32_t code, char* text, std::size_t capacity);

}  // namespace platform
