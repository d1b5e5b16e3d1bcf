# Install rules and the Debian package: the program, its manual page, the systemd units where
# systemd looks for them, the directory they run in, and the example configuration, licence and
# changelog as documentation.
include(GNUInstallDirs)

set(QUELVANT_PACKAGE_MAINTAINER "quelvant maintainers <maintainers@quelvant.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")

# The program is built with the hardening Debian builds its own packages with: checked copies
# where the buffer sizes are known, and every symbol bound before main runs. The sanitizers check
# those calls more closely themselves, and fortification needs an optimizing build.
if(NOT QUELVANT_SANITIZE AND NOT QUELVANT_FUZZ)
    foreach(target quelvant_core quelvant)
        target_compile_options(${target} PRIVATE
            $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>)
    endforeach()
endif()
target_link_options(quelvant PRIVATE LINKER:-z,now)

# Where the program and the units' working directory go, as paths for the install script: the
# prefix is known only when the install runs (for a package, when CPack installs). The working
# directory follows the rule of GNUInstallDirs: /var under the prefix /usr, var inside any other.
set(install_BINDIR "${CMAKE_INSTALL_BINDIR}")
if(NOT IS_ABSOLUTE "${install_BINDIR}")
    set(install_BINDIR "\${CMAKE_INSTALL_PREFIX}/${install_BINDIR}")
endif()
set(install_LOCALSTATEDIR "${CMAKE_INSTALL_LOCALSTATEDIR}")
if(NOT IS_ABSOLUTE "${install_LOCALSTATEDIR}")
    set(install_LOCALSTATEDIR "\${state_prefix}/${install_LOCALSTATEDIR}")
endif()

install(TARGETS quelvant RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (the package's) also drops the compilers' names, as Debian's own tools do.
install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
            \"\$ENV{DESTDIR}${install_BINDIR}/quelvant\" COMMAND_ERROR_IS_FATAL ANY)
    endif()
")

# Debian installs manual pages and changelogs compressed; -n leaves the name and time out, so that
# the same file always gives the same package.
find_program(QUELVANT_GZIP gzip REQUIRED)
set(compressed_docs)
# The manual's pages: the command, its configuration file's format, the protocol's details.
set(QUELVANT_MANUAL_PAGES quelvant.1 quelvant.cfg.5 quelvant-safety.7)
foreach(document ${QUELVANT_MANUAL_PAGES} changelog)
    set(compressed ${PROJECT_BINARY_DIR}/doc/${document}.gz)
    add_custom_command(OUTPUT ${compressed}
        COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/doc/${document}
            ${PROJECT_BINARY_DIR}/doc/${document}
        COMMAND ${QUELVANT_GZIP} -9nf ${PROJECT_BINARY_DIR}/doc/${document}
        DEPENDS ${PROJECT_SOURCE_DIR}/doc/${document}
        VERBATIM)
    list(APPEND compressed_docs ${compressed})
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed_docs})
foreach(page ${QUELVANT_MANUAL_PAGES})
    string(REGEX REPLACE ".*\\.([1-9])$" "\\1" page_section ${page})
    install(FILES ${PROJECT_BINARY_DIR}/doc/${page}.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man${page_section})
endforeach()

# The licence in the machine-readable form Debian's tools read, made from LICENSE itself so that
# the two never differ: its copyright line, and the permission text as an indented paragraph.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
if(NOT licence MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.+[^\n])\n*$")
    message(FATAL_ERROR "LICENSE has no copyright line followed by the licence text")
endif()
set(QUELVANT_COPYRIGHT "${CMAKE_MATCH_1}")
string(REPLACE "\n\n" "\n.\n" QUELVANT_LICENSE_TEXT " ${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " QUELVANT_LICENSE_TEXT "${QUELVANT_LICENSE_TEXT}")
configure_file(doc/copyright.in doc/copyright @ONLY)

install(FILES doc/quelvant.cfg.example ${PROJECT_BINARY_DIR}/doc/copyright
    ${PROJECT_BINARY_DIR}/doc/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The units go where systemd looks under the prefix (lib/systemd/system, never the architecture's
# library folder), not enabled: the configuration is the administrator's to write first. The
# service names the program and the working directory where this installation puts them, and
# that directory is made, empty; the template for several logs runs in a directory of it that
# its instance names.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/doc/state/quelvant)
install(CODE "
    set(state_prefix \"\${CMAKE_INSTALL_PREFIX}\")
    if(state_prefix STREQUAL \"/usr\")
        set(state_prefix \"\")
    endif()
    set(QUELVANT_PROGRAM \"${install_BINDIR}/quelvant\")
    set(QUELVANT_WORKING_DIRECTORY \"${install_LOCALSTATEDIR}/lib/quelvant\")
    configure_file(\"${PROJECT_SOURCE_DIR}/doc/quelvant.service.in\"
        \"${PROJECT_BINARY_DIR}/doc/quelvant.service\" @ONLY)
    configure_file(\"${PROJECT_SOURCE_DIR}/doc/quelvant@.service.in\"
        \"${PROJECT_BINARY_DIR}/doc/quelvant@.service\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
        FILES \"${PROJECT_BINARY_DIR}/doc/quelvant.service\"
            \"${PROJECT_SOURCE_DIR}/doc/quelvant.timer\"
            \"${PROJECT_BINARY_DIR}/doc/quelvant@.service\"
            \"${PROJECT_SOURCE_DIR}/doc/quelvant@.timer\")
    file(INSTALL DESTINATION \"${install_LOCALSTATEDIR}/lib\" TYPE DIRECTORY
        FILES \"${PROJECT_BINARY_DIR}/doc/state/quelvant\")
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
    "It is meant to run daily from cron or from the systemd timer it ships,"
    "which the package leaves disabled until the configuration is written;"
    "a template pair of units trims several logs, one directory each. An"
    "example configuration is in /usr/share/doc/quelvant.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUELVANT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The maintainer scripts enable and start nothing: they tell systemd to read the units anew after
# an install, an upgrade and a removal, stop the timer on removal, and let a purge take away the
# links that enabling the timer made, each only where systemd and its helpers are there.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/doc/debian/postinst
    ${PROJECT_SOURCE_DIR}/doc/debian/prerm
    ${PROJECT_SOURCE_DIR}/doc/debian/postrm)
set(CPACK_STRIP_FILES ON)
# The install then runs with the package's own prefix, which the service must name.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
