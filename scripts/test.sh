#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite (unit,
# integration against real local mail servers, offscreen UI tests, and the
# Windows runner cross-built with mingw-w64 and run under wine).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QP_BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh"
"$root/scripts/test-users.sh"
"$root/scripts/build.sh"
"$root/scripts/build-windows.sh"
export QT_QPA_PLATFORM=offscreen
# The suite starts real Dovecot and Postfix instances; here they must run, not skip.
export QP_REQUIRE_MAIL_SERVERS=1
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
cd "$build"
status=0
ctest --output-on-failure --timeout 600 --parallel "$(nproc)" "$@" || status=$?
# The Windows runner's tests run under wine in one fresh prefix (build/windows).
ctest --test-dir "$build/windows" --output-on-failure --timeout 300 --parallel "$(nproc)" "$@" || status=$?
exit "$status"
