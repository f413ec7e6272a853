#!/usr/bin/env bash
# Installs a build into a fresh prefix and checks that what lands there is
# whole by itself: the programs, the platform library, the application
# bundle, the npm tarball and the user service in their places, and no
# installed program or module that still looks for a library in the build
# tree.
#
#   tests/install/check-install.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
prefix=$(mktemp -d "${TMPDIR:-/tmp}/tovelin-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

failures=()
fail() { failures+=("$1"); }

package=$(node -p 'const p = require(process.argv[1]); `${p.name}-${p.version}.tgz`' \
  "$(dirname "$(realpath "$0")")/../../bridge/package.json")
app=lib/tovelin-camera/Tovelin.app
extension=$app/Contents/Library/SystemExtensions/com.tovelin.camera-extension.systemextension
expected=(
  bin/camerad bin/cameractl bin/camera-viewer bin/fake-camera bin/test-producer bin/tovelin-camera
  lib/tovelin-camera/libTovelinPlatform.so
  lib/systemd/user/tovelin-camerad.service share/tovelin-camera/camerad.conf
  share/man/man1/camerad.1.gz share/man/man1/tovelin-camera.1.gz
  "$app/Contents/Info.plist" "$app/Contents/MacOS/Tovelin" "$app/Contents/Frameworks/libTovelinPlatform.so"
  "$app/Contents/Resources/TovelinCameraBridge.node" "$app/Contents/Resources/app/package.json"
  "$extension/Contents/Info.plist" "$extension/Contents/MacOS/TovelinCameraExtension"
  "$extension/Contents/Frameworks/libTovelinPlatform.so"
  "share/tovelin-camera/$package"
)
# Built only where libpipewire and libyuv are installed.
[[ -x $build/tools/camera-pipewire/camera-pipewire ]] && expected+=(bin/camera-pipewire)
for file in "${expected[@]}"; do
  [[ -f $prefix/$file ]] || fail "missing: $file"
done
for program in bin/camerad bin/cameractl bin/camera-viewer bin/tovelin-camera "$app/Contents/MacOS/Tovelin" \
               "$extension/Contents/MacOS/TovelinCameraExtension"; do
  [[ -x $prefix/$program ]] || fail "not executable: $program"
done

# Every ELF file under the prefix: no RUNPATH into the build tree, and every
# library it needs found (from inside the prefix, for the platform library).
while IFS= read -r -d '' file; do
  head -c 4 "$file" | grep -q $'\x7fELF' || continue
  relative=${file#"$prefix"/}
  runpath=$(readelf -d "$file" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p; s/.*(RPATH).*\[\(.*\)\]/\1/p')
  [[ $runpath == *"$build"* ]] && fail "$relative looks in the build tree: $runpath"
  resolved=$(ldd "$file" 2>&1 || true)
  grep -q 'not found' <<<"$resolved" && fail "$relative: $(grep 'not found' <<<"$resolved" | tr -s ' \t' ' ')"
  platform=$(sed -n 's/.*libTovelinPlatform.so => \([^ ]*\).*/\1/p' <<<"$resolved")
  [[ -z $platform || $platform == "$prefix"/* ]] || fail "$relative loads the platform library from $platform"
done < <(find "$prefix" -type f -print0)

# The installed programs run.
programs=(camerad cameractl camera-viewer)
[[ -x $prefix/bin/camera-pipewire ]] && programs+=(camera-pipewire)
for program in "${programs[@]}"; do
  "$prefix/bin/$program" --version >/dev/null 2>&1 || fail "bin/$program --version failed"
done
# The unit starts the programs of this prefix, whatever prefix it is.
unit=$prefix/lib/systemd/user/tovelin-camerad.service
if [[ -f $unit ]]; then
  while read -r line; do
    program=${line#*=}
    program=${program%% *}
    [[ $program == "$prefix/bin/"* && -x $program ]] || fail "the unit runs $program, not a program of the prefix"
  done < <(grep -E '^Exec' "$unit")
fi
# The tarball is the one the build packed.
cmp -s "$prefix/share/tovelin-camera/$package" "$build/$package" ||
  fail "share/tovelin-camera/$package differs from $build/$package"

if ((${#failures[@]})); then
  echo "cmake --install $build --prefix <prefix> is not whole:" >&2
  printf '  %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "installed into a fresh prefix: programs, platform library, Tovelin.app, $package and the user service, all whole"
