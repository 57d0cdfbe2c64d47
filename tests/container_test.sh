#!/usr/bin/env bash
# The container images for amd64 and arm64, built under one manifest by one podman build from the
# Containerfile on a Debian 12 base made here (debootstrap, then podman import: no image registry
# is needed; arm64 is cross-compiled, so no emulator builds), then run: with `podman run` where
# this machine can start containers, otherwise the way a runtime starts its entry point: in new
# PID, mount and network namespaces, as PID 1, as uid 65532 with no capabilities, on the image's
# root file system (read-only), with net.ipv4.ip_unprivileged_port_start=0; arm64's under
# qemu-aarch64-static, as binfmt_misc would start it. It checks each image's configuration, that
# it holds only the binary (static, for its architecture) and the licence, that GET /docs answers
# hello/docs, that SIGTERM from outside ends it within a second (under the emulator, with 143),
# and which I/O backend the emulated one served over.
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
  # The emulator, open here and started through /proc/self/fd from inside the image's root, as
  # binfmt_misc's fix-binary flag does: the root holds nothing of it.
  [ "${1:-}" = --emulator ] && { exec 5<"$2" || exit 104; shift 2; }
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
[ "$(dpkg --print-architecture 2>/dev/null)" = amd64 ] ||
  { echo "SKIP: builds amd64 natively and arm64 with Debian's cross compiler, on a Debian amd64 machine"; exit 77; }

# What the test needs, installed if missing (a new machine may have no package lists yet).
need=()
for pair in podman:podman debootstrap:debootstrap readelf:binutils python3:python3 \
            qemu-aarch64-static:qemu-user-static; do
  command -v "${pair%%:*}" >/dev/null || need+=("${pair#*:}")
done
. "$src/tests/support/apt.sh"
install_or_skip /tmp/greeter-container-apt.log "${need[@]}"
qemu=$(readlink -f "$(command -v qemu-aarch64-static)")

