// The platform layer on DOS: the services of int 21h, each checked through the carry flag.
#include "platform/platform.hpp"
#include "platform/drive_paths.hpp"

#include <cstdint>


namespace platform {

namespace {

constexpr std::uint16_t standard_output_handle = 1;
constexpr std::uint16_t standard_error_handle = 2;
constexpr std::uint16_t file_not_found = 2;
constexpr std::uint16_t path_not_found = 3;
constexpr std::uint16_t directory_attribute = 0x10;
// A DOS call moves fewer than 64 KiB, its count being one register.
constexpr std::size_t largest_transfer = 0x8000;

struct DosRegisters {
    std::uint16_t ax = 0;
    std::uint16_t bx = 0;
    std::uint16_t cx = 0;
    std::uint16_t dx = 0;
    std::uint16_t si = 0;
    std::uint16_t di = 0;
};

// Calls DOS with the given registers and gives back the ones it returns; true when the carry
// flag says the call succeeded.
bool call_dos(DosRegisters& registers) {
    bool carry;
    asm volatile("int $0x21"
                 : "=@ccc"(carry), "+a"(registers.ax), "+b"(registers.bx), "+c"(registers.cx),
                   "+d"(registers.dx), "+S"(registers.si), "+D"(registers.di)
                 :
                 : "memory");
    return !carry;
}

// The offset of an object in the data segment, where DS and ES point (start.cpp) and where DOS
// takes the buffers and names it is given: every object the code names lies there, constants and
// the stack too.
std::uint16_t offset_of(const void* object) {
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(object));
}

std::uint16_t service(std::uint8_t function, std::uint8_t subfunction = 0) {
    return static_cast<std::uint16_t>(function << 8 | subfunction);
}

// The status of a call that failed: DOS gives its error code in AX.
Status failure(const DosRegisters& registers) {
    const Problem problem = registers.ax == file_not_found || registers.ax == path_not_found
                                ? Problem::absent
                                : Problem::failed;
    return Status{problem, registers.ax};
}

Status call(DosRegisters& registers) {
    return call_dos(registers) ? Status{} : failure(registers);
}

std::uint16_t handle_register(FileHandle file) {
    return static_cast<std::uint16_t>(file.native);
}

// DOS refuses to open a directory, so a directory never passes for the log or the configuration.
Result<FileHandle> open_file(const char* path, std::uint8_t mode) {
    DosRegisters registers;
    registers.ax = service(0x3D, mode);
    registers.dx = offset_of(path);
    if (!call_dos(registers)) {
        return {{}, failure(registers)};
    }
    return {FileHandle{registers.ax}, {}};
}

// Moves the handle's file pointer `offset` bytes from the place that `origin` names (0 the start,
// 1 where it stands) and gives back where it then stands.
bool seek(FileHandle file, std::uint8_t origin, std::uint32_t offset, std::uint32_t& position) {
    DosRegisters registers;
    registers.ax = service(0x42, origin);
    registers.bx = handle_register(file);
    registers.cx = static_cast<std::uint16_t>(offset >> 16);
    registers.dx = static_cast<std::uint16_t>(offset);
    if (!call_dos(registers)) {
        return false;
    }
    position = static_cast<std::uint32_t>(registers.dx) << 16 | registers.ax;
    return true;
}

// DOS's full name of `path`: drive, directory and name in upper case, in 128 bytes at the most.
bool true_name(const char* path, char* name) {
    DosRegisters registers;
    registers.ax = service(0x60);
    registers.si = offset_of(path);
    registers.di = offset_of(name);
    return call_dos(registers);
}

Status rename_file(const char* from, const char* to) {
    DosRegisters registers;
    registers.ax = service(0x56);
    registers.dx = offset_of(from);
    registers.di = offset_of(to);  // ES:DI, and ES is DS
    return call(registers);
}

constexpr Status unsupported{Problem::unsupported, 1};  // DOS's "invalid function"

// DOS's code for a disk without room, which it gives with its extended errors; a write that
// does not fit comes back short instead, so the layer names it so itself.
constexpr std::uint16_t insufficient_disk_space = 39;

// What DOS's error codes (int 21h's, in AX with the carry set) mean, in the words DOS's own
// messages use.
struct DosErrorMeaning {
    std::uint16_t code;
    const char* words;
};

constexpr DosErrorMeaning dos_error_meanings[] = {
    {1, "Invalid function"},
    {2, "File not found"},
    {3, "Path not found"},
    {4, "Too many open files"},
    {5, "Access denied"},
    {6, "Invalid handle"},
    {8, "Insufficient memory"},
    {12, "Invalid access code"},
    {15, "Invalid drive"},
    {16, "Attempt to remove the current directory"},
    {17, "Not same device"},
    {18, "No more files"},
    {19, "Write protect error"},
    {21, "Drive not ready"},
    {23, "Data error (CRC)"},
    {25, "Seek error"},
    {27, "Sector not found"},
    {29, "Write fault"},
    {30, "Read fault"},
    {31, "General failure"},
    {32, "Sharing violation"},
    {33, "Lock violation"},
    {insufficient_disk_space, "Insufficient disk space"},
    {80, "File exists"},
    {82, "Cannot make directory entry"},
};

}  // namespace

