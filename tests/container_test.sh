#!/usr/bin/env bash
# The container image, built with podman from the Containerfile on a Debian 12 base made here
# (debootstrap, then podman import: no image registry is needed), then run: with `podman run`
# where this machine can start containers, otherwise the way a runtime starts its entry point:
# in new PID, mount and network namespaces, as PID 1, as uid 65532 with no capabilities, on the
# image's root file system (read-only), with net.ipv4.ip_unprivileged_port_start=0. It checks
# what the image holds, that the binary is static, that GET /docs answers hello/docs, and that
# SIGTERM from outside ends it within a second.
# Usage: container_test.sh SOURCE_DIR BUILD_DIR VERSION
set -u

fail() { echo "FAIL: $*"; exit 1; }
note() { echo "  $*"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

get_docs() {  # the raw answer to GET /docs over HTTP/1.0 on 127.0.0.1:80
  exec 3<>/dev/tcp/127.0.0.1/80 || return 1
  printf 'GET /docs HTTP/1.0\r\n\r\n' >&3
  timeout 5 cat <&3
  exec 3<&-
}

# The runtime's part, inside `unshare --net --mount`: a loopback, low ports for everyone, the
# root read-only, then the entry point as PID 1 of a new PID namespace with /proc mounted.
if [ "${1:-}" = --runtime ]; then
  root=$2
  shift 2
  ip link set lo up || exit 101
  echo 0 >/proc/sys/net/ipv4/ip_unprivileged_port_start || exit 102
  mount --bind "$root" "$root" && mount -o remount,bind,ro "$root" || exit 103
  exec unshare --pid --fork --mount-proc=/proc --root="$root" --setgid 65532 --setuid 65532 "$@"
fi
if [ "${1:-}" = --get ]; then
  get_docs
  exit
fi

src=$(realpath "$1")
build=$(realpath "$2")
version=$3
if [ "$(id -u)" != 0 ] || ! unshare --net --mount --pid --fork true 2>/dev/null; then
  echo "SKIP: needs root and unshare (PID, mount and network namespaces) to build and start the image"
  exit 77
fi

# What the test needs, installed if missing (a new machine may have no package lists yet).
need=()
for pair in podman:podman debootstrap:debootstrap readelf:binutils python3:python3; do
  command -v "${pair%%:*}" >/dev/null || need+=("${pair#*:}")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}"
  { DEBIAN_FRONTEND=noninteractive timeout 240 apt-get install -y -q "${need[@]}" ||
    { timeout 120 apt-get update -q &&
      DEBIAN_FRONTEND=noninteractive timeout 240 apt-get install -y -q "${need[@]}"; }
  } >/tmp/greeter-container-apt.log 2>&1 ||
    { echo "SKIP: could not install ${need[*]}: $(tail -1 /tmp/greeter-container-apt.log)"; exit 77; }
fi

