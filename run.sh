#!/usr/bin/env bash
# Sets up, builds and runs the system's main job.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
exec node scripts/main.js "$@"
