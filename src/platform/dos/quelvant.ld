/* Links the DOS build for a .COM file: one segment, loaded at offset 0x100 after the program
   segment prefix, holding code, data, zero-filled data and the stack. The build copies its bytes
   out of the ELF file into the flat .COM file. */
OUTPUT_FORMAT(elf32-i386)
OUTPUT_ARCH(i386)
ENTRY(_start)

/* What the stack may need at its deepest: the configuration reader's block and line on top of
   the calls below it, with room to spare. */
stack_reserve = 4096;

/* The program segment prefix fills the segment's first 0x100 bytes; the command tail is its
   second half. */
quelvant_command_tail = 0x80;

SECTIONS {
    . = 0x100;
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
    }
    .rodata : {
        *(.rodata .rodata.*)
    }
    .init_array : {
        quelvant_init_array_start = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
        KEEP(*(.init_array))
        quelvant_init_array_end = .;
    }
    .data : {
        *(.data .data.*)
    }
    .bss : {
        quelvant_bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        quelvant_bss_end = .;
    }
    quelvant_stack_limit = quelvant_bss_end + stack_reserve;
    /DISCARD/ : {
        *(.comment)
        *(.note .note.*)
        *(.eh_frame .eh_frame_hdr)
    }
}

ASSERT(quelvant_stack_limit <= 0xFFFE, "code, data and stack do not fit in one 64 KiB segment")
