#!/usr/bin/env bash
# Configures (once) and builds. Extra arguments go to cmake --build.
#   RAVENLY_SANITIZE=address,undefined scripts/build.sh   builds into build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ -n "${RAVENLY_SANITIZE:-}" ]; then
  dir=build-asan
  # Benchmarks are never run under the sanitizers.
  flags+=(-DRAVENLY_SANITIZE="$RAVENLY_SANITIZE" -DRAVENLY_BENCH=OFF)
fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
fi
cmake --build "$dir" -j "$(nproc)" "$@"
