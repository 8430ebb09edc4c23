#!/usr/bin/env bash
# Sets up, builds and runs the system's main job: the desktop host with the
# stand-in backend. It needs an X display; `./run.sh --xvfb` runs it on a
# virtual one (Xvfb) when there is none.
set -euo pipefail
cd "$(dirname "$0")"
# Only what the main job runs: the host, the extension of its web processes
# and the SIP core add-on. ./test.sh builds the rest (tests, benchmarks).
scripts/setup.sh desktop_host host_web_extension orvelo_sip_core
host="${BUILD_DIR:-build}/desktop-host/desktop_host"
if [ "${1:-}" = "--xvfb" ]; then
  shift
  exec xvfb-run -a -s "-screen 0 1366x768x24" "$host" "$@"
fi
if [ -z "${DISPLAY:-}" ]; then
  echo "run.sh: there is no display (DISPLAY is not set). The desktop host shows windows on X11:" >&2
  echo "run.sh: run it in a graphical session, or on a virtual display with: ./run.sh --xvfb" >&2
  exit 1
fi
exec "$host" "$@"
