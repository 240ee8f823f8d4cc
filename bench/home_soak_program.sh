#!/usr/bin/env bash
# The real program left open under Xvfb against the test Dovecot that
# `home_soak_bench serve` runs (three accounts, a new message in each inbox
# every minute), its RSS, CPU seconds and threads sampled every 5 s into
# <work>/samples.txt. The program trusts the test CA through a private mount
# of /etc/ssl/certs with the CA added. Needs root, Xvfb and unshare.
#
#   bench/home_soak_program.sh [program folder] [minutes] [work folder] [display]
#
# The program folder holds vorn_mail and its data folder (default build/out).
# With SOAK_PRELOAD set, that library is preloaded into the program (one whose
# mallopt does nothing runs it without its heap setting).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="$(cd "${1:-$root/build/out}" && pwd)"
minutes="${2:-30}"
work="${3:-$(mktemp -d /tmp/home_soak_program.XXXXXX)}"
display="${4:-97}"
bench="${QP_BUILD_DIR:-$root/build}/bench/home_soak_bench"

mkdir -p "$work/home/data" "$work/home/config"
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config"
rm -f "$work/in"
mkfifo "$work/in"
"$bench" serve <"$work/in" >"$work/serve.log" 2>&1 &
serve=$!
exec 3>"$work/in"
until grep -q '^serving:' "$work/serve.log"; do
    kill -0 "$serve"
    sleep 1
done
ca="$(sed -n 's/^serving: .*CA \(.*\)$/\1/p' "$work/serve.log")"
certs="$work/certs"
rm -rf "$certs"
cp -a /etc/ssl/certs "$certs"
cp "$ca" "$certs/quillet-test-ca.pem"
cat "$ca" >>"$certs/ca-certificates.crt"
openssl rehash "$certs" >/dev/null 2>&1

# Neither holds the server's input open: it ends when this script closes it.
Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 3>&- &
xvfb=$!
sleep 2
# No session bus: notifications fail at once, as the program allows.
DISPLAY=":$display" QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus \
    LD_PRELOAD="${SOAK_PRELOAD:-}" \
    unshare -m bash -c "mount --bind '$certs' /etc/ssl/certs && exec '$program/vorn_mail'" >"$work/program.log" 2>&1 3>&- &
pid=$!

ticks="$(getconf CLK_TCK)"
start="$(date +%s)"
end=$((start + minutes * 60))
echo "# seconds rss_mb cpu_s threads" >"$work/samples.txt"
while [ "$(date +%s)" -le "$end" ] && kill -0 "$pid" 2>/dev/null; do
    now=$(($(date +%s) - start))
    rss="$(awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status")"
    threads="$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")"
    cpu="$(awk -v t="$ticks" '{printf "%.2f", ($14 + $15) / t}' "/proc/$pid/stat")"
    echo "$now $rss $cpu $threads" >>"$work/samples.txt"
    # A picture of the window once it has shown the inbox.
    if [ "$now" -ge 20 ] && [ ! -e "$work/window.png" ]; then
        import -display ":$display" -window root "$work/window.png" 2>/dev/null || true
    fi
    sleep 5
done
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
exec 3>&-
wait "$serve" 2>/dev/null || true
kill "$xvfb" 2>/dev/null || true
echo "samples: $work/samples.txt"
