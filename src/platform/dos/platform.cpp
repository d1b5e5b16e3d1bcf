// The platform layer on DOS: the services of int 21h, each checked through the carry flag.
#include "platform/platform.hpp"

#include <cstdint>

#include "platform/stepwise_replacement.hpp"

namespace platform {

namespace {

// The name under which the log waits while its replacement takes its place. It lies in the
// current directory beside "quelvant.!!!"; whenever the log is not under its own name, it is
// complete under this one.
constexpr char set_aside_name[] = "quelvant.old";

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

// The offset of an object in the program's one segment, which is where DOS expects pointers.
std::uint16_t offset_of(const void* object) {
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(object));
}

std::uint16_t service(std::uint8_t function, std::uint8_t subfunction = 0) {
    return static_cast<std::uint16_t>(function << 8 | subfunction);
}

// DOS refuses to open a directory, so a directory never passes for the log or the configuration.
bool open_file(const char* path, std::uint8_t mode, FileHandle& file) {
    DosRegisters registers;
    registers.ax = service(0x3D, mode);
    registers.dx = offset_of(path);
    if (!call_dos(registers)) {
        return false;
    }
    file = registers.ax;
    return true;
}

bool close_handle(FileHandle file) {
    DosRegisters registers;
    registers.ax = service(0x3E);
    registers.bx = static_cast<std::uint16_t>(file);
    return call_dos(registers);
}

// True when the file is gone, whether it was deleted now or was never there.
bool delete_file(const char* path) {
    DosRegisters registers;
    registers.ax = service(0x41);
    registers.dx = offset_of(path);
    return call_dos(registers) || registers.ax == file_not_found;
}

// Whether a file of that name is there. A directory of the name holds no records, so it counts
// as absent here and the rename or delete that meets it fails; a failure that is not "not found"
// (a drive that does not answer) leaves it unknown.
Presence presence_of(const char* path) {
    DosRegisters registers;
    registers.ax = service(0x43, 0x00);  // get attributes
    registers.dx = offset_of(path);
    if (call_dos(registers)) {
        return (registers.cx & directory_attribute) != 0 ? Presence::absent : Presence::present;
    }
    return registers.ax == file_not_found || registers.ax == path_not_found ? Presence::absent
                                                                            : Presence::unknown;
}

bool rename_file(const char* from, const char* to) {
    DosRegisters registers;
    registers.ax = service(0x56);
    registers.dx = offset_of(from);
    registers.di = offset_of(to);  // ES is DS in a .COM program
    return call_dos(registers);
}

bool commit_file(FileHandle file) {
    DosRegisters registers;
    registers.ax = service(0x68);
    registers.bx = static_cast<std::uint16_t>(file);
    return call_dos(registers);
}

// Moves the handle's file pointer `offset` bytes from the place that `origin` names (0 the start,
// 1 where it stands) and gives back where it then stands.
bool seek(FileHandle file, std::uint8_t origin, std::uint32_t offset, std::uint32_t& position) {
    DosRegisters registers;
    registers.ax = service(0x42, origin);
    registers.bx = static_cast<std::uint16_t>(file);
    registers.cx = static_cast<std::uint16_t>(offset >> 16);
    registers.dx = static_cast<std::uint16_t>(offset);
    if (!call_dos(registers)) {
        return false;
    }
    position = static_cast<std::uint32_t>(registers.dx) << 16 | registers.ax;
    return true;
}

// DOS's full name of `path`: drive, directory and name in upper case.
bool true_name(const char* path, char (&name)[128]) {
    DosRegisters registers;
    registers.ax = service(0x60);
    registers.si = offset_of(path);
    registers.di = offset_of(name);
    return call_dos(registers);
}

CommitResult fail_replacement(Replacement& replacement, CommitResult result) {
    delete_file(replacement.temporary_path);
    return result;
}

}  // namespace

