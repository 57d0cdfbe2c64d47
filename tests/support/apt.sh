# Sourced by the test scripts that install what they need, as a new machine has none of it.
# apt_install LOG [APT-GET OPTION | PACKAGE]...: apt-get install, waiting for another apt-get's
# lock (and trying the update of the lists again while another holds theirs); the package
# lists are fetched only when the install fails without them, or when a PACKAGE:ARCH has just
# turned on a foreign architecture, whose lists this machine never had.
apt_install() {
  local log=$1 arg added= try
  shift
  for arg in "$@"; do
    [[ "$arg" == [a-z0-9]*:* ]] || continue
    arg=${arg#*:}
    [ "$arg" = "$(dpkg --print-architecture)" ] && continue
    dpkg --print-foreign-architectures | grep -qx "$arg" && continue
    # dpkg refuses while another dpkg holds its lock.
    for try in $(seq 24); do
      dpkg --add-architecture "$arg" 2>/dev/null && break
      [ "$try" = 24 ] && return 1
      sleep 5
    done
    added=1
  done
  local apt=(env DEBIAN_FRONTEND=noninteractive timeout 300 apt-get -o DPkg::Lock::Timeout=120 -y -q)
  {
    [ -z "$added" ] && "${apt[@]}" install "$@" && return
    for try in 1 2 3 4 5 6; do
      "${apt[@]}" update && break
      [ $try = 6 ] && return 1
      sleep 20
    done
    "${apt[@]}" install "$@"
  } >"$log" 2>&1
}

# install_or_skip LOG [APT-GET OPTION | PACKAGE]...: apt_install as root; otherwise, or when that
# fails, the test ends as skipped (77), saying why.
install_or_skip() {
  local log=$1 arg names=()
  shift
  for arg in "$@"; do [[ "$arg" == -* ]] || names+=("$arg"); done
  [ ${#names[@]} -gt 0 ] || return 0
  [ "$(id -u)" = 0 ] || { echo "SKIP: ${names[*]} missing, and only root can install them"; exit 77; }
  echo "installing ${names[*]}"
  apt_install "$log" "$@" || { echo "SKIP: could not install ${names[*]}: $(tail -1 "$log")"; exit 77; }
}
