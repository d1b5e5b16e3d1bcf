// STACK.COM, a helper of the DOS tests: runs a program the way COMMAND.COM does and tells how deep
// its stack went. "STACK <from> <program> <its arguments>" paints all the memory that DOS could
// give the program with one byte, runs it, notes the data segment it ends with (DS, at its call
// to end), and then writes "stack low <offset>" to standard output: the lowest offset at or above
// <from> in that segment that no longer holds the paint, where the deepest push reached. Its exit
// status is the program's.
//
// "STACK <from> <program> ..." with <from> of the form "=<paragraphs>" instead leaves the program
// only that many paragraphs of memory (its environment's included), which shows what the program
// does with too little; it then writes nothing of the stack.
#include <cstddef>
#include <cstdint>

// Kept in the code segment, which is the data segment in this .COM file: the handler that watches
// the program's calls reads them through CS, whatever DS is when it runs. In .data, as DOS leaves
// zero-filled data as garbage and this file has nothing to clear it.
extern "C" {
[[gnu::section(".data.watch")]] std::uint16_t previous_dos_vector[2] = {};  // offset, segment
[[gnu::section(".data.watch")]] std::uint16_t ended_data_segment = 0;
[[gnu::section(".data.watch")]] std::uint16_t saved_stack_segment = 0;
[[gnu::section(".data.watch")]] std::uint16_t saved_stack_pointer = 0;
void watch_dos_calls();
}

namespace {

constexpr std::uint8_t paint = 0xA5;
// The paragraphs this helper keeps for itself: its one segment, stack included.
constexpr std::uint16_t own_paragraphs = 0x1000;

struct Registers {
    std::uint16_t ax = 0;
    std::uint16_t bx = 0;
    std::uint16_t cx = 0;
    std::uint16_t dx = 0;
    std::uint16_t es = 0;
};

// int 21h with ES as given; true when the carry flag is clear.
bool call_dos(Registers& registers) {
    bool carry;
    asm volatile(
        "pushw %%es\n\t"
        "movw %[es], %%es\n\t"
        "int $0x21\n\t"
        "movw %%es, %[es]\n\t"
        "popw %%es"
        : "=@ccc"(carry), "+a"(registers.ax), "+b"(registers.bx), "+c"(registers.cx),
          "+d"(registers.dx), [es] "+r"(registers.es)
        :
        : "memory");
    return !carry;
}

std::uint16_t own_segment() {
    std::uint16_t segment;
    asm volatile("movw %%cs, %0" : "=r"(segment));
    return segment;
}

std::uint16_t offset_of(const void* object) {
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(object));
}

void fill(std::uint16_t segment, std::uint16_t count) {
    asm volatile(
        "pushw %%es\n\t"
        "movw %[segment], %%es\n\t"
        "xorw %%di, %%di\n\t"
        "rep stosb %%al, %%es:(%%di)\n\t"
        "popw %%es"
        : "+c"(count)
        : [segment] "r"(segment), "a"(paint)
        : "di", "memory");
}

std::uint8_t byte_at(std::uint16_t segment, std::uint16_t offset) {
    std::uint32_t value;
    asm volatile(
        "pushw %%fs\n\t"
        "movw %[segment], %%fs\n\t"
        "movzbl %%fs:(%[offset]), %[value]\n\t"
        "popw %%fs"
        : [value] "=r"(value)
        : [segment] "r"(segment), [offset] "r"(static_cast<std::uint32_t>(offset))
        : "memory");
    return static_cast<std::uint8_t>(value);
}

// Paints every paragraph of `paragraphs` from `segment`, 4 KiB at a time.
void paint_memory(std::uint16_t segment, std::uint16_t paragraphs) {
    while (paragraphs > 0) {
        const std::uint16_t part = paragraphs < 0x100 ? paragraphs : 0x100;
        fill(segment, static_cast<std::uint16_t>(part * 16));
        segment = static_cast<std::uint16_t>(segment + part);
        paragraphs = static_cast<std::uint16_t>(paragraphs - part);
    }
}