bool local_date(CalendarDate& today) {
    DosRegisters registers;
    registers.ax = service(0x2A);  // get date: cannot fail
    call_dos(registers);
    today = CalendarDate{registers.cx, registers.dx >> 8, registers.dx & 0xFF};
    return true;
}

bool open_for_reading(const char* path, FileHandle& file) {
    return open_file(path, 0x00, file);  // read access, compatibility sharing
}

LogOpen open_log(const char* path, FileHandle& file) {
    // Read access, others denied writing while the pass runs (enforced where SHARE is loaded).
    return open_file(path, 0x20, file) ? LogOpen::opened : LogOpen::unavailable;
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

std::ptrdiff_t read(FileHandle file, char* buffer, std::size_t size) {
    DosRegisters registers;
    registers.ax = service(0x3F);
    registers.bx = static_cast<std::uint16_t>(file);
    registers.cx = static_cast<std::uint16_t>(size < largest_transfer ? size : largest_transfer);
    registers.dx = offset_of(buffer);
    if (!call_dos(registers)) {
        return read_failed;
    }
    return registers.ax;
}

// DOS has one file pointer per handle: it goes to `offset` for the read and back afterwards. A
// pointer that cannot be put back fails the read, as the next `read` would start elsewhere.
std::ptrdiff_t read_at(FileHandle file, std::uint64_t offset, char* buffer, std::size_t size) {
    constexpr std::uint8_t from_start = 0;
    constexpr std::uint8_t from_here = 1;
    std::uint32_t resume;
    std::uint32_t unused;
    if (offset > 0xFFFFFFFFu || !seek(file, from_here, 0, resume) ||
        !seek(file, from_start, static_cast<std::uint32_t>(offset), unused)) {
        return read_failed;
    }
    const std::ptrdiff_t got = read(file, buffer, size);
    if (!seek(file, from_start, resume, unused)) {
        return read_failed;
    }
    return got;
}

bool close(FileHandle file) {
    return close_handle(file);
}

// The replacement's steps are commit_replacement's; a cut at any of them leaves the files that
// recovery_step tells what to do with.
bool recover_replacement(const char* temporary_name, const char* target_path) {
    const Presence set_aside = presence_of(set_aside_name);
    if (set_aside == Presence::absent) {
        return true;
    }
    // A log under one of the program's own names is never set aside or put back; the commit
    // refuses it before anything moves.
    if (set_aside == Presence::present && (names_same_file(target_path, set_aside_name) ||
                                           names_same_file(target_path, temporary_name))) {
        return true;
    }
    switch (recovery_step(set_aside, presence_of(temporary_name), presence_of(target_path))) {
        case RecoveryStep::nothing:
            return true;
        case RecoveryStep::finish_replacement:
            if (!rename_file(temporary_name, target_path)) {
                return false;
            }
            // The log is the new one now; a copy that will not go is stale for the next run.
            delete_file(set_aside_name);
            return true;
        case RecoveryStep::delete_set_aside:
            // Deleted before the temporary file exists, so that the three files are never found
            // together after a cut in this run's pass.
            return delete_file(set_aside_name);
        case RecoveryStep::restore_set_aside:
            return rename_file(set_aside_name, target_path);
        case RecoveryStep::refuse:
            break;
    }
    return false;
}

bool create_replacement(const char* temporary_name, const char* target_path,
                        Replacement& replacement) {
    // Creating the file truncates whatever has its name, which must not be the log.
    if (names_same_file(temporary_name, target_path)) {
        return false;
    }
    DosRegisters registers;
    registers.ax = service(0x3C);  // create or truncate
    registers.cx = 0;              // no attributes: an ordinary file
    registers.dx = offset_of(temporary_name);
    if (!call_dos(registers)) {
        return false;
    }
    replacement = Replacement{registers.ax, temporary_name};
    return true;
}

bool write_all(FileHandle file, const char* bytes, std::size_t size) {
    // A write of no bytes would truncate the file, so the loop never makes one.
    while (size > 0) {
        DosRegisters registers;
        registers.ax = service(0x40);
        registers.bx = static_cast<std::uint16_t>(file);
        registers.cx =
            static_cast<std::uint16_t>(size < largest_transfer ? size : largest_transfer);
        registers.dx = offset_of(bytes);
        // DOS reports a full disk as a short write, and then as a write of nothing.
        if (!call_dos(registers) || registers.ax == 0) {
            return false;
        }
        bytes += registers.ax;
        size -= registers.ax;
    }
    return true;
}

bool sync_replacement(Replacement& replacement) {
    return commit_file(replacement.file);
}

// DOS cannot rename onto an existing file, so the log is first renamed aside; at every step a
// complete copy of it exists under a known name: its own, "quelvant.old" or, once the pass has
// finished, "quelvant.!!!".
CommitResult commit_replacement(Replacement& replacement, FileHandle log, const char* target_path) {
    // Under SHARE a file that is open cannot be renamed, so the log is closed before it can be
    // set aside. It was only read: a failed close loses nothing, and the renames that follow are
    // the checks that count.
    close_handle(log);
    // The temporary file reaches the disk before the log moves, so that a power cut leaves the
    // whole new file behind.
    const bool durable = commit_file(replacement.file);
    const bool closed = close_handle(replacement.file);
    replacement.file = -1;
    if (!durable || !closed) {
        return fail_replacement(replacement, CommitResult::write_failed);
    }
    // A "quelvant.old" that is not the log can only be left from a run cut off after its
    // replacement was in place; a log of that name cannot be set aside under it.
    if (names_same_file(target_path, set_aside_name) || !delete_file(set_aside_name)) {
        return fail_replacement(replacement, CommitResult::replace_failed);
    }
    if (!rename_file(target_path, set_aside_name)) {
        return fail_replacement(replacement, CommitResult::replace_failed);
    }
    if (!rename_file(replacement.temporary_path, target_path)) {
        if (rename_file(set_aside_name, target_path)) {
            return fail_replacement(replacement, CommitResult::replace_failed);
        }
        // The log cannot go back either: the files stay as a cut between the renames leaves
        // them, for the next run to finish. Without the temporary file, a new log started by
        // the writer would make the whole old log under "quelvant.old" look stale.
        return CommitResult::replace_failed;
    }
    // The log is replaced; a set-aside copy that will not go is stale, and the next run deletes
    // it before it sets the log aside again.
    delete_file(set_aside_name);
    return CommitResult::replaced;
}

// No other program runs beside this one, so nothing reaches either log after the commit, which
// has closed both files already.
void wait_for_whole_last_line(Replacement& /*replacement*/) {}

OldLog wait_for_old_log(FileHandle /*log*/) {
    return OldLog::settled;
}

bool finish_replacement(Replacement& /*replacement*/, FileHandle /*log*/, Appended /*appended*/) {
    return true;
}

void discard_replacement(Replacement& replacement) {
    if (replacement.file >= 0) {
        close_handle(replacement.file);
        replacement.file = -1;
    }
    delete_file(replacement.temporary_path);
}

namespace {

// DOS text: each LF goes out as CR LF.
bool write_text(FileHandle handle, const char* text, std::size_t size) {
    std::size_t start = 0;
    for (std::size_t index = 0; index < size; ++index) {
        if (text[index] == '\n') {
            if (!write_all(handle, text + start, index - start) ||
                !write_all(handle, "\r\n", 2)) {
                return false;
            }
            start = index + 1;
        }
    }
    return write_all(handle, text + start, size - start);
}

}  // namespace

bool write_standard_output(const char* text, std::size_t size) {
    return write_text(standard_output_handle, text, size);
}

bool write_standard_error(const char* text, std::size_t size) {
    return write_text(standard_error_handle, text, size);
}

void exit_process(int status) {
    DosRegisters registers;
    registers.ax = service(0x4C, static_cast<std::uint8_t>(status));
    call_dos(registers);
    __builtin_unreachable();
}

}  // namespace platform
