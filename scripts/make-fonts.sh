#!/usr/bin/env bash
# Makes the TrueType fonts that PDF export embeds: inter.ttf (regular) and
# inter-bold.ttf, in the given folder (default: build/out/data/assets/fonts/inter).
#
# No font binary lives in the repository. The source is the npm package
# @fontsource/inter at a pinned version and checksum; its WOFF2 files are split
# by script range, so each weight is decompressed (woff2_decompress) and the
# ranges merged into one font (fontTools), without glyph substitutions. The family is renamed so that an
# Inter installed on the machine (often CFF-flavoured, which PDF output cannot
# embed as text) never stands in for it.
#
# Idempotent: when the output is already made from this version by this script
# it exits at once; otherwise the per-user cache is used before the network.
set -euo pipefail

INTER_VERSION="5.2.8"
INTER_INTEGRITY="sha512-P6r5WnJoKiNVV+zvW2xM13gNdFhAEpQ9dQJHt3naLvfg+LkF2ldgSLiF4T41lf1SQCM9QmkqPTn4TH568IRagg=="
SUBSETS=(latin latin-ext cyrillic cyrillic-ext greek greek-ext vietnamese)
FAMILY="Quillet Inter"

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$root/build/out/data/assets/fonts/inter}"
cache="${QP_FONT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillet-fonts}/inter-$INTER_VERSION"
stamp="inter $INTER_VERSION $(sha256sum "${BASH_SOURCE[0]}" | cut -d' ' -f1)"

made() { [ -s "$1/inter.ttf" ] && [ -s "$1/inter-bold.ttf" ] && [ "$(cat "$1/.stamp" 2>/dev/null)" = "$stamp" ]; }

install_into() {
  mkdir -p "$1"
  cp "$cache/inter.ttf" "$cache/inter-bold.ttf" "$cache/OFL.txt" "$1/"
  printf '%s\n' "$stamp" >"$1/.stamp"
}

if made "$out"; then
  touch "$out/inter.ttf" "$out/inter-bold.ttf"  # so the build sees them as up to date
  exit 0
fi
if made "$cache"; then
  install_into "$out"
  exit 0
fi

for tool in npm woff2_decompress openssl; do
  command -v "$tool" >/dev/null || { echo "make-fonts: '$tool' is missing (see scripts/install-deps.sh)" >&2; exit 1; }
done
# The fontTools of Debian's python3-fonttools, even when another python3 comes first on PATH.
python=""
for candidate in /usr/bin/python3 python3; do
  if "$candidate" -c "import fontTools.merge" 2>/dev/null; then python="$candidate"; break; fi
done
[ -n "$python" ] || { echo "make-fonts: fontTools is missing (package python3-fonttools)" >&2; exit 1; }

# Builds in several build folders may run this at once: one makes, the others wait.
mkdir -p "$(dirname "$cache")"
exec 9>"$(dirname "$cache")/.lock"
flock 9
if made "$cache"; then
  install_into "$out"
  exit 0
fi
work="$(mktemp -d "$(dirname "$cache")/work.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Outside any project folder, so no package.json or .npmrc of ours takes part.
(cd "$work" && npm_config_update_notifier=false npm pack "@fontsource/inter@$INTER_VERSION" --silent >/dev/null)
tarball="$work/fontsource-inter-$INTER_VERSION.tgz"
actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [ "$actual" != "$INTER_INTEGRITY" ]; then
  echo "make-fonts: @fontsource/inter@$INTER_VERSION does not match its pinned checksum" >&2
  exit 1
fi

members=(package/LICENSE)
for subset in "${SUBSETS[@]}"; do
  for weight in 400 700; do
    members+=("package/files/inter-$subset-$weight-normal.woff2")
  done
done
tar -xzf "$tarball" -C "$work" "${members[@]}"
for file in "$work"/package/files/*.woff2; do
  woff2_decompress "$file" >/dev/null
done

merge() {  # <output> <style name> <weight>
  local inputs=()
  for subset in "${SUBSETS[@]}"; do inputs+=("$work/package/files/inter-$subset-$3-normal.ttf"); done
  "$python" - "$1" "$FAMILY" "$2" "${inputs[@]}" <<'PY'
import logging, sys
from fontTools.merge import Merger

logging.disable(logging.WARNING)  # duplicate glyphs across ranges are expected
output, family, style, *inputs = sys.argv[1:]
font = Merger().merge(inputs)
# Glyph substitutions (contextual alternates such as the raised colon in "9:07",
# and the merge's own per-range duplicates) draw glyphs that no character maps
# to, and PDF text extraction then loses those characters. Positioning stays.
del font["GSUB"]
postscript = family.replace(" ", "") + "-" + style
names = font["name"]
for name_id in (1, 2, 3, 4, 6, 16, 17):
    names.removeNames(nameID=name_id)
for name_id, value in ((1, family), (2, style), (3, postscript + ";fontsource"),
                       (4, family + " " + style), (6, postscript)):
    names.setName(value, name_id, 3, 1, 0x409)
    names.setName(value, name_id, 1, 0, 0)
font.save(output)
PY
}
mkdir -p "$work/made"
merge "$work/made/inter.ttf" Regular 400
merge "$work/made/inter-bold.ttf" Bold 700
cp "$work/package/LICENSE" "$work/made/OFL.txt"
printf '%s\n' "$stamp" >"$work/made/.stamp"

rm -rf "$cache"
mv "$work/made" "$cache"
install_into "$out"
echo "make-fonts: $FAMILY from @fontsource/inter@$INTER_VERSION in $out"
exit 0
