#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (plus AddressSanitizer) in
# build-fuzz/ and runs one: scripts/fuzz.sh <name> [libFuzzer options...]
# e.g. scripts/fuzz.sh html_sanitizer -max_total_time=60
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-fuzz"
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQP_FUZZ=ON -DQP_BUILD_TESTS=OFF >/dev/null
name="$1"; shift
cmake --build "$build" --target "${name}_fuzz"
work="$build/corpus/$name"
mkdir -p "$work"
cp -rn "$root/fuzz/corpus/$name/." "$work/" 2>/dev/null || true
exec "$build/fuzz/${name}_fuzz" "$work" "$@"
