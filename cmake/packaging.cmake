# Install rules and the Debian package: the program, its manual page, and the example
# configuration and systemd units as documentation.
include(GNUInstallDirs)

set(QUELVANT_PACKAGE_MAINTAINER "quelvant maintainers <maintainers@quelvant.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")

install(TARGETS quelvant RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian installs manual pages compressed; -n leaves the name and time out, so that the same page
# always gives the same package.
set(manual_page_source ${PROJECT_SOURCE_DIR}/doc/quelvant.1)
find_program(QUELVANT_GZIP gzip)
if(QUELVANT_GZIP)
    set(manual_page ${PROJECT_BINARY_DIR}/doc/quelvant.1.gz)
    add_custom_command(OUTPUT ${manual_page}
        COMMAND ${CMAKE_COMMAND} -E copy ${manual_page_source} ${PROJECT_BINARY_DIR}/doc/quelvant.1
        COMMAND ${QUELVANT_GZIP} -9nf ${PROJECT_BINARY_DIR}/doc/quelvant.1
        DEPENDS ${manual_page_source}
        VERBATIM)
    add_custom_target(manual_page ALL DEPENDS ${manual_page})
else()
    set(manual_page ${manual_page_source})
endif()
install(FILES ${manual_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES doc/quelvant.cfg.example doc/quelvant.timer DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The service names the program where this installation puts it. For a package that place is
# known only when CPack installs, so the unit is written then, from the prefix of that install.
foreach(directory BINDIR DOCDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${directory}}")
        set(install_${directory} "${CMAKE_INSTALL_${directory}}")
    else()
        set(install_${directory} "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_${directory}}")
    endif()
endforeach()
install(CODE "
    set(QUELVANT_PROGRAM \"${install_BINDIR}/quelvant\")
    configure_file(\"${PROJECT_SOURCE_DIR}/doc/quelvant.service.in\"
        \"${PROJECT_BINARY_DIR}/doc/quelvant.service\" @ONLY)
    file(INSTALL DESTINATION \"${install_DOCDIR}\" TYPE FILE
        FILES \"${PROJECT_BINARY_DIR}/doc/quelvant.service\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quelvant)
set(CPACK_PACKAGE_VENDOR "quelvant maintainers")
set(CPACK_PACKAGE_CONTACT "${QUELVANT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "trim a DOS text log to the records of its last days")
# Lines of the long description, kept short as Debian's tools show them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "quelvant trims a text log, kept by another program, down to the records"
    "of its last N days. It reads quelvant.cfg from the current directory,"
    "streams the log, and puts a file holding only the records of the"
    "retention window in the log's place in one step, so that a failure or a"
    "power cut leaves either the old log or the complete new one."
    ""
    "It is meant to run daily from cron or a systemd timer; an example"
    "configuration and systemd units are in /usr/share/doc/quelvant.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUELVANT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The install then runs with the package's own prefix, which the service must name.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
