// The platform layer on Windows: Win32 file handles used directly, no C runtime streams. Paths
// are the configuration's bytes in the system's ANSI code page, as the user typed them.
#include "platform/platform.hpp"

#include <windows.h>

#include <cwchar>

#include "platform/stepwise_replacement.hpp"
#include "platform_limits.hpp"

namespace platform {

namespace {

// The name under which ReplaceFileW leaves the old log while the new one takes its name. It lies
// in the log's own directory, on the log's volume as ReplaceFileW requires, and whenever the log
// is not under its own name it is complete under this one.
constexpr wchar_t set_aside_name[] = L"quelvant.old";

// The sharing that lets the program that writes the log go on writing, and lets the log be
// renamed while this run holds it open.
constexpr DWORD share_everything = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The attributes that go with the log to its replacement; ReplaceFileW itself carries over the
// security descriptor and the creation time. The archive bit is set, as on any file that changed.
constexpr DWORD kept_attributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Byte-range locks on Windows are mandatory: a lock on any of the log's bytes would make the
// writer's own writes there fail. The lock between runs is on one byte at 2^62, far past the end
// of any real file.
constexpr DWORD lock_offset_high = 0x40000000;

// A single read or write moves at most this much, its count being a DWORD.
constexpr DWORD largest_transfer = 1u << 30;

// The paths this program builds are the configuration's path and a short name; a longer one is
// refused rather than cut.
constexpr int path_capacity = 1024;
using WidePath = wchar_t[path_capacity];

// The seam's handles are small numbers standing for Win32 handles. A run holds at most the
// configuration, or the log and the temporary file, open at once.
HANDLE open_handles[8];

// Where the temporary file is made, for the whole run, in both forms: the Replacement holds the
// ANSI one, the calls use the wide one.
WidePath temporary_path;
char temporary_path_ansi[path_capacity * 2];

// The log as open_log found it, so that none of this run's own files is ever taken for it.
struct FileIdentity {
    DWORD volume;
    DWORD index_high;
    DWORD index_low;
};
FileIdentity log_identity;
bool log_identified = false;

bool store_handle(HANDLE handle, FileHandle& file) {
    for (int slot = 0; slot < static_cast<int>(sizeof open_handles / sizeof open_handles[0]);
         ++slot) {
        if (open_handles[slot] == nullptr) {
            open_handles[slot] = handle;
            file = slot;
            return true;
        }
    }
    CloseHandle(handle);
    return false;
}

HANDLE handle_of(FileHandle file) {
    if (file < 0 || file >= static_cast<int>(sizeof open_handles / sizeof open_handles[0])) {
        return INVALID_HANDLE_VALUE;
    }
    return open_handles[file] == nullptr ? INVALID_HANDLE_VALUE : open_handles[file];
}

bool close_slot(FileHandle file) {
    const HANDLE handle = handle_of(file);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    open_handles[file] = nullptr;
    return CloseHandle(handle) != 0;
}

bool to_wide(const char* path, WidePath& wide) {
    // Bytes that are no text in the ANSI code page name no file this user could have typed.
    return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide, path_capacity) > 0;
}

// Joins `directory_part` (up to and including its last separator, or empty) and `name`.
bool join(const wchar_t* directory_part, std::size_t directory_length, const wchar_t* name,
          WidePath& joined) {
    const std::size_t name_length = std::wcslen(name);
    if (directory_length + name_length >= static_cast<std::size_t>(path_capacity)) {
        return false;
    }
    std::wmemcpy(joined, directory_part, directory_length);
    std::wmemcpy(joined + directory_length, name, name_length + 1);
    return true;
}

// The length of the directory part of `path`: everything up to its last "\", "/" or drive colon,
// which covers "C:\QZ\QZ.LOG", "C:QZ.LOG", "logs/qz.log" and "\\server\share\qz.log"; 0 for a
// bare name in the current directory.
std::size_t directory_length_of(const wchar_t* path) {
    std::size_t length = 0;
    for (std::size_t index = 0; path[index] != L'\0'; ++index) {
        if (path[index] == L'\\' || path[index] == L'/' || path[index] == L':') {
            length = index + 1;
        }
    }
    return length;
}

bool same_file(const FileIdentity& first, const FileIdentity& second) {
    return first.volume == second.volume && first.index_high == second.index_high &&
           first.index_low == second.index_low;
}

bool information_of(HANDLE handle, BY_HANDLE_FILE_INFORMATION& information) {
    return GetFileInformationByHandle(handle, &information) != 0;
}

FileIdentity identity_from(const BY_HANDLE_FILE_INFORMATION& information) {
    return FileIdentity{information.dwVolumeSerialNumber, information.nFileIndexHigh,
                        information.nFileIndexLow};
}

// The identity of whatever `path` names now, a directory too; false when it names nothing.
bool identity_at(const wchar_t* path, FileIdentity& identity) {
    const HANDLE handle = CreateFileW(path, FILE_READ_ATTRIBUTES, share_everything, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information;
    const bool known = information_of(handle, information);
    CloseHandle(handle);
    if (known) {
        identity = identity_from(information);
    }
    return known;
}

// Whether a failed open says that the path names nothing at all.
bool names_nothing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_INVALID_NAME;
}

// Whether the two paths name one file; true where it cannot be told.
bool same_file_at(const wchar_t* first, const wchar_t* second) {
    FileIdentity first_identity;
    FileIdentity second_identity;
    if (!identity_at(first, first_identity) || !identity_at(second, second_identity)) {
        return !names_nothing(GetLastError());
    }
    return same_file(first_identity, second_identity);
}

// Whether a file of that name is there. A directory of the name holds no records, so it counts
// as absent here and the move or delete that meets it fails.
Presence presence_of(const wchar_t* path) {
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Presence::absent : Presence::present;
    }
    return names_nothing(GetLastError()) ? Presence::absent : Presence::unknown;
}

