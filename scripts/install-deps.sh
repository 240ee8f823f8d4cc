#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Idempotent and non-interactive; does nothing but a dpkg query when all is present.
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build g++ clang-16 pkg-config ccache git
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev libvulkan-dev
  qcoro-qt6-dev libgmime-3.0-dev libgumbo-dev libssl-dev nlohmann-json3-dev
  # test and benchmark
  libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-16-dev
  openssl python3 xvfb xauth poppler-utils
  # the independent reader beside ours: CPython's email test corpus, Perl's Encode
  libpython3.11-testsuite perl
  dovecot-core dovecot-imapd dovecot-lmtpd postfix
  # a second IMAP server, without MOVE and UIDPLUS (installs beside Dovecot)
  mailutils-imap4d
  # font tooling (the PDF font is made from a WOFF2 package; npm ships with the machine's Node.js)
  woff2
  python3-fonttools
  # fonts so offscreen widgets render text, and substitutes for the faces the appearance names
  fonts-dejavu-core fonts-dejavu-extra fonts-liberation2 fonts-noto-core
  # storage, printing, desktop services and script checks
  libsqlite3-dev qt6-pdf-dev
  dbus dbus-x11 dunst trayer shellcheck
  # the store's key in the desktop keyring: its tests run a real gnome-keyring-daemon (GDBus client)
  gnome-keyring libglib2.0-dev
  # browser sign-in test, backup cross-check, Windows runner
  chromium python3-cryptography
  mingw-w64 g++-mingw-w64-x86-64-posix wine64 icoutils googletest
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
  # The tests run their own mail servers; keep the packaged services from starting.
  # (QP_POLICY_RC_D points the script's own test elsewhere.)
  policy="${QP_POLICY_RC_D:-/usr/sbin/policy-rc.d}"
  if [ ! -e "$policy" ]; then
    # Removed again however the install ends: left behind, it would keep every
    # service on the machine from starting.
    trap '$SUDO rm -f "$policy"' EXIT
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
  fi
  $SUDO apt-get update -qq || true
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
exit 0
