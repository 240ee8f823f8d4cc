#!/usr/bin/env bash
# Installs what is missing, builds, and starts Quillet Pro.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
exec "${QP_BUILD_DIR:-$root/build}/out/vorn_mail" "$@"
