# Read by cpack at packaging time. The package ships the io_uring backend.
if(NOT CPACK_GREETER_IO_URING)
  message(FATAL_ERROR "The package ships the io_uring backend, and this build has none: install "
                      "liburing-dev (Debian), then configure with -DGREETER_IO_URING=ON.")
endif()

# The package's dependencies come from the binary's own needs (dpkg-shlibdeps, in dpkg-dev).
# Without that tool, state what it finds for a g++ 12 build on Debian 12.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(GREETER_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(GREETER_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    message(WARNING "dpkg-shlibdeps not found (package dpkg-dev): stating the dependencies of a g++ 12 build on Debian 12")
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 11)")
  endif()
endif()
