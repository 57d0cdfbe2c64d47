# Memory cgroups for a server under a limit: a child of this process's own memory cgroup (v2
# where the memory controller is there, v1 otherwise), made, read and removed. Sourced by
# common.sh and by tests/memory_limit_test.sh; needs root.

# Sets cg_version (1 or 2) and cg_parent (this process's own memory cgroup's directory), or
# prints why memory cgroups cannot be used here and returns 1.
cgroup_find() {
  local line path mnt root
  # v1: "N:memory:/path" (the controller may share its line with others).
  line=$(awk -F: '$2 ~ /(^|,)memory(,|$)/' /proc/self/cgroup)
  if [ -n "$line" ]; then
    path=${line#*:*:}
    read -r root mnt < <(awk '{ for (i = 7; $i != "-"; i++); if ($(i + 1) == "cgroup" && $(i + 3) ~ /(^|,)memory(,|$)/) { print $4, $5; exit } }' /proc/self/mountinfo)
    [ -n "$mnt" ] || { echo "the memory controller (cgroup v1) is not mounted here"; return 1; }
    # A mount of a subtree (a container's) shows the path from its own root.
    [ "$root" != / ] && path=${path#"$root"}
    cg_version=1 cg_parent=$mnt${path%/}
  else
    mnt=$(awk '{ for (i = 7; $i != "-"; i++); if ($(i + 1) == "cgroup2") { print $5; exit } }' /proc/self/mountinfo)
    path=$(awk -F: '$1 == 0 { print $3 }' /proc/self/cgroup)
    [ -n "$mnt" ] && [ -n "$path" ] || { echo "no memory controller: neither cgroup v1's nor v2's is mounted"; return 1; }
    cg_version=2 cg_parent=$mnt${path%/}
    grep -qw memory "$cg_parent/cgroup.controllers" 2>/dev/null ||
      { echo "cgroup v2 does not give the memory controller to $cg_parent"; return 1; }
    # A child gets the controller only through its parent's subtree_control; v2 refuses that
    # for a cgroup that holds processes itself (but the root), so say so rather than guess.
    grep -qw memory "$cg_parent/cgroup.subtree_control" 2>/dev/null ||
      echo +memory >"$cg_parent/cgroup.subtree_control" 2>/dev/null ||
      { echo "cannot delegate the memory controller below $cg_parent (v2 allows that only in a cgroup without processes of its own: start from one, e.g. systemd-run --scope -p Delegate=yes)"; return 1; }
  fi
  [ -w "$cg_parent" ] || { echo "$cg_parent is not writable"; return 1; }
}

# cgroup_make NAME MIB: makes the child NAME limited to MIB MiB (sockets' memory charged too,
# as v2 always does) and prints its directory. cgroup_find first.
cgroup_make() {
  local dir=$cg_parent/$1 bytes=$(($2 * 1048576))
  [ -d "$dir" ] && rmdir "$dir" 2>/dev/null  # a leftover of an interrupted run
  mkdir "$dir" || return 1
  if [ "$cg_version" = 2 ]; then
    echo "$bytes" >"$dir/memory.max" && echo 0 >"$dir/memory.swap.max" 2>/dev/null
  else
    # v1 charges socket buffers only once the cgroup has a TCP limit of its own, and counts swap
    # apart (memsw, where the kernel has it): the same figure for both, as v2's memory.max is.
    echo "$bytes" >"$dir/memory.limit_in_bytes" && echo "$bytes" >"$dir/memory.kmem.tcp.limit_in_bytes" &&
      { [ ! -e "$dir/memory.memsw.limit_in_bytes" ] || echo "$bytes" >"$dir/memory.memsw.limit_in_bytes"; }
  fi || { rmdir "$dir"; return 1; }
  echo "$dir"
}

# cgroup_exec DIR COMMAND...: COMMAND, in the cgroup DIR from its first instruction. Run it with
# & and $! is COMMAND's PID.
cgroup_exec() {
  echo "$BASHPID" >"$1/cgroup.procs" || exit 126
  shift
  exec "$@"
}

# The cgroup's peak usage in KiB since it was made.
cgroup_peak_kib() {
  local f=$1/memory.peak
  [ "$cg_version" = 1 ] && f=$1/memory.max_usage_in_bytes
  echo $(($(cat "$f") / 1024))
}

# v1 only: the peak of its sockets' memory in KiB, which v1 counts apart (v2 within memory.peak).
cgroup_tcp_peak_kib() {
  [ "$cg_version" = 1 ] && echo $(($(cat "$1/memory.kmem.tcp.max_usage_in_bytes") / 1024))
}

# How often the kernel's OOM killer ended a process in the cgroup.
cgroup_oom_kills() {
  if [ "$cg_version" = 1 ]; then
    awk '$1 == "oom_kill" { print $2 }' "$1/memory.oom_control"
  else
    awk '$1 == "oom_kill" { print $2 }' "$1/memory.events"
  fi
}

# How often a charge met the limit (and the kernel had to reclaim), memory or sockets' memory;
# v1 counts the first at memsw's limit where that is set, being the lower or equal one.
cgroup_limit_hits() {
  if [ "$cg_version" = 1 ]; then
    cat "$1"/memory.failcnt "$1"/memory.memsw.failcnt "$1"/memory.kmem.tcp.failcnt 2>/dev/null | awk '{ s += $1 } END { print s + 0 }'
  else
    awk '$1 == "max" { print $2 }' "$1/memory.events"
  fi
}

# Removes the cgroup once its processes are gone (waits up to 5 s for them to be reaped).
cgroup_remove() {
  local i
  [ -d "$1" ] || return 0
  for ((i = 0; i < 50; i++)); do
    rmdir "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  say "cannot remove cgroup $1: $(tr '\n' ' ' <"$1/cgroup.procs") still in it"
  return 1
}
