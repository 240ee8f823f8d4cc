#!/usr/bin/env bash
# Renders the screens' pictures under Xvfb into build/screens/ for a person to
# look at: runs the screenshot tests on a real X server instead of offscreen.
#
#   screens.sh                          every screen
#   screens.sh <test-binary> [filter]   one binary's screenshot tests
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QP_BUILD_DIR:-$root/build}"
out="$build/screens"
mkdir -p "$out"
"$root/scripts/build.sh" >/dev/null

run() {
  QT_QPA_PLATFORM=xcb QP_SCREENS_DIR="$out" \
    xvfb-run -a -s "-screen 0 1920x1080x24 -dpi 96" "$1" --gtest_filter="$2"
}

if [ $# -gt 0 ]; then
  run "$1" "${2:-*Screens*}"
else
  run "$build/tests/screens_tests" "*"
  run "$build/tests/add_account_tests" "*Screens.*"
  run "$build/tests/widgets_tests" "ReadingScreens.*"
  run "$build/tests/mail_screens_tests" "MailToolScreens.*"
  run "$build/tests/automation_screen_tests" "AutomationScreens.*"
  run "$build/tests/home_tests" "HomeScreens.*"
  run "$build/tests/theme_editor_tests" "ThemeEditorScreens.*"
  run "$build/tests/about_tests" "AboutScreens.*"
  run "$build/tests/home_tests" "HomeUpdateBannerScreens.*"
  run "$build/tests/settings_tests" "SettingsScreens.*"
fi
echo "screens: pictures in $out"
exit 0
