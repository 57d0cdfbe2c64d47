# Install rules and the Debian package. Both lay out the same tree under the prefix:
#   bin/greeter, lib/systemd/system/greeter.service, share/man/man8/greeter.8.gz,
#   share/doc/greeter/{README.md,copyright,changelog.Debian.gz}
include(GNUInstallDirs)

set(GREETER_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit goes, relative to the install prefix")
set(GREETER_MAINTAINER "greeter maintainers <maintainers@greeter.invalid>" CACHE STRING
    "Maintainer field of the Debian package")
# The package's version is the project's with a Debian revision: 1.0.0-1. Its packaging has a
# history of its own (changelog.Debian), kept in packaging/changelog, whose first entry must
# name this version.
set(GREETER_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the package")
set(GREETER_DEBIAN_VERSION ${PROJECT_VERSION}-${GREETER_DEBIAN_REVISION})

install(TARGETS greeter RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The licence in Debian's machine-readable form, where Debian looks for it.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The man page (with the project's version) and the changelog, compressed the way Debian ships
# them: gzip -9 without a name or time stamp, so that a rebuild gives the same bytes.
find_program(GREETER_GZIP gzip REQUIRED)
configure_file(packaging/greeter.8.in packaging/greeter.8 @ONLY)
set(greeter_man_gz ${CMAKE_CURRENT_BINARY_DIR}/packaging/greeter.8.gz)
set(greeter_changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(OUTPUT ${greeter_man_gz}
  COMMAND ${GREETER_GZIP} -9nkf ${CMAKE_CURRENT_BINARY_DIR}/packaging/greeter.8
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaging/greeter.8 VERBATIM)
add_custom_command(OUTPUT ${greeter_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog
          ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian
  COMMAND ${GREETER_GZIP} -9nf ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(greeter_docs ALL DEPENDS ${greeter_man_gz} ${greeter_changelog_gz})
install(FILES ${greeter_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${greeter_changelog_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit names the binary by its absolute path, which is known only when the install runs:
# `cmake --install --prefix` and CPack both choose the prefix after configuration.
set(greeter_unit_in ${CMAKE_CURRENT_SOURCE_DIR}/packaging/greeter.service.in)
set(greeter_unit ${CMAKE_CURRENT_BINARY_DIR}/packaging/greeter.service)
install(CODE "
  foreach(dir BINDIR DOCDIR)
    if(dir STREQUAL BINDIR)
      set(rel \"${CMAKE_INSTALL_BINDIR}\")
    else()
      set(rel \"${CMAKE_INSTALL_DOCDIR}\")
    endif()
    if(IS_ABSOLUTE \"\${rel}\")
      set(GREETER_\${dir} \"\${rel}\")
    else()
      set(GREETER_\${dir} \"\${CMAKE_INSTALL_PREFIX}/\${rel}\")
    endif()
  endforeach()
  configure_file(\"${greeter_unit_in}\" \"${greeter_unit}\" @ONLY)
")
install(FILES ${greeter_unit} DESTINATION ${GREETER_UNITDIR})

# Debian package: cpack in the build directory, or `cmake --build <dir> --target package`.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${GREETER_DEBIAN_REVISION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Answers every HTTP/1.0 and HTTP/1.1 request on TCP port 80, IPv4 and IPv6\n"
    "alike, with 200 OK and a body of hello followed by the request's decoded\n"
    "path. It takes no configuration. The systemd unit runs it as a dynamic user\n"
    "that holds only the capability to bind port 80.")
set(CPACK_PACKAGE_CONTACT "${GREETER_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${GREETER_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# greeter_1.0.0-1_amd64.deb: Debian's own naming, with the architecture that dpkg reports (or
# that a cross build's toolchain file sets: cmake/aarch64-linux-gnu.cmake).
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# CPack stages the install through DESTDIR with this as the prefix, so the packaged unit
# starts /usr/bin/greeter. The unit lands in /usr/lib/systemd/system, which systemd on Debian 12
# reads (as it does /lib/systemd/system, the same directory on its merged /usr).
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The package ships the io_uring backend: cpack refuses a build without it (packaging/cpack_options.cmake).
set(CPACK_GREETER_IO_URING ${GREETER_WITH_IO_URING})
# Dependencies are settled when cpack runs, so dpkg-dev installed after configuring still counts.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/packaging/cpack_options.cmake)
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/")
include(CPack)
