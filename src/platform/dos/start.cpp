// Start-up of the .COM program. DOS loads the file at offset 0x100 of one segment, points every
// segment register at it and the stack at its top, and jumps to the first byte.
#include <cstddef>
#include <cstring>

#include "platform/platform.hpp"

// In a freestanding build main is an ordinary function, which the start-up calls.
int main();

// Defined by the linker script.
extern "C" char quelvant_bss_start[];
extern "C" char quelvant_bss_end[];
using Initializer = void (*)();
extern "C" Initializer quelvant_init_array_start[];
extern "C" Initializer quelvant_init_array_end[];

// DOS loads only the bytes of the file: the zero-filled data is garbage until cleared.
extern "C" [[noreturn]] void start_program() {
    std::memset(quelvant_bss_start, 0,
                static_cast<std::size_t>(quelvant_bss_end - quelvant_bss_start));
    for (Initializer* initializer = quelvant_init_array_start;
         initializer != quelvant_init_array_end; ++initializer) {
        (*initializer)();
    }
    platform::exit_process(main());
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
