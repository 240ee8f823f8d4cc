#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite (unit,
# integration against real local mail servers, and offscreen UI tests).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QP_BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh"
# The project's own scripts are checked before anything is built.
shellcheck "$root"/scripts/*.sh "$root/.ci/run"
"$root/scripts/test-users.sh"
"$root/scripts/build.sh"
export QT_QPA_PLATFORM=offscreen
# The suite starts real Dovecot and Postfix instances; here they must run, not skip.
export QP_REQUIRE_MAIL_SERVERS=1
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
cd "$build"
ctest --output-on-failure --timeout 600 --parallel "$(nproc)" "$@"
exit 0
