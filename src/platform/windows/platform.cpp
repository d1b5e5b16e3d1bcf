// The platform layer on Windows: Win32 file handles used directly, no C runtime streams. Paths
// are the configuration's bytes in the system's ANSI code page, as the user typed them.
#include "platform/platform.hpp"
#include "platform/drive_paths.hpp"

#include <windows.h>

namespace platform {

namespace {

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

// The paths this program builds are the configuration's path and short names beside it; a longer
// one is refused rather than cut.
constexpr int path_capacity = 1024;
using WidePath = wchar_t[path_capacity];

HANDLE native_of(FileHandle file) {
    return reinterpret_cast<HANDLE>(file.native);
}

FileHandle handle_of(HANDLE handle) {
    return FileHandle{reinterpret_cast<std::intptr_t>(handle)};
}

// Whether a failed call says that the path names nothing at all.
bool names_nothing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_INVALID_NAME;
}

// The status of the call that just failed, from GetLastError.
Status failure() {
    const DWORD error = GetLastError();
    return Status{names_nothing(error) ? Problem::absent : Problem::failed, error};
}

Status status_of(BOOL succeeded) {
    return succeeded ? Status{} : failure();
}

bool to_wide(const char* path, WidePath& wide) {
    // Bytes that are no text in the ANSI code page name no file this user could have typed.
    return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide, path_capacity) > 0;
}

// A path that is no text names nothing.
constexpr Status no_such_name{Problem::absent, ERROR_INVALID_NAME};

FileInfo info_from(const BY_HANDLE_FILE_INFORMATION& information) {
    return FileInfo{
        FileIdentity{information.dwVolumeSerialNumber,
                     static_cast<std::uint64_t>(information.nFileIndexHigh) << 32 |
                         information.nFileIndexLow},
        static_cast<std::uint64_t>(information.nFileSizeHigh) << 32 | information.nFileSizeLow,
        information.nNumberOfLinks, false, false,
        (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0};
}

Result<FileInfo> info_of(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information)) {
        return {{}, failure()};
    }
    return {info_from(information), {}};
}

// What `path` names now, a directory too.
Result<FileInfo> info_at_wide(const wchar_t* path) {
    const HANDLE handle = CreateFileW(path, FILE_READ_ATTRIBUTES, share_everything, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return {{}, failure()};
    }
    const Result<FileInfo> found = info_of(handle);
    CloseHandle(handle);
    return found;
}

// Opens a file on a disk. Devices such as NUL or COM1 open by name from any directory, and a
// directory opens not at all without FILE_FLAG_BACKUP_SEMANTICS.
Result<FileHandle> open_disk_file(const char* path, DWORD access, DWORD flags) {
    WidePath wide;
    if (!to_wide(path, wide)) {
        return {{}, no_such_name};
    }
    const HANDLE handle =
        CreateFileW(wide, access, share_everything, nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // A directory is refused as access denied: it is no regular file, like the devices below.
        const Status refused = failure();
        const DWORD attributes = GetFileAttributesW(wide);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return {{}, Status{Problem::not_regular, refused.system_error}};
        }
        return {{}, refused};
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(handle);
        return {{}, Status{Problem::not_regular, 0}};
    }
    return {handle_of(handle), {}};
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

}  // namespace

Result<std::size_t> read(FileHandle file, char* buffer, std::size_t size) {
    const DWORD chunk = size < largest_transfer ? static_cast<DWORD>(size) : largest_transfer;
    DWORD got = 0;
    if (!ReadFile(native_of(file), buffer, chunk, &got, nullptr)) {
        return {0, failure()};
    }
    return {got, {}};
}

Result<std::size_t> read_at(FileHandle file, std::uint64_t offset, char* buffer,
                            std::size_t size) {
    // A read at an offset through a handle opened for plain reads moves its file pointer too, so
    // the pointer is put back where the pass's own reads go on.
    const HANDLE handle = native_of(file);
    LARGE_INTEGER here{};
    LARGE_INTEGER zero{};
    if (offset > 0x7FFFFFFFFFFFFFFFull || !SetFilePointerEx(handle, zero, &here, FILE_CURRENT)) {
        return {0, failure()};
    }
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>(offset);
    place.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD chunk = size < largest_transfer ? static_cast<DWORD>(size) : largest_transfer;
    DWORD got = 0;
    const bool read = ReadFile(handle, buffer, chunk, &got, &place) != 0 ||
                      GetLastError() == ERROR_HANDLE_EOF;
    const Status read_status = read ? Status{} : failure();
    if (!SetFilePointerEx(handle, here, nullptr, FILE_BEGIN)) {
        return {0, read ? failure() : read_status};
    }
    if (!read) {
        return {0, read_status};
    }
    return {got, {}};
}

