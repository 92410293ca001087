#!/usr/bin/env bash
# Configures and builds the module and the C++ tests into build/ (or $VESK_BUILD_DIR).
# Arguments are CMake options (-DVESK_SANITIZE=ON, -DCMAKE_BUILD_TYPE=Release, ...); given on a
# later run they reconfigure the existing build folder with them.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${VESK_BUILD_DIR:-build}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
elif [ $# -gt 0 ]; then
  cmake -S . -B "$BUILD_DIR" "$@" >/dev/null
fi
cmake --build "$BUILD_DIR" -j "$(nproc)"
