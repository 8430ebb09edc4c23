#!/usr/bin/env bash
# Sets up, builds and runs every test: CTest (C++) and node --test (add-on).
set -uo pipefail
cd "$(dirname "$0")"
scripts/setup.sh || exit 1

status=0
ctest --test-dir build --output-on-failure -j"$(nproc)" || status=1
node --test app/native-core/tests/js/ || status=1
exit $status
