#!/usr/bin/env bash
# Makes the TrueType fonts the program ships. No font binary lives in the
# repository: each family comes from its npm @fontsource package at a pinned
# version and checksum. Those packages split every weight into WOFF2 files by
# script range, so each weight is decompressed (woff2_decompress) and its
# ranges merged into one font (fontTools), without glyph substitutions, under
# a family name of our own so that a face installed on the machine never
# stands in for it.
#
#   make-fonts.sh [<out>]       the fonts PDF export embeds: inter.ttf (regular)
#                               and inter-bold.ttf, family "Quillet Inter", in <out>
#                               (default: build/out/data/assets/fonts/inter)
#   make-fonts.sh --app <root>  the 30 interface families: <root>/<name>/<name>-<weight>.ttf,
#                               family "Quillet<name>" ("Quilletinter", ...), the weights
#                               of APP_WEIGHTS that the package has (400 and 700 always),
#                               and <root>/fonts.txt naming every family and its weights
#
# Idempotent: output already made from the same version by this script is kept;
# otherwise the per-user cache is used before the network. A family that cannot
# be made fails the whole run.
# The recipes run through build's "$@", which shellcheck cannot follow.
# shellcheck disable=SC2317
set -euo pipefail

INTER_VERSION="5.2.8"
INTER_INTEGRITY="sha512-P6r5WnJoKiNVV+zvW2xM13gNdFhAEpQ9dQJHt3naLvfg+LkF2ldgSLiF4T41lf1SQCM9QmkqPTn4TH568IRagg=="
SUBSETS=(latin latin-ext cyrillic cyrillic-ext greek greek-ext vietnamese)
APP_WEIGHTS=(400 500 700 900)
# <name> <npm package under @fontsource> <version> <integrity>
APP_FONTS=(
  "inter inter $INTER_VERSION $INTER_INTEGRITY"
  "opensans open-sans 5.3.0 sha512-V1bdMlGNyZrJwzrdusshMOw2YR0aqYDL7kOo9dkxUEKl8dFv66A9HLckOOXl572sG/7ohhDQrCrTFGSn9LZcSw=="
  "lato lato 5.3.0 sha512-0WhF/4rhrw+ErIyneKvhHn2YAl+xf8GDtllgOgOzDmeaSlLQtjpChXaQOpWhG2BchQW0WJy2zLV12Hdg0ndOMw=="
  "montserrat montserrat 5.3.0 sha512-iQPDtZOnmM5ih4JBGaMSXisRap0ixb9bAUw2hDtY7EjVfaqiiNlKtVuJl9XclxUwtwMMHNcWXfQR6zI9x05+Tg=="
  "poppins poppins 5.3.0 sha512-cms1nM7U6SN8epIV1WMVOV8VsA645aSm3wHfzIQnkk188U341ThbJGSl2Sv54V29gnDbT2arMPfLzvVIIVCceQ=="
  "raleway raleway 5.3.0 sha512-BTWr1I14Ji0DWpS/KCIq/CXcvxXWgMO73gynWpbYv7A5wlPhLevozgRmdPJvZmUf0fhH+Lju+F4nigJ6Ums24A=="
  "nunito nunito 5.3.0 sha512-vw9TaTQJ/zpEpKrsODuPmOvaVjXgdda6B+xXA4YqjrdeJ62MLgVoDerdRXFQHyBnSCt2yQ2nHKCHPP/Pv7Xq4Q=="
  "nunitosans nunito-sans 5.3.0 sha512-CctNhebQ2YYJUwVMCAkHexQg7yedfz9s8JzaETALyc9QIQuDFRlNTWXux9H5PsNLgptPkrzRDomAdLJt1sDFpQ=="
  "worksans work-sans 5.3.0 sha512-3cKV28+bEiLGdyOl0VgEGCFWE1XdZJu/K+nH4Jt76XC3T//XrRtm2EF7jA61GSMIy8sYp6ZFTE01nD3lLaBV9A=="
  "dmsans dm-sans 5.3.0 sha512-lYJtMXXO28q1z+yz+z8XKd0s4hXaa9QdkETzkyD760sidCv5heI86weYA0sx0Nc4pAMAQTUuyf4gO44cYKKS9g=="
  "manrope manrope 5.3.0 sha512-obJ1Dv3+uCA6HlHgW8u4BGYxJR9In2HW7gjJhlflEvkrj1X1iSEwu0fToL+JYGC/FEKFfIz1sBuPduvcL2gIAA=="
  "rubik rubik 5.3.0 sha512-Nks2mn7vlE1jZVHuVgoKU2Ejqjvd+GJzLRdraCjo1xc79oo7O6vJ8pcvSfmKPGX3/Ln7nt09XWFzPeu2jWf0xQ=="
  "quicksand quicksand 5.3.0 sha512-epmMUyXI39f88bZSCyKlHTZqUWg4O7DqrTXOKqsqbVKMLshX9RtIYCUIw+G2nOfEwdIHIjYbeWdwHRcEzRXBRQ=="
  "karla karla 5.3.0 sha512-zHBkxMumwFE+K4RgHQAv2xH0O2lAX9y4zPun5JEFZyNQQclZ5Oz/XvByE3CB5+rnxKEV5BXlZShIEfz0VILDmQ=="
  "barlow barlow 5.3.0 sha512-tGR0y6QObRtKv71MOth44222+mdNFM/ZWFWDV1VLzNbG4oK9PNRlyJzmkck4vHAi9ibHBXgt4SlY51amFP55CA=="
  "mulish mulish 5.3.0 sha512-Fru/fmJwg4ZlKUU4jELz6/guZhba6Lz1vraAROqooYnUbtj1iMi7BXFkQU7AkB6QP5swpvwRnO5chUp6mNh5mA=="
  "outfit outfit 5.3.0 sha512-0AVHzTTVJSxWDOxPKSfMeHhZeBFDU3cmgrcOb76ZEyhGo0+xgyG3GsLF3h9+X8w0IX7G4jzjJgFQEBiWdX6VgA=="
  "jost jost 5.3.0 sha512-lORv5y49hSoLVxjGb0qNuBzXvnaNYI3B94200uGPGJFei8fao6d6LLz2ziWbOZubGfZnibzuT6GVNX8fBw8WQQ=="
  "figtree figtree 5.3.0 sha512-/iTcTXL1eRBGhvD7NN9dnKzXzWqDLVZVEUFI9xIxAC1G/hXU8tCyYeXCAuPOuvSYPInFUP7H6KLGgygmDfy1SA=="
  "plusjakartasans plus-jakarta-sans 5.3.0 sha512-9WRw3G74Ve4cyPApAZSXLPY5DiLOZXDn7Q7dIBjFBpA0Pj56ljDItEdy2UUajjJxRuTg2HkMLO5C3K2nAQORWg=="
  "lora lora 5.3.0 sha512-OK1g1z01rHVPqO5aw/FOIoDqc46KKYZdgL3NOLkxLWDk6QhDHhdr/h2BV1cke6gTvR1tzpDfdKyUkGsC+sQLeQ=="
  "merriweather merriweather 5.3.0 sha512-9LpPsNTYzRALj468Uj1K9Usl5eXk991L/kKmcpdWbTF1na9NfMyAXMgUABlMReViU1MYBz9kJ8jEzEOtX9qGDg=="
  "playfairdisplay playfair-display 5.3.0 sha512-uJSABalvdWc10fEPppQjQocamT21LEyRfzzWfRfqbkPz+sRv+kKpYDKyluBUskvJREkJTos9epj1WjQROGu99Q=="
  "librebaskerville libre-baskerville 5.3.0 sha512-IA6OLq36/JWMX70Fha15sri2qWsijFh7hgdDXCRZHjKUHtWarLQoiGilvm7iMqm7HiYFEv9acF3+IuRHO9kUiA=="
  "cormorantgaramond cormorant-garamond 5.3.0 sha512-weuGsCirGVWBWqpt6YUp0yLThTe4G8YO45noq8wxeJCRvEpq5lFrxNMFSTxcyOyV5k5otzJ8guDzYegdYlcLMQ=="
  "crimsontext crimson-text 5.3.0 sha512-W1kLgOlsCD/8DhUNECgYvyx86+t3wAvA0w09juD3XtmwAtV6vuSEwijN4q8fnQ1LgQWV377jQiL8dpSYwLnoAw=="
  "spectral spectral 5.3.0 sha512-2TL5WWGOZj4SIsBmPFEzKeA60tXXd1Qp1OqaaVEWkJL8IfSGLk6YmiusmC441iFkdJDIuFelu1r8lhCmQUU3mw=="
  "bitter bitter 5.3.0 sha512-RYfrDnaja7v6FO8AwknA5aw/BuVgLBJvwLIShkS42XUIxMbvi/yp47Ax/Xnn9OTVIGFiTXCbVsH0O9HhTTDtqA=="
  "ibmplexmono ibm-plex-mono 5.3.0 sha512-eTgnZjZEGk1QtD3ZstF+Vclo2HLAni8YMy34/DxllwZvyz1lR/1RF/xTiAquOBO7MvqBx8D2Ig2WCPMVfdZu7Q=="
  "spacegrotesk space-grotesk 5.3.0 sha512-ksnGizDPXIDuvqcTYTSrmZ+evx9sDlS8rp7+42BQ7wU+spt3twEoXfbJz672C+5CLg6VeUQwRy5RXshWb67LcQ=="
)

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache_root="${QP_FONT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillet-fonts}"
script_hash="$(cat "${BASH_SOURCE[0]}" "$root/scripts/npm-pinned.sh" | sha256sum | cut -d' ' -f1)"
# shellcheck source=scripts/npm-pinned.sh
. "$root/scripts/npm-pinned.sh"
python=""

