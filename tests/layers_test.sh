#!/usr/bin/env bash
# The layers hold: the public headers include nothing of the core, the core and the public headers
# nothing of the runtime, and the event loop, its tasks, pool and I/O seam nothing of HTTP.
set -euo pipefail
cd "$(dirname "$0")/../server"
bad=0
check() {  # files, forbidden include prefix, why
  local hits
  hits=$(grep -Hn "#include \"$2" $1 || true)
  if [ -n "$hits" ]; then
    echo "$3:"; echo "$hits"; bad=1
  fi
}
check "core/* http/*" "server/runtime/" "the core and the public headers include the runtime"
check "http/*.hpp" "server/core/" "the public headers include the core"
check "runtime/loop.* runtime/task.hpp runtime/pool.hpp runtime/io.hpp runtime/socket_io.* runtime/scheduler.hpp runtime/uring_*" "server/core/" \
  "the loop and the seam include the protocol core"
check "runtime/loop.* runtime/task.hpp runtime/pool.hpp runtime/io.hpp runtime/socket_io.* runtime/scheduler.hpp runtime/uring_*" "server/http/" \
  "the loop and the seam include HTTP"
[ "$bad" = 0 ] && echo "layers hold"
exit "$bad"