Status seek(FileHandle file, std::uint64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    return offset > 0x7FFFFFFFFFFFFFFFull
               ? Status{Problem::failed, 0}
               : status_of(SetFilePointerEx(native_of(file), to, nullptr, FILE_BEGIN));
}

Status write_all(FileHandle file, const char* bytes, std::size_t size) {
    return write_handle(native_of(file), bytes, size) ? Status{} : failure();
}

Result<CalendarDate> local_date() {
    SYSTEMTIME now;
    GetLocalTime(&now);  // cannot fail
    return {CalendarDate{now.wYear, now.wMonth, now.wDay}, {}};
}

// The tick count moves in steps of 10 to 16 ms, a fifth of the quiet period the carry-over
// measures; the performance counter is exact to well under a millisecond.
std::int64_t monotonic_milliseconds() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER now;
    // Both succeed on every Windows since XP; the tick count stands in should they not.
    if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0 ||
        !QueryPerformanceCounter(&now)) {
        return static_cast<std::int64_t>(GetTickCount64());
    }
    return now.QuadPart / frequency.QuadPart * 1000 +
           now.QuadPart % frequency.QuadPart * 1000 / frequency.QuadPart;
}

void pause_milliseconds(int milliseconds) {
    Sleep(static_cast<DWORD>(milliseconds));
}

Result<FileHandle> open_for_reading(const char* path, Opening /*opening*/) {
    return open_disk_file(path, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN);
}

Result<FileHandle> create_new(const char* path) {
    WidePath wide;
    if (!to_wide(path, wide)) {
        return {{}, no_such_name};
    }
    const HANDLE handle = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return {{}, failure()};
    }
    return {handle_of(handle), {}};
}

// Appending access alone, without the right to write elsewhere, puts every write at the end,
// beside those of the log's writer.
Result<FileHandle> open_for_appending(const char* path) {
    return open_disk_file(path, GENERIC_READ | FILE_APPEND_DATA | SYNCHRONIZE, 0);
}

Status close(FileHandle file) {
    return status_of(CloseHandle(native_of(file)));
}

Status sync(FileHandle file) {
    return status_of(FlushFileBuffers(native_of(file)));
}

// Holes cost their owner room on the disk here as well as anywhere: nothing to count.
std::uint64_t hole_bytes(FileHandle /*file*/, std::uint64_t /*enough*/) {
    return 0;
}

// The run has the powers of the user who started it, and the files' security descriptors decide
// what it may do: no other user's can be turned against it through a path or its settings.
Result<SecuredPath> secure_log_path(const char* /*path*/) {
    return {SecuredPath{}, {}};
}

Result<Acting> trust_settings(FileHandle /*file*/, std::uint32_t& /*owner*/) {
    return {Acting::as_itself, {}};
}

Status take_on_user(std::uint32_t /*user*/) {
    return Status{Problem::unsupported, ERROR_NOT_SUPPORTED};
}

Result<FileInfo> info(FileHandle file) {
    return info_of(native_of(file));
}

Result<FileInfo> info_at(const char* path) {
    WidePath wide;
    if (!to_wide(path, wide)) {
        return {{}, no_such_name};
    }
    return info_at_wide(wide);
}

Result<std::uint64_t> position(FileHandle file) {
    LARGE_INTEGER here{};
    const LARGE_INTEGER zero{};
    if (!SetFilePointerEx(native_of(file), zero, &here, FILE_CURRENT)) {
        return {{}, failure()};
    }
    return {static_cast<std::uint64_t>(here.QuadPart), {}};
}

// ReplaceFileW itself carries over the security descriptor and the creation time.
Status carry_attributes(FileHandle original, const char* /*original_path*/,
                        FileHandle /*replacement*/, const char* replacement_path) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(native_of(original), &information)) {
        return failure();
    }
    WidePath wide;
    if (!to_wide(replacement_path, wide)) {
        return no_such_name;
    }
    return status_of(SetFileAttributesW(
        wide, (information.dwFileAttributes & kept_attributes) | FILE_ATTRIBUTE_ARCHIVE));
}

