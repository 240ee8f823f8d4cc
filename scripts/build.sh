#!/usr/bin/env bash
# Configures and builds everything into build/ (the program lands in build/out/).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QP_BUILD_DIR:-$root/build}"
# clang: GCC 12 destroys temporaries of a co_await expression twice.
CC="${CC:-clang-16}" CXX="${CXX:-clang++-16}" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQP_WERROR=ON "$@" >/dev/null
# QP_BUILD_JOBS caps the compile jobs when several builds share the machine.
cmake --build "$build" --parallel "${QP_BUILD_JOBS:-$(nproc)}"
exit 0
