// Start-up of the .COM program. DOS loads the file at offset 0x100 of one segment, points every
// segment register at it, the stack at its top, and jumps to the first byte; the start code then
// gives the data and the stack a segment of their own (quelvant.ld) before any C++ runs.
#include <cstddef>
#include <cstdint>
#include <cstring>

// In a freestanding build main is an ordinary function, which the start-up calls.
int main(int argument_count, char* arguments[]);

// Defined by the linker script.
using Initializer = void (*)();
extern "C" Initializer quelvant_init_array_start[];
extern "C" Initializer quelvant_init_array_end[];

// The command tail, copied out of the program segment prefix by the start code, which lies
// outside the data segment: a count, then that many characters and a CR.
extern "C" unsigned char quelvant_command_tail[128];
unsigned char quelvant_command_tail[128];

namespace {

// DOS hands the program its command line as one string of at most 127 characters; main takes it
// as C's words, split at blanks and tabs, so that every build reads it one way.
constexpr std::size_t command_tail_capacity = 127;
constexpr int word_capacity = command_tail_capacity / 2 + 1;

char program_name[] = "QUELVANT";
char tail_words[command_tail_capacity + 1];
char* words[word_capacity + 2];

bool is_separator(char character) {
    return character == ' ' || character == '\t';
}

int split_command_tail() {
    std::size_t length = quelvant_command_tail[0];
    if (length > command_tail_capacity) {
        length = command_tail_capacity;
    }
    std::memcpy(tail_words, quelvant_command_tail + 1, length);
    tail_words[length] = '\0';
    int count = 0;
    words[count++] = program_name;
    for (std::size_t index = 0; index < length; ++index) {
        if (is_separator(tail_words[index]) || tail_words[index] == '\r') {
            tail_words[index] = '\0';
        } else if (index == 0 || tail_words[index - 1] == '\0') {
            words[count++] = tail_words + index;
        }
    }
    words[count] = nullptr;
    return count;
}

// Ends the program with `status`: what returning from main means on DOS.
[[noreturn]] void exit_with(int status) {
    asm volatile("int $0x21" : : "a"(static_cast<std::uint16_t>(0x4C00 | (status & 0xFF))));
    __builtin_unreachable();
}

}  // namespace

// Called by _start with the data segment in place, cleared and holding the command tail.
extern "C" [[noreturn]] void start_program() {
    for (Initializer* initializer = quelvant_init_array_start;
         initializer != quelvant_init_array_end; ++initializer) {
        (*initializer)();
    }
    const int word_count = split_command_tail();
    exit_with(main(word_count, words));
}

// The data segment starts quelvant_data_paragraph paragraphs past CS, where DOS loaded the
// constants and the initial data, the end of the file. The start code checks that DOS gave the
// program the whole 64 KiB of it (the prefix's word at offset 2 is the paragraph past the memory
// it gave), else it stops with status 1 before touching memory that is not its own.
// The stack moves first: the one DOS set up lies 64 KiB past the prefix, inside the data
// segment, where the interrupts that came while the zero-filled data was cleared would write into
// it. The code is 32-bit code in real mode, which addresses through the whole of ESP, so the stack
// pointer is set as a whole; SS and SP change in two instructions, the first of which holds off
// interrupts until the second is done. Then it clears the zero-filled data, which DOS leaves as
// garbage, and copies the command tail there while DS is still the prefix's, before any DOS call:
// the prefix's second half is where DOS lets a file search write by default.
asm(R"(
    .section .text.start,"ax",@progbits
    .globl _start
_start:
    cld
    movw %cs, %bx
    addw $quelvant_data_paragraph, %bx
    jc 1f
    movw %bx, %dx
    addw $0x1000, %dx
    jc 1f
    cmpw %dx, quelvant_memory_end_field
    jb 1f
    movw %bx, %ss
    movl $quelvant_stack_top, %esp
    movw %bx, %es
    movw $quelvant_bss_start, %di
    movw $quelvant_bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb %al, %es:(%di)
    movw $quelvant_psp_command_tail, %si
    movw $quelvant_command_tail, %di
    movw $128, %cx
    rep movsb (%si), %es:(%di)
    movw %bx, %ds
    calll start_program
1:
    movw $0x4c01, %ax
    int $0x21
)");