bool names_the_log(const wchar_t* path) {
    FileIdentity named;
    return log_identified && identity_at(path, named) && same_file(named, log_identity);
}

// Opens a file on a disk for reading. Devices such as NUL or COM1 open by name from any
// directory, and a directory opens not at all without FILE_FLAG_BACKUP_SEMANTICS.
bool open_disk_file(const wchar_t* path, HANDLE& handle, BY_HANDLE_FILE_INFORMATION& information) {
    handle = CreateFileW(path, GENERIC_READ, share_everything, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    if (GetFileType(handle) != FILE_TYPE_DISK || !information_of(handle, information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(handle);
        return false;
    }
    return true;
}

enum class Lock { taken, held_elsewhere, failed };

// Waits, for lock_wait_seconds at the most, for a run that holds the log; the lock goes with the
// handle, at its close or at the process's end, however the run ends.
Lock lock_exclusively(HANDLE handle) {
    constexpr DWORD poll_milliseconds = 10;
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(lock_wait_seconds) * 1000;
    for (;;) {
        OVERLAPPED place{};
        place.OffsetHigh = lock_offset_high;
        if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                       &place)) {
            return Lock::taken;
        }
        if (GetLastError() != ERROR_LOCK_VIOLATION) {
            return Lock::failed;
        }
        if (GetTickCount64() > deadline) {
            return Lock::held_elsewhere;
        }
        Sleep(poll_milliseconds);
    }
}

// Whether `path` still names the file open as `log`, and that file still holds at least the
// bytes read from it. A log moved away, replaced or cut shorter by a rotation fails this.
bool is_the_log_read(const wchar_t* path, HANDLE log) {
    BY_HANDLE_FILE_INFORMATION information;
    FileIdentity named;
    LARGE_INTEGER size;
    LARGE_INTEGER read_so_far;
    const LARGE_INTEGER here{};
    return information_of(log, information) && identity_at(path, named) &&
           same_file(named, identity_from(information)) && GetFileSizeEx(log, &size) &&
           SetFilePointerEx(log, here, &read_so_far, FILE_CURRENT) &&
           size.QuadPart >= read_so_far.QuadPart;
}

// The volume of the directory that holds `path`, the current one for a bare name: "C:" and
// "D:\QZ\" are opened as "C:." and "D:\QZ\.".
bool volume_of_directory_of(const wchar_t* path, DWORD& volume) {
    WidePath directory;
    FileIdentity identity;
    if (!join(path, directory_length_of(path), L".", directory) ||
        !identity_at(directory, identity)) {
        return false;
    }
    volume = identity.volume;
    return true;
}

