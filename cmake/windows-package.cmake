# The zip for Windows users, made in the Windows build tree by CPack's ZIP generator
# (`cmake --workflow --preset windows`): quelvant.exe, the manual as HTML and as text, the example
# configuration in DOS text, README.txt and a Task Scheduler task definition. Its files lie at
# the top of the zip, so that it can be extracted straight into the program's folder.
find_program(QUELVANT_MANDOC mandoc)
if(NOT QUELVANT_MANDOC)
    message(STATUS "mandoc was not found: the Windows zip, which holds the manual, is not made")
    return()
endif()

set(windows_package_dir ${PROJECT_BINARY_DIR}/package)
set(manual_html ${windows_package_dir}/quelvant.html)
set(manual_text ${windows_package_dir}/quelvant.txt)
add_custom_command(OUTPUT ${manual_html} ${manual_text}
    COMMAND ${CMAKE_COMMAND} -DMANDOC=${QUELVANT_MANDOC} -DSOURCE=${PROJECT_SOURCE_DIR}/doc/quelvant.1
        -DHTML=${manual_html} -DTEXT=${manual_text} -P ${PROJECT_SOURCE_DIR}/cmake/windows-manual.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/quelvant.1 ${PROJECT_SOURCE_DIR}/cmake/windows-manual.cmake
    VERBATIM)
add_custom_target(windows_manual ALL DEPENDS ${manual_html} ${manual_text})

# Text files for Windows have CR LF line ends; the configuration is kept that way in the sources.
foreach(text README.txt quelvant-task.xml)
    configure_file(${PROJECT_SOURCE_DIR}/doc/windows/${text} ${windows_package_dir}/${text} @ONLY
        NEWLINE_STYLE CRLF)
endforeach()

install(TARGETS quelvant RUNTIME DESTINATION .)
install(FILES
    ${manual_html}
    ${manual_text}
    ${PROJECT_SOURCE_DIR}/doc/windows/quelvant.cfg
    ${windows_package_dir}/README.txt
    ${windows_package_dir}/quelvant-task.xml
    DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME quelvant)
set(CPACK_PACKAGE_VENDOR "quelvant maintainers")
set(CPACK_PACKAGE_FILE_NAME quelvant-${PROJECT_VERSION}-windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
include(CPack)
