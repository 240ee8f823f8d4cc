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

# npm_lock_cache <cache root>: holds the cache's lock (descriptor 9) for the rest
# of the script, so builds side by side fetch a package once.
npm_lock_cache() {
  mkdir -p "$1"
  exec 9>"$1/.lock"
  flock 9
}

# npm_require_tools <script name>: npm and openssl, which a fetch needs, are there.
npm_require_tools() {
  local tool
  for tool in npm openssl; do
    command -v "$tool" >/dev/null || { echo "$1: '$tool' is missing (see scripts/install-deps.sh)" >&2; exit 1; }
  done
}
