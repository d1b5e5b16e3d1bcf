/* Links SCREEN.COM, the DOS tests' helper that reads the screen, as the simplest .COM file: one
   segment, loaded at offset 0x100 after the program segment prefix, holding its code, its few
   constants and its stack. The build copies its bytes out of the ELF file into the flat file. */
OUTPUT_FORMAT(elf32-i386)
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS {
    . = 0x100;
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
    }
    .rodata : {
        *(.rodata .rodata.*)
    }
    .data : {
        *(.data .data.*)
    }
    /* It has no zero-filled data: DOS would leave it as garbage, and nothing clears it. */
    .bss : {
        *(.bss .bss.*)
        *(COMMON)
    }
    /DISCARD/ : {
        *(.comment)
        *(.note .note.*)
        *(.eh_frame .eh_frame_hdr)
        *(.llvm_addrsig)
    }
}

ASSERT(SIZEOF(.bss) == 0, "SCREEN.COM has zero-filled data, which nothing clears")