require_tools() {
  for tool in npm woff2_decompress openssl; do
    command -v "$tool" >/dev/null || { echo "make-fonts: '$tool' is missing (see scripts/install-deps.sh)" >&2; exit 1; }
  done
  # The fontTools of Debian's python3-fonttools, even when another python3 comes first on PATH.
  for candidate in /usr/bin/python3 python3; do
    if "$candidate" -c "import fontTools.merge" 2>/dev/null; then python="$candidate"; break; fi
  done
  [ -n "$python" ] || { echo "make-fonts: fontTools is missing (package python3-fonttools)" >&2; exit 1; }
}

stamp_ok() { [ "$(cat "$1/.stamp" 2>/dev/null)" = "$2" ]; }

# fetch <package> <version> <integrity> <work>: the package's license and static
# upright WOFF2 files, checked against the pin, under <work>/package.
fetch() {
  local package="$1" version="$2" integrity="$3" work="$4" tarball
  tarball="$(npm_fetch_pinned "@fontsource/$package@$version" "$integrity" "$work")"
  tar -xzf "$tarball" -C "$work" --wildcards package/LICENSE 'package/files/*-normal.woff2'
}

# ranges <work> <package> <weight>: the decompressed script ranges of one weight.
ranges() {
  local subset file
  for subset in "${SUBSETS[@]}"; do
    file="$1/package/files/$2-$subset-$3-normal.woff2"
    if [ -f "$file" ]; then
      woff2_decompress "$file" >/dev/null
      printf '%s\n' "${file%.woff2}.ttf"
    fi
  done
}