Result<std::size_t> read(FileHandle file, char* buffer, std::size_t size) {
    DosRegisters registers;
    registers.ax = service(0x3F);
    registers.bx = handle_register(file);
    registers.cx = static_cast<std::uint16_t>(size < largest_transfer ? size : largest_transfer);
    registers.dx = offset_of(buffer);
    if (!call_dos(registers)) {
        return {0, failure(registers)};
    }
    return {registers.ax, {}};
}

// DOS has one file pointer per handle: it goes to `offset` for the read and back afterwards. A
// pointer that cannot be put back fails the read, as the next `read` would start elsewhere.
Result<std::size_t> read_at(FileHandle file, std::uint64_t offset, char* buffer,
                            std::size_t size) {
    constexpr std::uint8_t from_start = 0;
    constexpr std::uint8_t from_here = 1;
    constexpr Status seek_error{Problem::failed, 25};
    std::uint32_t resume;
    std::uint32_t unused;
    if (offset > 0xFFFFFFFFu || !seek(file, from_here, 0, resume) ||
        !seek(file, from_start, static_cast<std::uint32_t>(offset), unused)) {
        return {0, seek_error};
    }
    const Result<std::size_t> got = read(file, buffer, size);
    if (!seek(file, from_start, resume, unused)) {
        return {0, seek_error};
    }
    return got;
}

Status write_all(FileHandle file, const char* bytes, std::size_t size) {
    // A write of no bytes would truncate the file, so the loop never makes one.
    while (size > 0) {
        DosRegisters registers;
        registers.ax = service(0x40);
        registers.bx = handle_register(file);
        registers.cx =
            static_cast<std::uint16_t>(size < largest_transfer ? size : largest_transfer);
        registers.dx = offset_of(bytes);
        // DOS reports a full disk as a short write, and then as a write of nothing.
        if (!call_dos(registers)) {
            return failure(registers);
        }
        if (registers.ax == 0) {
            return Status{Problem::failed, insufficient_disk_space};
        }
        bytes += registers.ax;
        size -= registers.ax;
    }
    return {};
}

Result<CalendarDate> local_date() {
    DosRegisters registers;
    registers.ax = service(0x2A);  // get date: cannot fail
    call_dos(registers);
    return {CalendarDate{registers.cx, registers.dx >> 8, registers.dx & 0xFF}, {}};
}

// Nothing on DOS waits: it runs one program at a time.
std::int64_t monotonic_milliseconds() {
    return 0;
}

void pause_milliseconds(int /*milliseconds*/) {}

Result<FileHandle> open_for_reading(const char* path, Opening opening) {
    // Read access; for the log, others denied writing while the pass runs (enforced where SHARE
    // is loaded), else compatibility sharing.
    return open_file(path, opening == Opening::log ? 0x20 : 0x00);
}

Result<FileHandle> create_new(const char* path) {
    DosRegisters registers;
    registers.ax = service(0x5B);  // create a new file: fails where the name is taken
    registers.cx = 0;              // no attributes: an ordinary file
    registers.dx = offset_of(path);
    if (!call_dos(registers)) {
        return {{}, failure(registers)};
    }
    return {FileHandle{registers.ax}, {}};
}

Result<FileHandle> open_for_appending(const char* /*path*/) {
    return {{}, unsupported};
}

Status close(FileHandle file) {
    DosRegisters registers;
    registers.ax = service(0x3E);
    registers.bx = handle_register(file);
    return call(registers);
}

Status sync(FileHandle file) {
    DosRegisters registers;
    registers.ax = service(0x68);
    registers.bx = handle_register(file);
    return call(registers);
}

// DOS has one user, who owns every file.
std::uint64_t hole_bytes(FileHandle /*file*/, std::uint64_t /*enough*/) {
    return 0;
}

Result<SecuredPath> secure_log_path(const char* /*path*/) {
    return {SecuredPath{}, {}};
}

Result<Acting> trust_settings(FileHandle /*file*/, std::uint32_t& /*owner*/) {
    return {Acting::as_itself, {}};
}

