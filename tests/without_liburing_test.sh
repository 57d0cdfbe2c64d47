#!/usr/bin/env bash
# The release configure on a machine without liburing: it says so in one warning that names the
# package and builds the service with epoll alone; a required io_uring stops the configure and
# the package refuses the build, both naming the package; and the binary serves port 80 on epoll,
# inside a private network namespace.
# Usage: without_liburing_test.sh SOURCE_DIR WORK_DIR CMAKE CPACK [DIR...]
# DIRs: where this machine's liburing is, kept out of cmake's search.
set -u
fail() { echo "FAIL: $*"; exit 1; }

# Inside `unshare -n`: the binary on port 80, one request, and the descriptors it serves with.
if [ "${1:-}" = --serve ]; then
  ip link set lo up || fail "cannot bring up lo in the namespace"
  "$2" &
  pid=$!
  trap 'kill $pid' EXIT
  for _ in $(seq 100); do
    { exec 3<>/dev/tcp/127.0.0.1/80; } 2>/dev/null && break
    sleep 0.05
  done
  printf 'GET /docs HTTP/1.0\r\n\r\n' >&3 || fail "no connection to port 80"
  answer=$(timeout 5 cat <&3)
  case "$answer" in *$'\r\n\r\nhello/docs') ;; *) fail "GET /docs answered: $answer" ;; esac
  kinds=$(ls -l /proc/$pid/fd | grep -o 'anon_inode:\[[a-z_]*\]' | sort -u | tr '\n' ' ')
  [[ "$kinds" == *eventpoll* && "$kinds" != *io_uring* ]] || fail "it serves with $kinds"
  echo "PASS: GET /docs on port 80 answered hello/docs, served with $kinds"
  exit 0
fi

src=$(realpath "$1")
dir=$2
cmake=$3
cpack=$4
shift 4
hide=$(IFS=';'; echo "$*")

rm -rf "$dir"
mkdir -p "$dir"
log=$dir/configure.log
configure() {
  "$cmake" -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DBUILD_TESTING=OFF "-DCMAKE_IGNORE_PATH=$hide" "$@" >"$log" 2>&1
}

configure || fail "configure: $(tail -20 "$log")"
[ "$(grep -c 'CMake Warning' "$log")" = 1 ] && grep -q 'liburing-dev' "$log" ||
  fail "no single warning naming liburing-dev: $(cat "$log")"
grep -q 'io_uring backend: off' "$log" || fail "io_uring was not left out: $(cat "$log")"
warning=$(grep -A3 'CMake Warning' "$log" | tail -n +2 | tr -s ' \n' ' ' | sed 's/ $//')

configure -DGREETER_IO_URING=ON && fail "GREETER_IO_URING=ON configured without liburing"
grep -q 'GREETER_IO_URING=ON, but liburing was not found.*liburing-dev' <(tr -s ' \n' ' ' <"$log") ||
  fail "GREETER_IO_URING=ON: $(cat "$log")"

configure -DGREETER_IO_URING=OFF || fail "configure: $(tail -20 "$log")"
! grep -q 'CMake Warning' "$log" || fail "GREETER_IO_URING=OFF warns: $(cat "$log")"
"$cmake" --build "$dir" --target greeter >"$dir/build.log" 2>&1 || fail "build: $(tail -30 "$dir/build.log")"
(cd "$dir" && "$cpack" -B "$dir/pkg") >"$dir/cpack.log" 2>&1 && fail "cpack packaged a build without io_uring"
grep -q 'liburing-dev' "$dir/cpack.log" || fail "cpack: $(cat "$dir/cpack.log")"
echo "configure:$warning"
echo "GREETER_IO_URING=ON stops the configure, and cpack refuses; both name liburing-dev"

bin=$(realpath "$dir/greeter")
if [ "$(id -u)" != 0 ] || ! unshare -n true 2>/dev/null; then
  echo "SKIP: serving needs root and unshare -n (a private network namespace) to bind port 80 safely"
  exit 77
fi
unshare -n "$0" --serve "$bin"
