#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (plus AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs one:
#   scripts/fuzz.sh <name> [libFuzzer options...]
# e.g. scripts/fuzz.sh html_sanitizer -max_total_time=600
# Each target reads inputs up to the size it meets in real use (-max_len
# below, unless an option gives another), from a corpus of the committed
# inputs plus seeds of that size made by fuzz/make_seeds.py.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-fuzz"

max_len_of() {
  case "$1" in
    list_unsubscribe) echo 16384 ;;                 # one header, folded
    mail_tile_list_model) echo 4096 ;;              # some hundred lists of up to 15 rows in turn
    oauth_loopback) echo 40000 ;;                   # past the 32 KiB head limit
    mime_nesting) echo 65536 ;;                     # deep enough for a thousand levels
    theme_document) echo 65600 ;;                   # past the 64 KiB limit
    backup_envelope) echo 262144 ;;                 # envelope around a small backup
    update_feed) echo 262145 ;;                     # the 256 KiB reply cap and the pick byte
    *) echo 131072 ;;                               # messages, HTML, server replies, autoconfig
  esac
}

CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQP_FUZZ=ON -DQP_BUILD_TESTS=OFF >/dev/null
name="$1"; shift
cmake --build "$build" --parallel "${QP_BUILD_JOBS:-3}" --target "${name}_fuzz"
work="$build/corpus/$name"
mkdir -p "$work"
cp -rn "$root/fuzz/corpus/$name/." "$work/" 2>/dev/null || true
python3 "$root/fuzz/make_seeds.py" "$name" "$work"
options=()
case " $* " in
  *" -max_len="*) ;;
  *) options+=("-max_len=$(max_len_of "$name")") ;;
esac
exec "$build/fuzz/${name}_fuzz" "${options[@]}" "$@" "$work"
