#!/usr/bin/env bash
# The static arm64 binary (the image's cross build) on an arm64 kernel: Debian's, booted in
# qemu-system-aarch64 with an initramfs of that binary, tests/without_io_uring.cpp and
# tests/arm64_vm_init.cpp as PID 1, all built here for aarch64. Over loopback inside the machine
# (it has no network device), GET /arm64 answers hello/arm64 served over io_uring, then, with
# io_uring_setup refused by the seccomp filter (EPERM, as container runtimes refuse it), over
# epoll; SIGTERM ends both with 143. The user-mode emulator cannot show either: it has no
# io_uring, and it takes no seccomp filter from the program it runs.
# Usage: arm64_vm_test.sh SOURCE_DIR WORK_DIR [CMAKE]
set -u
src=$(realpath "$1")
dir=$2
cmake=${3:-cmake}
fail() { echo "FAIL: $*"; exit 1; }
note() { echo "  $*"; }
[ "$(dpkg --print-architecture 2>/dev/null)" = amd64 ] ||
  { echo "SKIP: cross-builds for arm64 from amd64 with Debian's cross compiler; this machine is not a Debian amd64 one"; exit 77; }

need=()
command -v aarch64-linux-gnu-g++ >/dev/null || need+=(g++-aarch64-linux-gnu)
[ -f /usr/lib/aarch64-linux-gnu/liburing.a ] || need+=(liburing-dev:arm64)
for pair in qemu-system-aarch64:qemu-system-arm cpio:cpio; do
  command -v "${pair%%:*}" >/dev/null || need+=("${pair#*:}")
done
. "$src/tests/support/apt.sh"
install_or_skip /tmp/greeter-arm64-vm-apt.log --no-install-recommends "${need[@]}"

# Debian's arm64 kernel, taken from its package once and kept beside the build.
mkdir -p "$dir/kernel"
kernel=$(ls "$dir"/kernel/vmlinuz-* 2>/dev/null | head -1)
if [ -z "$kernel" ]; then
  package=$(apt-cache depends linux-image-arm64:arm64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
  [ -n "$package" ] || { echo "SKIP: apt knows no arm64 kernel package (linux-image-arm64:arm64)"; exit 77; }
  (cd "$dir/kernel" && timeout 300 apt-get download -q "$package") >"$dir/kernel/download.log" 2>&1 ||
    { echo "SKIP: could not download $package: $(tail -1 "$dir/kernel/download.log")"; exit 77; }
  dpkg-deb --fsys-tarfile "$dir"/kernel/*.deb | tar -x -C "$dir/kernel" --wildcards --strip-components=2 './boot/vmlinuz-*' ||
    fail "no kernel in $(ls "$dir"/kernel/*.deb)"
  rm -f "$dir"/kernel/*.deb
  kernel=$(ls "$dir"/kernel/vmlinuz-* | head -1)
fi

# The README's static cross build, and the two helpers, each without a warning.
rm -rf "$dir/build" "$dir/root"
mkdir -p "$dir/build" "$dir/root"
log=$dir/build.log
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
"$cmake" -S "$src" -B "$dir/build" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/aarch64-linux-gnu.cmake" \
  -DBUILD_TESTING=OFF -DGREETER_IO_URING=ON -DGREETER_STATIC=ON >"$log" 2>&1 || fail "configure: $(tail -20 "$log")"
"$cmake" --build "$dir/build" --parallel --target greeter >>"$log" 2>&1 || fail "build: $(tail -30 "$log")"
for helper in arm64_vm_init:init without_io_uring:without_io_uring; do
  aarch64-linux-gnu-g++ -std=c++20 -Wall -Wextra -O2 -static -o "$dir/root/${helper#*:}" \
    "$src/tests/${helper%%:*}.cpp" >>"$log" 2>&1 || fail "building ${helper%%:*}: $(tail -20 "$log")"
done
! grep -E 'warning:|CMake Warning' "$log" || fail "the arm64 builds warn (above)"
cp "$dir/build/greeter" "$dir/root/greeter" || fail "no greeter"
(cd "$dir/root" && find . -mindepth 1 | cpio -o -H newc --quiet -R 0:0) >"$dir/initramfs.cpio" || fail "cpio"

echo "booting $(basename "$kernel") in qemu-system-aarch64"
start=$(date +%s%N)
timeout 300 qemu-system-aarch64 -M virt -cpu max -smp 2 -m 512 -nographic -no-reboot -nic none \
  -kernel "$kernel" -initrd "$dir/initramfs.cpio" -append "console=ttyAMA0 panic=-1 quiet" \
  </dev/null >"$dir/console.log" 2>&1 || fail "qemu-system-aarch64: $(tail -5 "$dir/console.log")"
note "the machine ran for $((($(date +%s%N) - start) / 1000000)) ms"
grep -aq '^greeter-vm: done' "$dir/console.log" || fail "PID 1 did not finish: $(tail -5 "$dir/console.log")"
for run in plain refused; do
  line=$(grep -a "^greeter-vm: $run: " "$dir/console.log" | tr -d '\r')
  [[ "$line" == *" status-line=HTTP/1."[01]" 200 OK body=hello/arm64 "* ]] || fail "$run: ${line:-no line}"
  [[ "$line" == *" exit=143" ]] || fail "$run: SIGTERM did not end it with 143: $line"
  fds=$(sed -n 's/.* fds=\([^ ]*\) .*/\1/p' <<<"$line")
  case $run in
    plain) [[ "$fds" == *"[io_uring]"* ]] || fail "it did not serve over io_uring on the arm64 kernel: $fds" ;;
    refused) [[ "$fds" == *"[eventpoll]"* && "$fds" != *"[io_uring]"* ]] ||
      fail "with io_uring_setup refused it served with $fds, not epoll alone" ;;
  esac
done
note "on the arm64 kernel: GET /arm64 -> hello/arm64 over io_uring; with io_uring_setup refused (EPERM)," \
     "over epoll; SIGTERM -> 143 both times"
echo "PASS"
