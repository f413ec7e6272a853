#!/usr/bin/env bash
# A private desktop session for PipeWire clients, started in the foreground:
# its own D-Bus session bus, pipewire and wireplumber, and with --portal the
# permission store and the desktop portal a browser's camera goes through.
# Nothing of the user's own session or configuration is used, and everything
# talks over Unix sockets in DIR only.
#
#   scripts/pipewire-session.sh DIR [--portal]
#
# Writes DIR/env (lines of NAME=VALUE for the session's clients), prints
# "pipewire-session ready" once every service answers, then waits; SIGTERM,
# SIGINT or the end of the process that started it stops everything it
# started, newest first. Exit 3 when the packages are missing, 1 when a service fails.
set -euo pipefail
[[ $# -ge 1 ]] || { echo "usage: $0 DIR [--portal]" >&2; exit 1; }
dir=$(realpath -m "$1")
portal=0
[[ ${2:-} == --portal ]] && portal=1

need=(dbus-daemon pipewire wireplumber)
((portal)) && need+=(gdbus /usr/libexec/xdg-permission-store /usr/libexec/xdg-desktop-portal)
for program in "${need[@]}"; do
  command -v "$program" >/dev/null 2>&1 || { echo "pipewire-session: $program is not installed" >&2; exit 3; }
done

source "$(dirname "${BASH_SOURCE[0]}")/lib/children.sh"
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stop_children
  exit "$status"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

fail() {
  echo "pipewire-session: $1" >&2
  [[ -f ${2:-} ]] && tail -n 20 "$2" >&2
  exit 1
}

wait_for() {  # wait_for PATH PID: until PATH exists, while PID lives
  for _ in $(seq 100); do
    [[ -e $1 ]] && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  [[ -e $1 ]]
}

rm -rf "$dir"
mkdir -p "$dir/xdg" "$dir/home" "$dir/config" "$dir/state" "$dir/data" "$dir/cache" \
  "$dir/portals" "$dir/dbus-services" "$dir/logs"
chmod 700 "$dir" "$dir/xdg"
export XDG_RUNTIME_DIR=$dir/xdg PIPEWIRE_RUNTIME_DIR=$dir/xdg HOME=$dir/home
export XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state XDG_DATA_HOME=$dir/data
export XDG_CACHE_HOME=$dir/cache XDG_DESKTOP_PORTAL_DIR=$dir/portals
export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
unset PIPEWIRE_REMOTE PIPEWIRE_CORE PIPEWIRE_DEBUG DISPLAY WAYLAND_DISPLAY

# An empty service folder: nothing of the machine's is activated on this bus.
cat >"$dir/dbus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>$DBUS_SESSION_BUS_ADDRESS</listen>
  <servicedir>$dir/dbus-services</servicedir>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$dir/dbus.conf" --nofork --nopidfile >"$dir/logs/dbus.log" 2>&1 &
pids+=($!)
wait_for "$XDG_RUNTIME_DIR/bus" "$!" || fail "dbus-daemon did not start" "$dir/logs/dbus.log"

if ((portal)); then
  # WirePlumber asks the permission store whether camera clients may see
  # cameras; seed it so that an unsandboxed caller (app id "") may.
  /usr/libexec/xdg-permission-store >"$dir/logs/permission-store.log" 2>&1 &
  pids+=($!)
  gdbus wait --session --timeout 10 org.freedesktop.impl.portal.PermissionStore ||
    fail "the permission store did not start" "$dir/logs/permission-store.log"
  gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore \
    --object-path /org/freedesktop/impl/portal/PermissionStore \
    --method org.freedesktop.impl.portal.PermissionStore.SetPermission \
    devices true camera '' "['yes']" >/dev/null
fi

pipewire >"$dir/logs/pipewire.log" 2>&1 &
pids+=($!)
echo "PIPEWIRE_PID=$!" >"$dir/pids"
wait_for "$XDG_RUNTIME_DIR/pipewire-0" "$!" || fail "pipewire did not start" "$dir/logs/pipewire.log"
wireplumber >"$dir/logs/wireplumber.log" 2>&1 &
pids+=($!)
echo "WIREPLUMBER_PID=$!" >>"$dir/pids"

if ((portal)); then
  # The camera portal is offered only with an access backend declared; the
  # seeded permission means the backend is never asked.
  cat >"$dir/portals/session-access.portal" <<PORTAL
[portal]
DBusName=org.freedesktop.impl.portal.desktop.sessionaccess
Interfaces=org.freedesktop.impl.portal.Access;
UseIn=*
PORTAL
  /usr/libexec/xdg-desktop-portal >"$dir/logs/portal.log" 2>&1 &
  pids+=($!)
  gdbus wait --session --timeout 10 org.freedesktop.portal.Desktop ||
    fail "the desktop portal did not start" "$dir/logs/portal.log"
fi

# WirePlumber is ready once it has joined the graph as a client (which can
# take seconds on a loaded machine). The listing is read whole: grep -q
# ending a pipe early would fail it under pipefail.
wireplumber_joined() {
  local clients
  clients=$(pw-cli ls Client 2>/dev/null) || return 1
  [[ ${clients,,} == *wireplumber* ]]
}
joined=0
for _ in $(seq 300); do
  wireplumber_joined && { joined=1; break; }
  sleep 0.05
done
((joined)) || fail "wireplumber did not join" "$dir/logs/wireplumber.log"

for name in XDG_RUNTIME_DIR PIPEWIRE_RUNTIME_DIR HOME XDG_CONFIG_HOME XDG_STATE_HOME XDG_DATA_HOME \
            XDG_CACHE_HOME XDG_DESKTOP_PORTAL_DIR DBUS_SESSION_BUS_ADDRESS; do
  echo "$name=${!name}"
done >"$dir/env"
echo "pipewire-session ready"
# Until told to stop, or until whoever started us is gone (a test runner
# that was killed leaves no session behind).
parent=$PPID
while kill -0 "$parent" 2>/dev/null; do sleep 0.5 & wait "$!" || true; done
