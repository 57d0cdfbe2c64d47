#!/usr/bin/env bash
# What an operator gets: `cmake --install` into a scratch prefix, the installed binary serving
# port 80 as an unprivileged user who holds only CAP_NET_BIND_SERVICE (inside a private network
# namespace), the same user without it failing with status 1 and one line, the unit accepted by
# systemd, and the Debian package built from the same rules, with its licence, changelog and man
# page, through lintian.
# Usage: install_test.sh BUILD_DIR DEBIAN_VERSION [CMAKE [CPACK]]
set -u
if [ "${1:-}" = --serve ]; then
  mode=serve
  shift
else
  mode=main
fi

fail() { echo "FAIL: $*"; exit 1; }
note() { echo "  $*"; }

# nobody: no home, no groups, and no capability unless setpriv hands it one.
user=(setpriv --reuid=65534 --regid=65534 --clear-groups)

get_docs() {  # the raw answer to GET /docs over HTTP/1.0
  exec 3<>/dev/tcp/127.0.0.1/80 || return 1
  printf 'GET /docs HTTP/1.0\r\n\r\n' >&3
  timeout 5 cat <&3
  exec 3<&-
}

# Runs inside `unshare -n`: port 80 here belongs to no one else, and the traffic stays here.
serve() {
  bin=$1 work=$2
  ip link set lo up || fail "cannot bring up lo in the namespace"
  cd "$work" || fail "no work directory"
  [ "$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start)" -gt 80 ] ||
    fail "port 80 is not privileged in a fresh namespace here; the checks below would prove nothing"

  # Without the capability: status 1 and exactly one line.
  timeout 5 "${user[@]}" --inh-caps=-all "$bin" 2>nocap.err
  status=$?
  [ "$status" = 1 ] || fail "without CAP_NET_BIND_SERVICE it exited with $status: $(cat nocap.err)"
  line=$(cat nocap.err)
  [ "$(wc -l <nocap.err)" = 1 ] || fail "without the capability it wrote: $line"
  [[ "$line" =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ listen\ tcp\ :80:\ bind:\ permission\ denied$ ]] ||
    fail "without the capability it wrote: $line"
  note "without the capability: exit 1, \"$line\""

  # With it, as ambient capability: the way the unit starts it.
  "${user[@]}" --inh-caps=+net_bind_service --ambient-caps=+net_bind_service "$bin" 2>serve.err &
  pid=$!
  trap 'kill $pid 2>/dev/null' EXIT
  answer=
  for _ in $(seq 100); do
    answer=$(get_docs 2>/dev/null) && break
    kill -0 $pid 2>/dev/null || fail "it exited: $(cat serve.err)"
    sleep 0.05
  done
  case "$answer" in
    HTTP/1.[01]\ 200\ OK$'\r\n'*$'\r\n\r\nhello/docs') ;;
    *) fail "GET /docs answered: ${answer:-nothing}" ;;
  esac
  # The answer came from the unprivileged process, not from root.
  ids=$(awk '/^Uid:/ {print $2}' /proc/$pid/status)
  caps=$(awk '/^CapEff:/ {print $2}' /proc/$pid/status)
  [ "$ids" = 65534 ] || fail "the serving process runs as uid $ids"
  [ "$caps" = 0000000000000400 ] || fail "the serving process holds capabilities $caps"
  [ ! -s serve.err ] || fail "it wrote on a successful start: $(cat serve.err)"
  note "as uid 65534 with only cap_net_bind_service: GET /docs -> 200 hello/docs, nothing logged"
  exit 0
}
[ "$mode" = serve ] && serve "$@"

build=$(realpath "$1")
version=$2
cmake=${3:-cmake}
cpack=${4:-cpack}
if [ "$(id -u)" != 0 ] || ! unshare -n true 2>/dev/null; then
  echo "SKIP: needs root and unshare -n (a private network namespace), to start the installed binary on port 80 as another user without touching the host's port 80"
  exit 77
fi
for tool in setpriv dpkg-deb; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done

# Traversable by nobody, who runs the binary from here.
work=$(mktemp -d /tmp/greeter-install.XXXXXX) || fail "mktemp"
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

echo "cmake --install into $prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  fail "cmake --install: $(cat "$work/install.log")"
bin=$prefix/bin/greeter
unit=$prefix/lib/systemd/system/greeter.service
[ -x "$bin" ] || fail "no executable $bin"
[ -f "$unit" ] || fail "no unit $unit"
for f in share/doc/greeter/copyright share/doc/greeter/changelog.Debian.gz share/man/man8/greeter.8.gz; do
  [ -f "$prefix/$f" ] || fail "no $f"
done
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$exec_start" = "$bin" ] || fail "the installed unit starts '$exec_start', not $bin"
note "installed bin/greeter and lib/systemd/system/greeter.service; ExecStart=$exec_start"

echo "the installed binary in a private network namespace"
unshare -n "$0" --serve "$bin" "$work" || exit 1

