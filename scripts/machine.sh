#!/usr/bin/env bash
# A private simulated machine in a folder of its own, for running one's own
# host application (or any program) against the camera.
#
#   scripts/machine.sh start DIR [--approval auto|manual|deny|restart]
#       makes DIR private (0700), installs the built Tovelin.app into the
#       machine's /Applications, starts camerad (approval auto unless told)
#       and waits until it listens; its log is DIR/camerad.log
#   scripts/machine.sh run DIR PROGRAM [ARGS...]
#       runs PROGRAM on that machine as Tovelin.app would: a .js, .mjs or
#       .cjs file in the installed bundle's runtime (so the camera knows it
#       as the host application), anything else as it is
#   scripts/machine.sh env DIR
#       prints the export lines that put a shell on that machine
#   scripts/machine.sh stop DIR
#       ends camerad (and with it the extension it launched); DIR stays
#
# The build folder is $TOVELIN_BUILD_DIR, else build/default of this checkout.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${TOVELIN_BUILD_DIR:-$here/build/default}

usage() { sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
(($# >= 2)) || usage
command=$1
dir=$2
shift 2

if [[ $command == start ]]; then
  mkdir -p "$dir"
  chmod 700 "$dir"
fi
[[ -d $dir ]] || { echo "machine: $dir does not exist; scripts/machine.sh start $dir makes it" >&2; exit 1; }
dir=$(cd "$dir" && pwd -P)
root=$dir/root
socket=$dir/camerad.sock
pidfile=$dir/camerad.pid

# The bundle's main executable, the runtime its host application runs in.
runtime_name() {
  sed -n 's|.*<key>CFBundleExecutable</key><string>\([^<]*\)</string>.*|\1|p' \
    "$root$TOVELIN_MAIN_BUNDLE/Contents/Info.plist"
}
running() { [[ -f $pidfile ]] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }
machine_env() {
  export CAMERAD_SOCKET=$socket TOVELIN_MACHINE_ROOT=$root
  # The process is the installed application, as the system sees it.
  export TOVELIN_MAIN_BUNDLE=/Applications/Tovelin.app
}

case $command in
  start)
    approval=auto
    while (($#)); do
      case $1 in
        --approval) approval=${2:?--approval needs a word}; shift 2 ;;
        --approval=*) approval=${1#*=}; shift ;;
        *) usage ;;
      esac
    done
    camerad=$build/platform/camerad/camerad
    app=$build/bundle/Tovelin.app
    for f in "$camerad" "$app/Contents/Info.plist"; do
      [[ -e $f ]] || { echo "machine: $f is not built yet; run make first" >&2; exit 1; }
    done
    if running; then
      echo "machine: camerad already runs for $dir (pid $(cat "$pidfile"))" >&2
      exit 1
    fi
    mkdir -p "$root/Applications"
    rm -rf "$root/Applications/Tovelin.app"
    cp -a "$app" "$root/Applications/"
    "$camerad" --root "$root" --socket "$socket" --approval "$approval" >"$dir/camerad.log" 2>&1 </dev/null &
    echo $! >"$pidfile"
    for _ in $(seq 100); do
      grep -q "camerad ready" "$dir/camerad.log" 2>/dev/null && break
      running || break
      sleep 0.05
    done
    if ! grep -q "camerad ready" "$dir/camerad.log"; then
      echo "machine: camerad did not start:" >&2
      cat "$dir/camerad.log" >&2
      rm -f "$pidfile"
      exit 1
    fi
    echo "machine: camerad runs for $dir (approval $approval, socket $socket)"
    ;;
  run)
    (($# >= 1)) || usage
    running || { echo "machine: no camerad runs for $dir; scripts/machine.sh start $dir first" >&2; exit 1; }
    machine_env
    case $1 in
      *.js | *.mjs | *.cjs) exec "$root$TOVELIN_MAIN_BUNDLE/Contents/MacOS/$(runtime_name)" "$@" ;;
      *) exec "$@" ;;
    esac
    ;;
  env)
    machine_env
    printf 'export CAMERAD_SOCKET=%q TOVELIN_MACHINE_ROOT=%q TOVELIN_MAIN_BUNDLE=%q\n' \
      "$CAMERAD_SOCKET" "$TOVELIN_MACHINE_ROOT" "$TOVELIN_MAIN_BUNDLE"
    ;;
  stop)
    if running; then
      pid=$(cat "$pidfile")
      kill -TERM "$pid"
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$pidfile"
    ;;
  *) usage ;;
esac
