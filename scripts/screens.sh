#!/usr/bin/env bash
# Renders the screens' pictures under Xvfb into build/screens/ for a person to
# look at: runs the screenshot tests of the given test binary (default: the
# add-account screen's) on a real X server instead of offscreen.
#
#   screens.sh [test-binary] [gtest-filter]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QP_BUILD_DIR:-$root/build}"
binary="${1:-$build/tests/add_account_tests}"
filter="${2:-*Screens.*}"
out="$build/screens"
mkdir -p "$out"
QT_QPA_PLATFORM=xcb QP_SCREENS_DIR="$out" \
  xvfb-run -a -s "-screen 0 1920x1080x24" "$binary" --gtest_filter="$filter"
echo "screens: pictures in $out"
