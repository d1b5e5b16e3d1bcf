# Run after QUELVANT.COM is linked (cmake -DELF=... -DNM=... -DLAYOUT=... -P): prints how much of
# each of its segments it uses and fails the build where any has less than 2 KiB left, so that a
# change that eats the room says so at once, with the figures, instead of at the next one's link.
# The figures also go to LAYOUT, one "name value" a line, for the tests that measure the stack.
set(minimum_free 2048)

execute_process(COMMAND "${NM}" "${ELF}" OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} could not read the symbols of ${ELF}")
endif()

# The value of one of the symbols that quelvant.ld defines.
function(symbol_value name result)
    if(NOT symbols MATCHES "(^|\n)([0-9a-fA-F]+) [A-Za-z] ${name}(\n|$)")
        message(FATAL_ERROR "${ELF} has no symbol ${name}")
    endif()
    math(EXPR value "0x${CMAKE_MATCH_2}")
    set(${result} ${value} PARENT_SCOPE)
endfunction()

foreach(name quelvant_code_end quelvant_data_paragraph quelvant_image_end
        quelvant_image_capacity quelvant_data_start quelvant_init_array_start
        quelvant_initial_data_end quelvant_bss_start quelvant_bss_end stack_reserve
        quelvant_stack_limit quelvant_stack_top)
    symbol_value(${name} ${name})
endforeach()

math(EXPR text "${quelvant_code_end} - 0x100")
math(EXPR rodata "${quelvant_init_array_start} - ${quelvant_data_start}")
math(EXPR data "${quelvant_initial_data_end} - ${quelvant_init_array_start}")
math(EXPR bss "${quelvant_bss_end} - ${quelvant_bss_start}")
math(EXPR image "${quelvant_image_end} - 0x100")

# The three limits: the code's offsets in CS, the bytes DOS loads of a .COM file (the code, then
# the constants and initial data from the paragraph after it) and the data segment, which holds
# the stack's reserve above the zero-filled data.
math(EXPR code_free "0x10000 - ${quelvant_code_end}")
math(EXPR image_free "${quelvant_image_capacity} - ${image}")
math(EXPR data_free "${quelvant_stack_top} - ${quelvant_stack_limit}")

string(CONCAT report "QUELVANT.COM, in bytes:\n"
    "  code segment (CS):         .text ${text} at offset 0x100; ${code_free} free\n"
    "  file that DOS loads:       ${image} of ${quelvant_image_capacity} (the code, then the "
    "data's initial bytes); ${image_free} free\n"
    "  data segment (DS, ES, SS): .rodata ${rodata}, .data ${data}, .bss ${bss} from offset "
    "${quelvant_data_start}, stack reserve ${stack_reserve} under ${quelvant_stack_top}; "
    "${data_free} free")
message("${report}")

file(WRITE "${LAYOUT}"
    "code_end ${quelvant_code_end}\ndata_paragraph ${quelvant_data_paragraph}\n"
    "image_end ${quelvant_image_end}\n"
    "bss_end ${quelvant_bss_end}\nstack_reserve ${stack_reserve}\n"
    "stack_top ${quelvant_stack_top}\n")

foreach(room code image data)
    if(${room}_free LESS minimum_free)
        message(FATAL_ERROR "QUELVANT.COM has less than ${minimum_free} bytes free (${room}): "
            "make room before adding more")
    endif()
endforeach()
