#!/usr/bin/env bash
# Renders the screens into build/screens/ under Xvfb, for people to look at.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QP_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh" >/dev/null
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1600x1000x24 -dpi 96" "$build/tests/screens_tests" "$@"
echo "screens: $build/screens"