// Puts the path of the temporary file into temporary_path: in the current directory when it lies
// on the volume of the log's directory, else in the log's own directory, so that the replacement
// stays within one volume. Found from the directories, not the log, so that the recovery of a
// run cut off while the log was away looks where that run made it.
bool place_temporary_file(const wchar_t* name, const wchar_t* target) {
    DWORD here;
    DWORD there;
    if (volume_of_directory_of(L"", here) && volume_of_directory_of(target, there) &&
        here == there) {
        return join(L"", 0, name, temporary_path);
    }
    return join(target, directory_length_of(target), name, temporary_path);
}

bool write_handle(HANDLE handle, const char* bytes, std::size_t size) {
    while (size > 0) {
        const DWORD chunk = size < largest_transfer ? static_cast<DWORD>(size) : largest_transfer;
        DWORD written = 0;
        if (!WriteFile(handle, bytes, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        bytes += written;
        size -= written;
    }
    return true;
}

enum class Placement { replaced, write_failed, log_unchanged, left_for_recovery };

// Gives the new log the old one's name in one step. ReplaceFileW keeps the old log under the
// set-aside name while it works, so that every failure it documents leaves a complete log under
// a known name; each is taken back to the log as it was, or on to the new log in place.
Placement put_in_place(HANDLE log, const wchar_t* target) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!information_of(log, information)) {
        return Placement::log_unchanged;
    }
    // A read-only log is one its owner has said must not change; replacing it would change it.
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return Placement::log_unchanged;
    }
    const DWORD attributes =
        (information.dwFileAttributes & kept_attributes) | FILE_ATTRIBUTE_ARCHIVE;
    if (!SetFileAttributesW(temporary_path, attributes)) {
        return Placement::write_failed;
    }
    WidePath set_aside;
    if (!join(target, directory_length_of(target), set_aside_name, set_aside)) {
        return Placement::log_unchanged;
    }
    // A log under the set-aside name cannot be set aside under it. Anything else there is left
    // from a run cut off after its replacement was in place.
    if (names_the_log(set_aside) || !is_the_log_read(target, log)) {
        return Placement::log_unchanged;
    }
    if (!DeleteFileW(set_aside) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        return Placement::log_unchanged;
    }
    if (ReplaceFileW(target, temporary_path, set_aside, 0, nullptr, nullptr)) {
        return Placement::replaced;
    }
    if (GetLastError() == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        // The old log is under the set-aside name and its own name is free: the new log moves on
        // into it, or failing that the old one moves back. Neither move may copy: a copy is not
        // one step.
        if (MoveFileExW(temporary_path, target, MOVEFILE_WRITE_THROUGH)) {
            return Placement::replaced;
        }
        if (!MoveFileExW(set_aside, target, MOVEFILE_WRITE_THROUGH)) {
            // The files stay as a cut between the two moves leaves them, for the next run to
            // finish. Without the temporary file, a new log started by the writer would make the
            // whole old log under the set-aside name look stale.
            return Placement::left_for_recovery;
        }
    }
    // ERROR_UNABLE_TO_REMOVE_REPLACED, ERROR_UNABLE_TO_MOVE_REPLACEMENT (given a set-aside name)
    // and every other error, a sharing violation among them, leave both files under their own
    // names.
    return Placement::log_unchanged;
}

}  // namespace

bool local_date(CalendarDate& today) {
    SYSTEMTIME now;
    GetLocalTime(&now);  // cannot fail
    today = CalendarDate{now.wYear, now.wMonth, now.wDay};
    return true;
}

bool open_for_reading(const char* path, FileHandle& file) {
    WidePath wide;
    HANDLE handle;
    BY_HANDLE_FILE_INFORMATION information;
    return to_wide(path, wide) && open_disk_file(wide, handle, information) &&
           store_handle(handle, file);
}

