#!/usr/bin/env bash
# Fuzzes the user-interface message dispatcher (gui_dispatcher_fuzz.cpp)
# with libFuzzer under ASan and UBSan for a bounded time and prints
# libFuzzer's figures. Exit status 0: no crash, no sanitizer report, no
# exception out of the dispatcher. Not part of the test run.
#   bench/addon/fuzz_gui_dispatcher.sh [seconds=60] [jobs=1]
# Findings (crash-*, timeout-*) go to $FUZZ_DIR (default build-fuzz/).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-60}"
jobs="${2:-1}"
out="${FUZZ_DIR:-build-fuzz}"
src=app/native-core/src
mkdir -p "$out/corpus"

clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -fno-omit-frame-pointer -I"$src" \
  bench/addon/gui_dispatcher_fuzz.cpp "$src/addon/gui_message.cpp" "$src/addon/gui_dispatcher.cpp" \
  "$src/common/logger.cpp" -lpthread -o "$out/gui_dispatcher_fuzz"

# The corpus grows across runs; the seeds are the checked-in messages.
cp -n bench/addon/gui_dispatcher_corpus/* "$out/corpus/"
echo "fuzzing the dispatcher for ${seconds}s (${jobs} job(s))"
cd "$out"
parallel=()
# Several jobs write their output to fuzz-<n>.log beside the corpus.
if [ "$jobs" -gt 1 ]; then parallel=(-jobs="$jobs" -workers="$jobs"); fi
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ./gui_dispatcher_fuzz -max_total_time="$seconds" "${parallel[@]}" -timeout=10 \
  -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
  -dict="$OLDPWD/bench/addon/gui_dispatcher.dict" corpus
