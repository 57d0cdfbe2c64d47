#!/usr/bin/env bash
# The cross build for arm64 as a packager runs it (cmake/aarch64-linux-gnu.cmake, Debian's cross
# compiler, the target's libraries through multiarch: installed with apt-get when missing) and its
# Debian package: greeter_<version>_arm64.deb, its Architecture and Depends, an aarch64 binary
# inside, lintian without errors; then the packaged binary under qemu-aarch64-static in a private
# network namespace: GET /arm64 answers hello/arm64, SIGTERM ends it with 143.
# Usage: arm64_package_test.sh SOURCE_DIR WORK_DIR DEBIAN_VERSION [CMAKE]
set -u
fail() { echo "FAIL: $*"; exit 1; }
note() { echo "  $*"; }

get_arm64() {  # the raw answer to GET /arm64 over HTTP/1.0 on 127.0.0.1:80
  exec 3<>/dev/tcp/127.0.0.1/80 || return 1
  printf 'GET /arm64 HTTP/1.0\r\n\r\n' >&3
  timeout 5 cat <&3
}

# Inside `unshare -n`: port 80 here is no one else's, and the traffic stays here.
if [ "${1:-}" = --serve ]; then
  bin=$2 err=$3
  ip link set lo up || fail "cannot bring up lo in the namespace"
  qemu-aarch64-static "$bin" 2>"$err" &
  pid=$!
  trap 'kill -KILL $pid 2>/dev/null' EXIT
  answer=
  for _ in $(seq 200); do
    answer=$(get_arm64 2>/dev/null) && break
    kill -0 $pid 2>/dev/null || fail "it exited: $(cat "$err")"
    sleep 0.025
  done
  kill -TERM $pid
  wait $pid
  status=$?
  case "$answer" in
    HTTP/1.[01]\ 200\ OK$'\r\n'*$'\r\n\r\nhello/arm64') ;;
    *) fail "GET /arm64 answered: ${answer:-nothing}" ;;
  esac
  [ $status = 143 ] || fail "after SIGTERM the exit status is $status, not 143"
  [ ! -s "$err" ] || fail "it wrote: $(cat "$err")"
  exit 0
fi

src=$(realpath "$1")
dir=$2
version=$3
cmake=${4:-cmake}
[ "$(dpkg --print-architecture 2>/dev/null)" = amd64 ] ||
  { echo "SKIP: cross-builds for arm64 from amd64 with Debian's cross compiler; this machine is not a Debian amd64 one"; exit 77; }

# What the cross build, the package's checks and the emulated run need.
need=()
command -v aarch64-linux-gnu-g++ >/dev/null || need+=(g++-aarch64-linux-gnu)
[ -f /usr/lib/aarch64-linux-gnu/liburing.a ] || need+=(liburing-dev:arm64)
# The package's dependencies are computed from the target's shared C++ runtime.
[ -f /usr/lib/aarch64-linux-gnu/libstdc++.so.6 ] || need+=(libstdc++6:arm64)
for pair in qemu-aarch64-static:qemu-user-static dpkg-shlibdeps:dpkg-dev lintian:lintian readelf:binutils; do
  command -v "${pair%%:*}" >/dev/null || need+=("${pair#*:}")
done
. "$src/tests/support/apt.sh"
install_or_skip /tmp/greeter-arm64-apt.log --no-install-recommends "${need[@]}"

rm -rf "$dir"
mkdir -p "$dir"
log=$dir/build.log
# The README's command, with Ninja where there is one.
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
"$cmake" -S "$src" -B "$dir" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/aarch64-linux-gnu.cmake" \
  -DBUILD_TESTING=OFF -DGREETER_IO_URING=ON >"$log" 2>&1 || fail "configure: $(tail -20 "$log")"
"$cmake" --build "$dir" --parallel --target package >>"$log" 2>&1 || fail "build: $(tail -30 "$log")"
! grep -E 'warning:|CMake Warning' "$log" || fail "the cross build warns (above)"
grep -qx 'URING_LIBRARY:FILEPATH=/usr/lib/aarch64-linux-gnu/liburing.a' "$dir/CMakeCache.txt" ||
  fail "liburing is not arm64's: $(grep '^URING_LIBRARY:' "$dir/CMakeCache.txt")"

deb=$dir/greeter_${version}_arm64.deb
[ -f "$deb" ] || fail "no $(basename "$deb"); the build made: $(cd "$dir" && ls ./*.deb)"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Architecture)" = arm64 ] || fail "Architecture: $(field Architecture)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
depends=$(field Depends)
[[ "$depends" == *libc6* && "$depends" == *libstdc++6* ]] || fail "Depends: $depends"
dpkg-deb -x "$deb" "$dir/root" || fail "dpkg-deb -x"
bin=$dir/root/usr/bin/greeter
readelf -hW "$bin" >"$dir/header" || fail "no ELF /usr/bin/greeter in the package"
grep -q 'Machine: *AArch64' "$dir/header" || fail "/usr/bin/greeter is for $(sed -n 's/ *Machine: *//p' "$dir/header")"
interp=$(readelf -lW "$bin" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
[ "$interp" = /lib/ld-linux-aarch64.so.1 ] || fail "the binary's interpreter is ${interp:-none}"
note "$(basename "$deb"): Architecture arm64, Depends: $depends; /usr/bin/greeter is AArch64, loader $interp"

# Errors fail, as for the amd64 package; what else it says is printed for the record.
out=$(lintian --display-level '>=pedantic' --fail-on error "$deb" 2>&1)
status=$?
out=$(grep -v '^running with root privileges' <<<"$out")
[ $status = 0 ] || fail "lintian: $out"
note "lintian: no errors${out:+; it says:}"
[ -z "$out" ] || sed 's/^/    /' <<<"$out"

# The packaged binary, run by the emulator with arm64's loader and libraries from multiarch.
if [ "$(id -u)" != 0 ] || ! unshare -n true 2>/dev/null; then
  note "not run: the packaged binary serves port 80, which needs root and unshare -n (a private network namespace)"
else
  unshare -n "$0" --serve "$bin" "$dir/serve.err" || exit 1
  note "under qemu-aarch64-static in a private network namespace: GET /arm64 -> hello/arm64, SIGTERM -> 143"
fi
echo "PASS"
