#!/usr/bin/env bash
# Makes the Debian package of a build with CPack, then checks it as Debian
# would: lintian (no errors allowed; its whole output is printed) and
# systemd-analyze verify on the user unit, inside the extracted package, so
# the programs the unit names are the package's own.
#
#   scripts/package.sh BUILD_DIR
#
# Prints the .deb's path last.
set -euo pipefail
build=$(realpath "$1")
(cd "$build" && cpack -G DEB --config CPackConfig.cmake >cpack.log 2>&1) || {
  cat "$build/cpack.log" >&2
  exit 1
}
deb=$(ls -t "$build"/packages/tovelin-camera_*.deb | head -n 1)

tree=$(mktemp -d "${TMPDIR:-/tmp}/tovelin-deb-XXXXXX")
trap 'rm -rf "$tree"' EXIT

echo "== lintian $(basename "$deb")"
# lintian leaves a cache folder in its temporary folder: it gets ours.
mkdir "$tree/lintian-tmp"
TMPDIR=$tree/lintian-tmp lintian --fail-on error "$deb" 2> >(grep -v '^running with root privileges' >&2) ||
  { echo "package: lintian found errors" >&2; exit 1; }
dpkg-deb -x "$deb" "$tree/root"
echo "== systemd-analyze --user verify tovelin-camerad.service"
# verify looks for the programs a unit runs on this machine, where the
# package is not installed: it checks a copy whose /usr paths lead into the
# extracted package instead, with a runtime folder of its own. Any word from
# it (an unknown key, a missing program) fails the check.
mkdir -p "$tree/check/run" "$tree/check/unit"
chmod 700 "$tree/check/run"
sed "s#/usr/#$tree/root/usr/#g" "$tree/root/usr/lib/systemd/user/tovelin-camerad.service" \
  >"$tree/check/unit/tovelin-camerad.service"
verdict=$(XDG_RUNTIME_DIR=$tree/check/run systemd-analyze --user verify \
  "$tree/check/unit/tovelin-camerad.service" 2>&1) && [[ -z $verdict ]] || {
  echo "$verdict" >&2
  echo "package: systemd-analyze rejected the unit" >&2
  exit 1
}
echo "systemd-analyze: the unit is accepted"
echo "package: $deb ($(stat -c %s "$deb") bytes)"
