#!/usr/bin/env bash
# Installs what the build and the tests need and builds: the CMake targets
# named as arguments, everything when none is named (./run.sh names the main
# job's, ./test.sh none). Safe to run again, in any order: it installs only
# what is missing and builds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

missing=()
while read -r pkg; do
  case "$pkg" in ''|'#'*) continue ;; esac
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done < scripts/debian-packages.txt
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs npm); fi
if [ ! -f /usr/include/node/node_api.h ]; then missing+=(libnode-dev); fi

if [ "${SKIP_INSTALL:-0}" = 1 ]; then missing=(); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# node_modules is installed again only when package-lock.json changed since
# the last install: the stamp is a copy of the lock file it was installed from.
stamp=app/native-core/node_modules/.orvelo-installed-lock
if [ ! -d app/native-core/node_modules/node-addon-api ] || \
   ! cmp -s app/native-core/package-lock.json "$stamp" 2>/dev/null; then
  (cd app/native-core && npm ci --no-audit --no-fund)
  cp app/native-core/package-lock.json "$stamp"
fi

BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" ${CMAKE_ARGS:-} >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$BUILD_DIR" -j"$(nproc)" "${targets[@]}"
