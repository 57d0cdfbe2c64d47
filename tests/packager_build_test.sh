#!/usr/bin/env bash
# What a packager or the container build gets from a plain configure, outside the presets: the
# binary alone with BUILD_TESTING=OFF and GoogleTest out of reach, no warnings turned into
# errors, io_uring required (a package without it would serve on epoll alone), and with
# GREETER_STATIC a fully static binary, linked without a warning, that carries its version.
# Usage: packager_build_test.sh SOURCE_DIR WORK_DIR VERSION [CMAKE]
set -u
src=$(realpath "$1")
dir=$2
version=$3
cmake=${4:-cmake}
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$dir"
mkdir -p "$dir"
log=$dir/build.log
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
# GoogleTest disabled: a REQUIRED find of it would stop the configure.
"$cmake" -S "$src" -B "$dir" "${generator[@]}" --no-warn-unused-cli -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DGREETER_IO_URING=ON -DGREETER_STATIC=ON >"$log" 2>&1 || fail "configure: $(tail -20 "$log")"
"$cmake" --build "$dir" --parallel >>"$log" 2>&1 || fail "build: $(tail -30 "$log")"
! grep -E 'warning:|CMake Warning' "$log" || fail "the build warns (above)"
grep -q '^CMAKE_COMPILE_WARNING_AS_ERROR:BOOL=ON' "$dir/CMakeCache.txt" && fail "warnings are errors"
! grep -q -- '-Werror' "$dir/compile_commands.json" || fail "a compile command has -Werror"
[ ! -e "$dir/tests" ] || fail "the tests were configured"
bin=$dir/greeter
[ -x "$bin" ] || fail "no binary"
! readelf -lW "$bin" | grep -q INTERP || fail "the static binary names an interpreter"
! readelf -dW "$bin" | grep -q NEEDED || fail "the static binary needs shared libraries"
strings "$bin" | grep -qx "greeter $version" || fail "no 'greeter $version' string in the binary"
echo "PASS: cmake -S . -B build -DBUILD_TESTING=OFF -DGREETER_IO_URING=ON -DGREETER_STATIC=ON builds greeter without GoogleTest or -Werror: static$(readelf -hW "$bin" | grep -q 'Type: *DYN' && echo -pie), no interpreter, no warning, 'greeter $version' inside"