Status lock(FileHandle file, std::int64_t deadline) {
    constexpr DWORD poll_milliseconds = 10;
    for (;;) {
        OVERLAPPED place{};
        place.OffsetHigh = lock_offset_high;
        if (LockFileEx(native_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                       0, &place)) {
            return Status{};
        }
        if (GetLastError() != ERROR_LOCK_VIOLATION) {
            return failure();
        }
        if (monotonic_milliseconds() >= deadline) {
            return Status{Problem::timed_out, ERROR_LOCK_VIOLATION};
        }
        Sleep(poll_milliseconds);
    }
}

Status unlock(FileHandle file) {
    OVERLAPPED place{};
    place.OffsetHigh = lock_offset_high;
    return status_of(UnlockFileEx(native_of(file), 0, 1, 0, &place));
}

// A directory takes no byte-range lock: a mutex named after the directory's identity stands for
// it, the same for every path that leads there, in every session. Windows lets it go with the
// process, however the run ends, and the next waiter then gets it as abandoned.
Result<FileHandle> lock_directory(const char* directory, std::int64_t deadline) {
    const Result<FileInfo> found = info_at(directory);
    if (!found.ok()) {
        return {{}, found.status};
    }
    constexpr wchar_t prefix[] = L"Global\\quelvant-";
    constexpr std::size_t prefix_length = sizeof prefix / sizeof prefix[0] - 1;
    wchar_t name[prefix_length + 16 + 1 + 16 + 1];
    std::size_t length = 0;
    for (; length < prefix_length; ++length) {
        name[length] = prefix[length];
    }
    const auto append_hex = [&](std::uint64_t value) {
        for (int shift = 60; shift >= 0; shift -= 4) {
            name[length++] = L"0123456789abcdef"[(value >> shift) & 0xF];
        }
    };
    append_hex(found.value.identity.volume);
    name[length++] = L'-';
    append_hex(found.value.identity.index);
    name[length] = L'\0';
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    if (mutex == nullptr) {
        return {{}, failure()};
    }
    const std::int64_t left = deadline - monotonic_milliseconds();
    const DWORD waited = WaitForSingleObject(mutex, left > 0 ? static_cast<DWORD>(left) : 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        return {handle_of(mutex), {}};
    }
    const Status timed_out =
        waited == WAIT_TIMEOUT ? Status{Problem::timed_out, WAIT_TIMEOUT} : failure();
    CloseHandle(mutex);
    return {{}, timed_out};
}

void unlock_directory(FileHandle lock) {
    ReleaseMutex(native_of(lock));
    CloseHandle(native_of(lock));
}

Presence presence(const char* path) {
    WidePath wide;
    if (!to_wide(path, wide)) {
        return Presence::absent;
    }
    const DWORD attributes = GetFileAttributesW(wide);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Presence::absent : Presence::present;
    }
    return names_nothing(GetLastError()) ? Presence::absent : Presence::unknown;
}

bool names_same_file(const char* first, const char* second) {
    const Result<FileInfo> first_found = info_at(first);
    const Result<FileInfo> second_found = info_at(second);
    if (!first_found.ok() || !second_found.ok()) {
        const Status& missing = first_found.ok() ? second_found.status : first_found.status;
        return missing.problem != Problem::absent;
    }
    return first_found.value.identity == second_found.value.identity;
}

bool full_name(const char* path, char* name, std::size_t capacity) {
    const DWORD length = GetFullPathNameA(path, static_cast<DWORD>(capacity), name, nullptr);
    return length > 0 && length < capacity;
}

