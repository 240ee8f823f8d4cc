#!/usr/bin/env bash
# Sourced by the asset scripts: downloads one npm package at a pinned version
# and checks it against its pinned integrity before anything of it is used.

# npm_fetch_pinned <package@version> <integrity> <dir>: prints the tarball's path.
npm_fetch_pinned() {
  local spec="$1" integrity="$2" dir="$3" tarball actual
  # Outside any project folder, so no package.json or .npmrc of ours takes part.
  tarball="$(cd "$dir" && npm_config_update_notifier=false npm pack "$spec" --silent | tail -n 1)"
  tarball="$dir/$tarball"
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$actual" != "$integrity" ]; then
    echo "$spec does not match its pinned checksum" >&2
    return 1
  fi
  printf '%s\n' "$tarball"
}
