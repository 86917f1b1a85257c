#!/usr/bin/env bash
# Configures and builds into build/ (Release with debug info); used by run.sh and test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
launcher=()
# A compiler cache keyed on paths relative to the tree: other checkouts of it reuse the objects.
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
ninja -C build -j "$(nproc)"
