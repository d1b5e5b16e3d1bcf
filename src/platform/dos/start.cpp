// Start-up of the .COM program. DOS loads the file at offset 0x100 of one segment, points every
// segment register at it and the stack at its top, and jumps to the first byte.
#include <cstddef>
#include <cstdint>
#include <cstring>

// In a freestanding build main is an ordinary function, which the start-up calls.
int main(int argument_count, char* arguments[]);

// Defined by the linker script.
extern "C" char quelvant_bss_start[];
extern "C" char quelvant_bss_end[];
using Initializer = void (*)();
extern "C" Initializer quelvant_init_array_start[];
extern "C" Initializer quelvant_init_array_end[];
// The command tail in the program segment prefix: a count, then that many characters and a CR.
extern "C" const unsigned char quelvant_command_tail[];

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

// Read before main makes a DOS call: the same bytes of the prefix are where DOS lets a file
// search write by default.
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

// DOS loads only the bytes of the file: the zero-filled data is garbage until cleared.
extern "C" [[noreturn]] void start_program() {
    std::memset(quelvant_bss_start, 0,
                static_cast<std::size_t>(quelvant_bss_end - quelvant_bss_start));
    for (Initializer* initializer = quelvant_init_array_start;
         initializer != quelvant_init_array_end; ++initializer) {
        (*initializer)();
    }
    const int word_count = split_command_tail();
    exit_with(main(word_count, words));
}

// The code is 32-bit code in real mode, which addresses through the whole of ESP: its upper half
// must be clear. When DOS gave less than the segment, the stack sits below the program's end, and
// the program stops with status 1 before touching memory that is not its own.
asm(R"(
    .section .text.start,"ax",@progbits
    .globl _start
_start:
    movzwl %sp, %esp
    cmpl $quelvant_stack_limit, %esp
    jb 1f
    calll start_program
1:
    movw $0x4c01, %ax
    int $0x21
)");
