// Start-up of the .COM program. DOS loads the file at offset 0x100 of one segment, points every
// segment register at it and the stack at its top, and jumps to the first byte.
#include <cstddef>
#include <cstdint>
#include <cstring>

// In a freestanding build main is an ordinary function, which the start-up calls.
int main();

// Defined by the linker script.
extern "C" char quelvant_bss_start[];
extern "C" char quelvant_bss_end[];
using Initializer = void (*)();
extern "C" Initializer quelvant_init_array_start[];
extern "C" Initializer quelvant_init_array_end[];

namespace {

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
    exit_with(main());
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
