#!/usr/bin/env bash
# Sets up, builds and runs every test: CTest (C++) and node --test (add-on),
# then the C++ suites once more under AddressSanitizer and UBSan, and a clang
# build that checks the lock annotations.
set -uo pipefail
cd "$(dirname "$0")"
scripts/setup.sh || exit 1

status=0
ctest --test-dir build --output-on-failure -j"$(nproc)" || status=1
node --test app/native-core/tests/js/ || status=1

if [ "${SKIP_SANITIZERS:-0}" != 1 ]; then
  echo "== C++ suites under ASan/UBSan =="
  if BUILD_DIR=build-asan BUILD_TYPE=Debug SKIP_INSTALL=1 \
     CMAKE_ARGS="-DORVELO_SANITIZE=ON -DORVELO_BUILD_ADDON=OFF -DORVELO_BUILD_BENCH=OFF" \
     scripts/setup.sh; then
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir build-asan --output-on-failure -j"$(nproc)" || status=1
  else
    status=1
  fi
fi
if [ "${SKIP_THREAD_SAFETY:-0}" != 1 ]; then
  # Lock annotations are checked by clang only: compile everything once with it.
  echo "== clang thread-safety analysis =="
  if CC=clang-14 CXX=clang++-14 CXXFLAGS="-Wthread-safety -Wthread-safety-beta -Werror=thread-safety" \
     BUILD_DIR=build-tsa SKIP_INSTALL=1 CMAKE_ARGS="-DORVELO_BUILD_BENCH=OFF" scripts/setup.sh; then
    echo "thread-safety analysis: clean"
  else
    echo "thread-safety analysis: FAILED"
    status=1
  fi
fi
exit $status