cache=$build/container
mkdir -p "$cache"
rm -f "$cache/base-uring.tar"  # the base before arm64, 480 MB that nothing reads any more
work=$(mktemp -d /tmp/greeter-container.XXXXXX) || fail "mktemp"
chmod 755 "$work"
# The manifest and the container are this run's own: podman's store is the machine's.
image=localhost/greeter-test-$$:$version
container=greeter-container-test-$$
# Named for what it holds, so that a base from before a package was added is not taken.
base=localhost/greeter-build-base:bookworm-uring-arm64
base_tar=base-uring-arm64.tar
ids=()
cleanup() {
  # The entry point by its host PID: SIGKILL reaches a namespace's init from outside, and its
  # namespaces go with it.
  [ -n "${runtime:-}" ] && [ -n "${pid:-}" ] && kill -KILL "$pid" 2>/dev/null
  [ -n "${runtime:-}" ] && kill -KILL "$runtime" 2>/dev/null
  [ -n "${mounted:-}" ] && podman image unmount "$mounted" >/dev/null 2>&1
  podman rm -f "$container" >/dev/null 2>&1
  # The images go, so that runs do not pile up in podman's store; the base stays, as a cache.
  podman manifest rm "$image" >/dev/null 2>&1
  [ ${#ids[@]} -gt 0 ] && podman rmi -f "${ids[@]}" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# The build stage's base: Debian 12 with the compiler, the cross compiler for arm64 and both
# architectures' liburing, kept in podman's store and as a tarball in the build directory, so that
# only the first run pays for debootstrap.
if ! podman image exists "$base"; then
  if [ ! -f "$cache/$base_tar" ]; then
    mirror=$(apt-get indextargets --format '$(SITE) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' |
             awk '$2 == "bookworm" && $3 == "main" {print $1; exit}')
    [ -n "$mirror" ] || fail "apt knows no Debian 12 (bookworm) main archive to debootstrap from"
    echo "debootstrap: Debian 12 with g++, g++-aarch64-linux-gnu, cmake, ninja-build and liburing-dev from $mirror"
    rm -rf "$cache/rootfs"
    timeout 900 debootstrap --variant=minbase \
      --include=g++,g++-aarch64-linux-gnu,cmake,ninja-build,binutils,liburing-dev bookworm \
      "$cache/rootfs" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
      fail "debootstrap: $(tail -5 "$cache/debootstrap.log")"
    # The target's liburing comes through multiarch, which debootstrap does not do.
    { chroot "$cache/rootfs" dpkg --add-architecture arm64 &&
      timeout 300 chroot "$cache/rootfs" apt-get update -q &&
      DEBIAN_FRONTEND=noninteractive timeout 300 chroot "$cache/rootfs" \
        apt-get install -y -q --no-install-recommends liburing-dev:arm64; } >>"$cache/debootstrap.log" 2>&1 ||
      fail "liburing-dev:arm64 in the base: $(tail -5 "$cache/debootstrap.log")"
    rm -rf "$cache"/rootfs/var/cache/apt/archives/*.deb "$cache"/rootfs/var/cache/apt/*.bin \
      "$cache"/rootfs/var/lib/apt/lists/*
    tar -C "$cache/rootfs" -cf "$cache/base.tar.part" . && mv "$cache/base.tar.part" "$cache/$base_tar" ||
      fail "cannot pack the base"
    rm -rf "$cache/rootfs"
  fi
  podman import "$cache/$base_tar" "$base" >"$work/import.log" 2>&1 ||
    fail "podman import: $(cat "$work/import.log")"
fi
note "build base: $base"

echo "podman build --platform linux/amd64,linux/arm64 --manifest"
start=$(now_ms)
build_images() {
  # No intermediate images are kept: the sources change from run to run anyway.
  podman manifest rm "$image" >/dev/null 2>&1
  podman build --pull=never --layers=false --build-arg BASE="$base" --build-arg VERSION="$version" \
    --platform linux/amd64,linux/arm64 --manifest "$image" "$@" -f "$src/Containerfile" "$src" \
    >"$cache/build.log" 2>&1
}
how=
if ! build_images; then
  # Where the OCI runtime cannot start a build step (crun refuses cgroups in hybrid mode), the
  # steps run chrooted instead; the images are the same.
  grep -q 'cgroups in hybrid mode' "$cache/build.log" || fail "podman build: $(tail -30 "$cache/build.log")"
  how=" (build steps in a chroot: crun refuses this machine's hybrid cgroups)"
  build_images --isolation=chroot || fail "podman build: $(tail -30 "$cache/build.log")"
fi
note "built $image for amd64 and arm64 in $((($(now_ms) - start) / 1000)) s$how"
# Compiler and linker warnings are faults too; for a static glibc link they name the calls that
# would need shared libraries at run time.
! grep -E 'warning:|CMake Warning' "$cache/build.log" || fail "the image build warns (above)"

# The manifest: one image per architecture, found in the store by its digest.
podman manifest inspect "$image" >"$work/manifest.json" || fail "podman manifest inspect"
podman images --digests --no-trunc --format '{{.Digest}} {{.ID}}' >"$work/images" || fail "podman images"
python3 - "$work/manifest.json" "$work/images" >"$work/ids" <<'PY2' || exit 1
import json, sys
manifests = json.load(open(sys.argv[1]))["manifests"]
platforms = sorted(f"{m['platform']['os']}/{m['platform']['architecture']}" for m in manifests)
if platforms != ["linux/amd64", "linux/arm64"]:
    sys.exit(f"FAIL: the manifest lists {platforms}, not linux/amd64 and linux/arm64")
ids = dict(line.split() for line in open(sys.argv[2]) if line.startswith("sha256:"))
for m in manifests:
    if m["digest"] not in ids:
        sys.exit(f"FAIL: no image in the store has the manifest's {m['digest']}")
    print(m["platform"]["architecture"], ids[m["digest"]])
PY2
id_of() { awk -v a="$1" '$1 == a {print $2}' "$work/ids"; }
ids=("$(id_of amd64)" "$(id_of arm64)")
note "manifest $image: linux/amd64 image ${ids[0]:7:12}, linux/arm64 image ${ids[1]:7:12}"

# Each image's configuration, and its root file system: the binary and the licence, nothing else.
check_image() {  # ARCH: copies the image's root to $work/root-ARCH
  local arch=$1 id machine mnt root=$work/root-$1
  id=$(id_of "$arch")
  case $arch in amd64) machine=X86-64 ;; arm64) machine=AArch64 ;; esac
  podman image inspect "$id" >"$work/inspect.json" || fail "podman image inspect $arch"
  python3 - "$work/inspect.json" "$version" "$arch" <<'PY2' || exit 1
import json, sys
image = json.load(open(sys.argv[1]))[0]
config, version, arch = image["Config"], sys.argv[2], sys.argv[3]
labels = config.get("Labels") or {}
if (image.get("Os"), image.get("Architecture")) != ("linux", arch):
    sys.exit(f"FAIL: the {arch} image says {image.get('Os')}/{image.get('Architecture')}")
want = {
    "User": "65532:65532",
    "Entrypoint": ["/greeter"],
    "ExposedPorts": {"80/tcp": {}},
}
for key, value in want.items():
    if config.get(key) != value:
        sys.exit(f"FAIL: {arch} image {key} is {config.get(key)!r}, not {value!r}")
for key, value in {"version": version, "licenses": "MIT"}.items():
    if labels.get("org.opencontainers.image." + key) != value:
        sys.exit(f"FAIL: {arch} label {key} is {labels.get('org.opencontainers.image.' + key)!r}")
if not labels.get("org.opencontainers.image.source"):
    sys.exit(f"FAIL: {arch}: no source label")
if config.get("Cmd"):
    sys.exit(f"FAIL: the {arch} image has a command: {config['Cmd']}")
print(f"  {arch} config: linux/{arch}, entry point /greeter, user 65532:65532, port 80; labels version {version}, licence MIT")
print(f"  {arch} image size: {image['Size']} bytes ({image['Size'] / 1024:.0f} KiB)")
PY2
  mnt=$(podman image mount "$id") || fail "podman image mount $arch"
  mounted=$id
  cp -a "$mnt" "$root" || fail "cannot copy the $arch image's root"
  podman image unmount "$id" >/dev/null
  mounted=
  files=$(cd "$root" && find . -mindepth 1 | sort | tr '\n' ' ')
  [ "$files" = "./LICENSE ./greeter " ] || fail "the $arch image holds: $files"
  cmp -s "$root/LICENSE" "$src/LICENSE" || fail "the $arch image's LICENSE is not the project's"
  readelf -hlW "$root/greeter" >"$work/headers" || fail "readelf"
  grep -q "Machine:.*$machine\$" "$work/headers" ||
    fail "the $arch binary is for $(sed -n 's/ *Machine: *//p' "$work/headers")"
  ! grep -q 'INTERP' "$work/headers" || fail "the $arch binary names an interpreter: $(grep -A1 INTERP "$work/headers")"
  ! readelf -dW "$root/greeter" | grep -q NEEDED || fail "the $arch binary needs shared libraries"
  strings "$root/greeter" | grep -qx "greeter $version" || fail "no 'greeter $version' string in the $arch binary"
  note "$arch root file system: /greeter ($(stat -c %s "$root/greeter") bytes, static $machine, no interpreter), /LICENSE"
  # A runtime also creates the mount point for /proc.
  mkdir "$root/proc"
}
check_image amd64
check_image arm64

check_serving() {  # PID: the host PID of the entry point
  local pid=$1 answer=
  for _ in $(seq 400); do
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
if podman run -d --name "$container" --network none \
     --sysctl net.ipv4.ip_unprivileged_port_start=0 "$(id_of amd64)" >"$work/run.log" 2>&1; then
  pid=$(podman inspect --format '{{.State.Pid}}' "$container")
  check_serving "$pid"
  start=$(now_ms)
  podman stop -t 10 "$container" >/dev/null || fail "podman stop"
  took=$(($(now_ms) - start))
  status=$(podman inspect --format '{{.State.ExitCode}}' "$container")
  [ "$status" = 143 ] || fail "podman stop: exit status $status"
  [ "$took" -lt 1000 ] || fail "podman stop took $took ms"
  note "podman run: GET /docs -> hello/docs; podman stop took $took ms, exit status 143"
else
  note "podman cannot start containers here: $(grep -m1 -i 'error' "$work/run.log" || head -1 "$work/run.log")"
fi

# ROOT EXE [--emulator FILE COMMAND...]: starts and checks /greeter of the image copied to ROOT
# (through COMMAND, where given); EXE is the file its process runs.
run_entry_point() {
  local root=$1 exe=$2
  shift 2
  unshare --net --mount "$0" --runtime "$root" "$@" /greeter 2>"$work/stderr" &
  runtime=$!
  pid=
  for _ in $(seq 200); do
    pid=$(cat /proc/$runtime/task/*/children 2>/dev/null | tr -d ' ')
    # unshare's own child, once that has become the entry point
    [ -n "$pid" ] && [ "$(readlink /proc/$pid/exe 2>/dev/null)" = "$exe" ] && break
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
}

echo "the amd64 entry point in new PID, mount and network namespaces"
run_entry_point "$work/root-amd64" "$work/root-amd64/greeter"

# The emulator logs the guest's system calls (-strace) to a file of the host's, through
# /proc/self/fd: that shows which backend served.
echo "the arm64 entry point under qemu-aarch64-static, in new PID, mount and network namespaces"
: >"$work/strace" && chmod 666 "$work/strace"  # opened again by uid 65532
exec 4>>"$work/strace"
run_entry_point "$work/root-arm64" "$qemu" --emulator "$qemu" /proc/self/fd/5 -strace -D /proc/self/fd/4
exec 4>&-
# Which backend served: io_uring_setup is system call 425 on arm64 too. Where the emulator refuses
# it (qemu has no io_uring: ENOSYS), the loops must be epoll's. io_uring itself, and the EPERM of
# a seccomp profile, on an arm64 kernel: arm64_vm_test.sh.
if grep -q 'Unknown syscall 425$' "$work/strace"; then
  grep -q 'epoll_create1(' "$work/strace" && grep -q 'epoll_pwait(' "$work/strace" ||
    fail "io_uring_setup was refused under the emulator, and no epoll loop followed: $(grep -c . "$work/strace") system calls logged"
  note "backend under the emulator: epoll (qemu refuses io_uring_setup with ENOSYS; the fallback took"\
       "$(grep -c 'epoll_create1(' "$work/strace") epoll loops)"
elif grep -q 'io_uring_setup(.*) = [0-9]' "$work/strace"; then
  note "backend under the emulator: io_uring (this qemu gives rings; the fallback is not shown here)"
else
  fail "the arm64 binary never tried io_uring_setup under the emulator"
fi
echo "PASS"
