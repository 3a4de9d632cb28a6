#!/usr/bin/env bash
# The road of one connection with the real WireGuard tools: vpn-orvane-invoke in one network
# namespace, running the tunnel helper beside it, the development service and a wireguard-go
# server beyond a router (lab.sh). The service hands out a full tunnel, so wg-quick adds its ip
# rules and nftables table too.
# Usage: tunnel_test.sh VPN_ORVANE_INVOKE VPN_ORVANE_DEVSERVICE VPN_ORVANE_TUNNEL
# Exit 0 when the whole road works, 77 when this machine cannot host it, 1 otherwise.
set -euo pipefail

LAB_NAME=tunnel_test
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/tunnel/lab.sh
. "$here/lab.sh"

lab_start_invoke_test "${BASH_SOURCE[0]}" "the real tunnel test" "" "$@"

lab_trap_exit service.log


# Runs vpn-orvane-invoke and checks its exit status and its whole standard output.
expect_invoke() {
  local want_status=$1 want_output=$2 status=0 output
  shift 2
  output=$(lab_invoke "$@") || status=$?
  [ "$status" -eq "$want_status" ] || lab_fail "vpn-orvane-invoke $* exited $status, not $want_status: $output"
  [ "$output" = "$want_output" ] || lab_fail "vpn-orvane-invoke $* answered '$output', not '$want_output'"
}

state_file() { echo "$(lab_data_dir)/state.json"; }

# One string field of the state file, which is flat JSON.
state_text() {
  sed -n "s/.*\"$1\": *\"\([^\"]*\)\".*/\1/p" "$(state_file)"
}

state_connected() {
  grep -Eo '"connected": *(true|false)' "$(state_file)" | grep -Eo 'true|false'
}

client_has_tunnel() { lab_client_has_tunnel; }

client_tunnel_address() {
  ip -n "$LAB_CLI" -o -4 address show dev "$LAB_CLIENT_IF" | awk '{ split($4, a, "/"); print a[1] }'
}

server_peers() { lab_in_server wg show "$LAB_SERVER_IF" peers; }

