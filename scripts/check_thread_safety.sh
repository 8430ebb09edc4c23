#!/usr/bin/env bash
# Checks the lock annotations: every C++ file of the build is compiled once by
# clang with its thread-safety analysis as errors. The analysis runs in the
# compiler's front end, so the files are only parsed and checked
# (-fsyntax-only), never compiled to objects or linked.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build-tsa}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=Debug -DORVELO_BUILD_BENCH=OFF >/dev/null
python3 - "$BUILD_DIR/compile_commands.json" "${JOBS:-$(nproc)}" <<'EOF'
import concurrent.futures, json, shlex, subprocess, sys

entries = [e for e in json.load(open(sys.argv[1])) if e["file"].endswith(".cpp")]
flags = ["-fsyntax-only", "-Wthread-safety", "-Wthread-safety-beta", "-Werror=thread-safety"]

def check(e):
    args = shlex.split(e["command"])
    # Drop the object output: nothing is written.
    if "-o" in args:
        i = args.index("-o")
        del args[i:i + 2]
    r = subprocess.run(args + flags, cwd=e["directory"], capture_output=True, text=True)
    return e["file"], r.returncode, r.stderr

failed = 0
with concurrent.futures.ThreadPoolExecutor(int(sys.argv[2])) as pool:
    for file, code, err in pool.map(check, entries):
        if code != 0:
            failed += 1
            sys.stderr.write(err)
print(f"thread-safety analysis: {len(entries)} files, {failed} failed")
sys.exit(1 if failed else 0)
EOF