// The largest block DOS has free: its segment and paragraphs, taken.
bool take_largest(std::uint16_t& segment, std::uint16_t& paragraphs) {
    Registers asked;
    asked.ax = 0x4800;
    asked.bx = 0xFFFF;
    call_dos(asked);  // fails, and says how much there is
    Registers taken;
    taken.ax = 0x4800;
    taken.bx = asked.bx;
    if (!call_dos(taken)) {
        return false;
    }
    segment = taken.ax;
    paragraphs = asked.bx;
    return true;
}

bool release(std::uint16_t segment) {
    Registers registers;
    registers.ax = 0x4900;
    registers.es = segment;
    return call_dos(registers);
}

// Points int 21h at segment:offset; DOS says nothing of how that went.
void set_dos_vector(std::uint16_t segment, std::uint16_t offset) {
    asm volatile(
        "pushw %%ds\n\t"
        "movw %[segment], %%ds\n\t"
        "int $0x21\n\t"
        "popw %%ds"
        :
        : "a"(std::uint16_t{0x2521}), "d"(offset), [segment] "r"(segment)
        : "memory");
}

struct ExecBlock {
    std::uint16_t environment;
    std::uint16_t tail_offset;
    std::uint16_t tail_segment;
    std::uint16_t first_fcb_offset;
    std::uint16_t first_fcb_segment;
    std::uint16_t second_fcb_offset;
    std::uint16_t second_fcb_segment;
} __attribute__((packed));

// Runs `program` with `tail` (its length, its characters and a CR): DOS 2 lost every register
// but CS and IP over this call, so the stack is put back by hand, the whole of ESP as the code
// addresses through it. False when DOS would not run it.
bool execute(const char* program, const unsigned char* tail) {
    const std::uint16_t segment = own_segment();
    ExecBlock block{0, offset_of(tail), segment, 0x5C, segment, 0x6C, segment};
    const std::uint16_t block_offset = offset_of(&block);
    std::uint16_t program_offset = offset_of(program);
    bool carry;
    // The block's offset is read before the pushes, as the compiler may have put it on the stack.
    asm volatile(
        "movw %[block], %%bx\n\t"
        "pushl %%ebp\n\t"
        "pushw %%ds\n\t"
        "pushw %%es\n\t"
        "movw %%cs, %%ax\n\t"
        "movw %%ax, %%es\n\t"
        "movw %%ss, %%cs:saved_stack_segment\n\t"
        "movw %%sp, %%cs:saved_stack_pointer\n\t"
        "movw $0x4b00, %%ax\n\t"
        "int $0x21\n\t"
        "cli\n\t"
        "movw %%cs:saved_stack_segment, %%ss\n\t"
        "movzwl %%cs:saved_stack_pointer, %%esp\n\t"
        "sti\n\t"
        "popw %%es\n\t"
        "popw %%ds\n\t"
        "popl %%ebp"
        : "=@ccc"(carry), "+d"(program_offset)
        : [block] "m"(block_offset)
        : "eax", "ebx", "ecx", "esi", "edi", "memory");
    return !carry;
}

bool write_text(const char* text) {
    std::uint16_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    Registers registers;
    registers.ax = 0x4000;
    registers.bx = 1;
    registers.cx = length;
    registers.dx = offset_of(text);
    registers.es = own_segment();
    return call_dos(registers) && registers.ax == length;
}

char* decimal(std::uint16_t value, char* end) {
    *--end = '\0';
    do {
        *--end = static_cast<char>('0' + value % 10);
        value = static_cast<std::uint16_t>(value / 10);
    } while (value != 0);
    return end;
}

bool is_blank(char character) {
    return character == ' ' || character == '\t';
}

// The lowest offset from `from` up in `segment` that lost its paint (0xFFFF where none did).
std::uint16_t lowest_touched(std::uint16_t segment, std::uint16_t from) {
    std::uint16_t offset = from;
    while (offset < 0xFFFF && byte_at(segment, offset) == paint) {
        ++offset;
    }
    return offset;
}

