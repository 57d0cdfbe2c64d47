# Sourced by the package tests, which define fail and note.
# lintian_verdict DEB: errors fail; what else lintian says is printed for the record.
lintian_verdict() {
  local out status
  out=$(lintian --display-level '>=pedantic' --fail-on error "$1" 2>&1)
  status=$?
  out=$(grep -v '^running with root privileges' <<<"$out")
  [ $status = 0 ] || fail "lintian: $out"
  note "lintian: no errors${out:+; it says:}"
  [ -z "$out" ] || sed 's/^/    /' <<<"$out"
}
