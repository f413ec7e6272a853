#!/usr/bin/env bash
# Copies a built Tovelin.app with another bundle version, for tests that
# replace an installed extension by a newer (or older) copy.
#
#   bundle/make-bundle.sh VERSION DESTINATION [SOURCE]
#
# VERSION      the CFBundleVersion and CFBundleShortVersionString of the copy
#              (application and extension alike), such as 1.0.1
# DESTINATION  where the copy goes, such as "$root/Applications/Tovelin.app";
#              an existing bundle there is replaced
# SOURCE       the bundle to copy; default $TOVELIN_BUILD_DIR/bundle/Tovelin.app,
#              else build/default/bundle/Tovelin.app of this repository
set -euo pipefail

if (($# < 2 || $# > 3)); then
  sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
version=$1
destination=$2
here=$(cd "$(dirname "$0")/.." && pwd)
source=${3:-${TOVELIN_BUILD_DIR:-$here/build/default}/bundle/Tovelin.app}

if [[ ! $version =~ ^[0-9]+(\.[0-9]+)*$ ]]; then
  echo "make-bundle: VERSION must be numbers separated by dots, not \"$version\"" >&2
  exit 2
fi
# The destination is removed first: accept only a bundle path, never the source.
if [[ $destination != *.app ]]; then
  echo "make-bundle: DESTINATION must name an application bundle (X.app), not \"$destination\"" >&2
  exit 2
fi
if [[ -e $destination && $(realpath "$destination") == $(realpath "$source") ]]; then
  echo "make-bundle: DESTINATION is the source bundle itself" >&2
  exit 2
fi
if [[ ! -f $source/Contents/Info.plist ]]; then
  echo "make-bundle: no application bundle at $source (build the TovelinApp target first)" >&2
  exit 1
fi

rm -rf "$destination"
mkdir -p "$(dirname "$destination")"
cp -a "$source" "$destination"

# Our templates keep each key and its string on one line.
set_version() {
  sed -i -E \
    -e "s|(<key>CFBundleVersion</key><string>)[^<]*(</string>)|\1$version\2|" \
    -e "s|(<key>CFBundleShortVersionString</key><string>)[^<]*(</string>)|\1$version\2|" \
    "$1"
  grep -q "<key>CFBundleVersion</key><string>$version</string>" "$1" || {
    echo "make-bundle: could not set the version in $1" >&2
    exit 1
  }
}
set_version "$destination/Contents/Info.plist"
for plist in "$destination"/Contents/Library/SystemExtensions/*.systemextension/Contents/Info.plist; do
  set_version "$plist"
done
echo "$destination"
