#!/usr/bin/env bash
# Copies the Material Design icons into the data folder at build time (none is
# committed): the filled and outlined SVGs of the npm package
# @material-design-icons/svg at a pinned version and checksum, as
# <out>/filled/<name>.svg and <out>/outlined/<name>.svg. The program recolours
# them from its theme.
#
#   make-icons.sh <out>      (default: build/out/data/assets/icons)
#
# Idempotent: a folder made from this version by this script is kept; otherwise
# the per-user cache is used before the network.
set -euo pipefail

ICONS_VERSION="0.14.15"
ICONS_INTEGRITY="sha512-6nbjwGwyJnphwQUscJAYqw1Tk6+W8KvsgOAeyVgzIFXVsHfgX5XyplTUcZ29wbcTUysMMyCUi1LYpmFKA/e61g=="
STYLES=(filled outlined)

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/npm-pinned.sh
. "$root/scripts/npm-pinned.sh"
out="${1:-$root/build/out/data/assets/icons}"
cache_root="${QP_ASSET_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillet-icons}"
cache="$cache_root/svg-$ICONS_VERSION"
stamp="icons $ICONS_VERSION $(cat "${BASH_SOURCE[0]}" "$root/scripts/npm-pinned.sh" | sha256sum | cut -d' ' -f1)"

made() { [ "$(cat "$1/.stamp" 2>/dev/null)" = "$stamp" ] && [ -s "$1/filled/inbox.svg" ]; }

install_into() {
  rm -rf "$1"
  mkdir -p "$1"
  cp -R "$cache/." "$1/"
}

if made "$out"; then
  touch "$out/.stamp"
  exit 0
fi

npm_lock_cache "$cache_root"
if ! made "$cache"; then
  npm_require_tools make-icons
  work="$(mktemp -d "$cache_root/work.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  tarball="$(npm_fetch_pinned "@material-design-icons/svg@$ICONS_VERSION" "$ICONS_INTEGRITY" "$work")"
  members=(package/LICENSE)
  for style in "${STYLES[@]}"; do members+=("package/$style"); done
  tar -xzf "$tarball" -C "$work" "${members[@]}"
  mkdir -p "$work/made"
  for style in "${STYLES[@]}"; do mv "$work/package/$style" "$work/made/$style"; done
  cp "$work/package/LICENSE" "$work/made/LICENSE"
  printf '%s\n' "$stamp" >"$work/made/.stamp"
  rm -rf "$cache"
  mv "$work/made" "$cache"
fi
install_into "$out"
echo "make-icons: @material-design-icons/svg@$ICONS_VERSION in $out"
exit 0
