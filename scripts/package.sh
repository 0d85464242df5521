#!/usr/bin/env bash
# Builds the Debian package of the server with CPack into build-package/
# (release build) and prints the path of the .deb.
#   scripts/package.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-package}
scripts/deps.sh
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DRAVENLY_BENCH=OFF >/dev/null
fi
cmake --build "$dir" -j "$(nproc)" --target ravenly >&2
(cd "$dir" && cpack -G DEB >&2)
ls -1t "$dir"/ravenly_*.deb | head -n 1
