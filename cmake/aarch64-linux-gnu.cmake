# Cross build for 64-bit Arm (Debian's arm64) on a Debian amd64 machine, with Debian's cross
# compiler and the target's libraries installed through multiarch:
#   dpkg --add-architecture arm64 && apt-get update
#   apt-get install g++-aarch64-linux-gnu liburing-dev:arm64 libstdc++6:arm64
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DBUILD_TESTING=OFF \
#     -DGREETER_IO_URING=ON
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Libraries from the target's multiarch directory (/usr/lib/aarch64-linux-gnu) or the cross
# compiler's own tree, never the build machine's; multiarch headers in /usr/include are the same
# for every architecture.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The package is for the target: its Architecture field and file name (_arm64.deb).
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
