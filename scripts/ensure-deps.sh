#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on a fresh Debian
# machine. As root it runs apt-get and npm itself; otherwise it stops and
# prints the exact command to run.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config  # the build
  clang                             # make clang: the build whose locking analysis is checked
  libgtest-dev libgmock-dev         # C++ tests
  libbenchmark-dev                  # C++ benchmarks
  libpng-dev                        # camera-viewer snapshots
  libcli11-dev nlohmann-json3-dev   # the tools' option parser and JSON writer
  libplist-dev                      # Info.plist and entitlements of the application bundle
  libssl-dev                        # camerad: SHA-256 of approved extension programs (libcrypto)
  clang-14 libclang-rt-14-dev       # make fuzz: libFuzzer targets of the wire decoders
  nodejs npm                        # the host runtime that loads the bridge
  dpkg-dev                          # make package: dpkg-shlibdeps finds the .deb's library packages
  lintian                           # make package: Debian's checks of the .deb
  systemd                           # make package: systemd-analyze verify checks the user unit
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The machine's Node.js may come from another Debian source; any node >= 18 will do.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    echo "Installing Debian packages: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "Missing Debian packages. Run:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
fi

# The PipeWire camera (camera-pipewire and its tests) is optional: without
# its packages the rest still builds and its tests say they were skipped.
scripts/ensure-pipewire.sh || echo "ensure-deps: going on without the PipeWire camera" >&2

# The bridge's npm dependencies: the Node-API headers the build compiles
# against, and TypeScript for the type checks. Installed again whenever the
# lockfile is newer than what npm last installed.
if [[ -f bridge/package.json && ( ! -f bridge/node_modules/.package-lock.json ||
      bridge/package-lock.json -nt bridge/node_modules/.package-lock.json ) ]]; then
  (cd bridge && if [[ -f package-lock.json ]]; then npm ci --no-audit --no-fund --loglevel=error; else npm install --no-audit --no-fund --loglevel=error; fi)
fi