LogOpen open_log(const char* path, FileHandle& file) {
    WidePath wide;
    if (!to_wide(path, wide)) {
        return LogOpen::unavailable;
    }
    for (;;) {
        HANDLE handle;
        BY_HANDLE_FILE_INFORMATION information;
        if (!open_disk_file(wide, handle, information)) {
            return LogOpen::unavailable;
        }
        switch (lock_exclusively(handle)) {
            case Lock::taken:
                break;
            case Lock::held_elsewhere:
                CloseHandle(handle);
                return LogOpen::locked_elsewhere;
            case Lock::failed:
                CloseHandle(handle);
                return LogOpen::unavailable;
        }
        // A run that held the lock before this one has put a new file under the name; the lock
        // taken is then on the old file, which nobody will look at again. Lock the new one.
        const FileIdentity opened = identity_from(information);
        FileIdentity named;
        if (!identity_at(wide, named)) {
            CloseHandle(handle);
            return LogOpen::unavailable;
        }
        if (same_file(named, opened)) {
            log_identity = opened;
            log_identified = true;
            return store_handle(handle, file) ? LogOpen::opened : LogOpen::unavailable;
        }
        CloseHandle(handle);
    }
}

bool names_same_file(const char* first, const char* second) {
    WidePath first_wide;
    WidePath second_wide;
    return !to_wide(first, first_wide) || !to_wide(second, second_wide) ||
           same_file_at(first_wide, second_wide);
}

std::ptrdiff_t read(FileHandle file, char* buffer, std::size_t size) {
    const HANDLE handle = handle_of(file);
    const DWORD chunk = size < largest_transfer ? static_cast<DWORD>(size) : largest_transfer;
    DWORD got = 0;
    if (handle == INVALID_HANDLE_VALUE || !ReadFile(handle, buffer, chunk, &got, nullptr)) {
        return read_failed;
    }
    return static_cast<std::ptrdiff_t>(got);
}

std::ptrdiff_t read_at(FileHandle file, std::uint64_t offset, char* buffer, std::size_t size) {
    // A read at an offset through a handle opened for plain reads moves its file pointer too, so
    // the pointer is put back where the pass's own reads go on.
    const HANDLE handle = handle_of(file);
    LARGE_INTEGER here{};
    LARGE_INTEGER there{};
    LARGE_INTEGER zero{};
    there.QuadPart = static_cast<LONGLONG>(offset);
    if (handle == INVALID_HANDLE_VALUE || offset > 0x7FFFFFFFFFFFFFFFull ||
        !SetFilePointerEx(handle, zero, &here, FILE_CURRENT) ||
        !SetFilePointerEx(handle, there, nullptr, FILE_BEGIN)) {
        return read_failed;
    }
    const std::ptrdiff_t got = read(file, buffer, size);
    if (!SetFilePointerEx(handle, here, nullptr, FILE_BEGIN)) {
        return read_failed;
    }
    return got;
}

bool close(FileHandle file) {
    return close_slot(file);
}

// ReplaceFileW works in steps, with "quelvant.old" in the log's directory as its backup name: a
// cut at any of them leaves the files that recovery_step tells what to do with.
bool recover_replacement(const char* temporary_name, const char* target_path) {
    WidePath name;
    WidePath target;
    WidePath set_aside;
    if (!to_wide(temporary_name, name) || !to_wide(target_path, target)) {
        // No file has such a name; the open that follows says so.
        return true;
    }
    if (!join(target, directory_length_of(target), set_aside_name, set_aside) ||
        !place_temporary_file(name, target)) {
        return false;
    }
    const Presence old_log = presence_of(set_aside);
    if (old_log == Presence::absent) {
        return true;
    }
    // A log under one of the program's own names is never set aside or put back; the commit
    // refuses it before anything moves.
    if (old_log == Presence::present &&
        (same_file_at(target, set_aside) || same_file_at(target, temporary_path))) {
        return true;
    }
    switch (recovery_step(old_log, presence_of(temporary_path), presence_of(target))) {
        case RecoveryStep::nothing:
            return true;
        case RecoveryStep::finish_replacement:
            if (!MoveFileExW(temporary_path, target, MOVEFILE_WRITE_THROUGH)) {
                return false;
            }
            // The log is the new one now; a copy that will not go is stale for the next run.
            DeleteFileW(set_aside);
            return true;
        case RecoveryStep::delete_set_aside:
            // Deleted before the temporary file exists, so that the three files are never found
            // together after a cut in this run's pass.
            return DeleteFileW(set_aside) != 0 || names_nothing(GetLastError());
        case RecoveryStep::restore_set_aside:
            return MoveFileExW(set_aside, target, MOVEFILE_WRITE_THROUGH) != 0;
        case RecoveryStep::refuse:
            break;
    }
    return false;
}

