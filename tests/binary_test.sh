#!/usr/bin/env bash
# The shipped binary on port 80, inside a private network namespace of its own: it serves
# 127.0.0.1 and ::1 from one socket, and a second copy beside it fails with status 1 and one line.
set -u
bin=$(realpath "$1")
if [ "$(id -u)" != 0 ] || ! unshare -n true 2>/dev/null; then
  echo "SKIP: needs root and unshare -n (a private network namespace) to bind port 80 safely"
  exit 77
fi
if [ -z "${INSIDE_NAMESPACE:-}" ]; then
  INSIDE_NAMESPACE=1 exec unshare -n "$0" "$@"
fi
ip link set lo up
work=$(mktemp -d)
cd "$work" || exit 1

fail() { echo "FAIL: $*"; exit 1; }
get() {  # get HOST PATH: the raw answer to one HTTP/1.0 request
  exec 3<>"/dev/tcp/$1/80" || return 1
  printf 'GET %s HTTP/1.0\r\n\r\n' "$2" >&3
  timeout 5 cat <&3
  exec 3<&-
}

"$bin" extra arguments are ignored 2>first.err &
pid=$!
trap 'kill $pid 2>/dev/null; rm -rf "$work"' EXIT
# The route is registered before the socket opens: the first connection that gets in is served.
for _ in $(seq 100); do
  answer=$(get 127.0.0.1 /docs 2>/dev/null) && break
  sleep 0.05
done
case "$answer" in *$'\r\n\r\nhello/docs') ;; *) fail "127.0.0.1 answered: $answer" ;; esac
answer=$(get ::1 /docs) || fail "no answer over ::1"
case "$answer" in *$'\r\n\r\nhello/docs') ;; *) fail "::1 answered: $answer" ;; esac
# One dual-stack socket, its backlog taken from somaxconn.
[ "$(ss -Hltn 'sport = :80' | wc -l)" = 1 ] || fail "expected one listening socket: $(ss -ltn)"
backlog=$(ss -Hltn 'sport = :80' | awk '{print $3}')
[ "$backlog" = "$(cat /proc/sys/net/core/somaxconn)" ] || fail "backlog $backlog is not somaxconn"
# An accepted connection runs TCP keep-alive with the 3 minute period.
exec 4<>/dev/tcp/127.0.0.1/80
sleep 0.2
timer=$(ss -Htno 'sport = :80' | grep -o 'timer:(keepalive,[^)]*)' | head -n 1)
exec 4<&-
[[ "$timer" =~ ^timer:\(keepalive,(2min5[0-9]|3min)[^,]*, ]] || fail "no 3 minute keep-alive timer: '$timer'"

# A second copy cannot bind: exit status 1, one log line, nothing else.
timeout 5 "$bin" 2>second.err
status=$?
[ "$status" = 1 ] || fail "second copy exited with $status"
line=$(cat second.err)
[[ "$line" =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ listen\ tcp\ :80:\ bind:\ address\ already\ in\ use$ ]] ||
  fail "second copy wrote: $line"
[ "$(wc -l <second.err)" = 1 ] || fail "more than one line: $line"
[ ! -s first.err ] || fail "the serving copy wrote: $(cat first.err)"
kill -0 $pid || fail "the serving copy died"
echo "PASS: binary serves 127.0.0.1 and ::1 on port 80; a second copy exits 1 with: $line"