Status take_on_user(std::uint32_t /*user*/) {
    return unsupported;
}

// DOS files have no identity beyond their names (capabilities.file_identity).
Result<FileInfo> info(FileHandle /*file*/) {
    return {{}, unsupported};
}

Result<FileInfo> info_at(const char* /*path*/) {
    return {{}, unsupported};
}

Result<std::uint64_t> position(FileHandle file) {
    std::uint32_t here;
    if (!seek(file, 1, 0, here)) {
        return {{}, Status{Problem::failed, 0}};
    }
    return {here, {}};
}

// A new DOS file is an ordinary one, which is what a log is.
Status carry_attributes(FileHandle /*original*/, const char* /*original_path*/,
                        FileHandle /*replacement*/, const char* /*replacement_path*/) {
    return Status{};
}

// Nothing else runs, so nothing needs locking (capabilities.locks).
Status lock(FileHandle /*file*/, std::int64_t /*deadline*/) {
    return Status{};
}

Status unlock(FileHandle /*file*/) {
    return Status{};
}

Result<FileHandle> lock_directory(const char* /*directory*/, std::int64_t /*deadline*/) {
    return {{}, unsupported};
}

void unlock_directory(FileHandle /*lock*/) {}

// A failure that is not "not found" (a drive that does not answer) leaves it unknown.
Presence presence(const char* path) {
    DosRegisters registers;
    registers.ax = service(0x43, 0x00);  // get attributes
    registers.dx = offset_of(path);
    if (call_dos(registers)) {
        return (registers.cx & directory_attribute) != 0 ? Presence::absent : Presence::present;
    }
    return registers.ax == file_not_found || registers.ax == path_not_found ? Presence::absent
                                                                            : Presence::unknown;
}

bool names_same_file(const char* first, const char* second) {
    char first_name[128];
    char second_name[128];
    if (!true_name(first, first_name) || !true_name(second, second_name)) {
        // A name DOS cannot resolve might be either; only a rename could tell, too late.
        return true;
    }
    for (int index = 0; first_name[index] == second_name[index]; ++index) {
        if (first_name[index] == '\0') {
            return true;
        }
    }
    return false;
}

bool full_name(const char* path, char* name, std::size_t capacity) {
    return capacity >= 128 && true_name(path, name);
}

std::size_t directory_part_length(const char* path) {
    std::size_t length = 0;
    for (std::size_t index = 0; path[index] != '\0'; ++index) {
        if (path[index] == '\\' || path[index] == '/' || path[index] == ':') {
            length = index + 1;
        }
    }
    return length;
}

bool directory_of(const char* path, char* directory, std::size_t capacity) {
    return dotted_directory(path, directory_part_length(path), directory, capacity);
}

// Within one drive DOS renames across directories; across drives the rename fails, which is
// where the run says it cannot replace the log.
bool rename_reaches(const char* /*from*/, const char* /*to*/) {
    return true;
}

Status rename(const char* from, const char* to) {
    return rename_file(from, to);
}

Status exchange(const char* /*first*/, const char* /*second*/) {
    return unsupported;
}

// DOS cannot rename onto an existing file: the target is renamed aside first, and then the
// replacement takes its name.
Status replace_keeping_backup(const char* target, const char* replacement, const char* backup) {
    const Status set_aside = rename_file(target, backup);
    if (!set_aside.ok()) {
        return set_aside;
    }
    const Status renamed = rename_file(replacement, target);
    return renamed.ok() ? renamed : Status{Problem::half_done, renamed.system_error};
}

Status remove(const char* path) {
    DosRegisters registers;
    registers.ax = service(0x41);
    registers.dx = offset_of(path);
    return call(registers);
}

// Each rename is on the disk once DOS returns from it.
Status sync_directory(const char* /*directory*/) {
    return Status{};
}

bool others_may_write(FileHandle /*file*/) {
    return false;
}

Presence writers_holding(const char* /*path*/) {
    return Presence::unknown;
}

Status write_standard(Stream stream, const char* bytes, std::size_t size) {
    return write_all(
        FileHandle{stream == Stream::output ? standard_output_handle : standard_error_handle},
        bytes, size);
}

void describe_system_error(std::uint32_t code, char* text, std::size_t capacity) {
    if (capacity == 0) {
        return;
    }
    const char* words = "";
    for (const DosErrorMeaning& meaning : dos_error_meanings) {
        if (meaning.code == code) {
            words = meaning.words;
        }
    }
    std::size_t length = 0;
    while (words[length] != '\0' && length + 1 < capacity) {
        text[length] = words[length];
        ++length;
    }
    text[length] = '\0';
}

}  // namespace platform
