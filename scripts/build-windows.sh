#!/usr/bin/env bash
# Cross-builds the Windows runner and its tests with mingw-w64 into build/windows/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QP_WINDOWS_BUILD_DIR:-${QP_BUILD_DIR:-$root/build}/windows}"
cmake -S "$root" -B "$build" -G Ninja --toolchain "$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQP_WERROR=ON "$@" >/dev/null
# QP_BUILD_JOBS caps the compile jobs when several builds share the machine.
cmake --build "$build" --parallel "${QP_BUILD_JOBS:-$(nproc)}"
