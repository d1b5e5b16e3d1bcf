# The zip for Windows users, made in the Windows build tree by CPack's ZIP generator
# (`cmake --workflow --preset windows`): quelvant.exe, the manual's pages as HTML and as text, the
# example configuration in DOS text, README.txt and a Task Scheduler task definition. Its files lie at
# the top of the zip, so that it can be extracted straight into the program's folder.
find_program(QUELVANT_MANDOC mandoc)
if(NOT QUELVANT_MANDOC)
    message(STATUS "mandoc was not found: the Windows zip, which holds the manual, is not made")
    return()
endif()

set(windows_package_dir ${PROJECT_BINARY_DIR}/package)
# Each page of the manual as HTML and as text: quelvant.html and quelvant.txt for the command,
# quelvant.cfg.html and .txt for the configuration file, quelvant-safety.html and .txt for the
# protocol's details.
set(manual_files)
foreach(page quelvant.1 quelvant.cfg.5 quelvant-safety.7)
    string(REGEX REPLACE "\\.[1-9]$" "" name ${page})
    set(page_html ${windows_package_dir}/${name}.html)
    set(page_text ${windows_package_dir}/${name}.txt)
    add_custom_command(OUTPUT ${page_html} ${page_text}
        COMMAND ${CMAKE_COMMAND} -DMANDOC=${QUELVANT_MANDOC} -DSOURCE=${PROJECT_SOURCE_DIR}/doc/${page}
            -DHTML=${page_html} -DTEXT=${page_text} -P ${PROJECT_SOURCE_DIR}/cmake/windows-manual.cmake
        DEPENDS ${PROJECT_SOURCE_DIR}/doc/${page} ${PROJECT_SOURCE_DIR}/cmake/windows-manual.cmake
        VERBATIM)
    list(APPEND manual_files ${page_html} ${page_text})
endforeach()
add_custom_target(windows_manual ALL DEPENDS ${manual_files})

# Text files for Windows have CR LF line ends; the configuration is kept that way in the sources.
foreach(text README.txt quelvant-task.xml)
    configure_file(${PROJECT_SOURCE_DIR}/doc/windows/${text} ${windows_package_dir}/${text} @ONLY
        NEWLINE_STYLE CRLF)
endforeach()

install(TARGETS quelvant RUNTIME DESTINATION .)
install(FILES
    ${manual_files}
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
