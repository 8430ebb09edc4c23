#!/usr/bin/env bash
# Sets up, builds and runs every test: CTest (C++) and node --test (add-on),
# then the C++ suites once more under AddressSanitizer and UBSan.
set -uo pipefail
cd "$(dirname "$0")"
scripts/setup.sh || exit 1

status=0
ctest --test-dir build --output-on-failure -j"$(nproc)" || status=1
node --test app/native-core/tests/js/ || status=1

if [ "${SKIP_SANITIZERS:-0}" != 1 ]; then
  echo "== C++ suites under ASan/UBSan =="
  if BUILD_DIR=build-asan BUILD_TYPE=Debug SKIP_INSTALL=1 \
     CMAKE_ARGS="-DORVELO_SANITIZE=ON -DORVELO_BUILD_ADDON=OFF -DORVELO_BUILD_HOST=OFF -DORVELO_BUILD_BENCH=OFF" \
     scripts/setup.sh; then
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir build-asan --output-on-failure -j"$(nproc)" || status=1
  else
    status=1
  fi
fi
exit $status
