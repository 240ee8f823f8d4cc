#!/usr/bin/env bash
# Creates the unprivileged system user that owns the mail of the test mail
# servers (Dovecot refuses to deliver mail as root). Idempotent.
set -euo pipefail

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

if ! getent passwd qpmail >/dev/null; then
  $SUDO useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin --comment "Quillet Pro test mail owner" qpmail
fi
exit 0
