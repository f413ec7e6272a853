#!/usr/bin/env bash
# Installs what the PipeWire camera needs from Debian: the libraries
# camera-pipewire builds against, and the services and clients its tests and
# demo run (pipewire, wireplumber, a session bus, GStreamer's pipewiresrc,
# and the V4L2 programs that read the camera through PipeWire's V4L2 layer).
# With --browser also headless Chromium and Firefox and the desktop portal
# their camera goes through.
#
#   scripts/ensure-pipewire.sh [--browser]
#
# As root it runs apt-get itself; otherwise it prints the command. Exit 0
# when everything is there, 3 when it is not and could not be installed.
set -euo pipefail

packages=(
  libpipewire-0.3-dev libyuv-dev               # camera-pipewire's build
  pipewire pipewire-bin wireplumber dbus-daemon  # a private PipeWire session
  gstreamer1.0-pipewire gstreamer1.0-tools gstreamer1.0-plugins-base  # pipewiresrc
  pipewire-v4l2                # pw-v4l2: V4L2 programs open the camera through PipeWire
  v4l-utils                    # v4l2-ctl, to list the camera's formats as V4L2 sees them
  ffmpeg                       # a V4L2 reader of both formats, in the tests and the demo
  gstreamer1.0-plugins-good    # GStreamer's v4l2src, another V4L2 reader
)
if [[ ${1:-} == --browser ]]; then
  packages+=(chromium xdg-desktop-portal libglib2.0-bin fonts-dejavu-core)
  packages+=(firefox-esr)      # the other browser, with its own PipeWire camera path
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "ensure-pipewire: missing Debian packages. Run:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 3
fi
echo "ensure-pipewire: installing Debian packages: ${missing[*]}" >&2
if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >&2; then
  echo "ensure-pipewire: the packages could not be installed" >&2
  exit 3
fi