bool create_replacement(const char* temporary_name, const char* target_path,
                        Replacement& replacement) {
    WidePath name;
    WidePath target;
    if (!to_wide(temporary_name, name) || !to_wide(target_path, target) ||
        !place_temporary_file(name, target)) {
        return false;
    }
    // The log itself under the temporary file's name would be removed below as a leftover.
    if (names_the_log(temporary_path)) {
        return false;
    }
    // A leftover goes, never written through. Whatever cannot go, a directory say, stays and
    // makes the create below fail.
    DeleteFileW(temporary_path);
    const HANDLE handle = CreateFileW(temporary_path, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    FileHandle file;
    if (WideCharToMultiByte(CP_ACP, 0, temporary_path, -1, temporary_path_ansi,
                            sizeof temporary_path_ansi, nullptr, nullptr) <= 0 ||
        !store_handle(handle, file)) {
        CloseHandle(handle);
        DeleteFileW(temporary_path);
        return false;
    }
    replacement = Replacement{file, temporary_path_ansi};
    return true;
}

bool write_all(FileHandle file, const char* bytes, std::size_t size) {
    const HANDLE handle = handle_of(file);
    return handle != INVALID_HANDLE_VALUE && write_handle(handle, bytes, size);
}

bool sync_replacement(Replacement& replacement) {
    const HANDLE handle = handle_of(replacement.file);
    return handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle) != 0;
}

CommitResult commit_replacement(Replacement& replacement, FileHandle log, const char* target_path) {
    // The temporary file reaches the disk before it takes the log's name, so that a power cut
    // leaves either the old log or the complete new one under that name.
    const HANDLE temporary = handle_of(replacement.file);
    const bool durable = temporary != INVALID_HANDLE_VALUE && FlushFileBuffers(temporary) != 0;
    const bool closed = close_slot(replacement.file);
    replacement.file = -1;
    WidePath target;
    Placement placement = Placement::write_failed;
    if (durable && closed) {
        placement = to_wide(target_path, target) ? put_in_place(handle_of(log), target)
                                                 : Placement::log_unchanged;
    }
    if (placement == Placement::write_failed || placement == Placement::log_unchanged) {
        DeleteFileW(temporary_path);
    }
    // The log was only read, and the lock on it has covered the replacement: a failed close loses
    // nothing. Once it is closed, the old log under the set-aside name can go; should it stay,
    // the next run removes it.
    close_slot(log);
    switch (placement) {
        case Placement::replaced: {
            WidePath set_aside;
            if (join(target, directory_length_of(target), set_aside_name, set_aside)) {
                DeleteFileW(set_aside);
            }
            return CommitResult::replaced;
        }
        case Placement::write_failed:
            return CommitResult::write_failed;
        case Placement::log_unchanged:
        case Placement::left_for_recovery:
            break;
    }
    return CommitResult::replace_failed;
}

// No records are followed after the commit here (log_writers_run_alongside), and the commit has
// closed both files already.
void wait_for_whole_last_line(Replacement& /*replacement*/) {}

OldLog wait_for_old_log(FileHandle /*log*/) {
    return OldLog::settled;
}

bool finish_replacement(Replacement& /*replacement*/, FileHandle /*log*/, Appended /*appended*/) {
    return true;
}

void discard_replacement(Replacement& replacement) {
    if (replacement.file >= 0) {
        close_slot(replacement.file);
        replacement.file = -1;
    }
    DeleteFileW(temporary_path);
}

namespace {

bool write_text_to(DWORD which, const char* text, std::size_t size) {
    const HANDLE output = GetStdHandle(which);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        return false;
    }
    // The host's text convention: each LF goes out as CR LF.
    std::size_t start = 0;
    for (std::size_t index = 0; index < size; ++index) {
        if (text[index] == '\n') {
            if (!write_handle(output, text + start, index - start) ||
                !write_handle(output, "\r\n", 2)) {
                return false;
            }
            start = index + 1;
        }
    }
    return write_handle(output, text + start, size - start);
}

}  // namespace

bool write_standard_output(const char* text, std::size_t size) {
    return write_text_to(STD_OUTPUT_HANDLE, text, size);
}

bool write_standard_error(const char* text, std::size_t size) {
    return write_text_to(STD_ERROR_HANDLE, text, size);
}

void exit_process(int status) {
    ExitProcess(static_cast<UINT>(status));
}

}  // namespace platform