# wireguard-go notices that its interface is gone and ends by itself; it may take a moment. One
# that was killed cannot remove its control socket: the take-down that follows does.
client_has_no_process() { [ -z "$(ip netns pids "$LAB_CLI")" ]; }
check_no_client_daemon() {
  local pids
  if ! lab_wait_until 20 client_has_no_process; then
    pids=$(ip netns pids "$LAB_CLI")
    lab_fail "processes stay in the client namespace after $1: $(ps -o args= -p "${pids//$'\n'/,}")"
  fi
  [ "$1" = daemon_killed ] || [ ! -e "/run/wireguard/$LAB_CLIENT_IF.sock" ] || lab_fail "wireguard-go's control socket stays after $1"
}

public_key_of() { printf '%s' "$1" | lab_in_client wg pubkey; }

# Proves that the tunnel carries traffic: the only way from the client namespace to the server's
# tunnel address is the tunnel, and the service sees the client's tunnel address as the caller.
check_traffic() {
  local address answer route
  address=$(client_tunnel_address)
  [ -n "$address" ] || lab_fail "the tunnel interface has no IPv4 address"
  route=$(ip -n "$LAB_CLI" route get "$LAB_SERVER_TUNNEL")
  [[ $route == *"dev $LAB_CLIENT_IF "* ]] || lab_fail "the server's tunnel address is not routed into the tunnel: $route"
  answer=$(lab_in_client curl -sS --max-time 30 "http://$LAB_SERVER_TUNNEL:$LAB_SERVICE_PORT/ip?format=json") ||
    lab_fail "no answer through the tunnel"
  [ "$answer" = "{\"ip\":\"$address\"}" ] || lab_fail "the address echo through the tunnel said $answer, not $address"
}

# The server has exactly the one peer of the client's current key, and has shaken hands with it.
check_server_peer() {
  local key=$1 peers handshake
  peers=$(server_peers)
  [ "$peers" = "$key" ] || lab_fail "the server's peers are '$peers', not only the client's key $key"
  handshake=$(lab_in_server wg show "$LAB_SERVER_IF" latest-handshakes | awk -v k="$key" '$1 == k { print $2 }')
  { [ -n "$handshake" ] && [ "$handshake" -gt 0 ]; } || lab_fail "no WireGuard handshake with $key"
}

lab_step "namespaces, server interface and service"
lab_up "$LAB_DEVSERVICE" 0.0.0.0/0
lab_install_client "$LAB_INVOKE" "$LAB_HELPER"
client_before=$(lab_client_state)

lab_step "servers"
expect_invoke 0 '"disconnected"' status
servers=$(lab_invoke servers) || lab_fail "servers failed: $servers"
[[ $servers == *'"id":"lab-one"'* && $servers == *'"available":true'* ]] || lab_fail "servers answered $servers"
[[ $servers == *'"id":"lab-closed"'* && $servers == *'"available":false'* ]] || lab_fail "servers answered $servers"
[ -n "$(state_text token)" ] || lab_fail "servers left no session in the state file"

lab_step "connect"
expect_invoke 0 '{}' connect '{"serverId":"lab-one"}'
client_has_tunnel || lab_fail "connect left no $LAB_CLIENT_IF interface"
[ "$(state_connected)" = true ] || lab_fail "the state file does not say connected"
[ "$(state_text server_id)" = lab-one ] || lab_fail "the state file does not hold the location"
grep -q "^resolvconf -a .*$LAB_CLIENT_IF -m 0 -x$" "$LAB_DIR/resolvconf.log" ||
  lab_fail "wg-quick did not hand the DNS line to the stand-in resolvconf"
[ "$(lab_in_client head -n 1 /etc/resolv.conf)" = "nameserver $LAB_SERVER_TUNNEL" ] ||
  lab_fail "the tunnel's resolver does not come first in resolv.conf: $(lab_in_client cat /etc/resolv.conf)"
lab_in_client nft list table inet vpn-orvane >/dev/null || lab_fail "connect loaded no block"
grep -qv -e 'lookup local' -e 'lookup main$' -e 'lookup default$' <<<"$(ip -n "$LAB_CLI" rule)" ||
  lab_fail "connect of a full tunnel added no ip rule, so the checks after it would prove nothing"
first_key=$(public_key_of "$(state_text private_key)")
check_traffic
check_server_peer "$first_key"
expect_invoke 0 '"connected"' status

lab_step "connect again replaces the device"
expect_invoke 0 '{}' connect '{"serverId":"lab-one"}'
second_key=$(public_key_of "$(state_text private_key)")
[ "$second_key" != "$first_key" ] || lab_fail "the second connect kept the first key"
check_traffic
check_server_peer "$second_key"

lab_step "disconnect"
expect_invoke 0 '"disconnected"' disconnect
! client_has_tunnel || lab_fail "disconnect left the $LAB_CLIENT_IF interface"
[ "$(state_connected)" = false ] || lab_fail "the state file still says connected after disconnect"
check_no_client_daemon disconnect
grep -q "^resolvconf -d .*$LAB_CLIENT_IF -f$" "$LAB_DIR/resolvconf.log" ||
  lab_fail "wg-quick down did not withdraw the DNS line from the stand-in resolvconf"
lab_check_client_state "$client_before" disconnect

lab_step "connect, then the exit hook"
expect_invoke 0 '{}' connect '{"serverId":"lab-one"}'
client_has_tunnel || lab_fail "connect left no $LAB_CLIENT_IF interface"
expect_invoke 0 '' --exit-hook
! client_has_tunnel || lab_fail "the exit hook left the $LAB_CLIENT_IF interface"
[ "$(state_connected)" = false ] || lab_fail "the state file still says connected after the exit hook"
check_no_client_daemon "the exit hook"

# The interface vanishes without wg-quick down: its ip rules, nftables tables and resolver entry
# stay. Taking the tunnel down then, by disconnect or by the start hook after a crash or a
# reboot, leaves the client namespace as it was before connect.
# how it vanishes | what takes it down | its answer
for vanishing in 'link_deleted|disconnect|"disconnected"' 'daemon_killed|--start-hook|'; do
  IFS='|' read -r how takedown answer <<<"$vanishing"
  lab_step "a tunnel that is gone ($how) is down after $takedown"
  expect_invoke 0 '{}' connect '{"serverId":"lab-one"}'
  "lab_vanish_$how"
  # The kernel removes a killed daemon's interface some ms after the process is gone: wait for
  # the interface itself.
  lab_wait_until 10 lab_client_lacks_tunnel || lab_fail "the interface stays after $how"
  check_no_client_daemon "$how"
  expect_invoke 0 '"connected"' status
  expect_invoke 0 "$answer" "$takedown"
  expect_invoke 0 '"disconnected"' status
  [ ! -e "/run/wireguard/$LAB_CLIENT_IF.sock" ] || lab_fail "wireguard-go's control socket stays after $how, then $takedown"
  lab_check_client_state "$client_before" "$how, then $takedown,"
done

# What a crash between bringing the tunnel up and saving leaves: a tunnel the state file does not
# know. The start hook takes it down, so the page shows the truth.
lab_step "a tunnel the state file does not know goes down at start"
expect_invoke 0 '{}' connect '{"serverId":"lab-one"}'
sed -i 's/"connected": true/"connected": false/' "$(state_file)"
expect_invoke 0 '' --start-hook
! client_has_tunnel || lab_fail "the start hook left a tunnel that the state file did not record"
expect_invoke 0 '"disconnected"' status
check_no_client_daemon "the start hook"
lab_check_client_state "$client_before" "the start hook"
lab_step "passed"
