# Shared by bench/run and bench/profile: tools, builds, the CPU split, the private network
# namespace, and starting, measuring and stopping the servers inside it. Sourced, not run.

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$bench_dir")

say() { printf '%s\n' "$*" >&2; }
die() { say "bench: $*"; exit 1; }
. "$bench_dir/cgroup.sh"
# What start_service and start_nginx put before the server's command (cgroup_exec DIR, say).
server_wrap=()

need_root() {
  [ "$(id -u)" = 0 ] || die "needs root: it binds port 80 inside a private network namespace (unshare -n)"
  unshare -n true 2>/dev/null || die "cannot create a network namespace (unshare -n failed)"
}

# Installs what is missing. A package's post-install must not start a server on this host's
# network, so service starts are refused while apt runs (unless a policy already does that).
install_tools() {
  local need=() pkg
  command -v wrk >/dev/null || need+=(wrk)
  command -v nginx >/dev/null || need+=(nginx-light)
  [ -f /usr/lib/nginx/modules/ngx_http_headers_more_filter_module.so ] ||
    need+=(libnginx-mod-http-headers-more-filter)
  command -v curl >/dev/null || need+=(curl)
  command -v taskset >/dev/null || need+=(util-linux)
  command -v ip >/dev/null || need+=(iproute2)
  command -v cmake >/dev/null || need+=(cmake)
  command -v ninja >/dev/null || need+=(ninja-build)
  command -v g++ >/dev/null || need+=(g++)
  [ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
  [ -f /usr/include/liburing.h ] || need+=(liburing-dev)
  for pkg in "$@"; do need+=("$pkg"); done
  [ ${#need[@]} -eq 0 ] && return 0
  say "bench: installing ${need[*]}"
  local policy=/usr/sbin/policy-rc.d made_policy=
  if [ ! -e $policy ]; then
    printf '#!/bin/sh\nexit 101\n' >$policy && chmod 755 $policy && made_policy=1
  fi
  local ok=1
  if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >/tmp/bench-apt.log 2>&1; then
    apt-get update -q >/dev/null 2>&1
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >/tmp/bench-apt.log 2>&1 || ok=
  fi
  [ -n "$made_policy" ] && rm -f $policy
  [ -n "$ok" ] || die "apt-get install ${need[*]} failed, see /tmp/bench-apt.log"
}

# The release binary (built when missing) and the benchmark's own tools (build/bench).
build_all() {
  greeter=${GREETER_BIN:-$repo/build/release/greeter}
  if [ ! -x "$greeter" ]; then
    [ -n "${GREETER_BIN:-}" ] && die "GREETER_BIN=$GREETER_BIN is not an executable"
    say "bench: building the release binary"
    (cd "$repo" && cmake --workflow --preset release >/tmp/bench-build.log 2>&1) ||
      die "release build failed, see /tmp/bench-build.log"
  fi
  tools=$repo/build/bench/bench
  (cd "$repo" && { [ -f build/bench/build.ninja ] || cmake --preset bench >/tmp/bench-build.log 2>&1; } &&
    cmake --build build/bench --target idle_client alloc_count micro ceiling ceiling_uring >>/tmp/bench-build.log 2>&1) ||
    die "building the benchmark tools failed, see /tmp/bench-build.log"
}

# The CPUs this script may use, split into the servers' (split_cpus N: the first N; by default 4,
# or half when fewer than 8) and the load generators' (the rest). Sets server_cpus, client_cpus
# (taskset lists) and their counts, and wrk_threads: one per wrk CPU (BENCH_WRK_THREADS=N to
# choose), the same for every server.
split_cpus() {
  local list part a b i cpus=()
  list=$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)
  IFS=, read -ra parts <<<"$list"
  for part in "${parts[@]}"; do
    a=${part%-*}
    b=${part#*-}
    for ((i = a; i <= b; i++)); do cpus+=("$i"); done
  done
  local n=${#cpus[@]} k
  if [ -n "${1:-}" ]; then
    k=$1
    [ "$k" -ge 1 ] && [ "$k" -lt "$n" ] || die "--cpus $k: this machine has $n CPUs, and wrk needs one or more"
  elif [ "$n" -ge 8 ]; then k=4; else k=$((n / 2)); fi
  [ "$k" -ge 1 ] || k=1
  server_n=$k
  server_cpus=$(IFS=,; echo "${cpus[*]:0:k}")
  if [ "$n" -gt "$k" ]; then
    client_n=$((n - k))
    client_cpus=$(IFS=,; echo "${cpus[*]:k}")
  else
    client_n=$n
    client_cpus=$server_cpus  # one CPU: nothing to split
  fi
  all_cpus_n=$n
  wrk_threads=${BENCH_WRK_THREADS:-$client_n}
}

# Re-runs the calling script inside a private network namespace of its own; nothing it sends
# can leave it. Returns only inside the namespace.
enter_namespace() {
  if [ -z "${BENCH_INSIDE_NAMESPACE:-}" ]; then
    BENCH_INSIDE_NAMESPACE=1 exec unshare -n -- "$0" "$@"
  fi
  ip link set lo up || die "cannot bring up lo in the namespace"
  # A new namespace starts at the defaults: room for bursts of connects and many client ports.
  local s
  for s in net.core.somaxconn=65535 net.ipv4.tcp_max_syn_backlog=65535 \
    "net.ipv4.ip_local_port_range=10000 65535" net.ipv4.tcp_tw_reuse=1; do
    sysctl -q -w "$s" >/dev/null 2>&1 || say "bench: warning: sysctl $s failed"
  done
  # As many descriptors as allowed: the hard limit too where that may be raised (it needs
  # CAP_SYS_RESOURCE, which a container may lack), else up to the hard limit.
  ulimit -n "$(cat /proc/sys/fs/nr_open)" 2>/dev/null || ulimit -n 1048576 2>/dev/null ||
    ulimit -n "$(ulimit -Hn)" 2>/dev/null
  nofile=$(ulimit -n)
  work=$(mktemp -d /tmp/greeter-bench.XXXXXX)
  started=()
  trap cleanup EXIT
  trap 'exit 130' INT TERM
}

# Ends every process this script started, by PID: politely, then after 3 s for certain.
cleanup() {
  local pid i
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; done
  for ((i = 0; i < 30; i++)); do
    local alive=
    for pid in "${started[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ -z "$alive" ] && break
    sleep 0.1
  done
  for pid in "${started[@]}"; do kill -9 "$pid" 2>/dev/null; done
  [ -n "${work:-}" ] && [ -z "${BENCH_KEEP:-}" ] && rm -rf "$work"
}

stop_pid() {  # stop_pid PID: TERM, wait up to 3 s, then KILL
  local pid=$1 i
  kill "$pid" 2>/dev/null
  for ((i = 0; i < 30; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  # Forget it, so that the cleanup never signals a PID that may since have been reused.
  local keep=() p
  for p in "${started[@]}"; do [ "$p" = "$pid" ] || keep+=("$p"); done
  started=("${keep[@]}")
  return 0
}

children_of() {  # the PIDs whose parent is $1
  awk -v p="$1" 'FNR == 1 { s = $0; sub(/^.*\) /, "", s); split(s, a, " "); if (a[2] == p) { f = FILENAME; gsub(/[^0-9]/, "", f); print f } }' \
    /proc/[0-9]*/stat 2>/dev/null
}

# server_pids NAME: the processes of a running server (nginx: the master and its workers).
server_pids() {
  case $1 in
    service) echo "$service_pid" ;;
    nginx) echo "$nginx_pid" $nginx_workers ;;
    ceil-epoll | ceil-uring) echo "${ceiling_pid[$1]}" ;;
  esac
}

# sum_over FILE PROGRAM PID...: the number PROGRAM (awk) reads from /proc/PID/FILE, summed over
# the processes; one that is gone counts 0.
sum_over() {
  local file=$1 program=$2 pid sum=0 t
  shift 2
  for pid in "$@"; do
    t=$(awk "$program" /proc/"$pid"/"$file" 2>/dev/null)
    sum=$((sum + ${t:-0}))
  done
  echo "$sum"
}
# utime + stime of the given processes, all their threads, in clock ticks
cpu_ticks() { sum_over stat '{ s = $0; sub(/^.*\) /, "", s); split(s, a, " "); print a[12] + a[13] }' "$@"; }
# VmRSS of the given processes, summed, in KiB
rss_kib() { sum_over status '/^VmRSS:/ {print $2}' "$@"; }

# The commit the binaries were built from, and whether the server's sources differ from it.
tree_state() {
  local head dirty
  head=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null) || { echo unknown; return; }
  dirty=$(git -C "$repo" status --porcelain -- server main.cpp greet.cpp greet.hpp 2>/dev/null | wc -l)
  if [ "$dirty" -gt 0 ]; then echo "$head + $dirty changed server files"; else echo "$head"; fi
}

# port_of SERVER [SCENARIO]: the ceilings answer a connection per request (d) on ports of their own.
port_of() {
  case $1/${2:-} in
    service/*) echo 80 ;;
    nginx/*) echo 8080 ;;
    ceil-epoll/d) echo 8083 ;;
    ceil-epoll/*) echo 8081 ;;
    ceil-uring/d) echo 8084 ;;
    ceil-uring/*) echo 8082 ;;
  esac
}

# Waits (at most 5 s) until GET /docs on the server's port answers hello/docs.
check_answer() {
  local port=$1 i body
  for ((i = 0; i < 100; i++)); do
    body=$(curl -s --max-time 1 "http://127.0.0.1:$port/docs" 2>/dev/null) && [ "$body" = hello/docs ] && return 0
    sleep 0.05
  done
  say "bench: port $port answered GET /docs with: ${body:-nothing}"
  return 1
}

start_service() {  # start_service [ENV=VALUE...]: the binary on port 80, pinned to the servers' CPUs
  "${server_wrap[@]}" env "$@" taskset -c "$server_cpus" "$greeter" 2>>"$work/service.err" &
  service_pid=$!
  started+=("$service_pid")
  check_answer 80 || die "the service does not answer (stderr: $(cat "$work/service.err"))"
  # Which backend it chose: its loops hold rings, or epoll instances.
  if ls -l "/proc/$service_pid/fd" 2>/dev/null | grep -q 'io_uring'; then service_backend=io_uring; else service_backend=epoll; fi
}

start_nginx() {
  mkdir -p "$work/nginx"
  sed -e "s|@MODULES@|/usr/lib/nginx/modules|; s|@WORKERS@|$server_n|; s|@DIR@|$work/nginx|g; s|@PORT@|8080|; s|@NOFILE@|$nofile|; s|@CONNECTIONS@|$((nofile < 65536 ? nofile : 65536))|" \
    "$bench_dir/nginx.conf" >"$work/nginx/nginx.conf"
  "${server_wrap[@]}" taskset -c "$server_cpus" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -e "$work/nginx/nginx-error.log" \
    2>>"$work/nginx/nginx-error.log" &
  nginx_pid=$!
  started+=("$nginx_pid")
  check_answer 8080 || die "nginx does not answer (log: $(tail -5 "$work/nginx/nginx-error.log"))"
  local i
  for ((i = 0; i < 50; i++)); do
    nginx_workers=$(children_of "$nginx_pid" | tr '\n' ' ')
    [ "$(wc -w <<<"$nginx_workers")" -ge "$server_n" ] && break
    sleep 0.1
  done
}

# start_ceiling NAME: a canned-answer server (ceil-epoll: bench/ceiling.cpp, ceil-uring:
# bench/ceiling_uring.cpp) on its two ports, on the servers' CPUs. Fails, saying why in
# $work/NAME.err, when it does not answer (the io_uring one where the kernel refuses io_uring).
declare -A ceiling_pid
start_ceiling() {
  local bin=ceiling
  [ "$1" = ceil-uring ] && bin=ceiling_uring
  taskset -c "$server_cpus" "$tools/$bin" "$(port_of "$1")" "$(port_of "$1" d)" >"$work/$1.out" 2>>"$work/$1.err" &
  ceiling_pid[$1]=$!
  started+=("$!")
  check_answer "$(port_of "$1")" 2>>"$work/$1.err"
}

stop_server() {
  case $1 in
    service) stop_pid "$service_pid" ;;
    nginx) stop_pid "$nginx_pid" ;;
    *) stop_pid "${ceiling_pid[$1]}" ;;
  esac
}

# The whole answer's size in bytes (head and body) to GET /docs, with extra curl arguments.
answer_size() {
  local port=$1
  shift
  curl -s --max-time 2 -D "$work/h" -o "$work/b" "$@" "http://127.0.0.1:$port/docs" || return 1
  echo $(($(wc -c <"$work/h") + $(wc -c <"$work/b")))
}

# load_with [TRACER...] -- PORT CONNECTIONS SECONDS SCRIPT [wrk args...]: wrk on the load CPUs
# (its output in $work/wrk.out). With a TRACER command, that starts first in the background and
# gets half a second to attach; after the load it is stopped with SIGINT, which has perf and
# strace write their figures, and waited for (at most 5 s).
load_with() {
  local tracer=() tp=
  while [ "$1" != -- ]; do tracer+=("$1"); shift; done
  shift
  local port=$1 conns=$2 secs=$3 script=$4
  shift 4
  if [ ${#tracer[@]} -gt 0 ]; then
    "${tracer[@]}" 2>>"$work/tracer.err" &
    tp=$!
    started+=("$tp")
    sleep 0.5
  fi
  timeout $((secs + 60)) taskset -c "$client_cpus" wrk -t"$((wrk_threads < conns ? wrk_threads : conns))" \
    -c"$conns" -d"${secs}s" --timeout 10s -s "$script" "$@" "http://127.0.0.1:$port/docs" >"$work/wrk.out" 2>&1
  [ -n "$tp" ] || return 0
  kill -INT "$tp" 2>/dev/null
  local i
  for ((i = 0; i < 50; i++)); do kill -0 "$tp" 2>/dev/null || break; sleep 0.1; done
  stop_pid "$tp"
}

# The wrk script: every scenario reports through done() in one parseable line.
write_wrk_scripts() {
  cat >"$work/report.lua" <<'EOF'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "BENCH requests=%.0f duration_us=%.0f bytes=%.0f p50=%.0f p99=%.0f connect=%.0f read=%.0f write=%.0f status=%.0f timeout=%.0f\n",
    summary.requests, summary.duration, summary.bytes, latency:percentile(50), latency:percentile(99),
    e.connect, e.read, e.write, e.status, e.timeout))
end
EOF
  # 16 requests in one write: wrk parses the string request() returns, counts the requests in
  # it, and counts every response, so requests/s is responses per second.
  { cat <<'EOF'
init = function(args)
  local r = {}
  for i = 1, 16 do r[i] = wrk.format(nil, "/docs") end
  batch = table.concat(r)
end
request = function() return batch end
EOF
    cat "$work/report.lua"; } >"$work/pipeline.lua"
}
