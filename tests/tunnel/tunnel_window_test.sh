#!/usr/bin/env bash
# The road of one connection once through the window: the client's page under a private X
# server in the client namespace of the laboratory (lab.sh), a click on the power button, the
# connected state, and the detail line showing the address that the service sees through the
# tunnel. Then the tunnel drops: the block holds, the page still shows the record, and a desktop
# notification tells the user. Quitting the window then takes the rest down.
# Usage: tunnel_window_test.sh VPN_ORVANE_PROBE VPN_ORVANE_DEVSERVICE VPN_ORVANE_TUNNEL PAGE_ADDRESS_ECHO_URL FAKE_NOTIFICATIONS
# VPN_ORVANE_PROBE is the test build of the window client, which reports page calls on standard
# output and runs page script lines from standard input.
# Exit 0 when the road works, 77 when this machine or build cannot host it, 1 otherwise.
set -euo pipefail

LAB_NAME=tunnel_window_test
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/tunnel/lab.sh
. "$here/lab.sh"

[ $# -eq 5 ] || { echo "usage: $0 VPN_ORVANE_PROBE VPN_ORVANE_DEVSERVICE VPN_ORVANE_TUNNEL PAGE_ADDRESS_ECHO_URL FAKE_NOTIFICATIONS" >&2; exit 2; }
probe=$(realpath "$1")
devservice=$(realpath "$2")
helper=$(realpath "$3")
echo_url=$4
notifications=$(realpath "$5")
# The page asks its built-in address echo; a relay on the client's loopback carries that request
# through the tunnel to the service, so the build must name that loopback address.
relay_url="http://127.0.0.1:$LAB_SERVICE_PORT/ip"

if [ -z "${ORVANE_LAB_OUTER_MOUNTS:-}" ]; then
  if [ "$echo_url" != "$relay_url" ]; then
    echo "SKIP: this build's page asks $echo_url for its address, not $relay_url (scripts/test builds so)" >&2
    exit 77
  fi
  lab_require "the real tunnel test through the window" xvfb-run dbus-run-session
fi
lab_enter_private_mounts "${BASH_SOURCE[0]}" "$probe" "$devservice" "$helper" "$echo_url" "$notifications"

window_pid=""
lab_before_exit() {
  exec 3>&- 2>/dev/null || true
  [ -z "$window_pid" ] || { kill -TERM "$window_pid" 2>/dev/null || true; wait "$window_pid" 2>/dev/null || true; }
}
lab_trap_exit window.out notifications.out service.log


# Waits until the window's output holds a line matching the pattern (bounded, against a hang).
window_reported() {
  grep -qE "$1" "$LAB_DIR/window.out" 2>/dev/null && return
  kill -0 "$window_pid" 2>/dev/null || lab_fail "the window ended before reporting /$1/"
  return 1
}
wait_for_line() { lab_wait_until 120 window_reported "$1" || lab_fail "the window never reported /$1/"; }

# Asks the page for a text and waits until it is the expected one.
wait_for_page_text() {
  local expression=$1 expected=$2 tries=0 answer
  answer=$(printf '%s' "$expected" | python3 -c 'import json, sys; print(json.dumps(sys.stdin.read(), ensure_ascii=False))')
  until grep -qxF "eval ok $answer" "$LAB_DIR/window.out"; do
    ((++tries < 240)) || lab_fail "the page never showed '$expected' for $expression"
    echo "$expression" >&3
    sleep 0.25
  done
}

client_has_tunnel() { lab_client_has_tunnel; }

lab_up "$devservice"
lab_install_client "$probe" "$helper"

lab_step "a relay from the client's loopback to the service's tunnel address"
cat >"$LAB_DIR/relay.py" <<EOF
import socket, threading
def pipe(a, b):
    try:
        while data := a.recv(65536):
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try: s.shutdown(socket.SHUT_RDWR)
            except OSError: pass
server = socket.create_server(("127.0.0.1", $LAB_SERVICE_PORT))
while True:
    client, _ = server.accept()
    try:
        upstream = socket.create_connection(("$LAB_SERVER_TUNNEL", $LAB_SERVICE_PORT), timeout=10)
    except OSError:
        client.close()
        continue
    upstream.settimeout(None)
    for a, b in ((client, upstream), (upstream, client)):
        threading.Thread(target=pipe, args=(a, b), daemon=True).start()
EOF
lab_in_client python3 "$LAB_DIR/relay.py" >"$LAB_DIR/relay.log" 2>&1 &

lab_step "the window, against the laboratory's service"
mkfifo "$LAB_DIR/window.in"
# The stand-in notification service on the window's own session bus; the inner script is bash's.
# shellcheck disable=SC2016
ip netns exec "$LAB_CLI" env -i PATH=$LAB_SYSTEM_PATH HOME="$LAB_DIR/home" \
  VPN_API_URL="$LAB_API_URL" ASAN_OPTIONS=detect_leaks=0 \
  dbus-run-session -- bash -c '"$1" >"$2" 2>&1 & shift 2; exec "$@"' _ "$notifications" "$LAB_DIR/notifications.out" \
  xvfb-run -a -s '-screen 0 1024x768x24' "$LAB_DIR/app/vpn-orvane-probe" \
  <"$LAB_DIR/window.in" >"$LAB_DIR/window.out" 2>"$LAB_DIR/window.err" &
window_pid=$!
exec 3>"$LAB_DIR/window.in"
wait_for_line '^answer servers ok '
grep -q '"id":"lab-one"' "$LAB_DIR/window.out" || lab_fail "the location list did not reach the page"

lab_step "click: connect"
echo "document.getElementById('power').click(); return 'clicked'" >&3
wait_for_line '^answer connect '
grep -q '^answer connect ok ' "$LAB_DIR/window.out" || lab_fail "connect failed: $(grep '^answer connect' "$LAB_DIR/window.out")"
client_has_tunnel || lab_fail "the click left no $LAB_CLIENT_IF interface"
address=$(ip -n "$LAB_CLI" -o -4 address show dev "$LAB_CLIENT_IF" | awk '{ split($4, a, "/"); print a[1] }')
[ -n "$address" ] || lab_fail "the tunnel interface has no IPv4 address"
wait_for_page_text "return document.getElementById('status').textContent" "Connected — you're protected"
wait_for_page_text "return document.getElementById('detail').textContent" "Your IP: $address"

lab_step "the tunnel drops: the block holds, the page keeps the record, the user is told"
block_present() { ip netns exec "$LAB_CLI" nft list table inet vpn-orvane >/dev/null 2>&1; }
dropped=$(date +%s%N)
ip -n "$LAB_CLI" link delete dev "$LAB_CLIENT_IF"
lab_wait_until 30 grep -sq '^notify .* | VPN connection dropped | ' "$LAB_DIR/notifications.out" ||
  lab_fail "no notification that the connection dropped: $(cat "$LAB_DIR/notifications.out")"
lab_log "the user was told $((($(date +%s%N) - dropped) / 1000000)) ms after the tunnel dropped"
block_present || lab_fail "the block went with the tunnel"
wait_for_page_text "return document.getElementById('status').textContent" "Connected — you're protected"

lab_step "quit: the exit callback takes the tunnel down"
probe_pid=""
for pid in $(lab_descendants "$window_pid"); do
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$LAB_DIR/app/vpn-orvane-probe" ] && probe_pid=$pid
done
[ -n "$probe_pid" ] || lab_fail "the window's process was not found"
kill -TERM "$probe_pid"
wait_for_line '^exit-done'
lab_wait_until 30 lab_client_lacks_tunnel || lab_fail "quitting left the $LAB_CLIENT_IF interface"
wait "$window_pid" || true
window_pid=""
grep -Eq '"connected": *false' "$(lab_data_dir)/state.json" || lab_fail "the state file still says connected after quitting"
! block_present || lab_fail "quitting left the block"
[ ! -e /run/vpn-orvane-state/orvanevpn ] || lab_fail "quitting left the tunnel's marker"
lab_step "passed"