echo "the installed unit"
if command -v systemd-analyze >/dev/null; then
  # Warnings are faults too: systemd ignores a misplaced key and runs the unit without it.
  out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify warns: $out"
  note "systemd-analyze verify: clean"
  # Every exposure systemd finds must be one chosen on purpose: serving port 80 on every address
  # takes the network, INET sockets and the one capability; PrivateUsers= would void that
  # capability; ProcSubset= would hide somaxconn; ProtectClock= itself allows reading the RTC;
  # the binary runs from the host's tree. Anything else is a hardening line gone missing.
  accepted=" RootDirectory=/RootImage= AmbientCapabilities= RestrictAddressFamilies=~AF_(INET|INET6)
    ProcSubset= CapabilityBoundingSet=~CAP_NET_(BIND_SERVICE|BROADCAST|RAW) PrivateNetwork=
    PrivateUsers= DeviceAllow= IPAddressDeny= "
  out=$(systemd-analyze security --offline=yes "$unit" 2>&1) || fail "systemd-analyze security: $out"
  while read -r exposure; do
    [[ "$accepted" == *[[:space:]]"$exposure"[[:space:]]* ]] ||
      fail "systemd-analyze security: $(grep -F "✗ $exposure " <<<"$out")"
  done < <(awk '$1 == "✗" {print $2}' <<<"$out")
  note "systemd-analyze security: only the chosen exposures; $(grep -o 'Overall exposure level.*' <<<"$out")"
else
  note "not verified: systemd-analyze is missing (package systemd)"
fi

echo "the Debian package"
if ! command -v dpkg-shlibdeps >/dev/null; then
  # Without it the package states its dependencies by hand; with it they are computed.
  DEBIAN_FRONTEND=noninteractive timeout 240 apt-get -o DPkg::Lock::Timeout=120 install -y -q dpkg-dev >"$work/apt.log" 2>&1 ||
    note "could not install dpkg-dev, so the dependencies are the stated ones: $(tail -1 "$work/apt.log")"
fi
if ! command -v lintian >/dev/null; then
  # A new machine may have no package lists yet.
  { DEBIAN_FRONTEND=noninteractive timeout 240 apt-get -o DPkg::Lock::Timeout=120 install -y -q --no-install-recommends lintian ||
    { timeout 120 apt-get update -q &&
      DEBIAN_FRONTEND=noninteractive timeout 240 apt-get -o DPkg::Lock::Timeout=120 install -y -q --no-install-recommends lintian; }
  } >"$work/apt.log" 2>&1 || note "could not install lintian: $(tail -1 "$work/apt.log")"
fi
(cd "$build" && "$cpack" -B "$work/pkg") >"$work/cpack.log" 2>&1 || fail "cpack: $(cat "$work/cpack.log")"
arch=$(dpkg --print-architecture)
deb=$work/pkg/greeter_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$work/pkg")"
info=$(dpkg-deb -I "$deb") || fail "dpkg-deb -I: $info"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = greeter ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
[[ "$depends" == *libc6* && "$depends" == *libstdc++6* ]] || fail "Depends: $depends"
for script in postinst prerm postrm; do
  grep -q "^ *[0-9]* bytes, *[0-9]* lines *\* *$script " <<<"$info" || fail "no executable $script: $info"
done
contents=$(dpkg-deb -c "$deb") || fail "dpkg-deb -c"
grep -q '^-rwxr-xr-x .* \./usr/bin/greeter$' <<<"$contents" || fail "no /usr/bin/greeter: $contents"
grep -q '^-rw-r--r-- .* \./usr/lib/systemd/system/greeter\.service$' <<<"$contents" ||
  fail "no /usr/lib/systemd/system/greeter.service: $contents"
# The packaged unit is the one verified above, with /usr in place of the scratch prefix.
dpkg-deb -x "$deb" "$work/root" || fail "dpkg-deb -x"
diff <(sed "s|$prefix|/usr|g" "$unit") "$work/root/usr/lib/systemd/system/greeter.service" >"$work/unit.diff" ||
  fail "the packaged unit differs from the installed one: $(cat "$work/unit.diff")"
note "$(basename "$deb"): $(field Package) $(field Version) $(field Architecture), Depends: $depends"
note "ships /usr/bin/greeter, /usr/lib/systemd/system/greeter.service (ExecStart=/usr/bin/greeter)"

# The licence, the changelog and the man page, each where Debian looks for it.
doc=$work/root/usr/share/doc/greeter
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright" ||
  fail "copyright is not in the machine-readable format: $(head -3 "$doc/copyright")"
grep -qx 'License: Expat' "$doc/copyright" || fail "copyright names no Expat (MIT) licence"
top=$(zcat "$doc/changelog.Debian.gz" | head -1)
[[ "$top" == "greeter ($version) "* ]] || fail "the changelog's first entry is '$top', not version $version"
upstream=${version%-*}
th=$(zcat "$work/root/usr/share/man/man8/greeter.8.gz" | grep '^\.TH ') || fail "no readable greeter.8.gz"
[[ "$th" == ".TH GREETER 8 "*" \"greeter $upstream\" "* ]] || fail "greeter(8) names another version: $th"
strings "$work/root/usr/bin/greeter" | grep -qx "greeter $upstream" ||
  fail "the packaged binary carries no 'greeter $upstream' string"
note "copyright (machine-readable, Expat), changelog.Debian.gz ($top), greeter(8), version string"

if command -v lintian >/dev/null; then
  # Errors fail; what else it says is printed for the record.
  out=$(lintian --display-level '>=pedantic' --fail-on error "$deb" 2>&1)
  status=$?
  out=$(grep -v '^running with root privileges' <<<"$out")
  [ $status = 0 ] || fail "lintian: $out"
  note "lintian: no errors${out:+; it says:}"
  [ -z "$out" ] || sed 's/^/    /' <<<"$out"
else
  note "not checked: lintian is missing"
fi
echo "PASS"
