/* Links the DOS tests' helpers (SCREEN.COM, STACK.COM) as the simplest .COM file: one segment,
   loaded at offset 0x100 after the program segment prefix, holding their code, their few
   constants and data and their stack. The build copies the bytes out of the ELF file into the
   flat file. */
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
    /* They have no zero-filled data: DOS would leave it as garbage, and nothing clears it. */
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

ASSERT(SIZEOF(.bss) == 0, "a helper has zero-filled data, which nothing clears")