cache=$build/container
mkdir -p "$cache"
work=$(mktemp -d /tmp/greeter-container.XXXXXX) || fail "mktemp"
chmod 755 "$work"
image=localhost/greeter:$version
# Named for what it holds, so that a base from before a package was added is not taken.
base=localhost/greeter-build-base:bookworm-uring
cleanup() {
  # The entry point by its host PID: SIGKILL reaches a namespace's init from outside, and its
  # namespaces go with it.
  [ -n "${runtime:-}" ] && [ -n "${pid:-}" ] && kill -KILL "$pid" 2>/dev/null
  [ -n "${runtime:-}" ] && kill -KILL "$runtime" 2>/dev/null
  [ -n "${mounted:-}" ] && podman image unmount "$image" >/dev/null 2>&1
  podman rm -f greeter-container-test >/dev/null 2>&1
  # The image goes, so that runs do not pile up in podman's store; the base stays, as a cache.
  podman rmi -f "$image" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# The build stage's base: Debian 12 with the compiler and tools, kept in podman's store and as
# a tarball in the build directory, so that only the first run pays for debootstrap.
if ! podman image exists "$base"; then
  if [ ! -f "$cache/base-uring.tar" ]; then
    mirror=$(apt-get indextargets --format '$(SITE) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' |
             awk '$2 == "bookworm" && $3 == "main" {print $1; exit}')
    [ -n "$mirror" ] || fail "apt knows no Debian 12 (bookworm) main archive to debootstrap from"
    echo "debootstrap: Debian 12 with g++, cmake, ninja-build and liburing-dev from $mirror"
    rm -rf "$cache/rootfs"
    timeout 900 debootstrap --variant=minbase --include=g++,cmake,ninja-build,binutils,liburing-dev bookworm \
      "$cache/rootfs" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
      fail "debootstrap: $(tail -5 "$cache/debootstrap.log")"
    rm -rf "$cache"/rootfs/var/cache/apt/archives/*.deb "$cache"/rootfs/var/lib/apt/lists/*
    tar -C "$cache/rootfs" -cf "$cache/base.tar.part" . && mv "$cache/base.tar.part" "$cache/base-uring.tar" ||
      fail "cannot pack the base"
    rm -rf "$cache/rootfs"
  fi
  podman import "$cache/base-uring.tar" "$base" >"$work/import.log" 2>&1 ||
    fail "podman import: $(cat "$work/import.log")"
fi
note "build base: $base"

echo "podman build"
start=$(now_ms)
build_image() {
  # No intermediate images are kept: the sources change from run to run anyway.
  podman build --pull=never --layers=false --build-arg BASE="$base" --build-arg VERSION="$version" \
    -t "$image" "$@" -f "$src/Containerfile" "$src" >"$cache/build.log" 2>&1
}
how=
if ! build_image; then
  # Where the OCI runtime cannot start a build step (crun refuses cgroups in hybrid mode), the
  # steps run chrooted instead; the image is the same.
  grep -q 'cgroups in hybrid mode' "$cache/build.log" || fail "podman build: $(tail -30 "$cache/build.log")"
  how=" (build steps in a chroot: crun refuses this machine's hybrid cgroups)"
  build_image --isolation=chroot || fail "podman build: $(tail -30 "$cache/build.log")"
fi
note "built $image in $((($(now_ms) - start) / 1000)) s$how"
# Compiler and linker warnings are faults too; for a static glibc link they name the calls that
# would need shared libraries at run time.
! grep -E 'warning:|CMake Warning' "$cache/build.log" || fail "the image build warns (above)"

# The image's configuration.
podman image inspect "$image" >"$work/inspect.json" || fail "podman image inspect"
python3 - "$work/inspect.json" "$version" <<'PY' || exit 1
import json, sys
image = json.load(open(sys.argv[1]))[0]
config, version = image["Config"], sys.argv[2]
labels = config.get("Labels") or {}
want = {
    "User": "65532:65532",
    "Entrypoint": ["/greeter"],
    "ExposedPorts": {"80/tcp": {}},
}
for key, value in want.items():
    if config.get(key) != value:
        sys.exit(f"FAIL: image {key} is {config.get(key)!r}, not {value!r}")
for key, value in {"version": version, "licenses": "MIT"}.items():
    if labels.get("org.opencontainers.image." + key) != value:
        sys.exit(f"FAIL: label {key} is {labels.get('org.opencontainers.image.' + key)!r}")
if not labels.get("org.opencontainers.image.source"):
    sys.exit("FAIL: no source label")
if config.get("Cmd"):
    sys.exit(f"FAIL: the image has a command: {config['Cmd']}")
print(f"  config: entry point /greeter, user 65532:65532, port 80; labels version {version}, licence MIT")
print(f"  image size: {image['Size']} bytes ({image['Size'] / 1024:.0f} KiB)")
PY

# Its root file system: the binary and the licence, nothing else.
mnt=$(podman image mount "$image") || fail "podman image mount"
mounted=1
root=$work/root
cp -a "$mnt" "$root" || fail "cannot copy the image's root"
podman image unmount "$image" >/dev/null
mounted=
files=$(cd "$root" && find . -mindepth 1 | sort | tr '\n' ' ')
[ "$files" = "./LICENSE ./greeter " ] || fail "the image holds: $files"
cmp -s "$root/LICENSE" "$src/LICENSE" || fail "the image's LICENSE is not the project's"
readelf -lW "$root/greeter" >"$work/headers" || fail "readelf"
! grep -q 'INTERP' "$work/headers" || fail "the binary names an interpreter: $(grep -A1 INTERP "$work/headers")"
! readelf -dW "$root/greeter" | grep -q NEEDED || fail "the binary needs shared libraries"
strings "$root/greeter" | grep -qx "greeter $version" || fail "no 'greeter $version' string in the binary"
note "root file system: /greeter ($(stat -c %s "$root/greeter") bytes, static, no interpreter), /LICENSE"

# Started as a runtime would. A runtime also creates the mount point for /proc.
mkdir "$root/proc"
check_serving() {  # PID: the host PID of the entry point
  local pid=$1 answer=
  for _ in $(seq 200); do
    answer=$(nsenter --net=/proc/$pid/ns/net "$0" --get 2>/dev/null) && break
    kill -0 "$pid" 2>/dev/null || fail "the entry point exited: $(cat "$work/stderr" 2>/dev/null)"
    sleep 0.025
  done
  case "$answer" in
    HTTP/1.[01]\ 200\ OK$'\r\n'*$'\r\n\r\nhello/docs') ;;
    *) fail "GET /docs answered: ${answer:-nothing}" ;;
  esac
}

echo "podman run"
if podman run -d --name greeter-container-test --network none \
     --sysctl net.ipv4.ip_unprivileged_port_start=0 "$image" >"$work/run.log" 2>&1; then
  pid=$(podman inspect --format '{{.State.Pid}}' greeter-container-test)
  check_serving "$pid"
  start=$(now_ms)
  podman stop -t 10 greeter-container-test >/dev/null || fail "podman stop"
  took=$(($(now_ms) - start))
  status=$(podman inspect --format '{{.State.ExitCode}}' greeter-container-test)
  [ "$status" = 143 ] || fail "podman stop: exit status $status"
  [ "$took" -lt 1000 ] || fail "podman stop took $took ms"
  note "podman run: GET /docs -> hello/docs; podman stop took $took ms, exit status 143"
else
  note "podman cannot start containers here: $(grep -m1 -i 'error' "$work/run.log" || head -1 "$work/run.log")"
fi

echo "the entry point in new PID, mount and network namespaces"
unshare --net --mount "$0" --runtime "$root" /greeter 2>"$work/stderr" &
runtime=$!
pid=
for _ in $(seq 200); do
  pid=$(cat /proc/$runtime/task/*/children 2>/dev/null | tr -d ' ')
  # unshare's own child, once that has become the entry point
  [ -n "$pid" ] && [ "$(readlink /proc/$pid/exe 2>/dev/null)" = "$root/greeter" ] && break
  pid=
  kill -0 $runtime 2>/dev/null || { wait $runtime; fail "the runtime part failed ($?): $(cat "$work/stderr")"; }
  sleep 0.025
