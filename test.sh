#!/usr/bin/env bash
# Sets up, builds and runs every test: CTest (C++) and node --test (add-on) on
# the normal build; the C++ suites once more under AddressSanitizer and UBSan;
# and clang's check of the lock annotations.
#
# After the normal build, three stages run side by side, each into its own
# log (build/test-logs/), printed when it ends:
#   tests   CTest and node --test on the normal build
#   asan    the ASan/UBSan build, then its CTest
#   locks   clang's thread-safety analysis
# The two compiling stages run at a low priority, so that the real-time tests
# beside them get the processor when they need it.
# SKIP_SANITIZERS=1 and SKIP_THREAD_SAFETY=1 leave those stages out.
set -uo pipefail
cd "$(dirname "$0")"
started=$SECONDS
scripts/setup.sh || exit 1
echo "== build: $((SECONDS - started)) s"

jobs=$(nproc)
logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"

stage_tests() {
  local status=0
  ctest --test-dir build --output-on-failure -j"$jobs" || status=1
  node --test app/native-core/tests/js/ || status=1
  return $status
}

stage_asan() {
  BUILD_DIR=build-asan BUILD_TYPE=Debug SKIP_INSTALL=1 \
    CMAKE_ARGS="-DORVELO_SANITIZE=ON -DORVELO_BUILD_ADDON=OFF -DORVELO_BUILD_BENCH=OFF" \
    nice -n 15 scripts/setup.sh || return 1
  echo "== asan build: $((SECONDS - started)) s since the start"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs"
}

stage_locks() {
  nice -n 15 scripts/check_thread_safety.sh
}

declare -A pids
run_stage() {
  local name=$1
  ( t0=$SECONDS; "stage_$name" >"$logs/$name.log" 2>&1; rc=$?
    echo "== $name: $((SECONDS - t0)) s, exit $rc" >>"$logs/$name.log"; exit $rc ) &
  pids[$name]=$!
}

run_stage tests
[ "${SKIP_SANITIZERS:-0}" = 1 ] || run_stage asan
[ "${SKIP_THREAD_SAFETY:-0}" = 1 ] || run_stage locks

# Each stage's log as it ends, in the order the stages end.
status=0
while [ ${#pids[@]} -gt 0 ]; do
  wait -n -p done "${pids[@]}"
  rc=$?
  for name in "${!pids[@]}"; do
    if [ "${pids[$name]}" = "$done" ]; then
      echo "==================== $name ===================="
      cat "$logs/$name.log"
      [ $rc = 0 ] || status=1
      unset "pids[$name]"
    fi
  done
done
echo "== all stages: $((SECONDS - started)) s, $([ $status = 0 ] && echo passed || echo FAILED)"
exit $status
