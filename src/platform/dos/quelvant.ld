/* Links the DOS build for a .COM file with its code and its data in segments of their own. DOS
   loads the file at offset 0x100 of a segment, after the program segment prefix: the code runs
   there, in CS, from its first byte. Its constants and initial data follow it in the file, from a
   paragraph boundary, and the start code points DS, ES and SS at a segment of 64 KiB that begins
   with them, so that the data, the zero-filled data and the stack have a segment to themselves.
   The build copies the loaded bytes out of the ELF file into the flat .COM file, each section at
   its load address (LMA); the addresses the code uses (VMA) are offsets in its own segment. */
OUTPUT_FORMAT(elf32-i386)
OUTPUT_ARCH(i386)
ENTRY(_start)

/* What the stack may need at its deepest, with room to spare: the deepest run measured, the dry
   run's, takes about 3.2 KiB (tests/end_to_end/dos_stack_test.cpp holds every measured run to
   512 bytes under). */
stack_reserve = 4096;

/* The stack starts at the top of the data segment, four-byte aligned for the code's pushes. */
quelvant_stack_top = 0xFFFC;

/* DOS loads at most this many bytes of a .COM file, behind the 0x100 of the prefix. */
quelvant_image_capacity = 0xFEFF;

/* The program segment prefix holds, at offset 2, the paragraph past the memory DOS gave the
   program, and at 0x80 the command tail: its length, then its characters and a CR. */
quelvant_memory_end_field = 2;
quelvant_psp_command_tail = 0x80;

SECTIONS {
    . = 0x100;
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
    }
    quelvant_code_end = .;

    /* The data segment begins one paragraph before the first whole paragraph past the code, so
       that its data start at offset 0x10 and no object has offset 0, which would read as a null
       pointer; its first 16 bytes overlap the code's last ones, and nothing uses them. */
    quelvant_data_paragraph = (quelvant_code_end + 15) / 16 - 1;
    . = 0x10;
    quelvant_data_start = .;
    .rodata : AT(quelvant_data_paragraph * 16 + 0x10) {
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
    quelvant_initial_data_end = .;
    quelvant_image_end = LOADADDR(.data) + SIZEOF(.data);
    .bss (NOLOAD) : {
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
        *(.llvm_addrsig)
    }
}

ASSERT(quelvant_code_end <= 0x10000, "the code does not fit in its 64 KiB segment")
ASSERT(quelvant_image_end - 0x100 <= quelvant_image_capacity,
       "the code and the initial data are more than DOS loads of a .COM file")
ASSERT(quelvant_stack_limit <= quelvant_stack_top,
       "the data and the stack do not fit in their 64 KiB segment")
