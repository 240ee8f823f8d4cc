#!/usr/bin/env bash
# Unpacks the npm package nodemailer at a pinned version and checksum for the
# independent-reader test, which has it encode messages as that widely used
# Node.js mailer writes them. It has no dependencies of its own.
#
#   make-nodemailer.sh <out>      (default: build/test-data/nodemailer)
#
# Idempotent: a folder made from this version by this script is kept; otherwise
# the per-user cache is used before the network.
set -euo pipefail

NODEMAILER_VERSION="10.6.7"
NODEMAILER_INTEGRITY="sha512-oM3qCUHeOdWD7Y88IymeI/zl33dbg585hKl49e1inGhb5Z9fSOGSdrXXTCkbw6389t6Dhwf369nyF1z2tGnvLQ=="

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/npm-pinned.sh
. "$root/scripts/npm-pinned.sh"
out="${1:-$root/build/test-data/nodemailer}"
cache_root="${QP_ASSET_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillet-nodemailer}"
cache="$cache_root/nodemailer-$NODEMAILER_VERSION"
stamp="nodemailer $NODEMAILER_VERSION $(cat "${BASH_SOURCE[0]}" "$root/scripts/npm-pinned.sh" | sha256sum | cut -d' ' -f1)"

made() { [ "$(cat "$1/.stamp" 2>/dev/null)" = "$stamp" ] && [ -s "$1/package.json" ]; }

if made "$out"; then
  touch "$out/.stamp"
  exit 0
fi

npm_lock_cache "$cache_root"
if ! made "$cache"; then
  npm_require_tools make-nodemailer
  work="$(mktemp -d "$cache_root/work.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  tarball="$(npm_fetch_pinned "nodemailer@$NODEMAILER_VERSION" "$NODEMAILER_INTEGRITY" "$work")"
  tar -xzf "$tarball" -C "$work"
  printf '%s\n' "$stamp" >"$work/package/.stamp"
  rm -rf "$cache"
  mv "$work/package" "$cache"
fi
rm -rf "$out"
mkdir -p "$out"
cp -R "$cache/." "$out/"
echo "make-nodemailer: nodemailer@$NODEMAILER_VERSION in $out"
exit 0
