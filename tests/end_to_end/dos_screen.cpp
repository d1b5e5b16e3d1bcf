// SCREEN.COM, a helper of the DOS tests: writes the text of the screen's 25 lines to standard
// output, a line each without its trailing blanks. DOS has no way to send standard error anywhere
// but the console, so a test clears the screen, runs the program with its standard output in a
// file, and reads what it wrote to standard error from the screen. It stands alone, with its own
// start, so that it needs nothing of the program it watches.
#include <cstddef>
#include <cstdint>

namespace {

constexpr std::uint16_t text_screen_segment = 0xB800;
constexpr int rows = 25;
constexpr int columns = 80;

// The character in one cell of the colour text screen; each cell is a character and its colour.
char screen_character(int cell) {
    std::uint32_t offset = static_cast<std::uint32_t>(cell) * 2;
    std::uint32_t character;
    asm volatile(
        "pushw %%es\n\t"
        "movw %[segment], %%es\n\t"
        "movzbl %%es:(%[offset]), %[character]\n\t"
        "popw %%es"
        : [character] "=r"(character)
        : [segment] "r"(text_screen_segment), [offset] "r"(offset)
        : "memory");
    return static_cast<char>(character);
}

bool write_standard_output(const char* bytes, std::size_t size) {
    std::uint16_t ax = 0x4000;
    bool carry;
    asm volatile("int $0x21"
                 : "=@ccc"(carry), "+a"(ax)
                 : "b"(std::uint16_t{1}), "c"(static_cast<std::uint16_t>(size)),
                   "d"(static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(bytes)))
                 : "memory");
    return !carry && ax == size;
}

}  // namespace

// Status 1 when the text could not be written.
extern "C" int dump_screen() {
    char line[columns + 2];
    for (int row = 0; row < rows; ++row) {
        int length = 0;
        for (int column = 0; column < columns; ++column) {
            line[column] = screen_character(row * columns + column);
            if (line[column] != ' ' && line[column] != '\0') {
                length = column + 1;
            }
        }
        line[length++] = '\r';
        line[length++] = '\n';
        if (!write_standard_output(line, static_cast<std::size_t>(length))) {
            return 1;
        }
    }
    return 0;
}

asm(R"(
    .section .text.start,"ax",@progbits
    .globl _start
_start:
    movzwl %sp, %esp
    calll dump_screen
    movb $0x4c, %ah
    int $0x21
)");
