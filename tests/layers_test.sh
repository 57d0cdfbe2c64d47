#!/usr/bin/env bash
# The layers hold, for every source file of the service: each project include of a file is one
# its layer may make (docs/architecture.md, "Layers"). A file in no layer fails too, so a new
# one is placed on purpose.
set -euo pipefail
cd "$(dirname "$0")/.."

# allowed FILE: the include prefixes its layer may use.
allowed() {
  case $1 in
    greet.*) echo "greet.hpp server/http/" ;;  # a handler sees the public headers only
    main.cpp | process.*) echo "greet.hpp process.hpp server/http/" ;;
    server/http/*.hpp) echo "server/http/" ;;  # what a handler includes brings nothing of the core
    server/http/*) echo "server/http/ server/core/" ;;
    server/core/*) echo "server/core/ server/http/" ;;
    # The loops, their tasks, pool and I/O seam know no HTTP.
    server/runtime/loop.* | server/runtime/task.hpp | server/runtime/pool.hpp | server/runtime/io.hpp | \
      server/runtime/socket_io.* | server/runtime/scheduler.* | server/runtime/uring_*)
      echo "server/runtime/" ;;
    server/runtime/*) echo "server/runtime/ server/core/ server/http/" ;;
    *) return 1 ;;
  esac
}

bad=0
checked=0
for f in *.cpp *.hpp server/*/*; do
  if ! prefixes=$(allowed "$f"); then
    echo "$f: in no layer (add it to tests/layers_test.sh and docs/architecture.md)"
    bad=1
    continue
  fi
  while IFS= read -r inc; do
    ok=
    for p in $prefixes; do
      [[ $inc == "$p"* ]] && ok=1
    done
    [ -n "$ok" ] || { echo "$f includes \"$inc\": its layer may include only $prefixes"; bad=1; }
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f")
  checked=$((checked + 1))
done
[ "$bad" = 0 ] && echo "layers hold in $checked files"
exit "$bad"
