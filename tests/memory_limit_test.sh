#!/usr/bin/env bash
# The shipped binary under a memory limit, as a container runs it: port 80 in a private network
# namespace, in a memory cgroup of its own (64 MiB, sockets' memory charged too), while at once
# 300 peers hold 1,000,000-byte heads, 100 never read a 900 KB greeting and 5,000 trickle an
# endless head a byte a second. It must live through it, answer a probe all along, and answer
# every held head 200 once its peer finishes it and there is room to read it.
#
# The readers' answers must be kept until read, and under 64 MiB they alone are more than the
# memory the service may hold for peers (the server cannot tell a reader's head from a held one
# before it has read it, and both are answered): so the heads finished while the readers are
# there wait for them to leave, and are answered then.
#
# Usage: memory_limit_test.sh GREETER ATTACK (bench/attack/attack.cpp, the peers and the probe).
# GREETER_MEMORY_TEST_MIB=N tries another limit. Exits 77 (skipped) without root, unshare or a
# memory cgroup controller it can use.
set -u
bin=$(realpath "$1")
attack=$(realpath "$2")
here=$(dirname "$(readlink -f "$0")")
limit_mib=${GREETER_MEMORY_TEST_MIB:-64}
say() { printf '%s\n' "$*" >&2; }
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
. "$here/../bench/cgroup.sh"

if [ -z "${INSIDE_NAMESPACE:-}" ]; then
  [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null ||
    skip "needs root and unshare -n (a private network namespace) to bind port 80 safely"
  why=$(cgroup_find) || skip "needs a memory cgroup of its own: $why"
  ulimit -n 8192 2>/dev/null || skip "needs 8192 open files for 5,400 peers (hard limit $(ulimit -Hn))"
  INSIDE_NAMESPACE=1 exec unshare -n "$0" "$@"
fi
ip link set lo up
cgroup_find || exit 1
ulimit -n 8192
work=$(mktemp -d)
cg=$(cgroup_make "greeter-memory-test-$$" "$limit_mib") || fail "cannot make a memory cgroup in $cg_parent"
pids=()
server=
cleanup() {
  local p
  for p in "${pids[@]}" $server; do kill -9 "$p" 2>/dev/null; done
  for p in "${pids[@]}" $server; do wait "$p" 2>/dev/null; done
  cgroup_remove "$cg"
  rm -rf "$work"
}
trap cleanup EXIT

get() {  # the raw answer to GET /docs over HTTP/1.0
  exec 3<>/dev/tcp/127.0.0.1/80 || return 1
  printf 'GET /docs HTTP/1.0\r\n\r\n' >&3
  timeout 5 cat <&3
  exec 3<&-
}
serving() { case $(get 2>/dev/null) in *$'\r\n\r\nhello/docs') return 0 ;; esac; return 1; }
alive() { [ -e "/proc/$server" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$server/stat"; }

cgroup_exec "$cg" "$bin" 2>"$work/server.err" &
server=$!
for _ in $(seq 100); do serving && break; sleep 0.05; done
serving || fail "the binary does not serve in the cgroup: $(cat "$work/server.err")"

# All three at once. The heads are held and finished while the readers and the trickles are
# there, and have until well after those left to be answered; each attacker probes GET /docs
# every 100 ms on a new and on a kept connection meanwhile.
common=(--port 80 --pids "$server" --settle 0 --ramp-timeout 5 --probe-timeout-ms 5000)
run() {  # run NAME ARGS...: an attacker in the background, bounded by its own phases and timeout
  local name=$1
  shift
  timeout -k 2 50 "$attack" "${common[@]}" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
}
stay=12
run heads --kind heads --conns 300 --head-bytes 1000000 --finish --hold 3 --answer-timeout 30
run readers --kind slowread --conns 100 --path-bytes 900000 --hold $stay
run slowloris --kind slowloris --conns 5000 --interval 1 --hold $stay
for p in "${pids[@]}"; do wait "$p"; done
pids=()

field() { sed -n "s/^RESULT .* $2=\([^ ]*\).*/\1/p" "$work/$1.out"; }
# Seconds from an attacker's start (the three start together) to the end of its hold.
held_until() { awk -v r="$(field "$1" ramp_s)" -v h="$(field "$1" hold_s)" 'BEGIN { print r + h }'; }
kills=$(cgroup_oom_kills "$cg") peak=$(($(cgroup_peak_kib "$cg") / 1024))
echo "limit $limit_mib MiB (cgroup v$cg_version): peak $peak MiB, OOM kills $kills"
alive || fail "the binary died (OOM kills in its cgroup: $kills, peak $peak MiB of $limit_mib): $(cat "$work/server.err")"
[ "$kills" = 0 ] || fail "the OOM killer ended $kills process(es) in the binary's cgroup"
for name in heads readers slowloris; do
  grep -q '^RESULT ' "$work/$name.out" || fail "the $name attacker gave no result: $(tail -c 500 "$work/$name.err")"
  probes=$(($(field $name probes) + $(field $name kept_probes)))
  bad=$(($(field $name probes_bad) + $(field $name kept_bad)))
  echo "$name: $(field $name opened) connected, $(field $name connect_failed) failed to; probes $probes," \
    "$bad unanswered ($(field $name probe_bad_why) / $(field $name kept_bad_why)), p99 $(field $name probe_p99_us) us"
  grep '^attack: ' "$work/$name.err" | sed 's/^attack: /  /'
  [ "$(field $name connect_failed)" = 0 ] || fail "$name: connections failed"
  [ "$probes" -gt 0 ] && [ "$bad" = 0 ] || fail "$name: $bad of $probes probes were not answered hello/docs in time"
done
answered=$(field heads answers_200)
echo "held heads finished: $answered of 300 answered 200 in $(field heads finish_s) s (others:" \
  "$(field heads other_status), closed by the server: $(field heads closed_by_server))"
[ "$answered" = 300 ] || fail "only $answered of 300 finished heads were answered 200"
for name in readers slowloris; do
  awk -v a="$(held_until heads)" -v b="$(held_until $name)" 'BEGIN { exit !(a < b) }' ||
    fail "the $name had left ($(held_until $name) s) before the heads were finished ($(held_until heads) s)"
done
serving || fail "after the attack GET /docs is not answered"
alive || fail "the binary died"
# Backing off accept under pressure is logged, and allowed.
[ ! -s "$work/server.err" ] || echo "the binary logged: $(sort "$work/server.err" | cut -d' ' -f3- | uniq -c | head -5)"
echo "PASS: under $limit_mib MiB the binary lived through held heads, slow readers and slowloris at once"