// Leaves the next program `paragraphs` of memory: takes all but that, which the program's
// environment and then the program get. False when there is not that much.
bool leave_only(std::uint16_t paragraphs) {
    std::uint16_t segment;
    std::uint16_t available;
    if (!take_largest(segment, available) || available <= paragraphs) {
        return false;
    }
    Registers shrink;
    shrink.ax = 0x4A00;
    shrink.bx = static_cast<std::uint16_t>(available - paragraphs - 1);  // its header's paragraph
    shrink.es = segment;
    return call_dos(shrink);
}

}  // namespace

// Status 255 when the helper itself could not do its part.
extern "C" int measure_stack() {
    // The command tail: its length at 0x80, then "<from> <program> <its arguments>".
    const unsigned char* prefix_tail = reinterpret_cast<const unsigned char*>(0x80);
    char words[128];
    std::uint16_t length = prefix_tail[0] < 127 ? prefix_tail[0] : 127;
    for (std::uint16_t index = 0; index < length; ++index) {
        words[index] = static_cast<char>(prefix_tail[1 + index]);
    }
    words[length] = '\0';
    std::uint16_t at = 0;
    while (at < length && is_blank(words[at])) {
        ++at;
    }
    const bool limited = words[at] == '=';
    at = static_cast<std::uint16_t>(at + (limited ? 1 : 0));
    std::uint16_t from = 0;
    for (; at < length && words[at] >= '0' && words[at] <= '9'; ++at) {
        from = static_cast<std::uint16_t>(from * 10 + (words[at] - '0'));
    }
    while (at < length && is_blank(words[at])) {
        ++at;
    }
    const char* program = words + at;
    while (at < length && !is_blank(words[at])) {
        ++at;
    }
    unsigned char tail[128];
    std::uint16_t tail_length = 0;
    for (std::uint16_t index = at; index < length; ++index) {
        tail[1 + tail_length++] = static_cast<unsigned char>(words[index]);
    }
    words[at] = '\0';
    tail[0] = static_cast<unsigned char>(tail_length);
    tail[1 + tail_length] = '\r';

    Registers shrink;
    shrink.ax = 0x4A00;
    shrink.bx = own_paragraphs;
    shrink.es = own_segment();
    if (!call_dos(shrink)) {
        return 255;
    }
    if (limited) {
        if (!leave_only(from) || !execute(program, tail)) {
            return 255;
        }
    } else {
        std::uint16_t segment;
        std::uint16_t paragraphs;
        if (!take_largest(segment, paragraphs)) {
            return 255;
        }
        paint_memory(segment, paragraphs);
        if (!release(segment)) {
            return 255;
        }
        Registers vector;
        vector.ax = 0x3521;
        call_dos(vector);
        previous_dos_vector[0] = vector.bx;
        previous_dos_vector[1] = vector.es;
        set_dos_vector(own_segment(), offset_of(reinterpret_cast<const void*>(&watch_dos_calls)));
        const bool ran = execute(program, tail);
        set_dos_vector(previous_dos_vector[1], previous_dos_vector[0]);
        if (!ran || ended_data_segment == 0) {
            return 255;
        }
        char number[8];
        if (!write_text("\r\nstack low ") ||
            !write_text(
                decimal(lowest_touched(ended_data_segment, from), number + sizeof number)) ||
            !write_text("\r\n")) {
            return 255;
        }
    }
    Registers ended;
    ended.ax = 0x4D00;
    call_dos(ended);
    return ended.ax & 0xFF;
}

// The handler put before DOS's own for the program's run: it notes DS at the call that ends the
// program and passes every call on, touching no register but the flags, which DOS does not read,
// and nothing on the stack.
asm(R"(
    .section .text.watch,"ax",@progbits
    .globl watch_dos_calls
watch_dos_calls:
    cmpb $0x4c, %ah
    jne 1f
    movw %ds, %cs:ended_data_segment
1:
    ljmpw *%cs:previous_dos_vector
)");

asm(R"(
    .section .text.start,"ax",@progbits
    .globl _start
_start:
    movzwl %sp, %esp
    calll measure_stack
    movb $0x4c, %ah
    int $0x21
)");