merge() {  # <output> <family> <style name> <inputs...>
  "$python" - "$@" <<'PY'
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
                       (4, family + " " + style), (6, postscript), (16, family), (17, style)):
    names.setName(value, name_id, 3, 1, 0x409)
    names.setName(value, name_id, 1, 0, 0)
font.save(output)
PY
}

style_of() {
  case "$1" in 400) echo Regular ;; 500) echo Medium ;; 700) echo Bold ;; 900) echo Black ;; *) echo "W$1" ;; esac
}

# build <cache dir> <stamp> <lock name> <recipe> <args...>: runs the recipe into
# a fresh folder, under a lock shared with builds in other build folders, and
# moves the result into the cache.
build() {
  local cache="$1" stamp="$2" lock="$3"
  shift 3
  mkdir -p "$cache_root"
  (
    flock 9
    stamp_ok "$cache" "$stamp" && exit 0
    work="$(mktemp -d "$cache_root/work.XXXXXX")"
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/made"
    "$@" "$work"
    printf '%s\n' "$stamp" >"$work/made/.stamp"
    rm -rf "$cache"
    mv "$work/made" "$cache"
  ) 9>"$cache_root/.lock$lock"
}

install_into() {  # <cache> <out>
  mkdir -p "$2"
  cp "$1"/* "$1/.stamp" "$2/"
}

# --- PDF fonts

pdf_recipe() {
  local work="$1"
  fetch inter "$INTER_VERSION" "$INTER_INTEGRITY" "$work"
  local weight style
  for weight in 400 700; do
    style="$([ "$weight" = 400 ] && echo Regular || echo Bold)"
    mapfile -t inputs < <(ranges "$work" inter "$weight")
    merge "$work/made/inter$([ "$weight" = 700 ] && echo -bold).ttf" "Quillet Inter" "$style" "${inputs[@]}"
  done
  cp "$work/package/LICENSE" "$work/made/OFL.txt"
}

make_pdf() {
  local out="$1"
  local cache="$cache_root/inter-$INTER_VERSION"
  local stamp="inter $INTER_VERSION $script_hash"
  if stamp_ok "$out" "$stamp" && [ -s "$out/inter.ttf" ] && [ -s "$out/inter-bold.ttf" ]; then
    touch "$out/inter.ttf" "$out/inter-bold.ttf"  # so the build sees them as up to date
    return 0
  fi
  if ! stamp_ok "$cache" "$stamp"; then
    require_tools
    build "$cache" "$stamp" "" pdf_recipe
  fi
  install_into "$cache" "$out"
  echo "make-fonts: Quillet Inter from @fontsource/inter@$INTER_VERSION in $out"
}

# --- interface fonts

app_recipe() {  # <name> <package> <version> <integrity> <work>
  local name="$1" package="$2" version="$3" integrity="$4" work="$5"
  fetch "$package" "$version" "$integrity" "$work"
  local weight made=()
  for weight in "${APP_WEIGHTS[@]}"; do
    [ -f "$work/package/files/$package-latin-$weight-normal.woff2" ] || continue
    mapfile -t inputs < <(ranges "$work" "$package" "$weight")
    merge "$work/made/$name-$weight.ttf" "Quillet$name" "$(style_of "$weight")" "${inputs[@]}"
    made+=("$weight")
  done
  for weight in 400 700; do
    [ -s "$work/made/$name-$weight.ttf" ] || { echo "make-fonts: @fontsource/$package has no weight $weight" >&2; return 1; }
  done
  cp "$work/package/LICENSE" "$work/made/OFL.txt"
}

make_app_family() {  # <root> <name> <package> <version> <integrity>
  local out="$1/$2" cache="$cache_root/app-$2-$4" stamp="app $2 $4 $script_hash"
  stamp_ok "$out" "$stamp" && [ -s "$out/$2-400.ttf" ] && return 0
  if ! stamp_ok "$cache" "$stamp"; then
    require_tools
    build "$cache" "$stamp" "-app-$2" app_recipe "$2" "$3" "$4" "$5"
  fi
  rm -rf "$out"
  install_into "$cache" "$out"
}

make_app() {
  local out_root="$1"
  mkdir -p "$out_root"
  # Families are independent: a few at a time, within the build's own job cap.
  local jobs="${QP_FONT_JOBS:-${QP_BUILD_JOBS:-2}}" running=0 failed=0 entry name package version integrity
  for entry in "${APP_FONTS[@]}"; do
    read -r name package version integrity <<<"$entry"
    make_app_family "$out_root" "$name" "$package" "$version" "$integrity" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
      wait -n || failed=1
      running=$((running - 1))
    fi
  done
  while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
  done
  [ "$failed" = 0 ] || { echo "make-fonts: an interface font could not be made" >&2; exit 1; }

  local list="$out_root/fonts.txt.new" weights file
  : >"$list"
  for entry in "${APP_FONTS[@]}"; do
    read -r name _ <<<"$entry"
    weights=""
    for file in "$out_root/$name/$name"-*.ttf; do
      file="${file##*-}"
      weights="$weights ${file%.ttf}"
    done
    printf 'Quillet%s %s%s\n' "$name" "$name" "$weights" >>"$list"
  done
  mv "$list" "$out_root/fonts.txt"
}

if [ "${1:-}" = "--app" ]; then
  [ -n "${2:-}" ] || { echo "usage: make-fonts.sh --app <root>" >&2; exit 2; }
  make_app "$2"
else
  make_pdf "${1:-$root/build/out/data/assets/fonts/inter}"
fi
exit 0