done
[ -n "$pid" ] || fail "the entry point never started"
[ "$(awk '/^NSpid:/ {print $NF}' /proc/$pid/status)" = 1 ] || fail "the entry point is not PID 1 in its namespace"
check_serving "$pid"
status_of() { awk -v k="$1:" '$1 == k {print $2}' /proc/$pid/status; }
[ "$(status_of Uid)" = 65532 ] && [ "$(status_of Gid)" = 65532 ] ||
  fail "it runs as uid $(status_of Uid), gid $(status_of Gid)"
[ -z "$(status_of Groups)" ] || fail "it has supplementary groups: $(status_of Groups)"
for cap in CapInh CapPrm CapEff CapAmb; do
  [ "$(status_of $cap)" = 0000000000000000 ] || fail "it holds capabilities: $cap $(status_of $cap)"
done
note "PID 1, uid and gid 65532, no capabilities, root read-only: GET /docs -> hello/docs"
start=$(now_ms)
kill -TERM "$pid"
wait "$runtime"
status=$?
took=$(($(now_ms) - start))
runtime=
[ "$status" = 143 ] || fail "after SIGTERM the exit status is $status, not 143"
[ "$took" -lt 1000 ] || fail "SIGTERM took $took ms to end it"
[ ! -s "$work/stderr" ] || fail "it wrote: $(cat "$work/stderr")"
note "SIGTERM from outside: ended in $took ms with exit status 143, nothing written"
echo "PASS"