// Everything up to the last "\", "/" or drive colon, which covers "C:\QZ\QZ.LOG", "C:QZ.LOG",
// "logs/qz.log" and "\\server\share\qz.log". Found among the characters, not the bytes: in a
// double-byte code page a backslash's byte can be the second half of another character.
std::size_t directory_part_length(const char* path) {
    WidePath wide;
    if (!to_wide(path, wide)) {
        return 0;
    }
    int length = 0;
    for (int index = 0; wide[index] != L'\0'; ++index) {
        if (wide[index] == L'\\' || wide[index] == L'/' || wide[index] == L':') {
            length = index + 1;
        }
    }
    if (length == 0) {
        return 0;
    }
    const int bytes = WideCharToMultiByte(CP_ACP, 0, wide, length, nullptr, 0, nullptr, nullptr);
    return bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

bool directory_of(const char* path, char* directory, std::size_t capacity) {
    return dotted_directory(path, directory_part_length(path), directory, capacity);
}

// One volume, as ReplaceFileW and every rename require.
bool rename_reaches(const char* from, const char* to) {
    const Result<FileInfo> here = info_at(from);
    const Result<FileInfo> there = info_at(to);
    return here.ok() && there.ok() && here.value.identity.volume == there.value.identity.volume;
}

// Never a copy: a copy is not one step.
Status rename(const char* from, const char* to) {
    WidePath wide_from;
    WidePath wide_to;
    if (!to_wide(from, wide_from) || !to_wide(to, wide_to)) {
        return no_such_name;
    }
    return status_of(MoveFileExW(wide_from, wide_to, MOVEFILE_WRITE_THROUGH));
}

Status exchange(const char* /*first*/, const char* /*second*/) {
    return Status{Problem::unsupported, ERROR_NOT_SUPPORTED};
}

// ERROR_UNABLE_TO_REMOVE_REPLACED, ERROR_UNABLE_TO_MOVE_REPLACEMENT (given a backup name) and
// every other error, a sharing violation among them, leave both files under their own names;
// ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 leaves the target under the backup name.
Status replace_keeping_backup(const char* target, const char* replacement, const char* backup) {
    WidePath wide_target;
    WidePath wide_replacement;
    WidePath wide_backup;
    if (!to_wide(target, wide_target) || !to_wide(replacement, wide_replacement) ||
        !to_wide(backup, wide_backup)) {
        return no_such_name;
    }
    if (ReplaceFileW(wide_target, wide_replacement, wide_backup, 0, nullptr, nullptr)) {
        return Status{};
    }
    const DWORD error = GetLastError();
    return Status{error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 ? Problem::half_done : Problem::failed,
                  error};
}

Status remove(const char* path) {
    WidePath wide;
    if (!to_wide(path, wide)) {
        return no_such_name;
    }
    return status_of(DeleteFileW(wide));
}

// MOVEFILE_WRITE_THROUGH and ReplaceFileW return once the rename is on the disk.
Status sync_directory(const char* /*directory*/) {
    return Status{};
}

// A handle alone does not tell who else holds the file open for writing; its name does
// (writers_holding).
bool others_may_write(FileHandle /*file*/) {
    return true;
}

// An open that lets others share only its reading fails with a sharing violation while any handle
// has the file open to write, append or delete it, and succeeds beside handles that only read it
// sharing reading (this run's). Wine 8 grants no opportunistic lock, which would tell as much.
Presence writers_holding(const char* path) {
    WidePath wide;
    if (!to_wide(path, wide)) {
        return Presence::absent;
    }
    const HANDLE handle = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return Presence::absent;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION) {
        return Presence::present;
    }
    return names_nothing(error) ? Presence::absent : Presence::unknown;
}

Status write_standard(Stream stream, const char* bytes, std::size_t size) {
    const HANDLE handle = GetStdHandle(stream == Stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return Status{Problem::failed, ERROR_INVALID_HANDLE};
    }
    return write_handle(handle, bytes, size) ? Status{} : failure();
}

bool standard_error_is_terminal() {
    // A console answers GetConsoleMode; a pipe or a file does not.
    DWORD mode = 0;
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           GetConsoleMode(handle, &mode) != 0;
}

void describe_system_error(std::uint32_t code, char* text, std::size_t capacity) {
    if (capacity == 0) {
        return;
    }
    // In the ANSI code page, like the paths. The system ends its sentence with a full stop and a
    // line end, which the reason line has no use for.
    DWORD length = code == 0 ? 0
                             : FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM |
                                                  FORMAT_MESSAGE_IGNORE_INSERTS,
                                              nullptr, code, 0, text,
                                              static_cast<DWORD>(capacity), nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == ' ' || text[length - 1] == '.')) {
        --length;
    }
    text[length < capacity ? length : capacity - 1] = '\0';
}

}  // namespace platform
