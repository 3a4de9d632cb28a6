#!/usr/bin/env bash
# Names on every resolver setup that desktops run (dns_lab.sh), with the real helper and the real
# wg-quick in the laboratory (lab.sh), each setup in a laboratory of its own. While connected an
# existing name, a missing name and a single-label name answer within 2 s, from the tunnel's
# resolver; a capture on the client's outer link finds no packet carrying a probed name while
# connected, after the tunnel drops, or in the 3 s after disconnect; and disconnect leaves the
# resolver as it was. A lookup's 2 s are a verdict on behaviour (a stalled lookup waits out
# 5 s time-outs), not a measure of speed.
# Usage: dns_test.sh VPN_ORVANE_INVOKE VPN_ORVANE_DEVSERVICE VPN_ORVANE_TUNNEL [SETUP...]
# Exit 0 when every setup that can run here passed, 77 when none could, 1 otherwise.
set -euo pipefail

LAB_NAME=dns_test
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/tunnel/lab.sh
. "$here/lab.sh"
# shellcheck source=tests/tunnel/dns_lab.sh
. "$here/dns_lab.sh"

# Outside: each setup in its own run of this script, in its own private mount namespace.
if [ -z "${ORVANE_LAB_OUTER_MOUNTS:-}" ] && [ -z "${ORVANE_DNS_SETUP:-}" ]; then
  [ $# -ge 3 ] || { echo "usage: $0 VPN_ORVANE_INVOKE VPN_ORVANE_DEVSERVICE VPN_ORVANE_TUNNEL [SETUP...]" >&2; exit 2; }
  lab_require "the DNS test" tcpdump getent dpkg-deb
  programs=("$1" "$2" "$3")
  shift 3
  [ $# -gt 0 ] || set -- "${LAB_RESOLVER_SETUPS[@]}"
  passed=() skipped=() failed=()
  for setup in "$@"; do
    reason=$(lab_setup_unavailable "$setup")
    if [ -n "$reason" ]; then
      echo "SKIP: the $setup setup: $reason" >&2
      skipped+=("$setup")
      continue
    fi
    status=0
    ORVANE_DNS_SETUP=$setup "$BASH" "${BASH_SOURCE[0]}" "${programs[@]}" || status=$?
    case "$status" in
      0) passed+=("$setup") ;;
      77) skipped+=("$setup") ;;
      *) failed+=("$setup") ;;
    esac
  done
  echo "setups passed: ${passed[*]:-none}; skipped: ${skipped[*]:-none}; failed: ${failed[*]:-none}" >&2
  ((${#failed[@]} == 0)) || exit 1
  ((${#passed[@]} > 0)) || exit 77
  exit 0
fi

setup=$ORVANE_DNS_SETUP
LAB_NAME="dns_test $setup"
lab_start_invoke_test "${BASH_SOURCE[0]}" "the DNS test" "tcpdump getent dpkg-deb" "$@"

lab_before_exit() { lab_capture_stop; }
lab_trap_exit service.log resolvconf.log dns.log resolved.log dbus.log

failures=()
check() {
  local what=$1
  shift
  if "$@"; then
    echo "  ok    $what" >&2
  else
    echo "  FAIL  $what" >&2
    failures+=("$what")
  fi
}

# "exit ms addresses" of lab_lookup against what is expected of a name of each kind, answered
# within LIMIT ms.
answered_within() {
  local result=$1 limit=$2 want_status=$3 want_address=$4 status ms addresses
  read -r status ms addresses <<<"$result"
  [ "$status" = "$want_status" ] && [ "$ms" -le "$limit" ] && [ "${addresses% }" = "$want_address" ]
}

asked_tunnel() { grep -q "^dns [^ ]*$1[^ ]* [0-9]* tunnel$" "$LAB_DIR/dns.log"; }
asked_lan() { grep -q "^dns [^ ]*$1[^ ]* [0-9]* lan$" "$LAB_DIR/dns.log"; }

# Looks up the existing, the missing and the single-label name of TAG and checks each answer,
# and who was asked. Before connect only what answered counts: resolved asks single labels by
# LLMNR first, which takes seconds there, as it does without the tunnel.
lookups() {
  local tag=$1 answer=$2 side=$3 kind name result want_status want_address limit=2000 within=" within 2 s"
  [ "$side" = tunnel ] || limit=12000 within=""
  for kind in ok missing single; do
    name="orvlab-$tag-$kind"
    [ "$kind" = single ] || name+=".orvane-lab.example"
    result=$(lab_lookup "$name")
    want_status=0 want_address=$answer
    [ "$kind" != missing ] || want_status=2 want_address=""
    check "$tag: $name answers$within (status, ms, addresses: $result)" \
      answered_within "$result" "$limit" "$want_status" "$want_address"
  done
  if [ "$side" = tunnel ]; then
    check "$tag: the tunnel's resolver was asked" asked_tunnel "orvlab-$tag-ok"
    check "$tag: the LAN's resolver was not asked" eval "! asked_lan orvlab-$tag-"
  fi
}

no_names_on_wire() {
  local found
  found=$(lab_capture_names "$1")
  [ "$(head -n 1 <<<"$found")" = 0 ] && return
  echo "$found" | sed 1d >&2
  return 1
}

connect() {
  local said
  said=$(lab_invoke connect '{"serverId":"lab-one"}' 2>&1) || true
  [ "$said" = '{}' ] && return
  echo "  connect said: $said" >&2
  return 1
}
disconnect() { [ "$(lab_invoke disconnect 2>&1)" = '"disconnected"' ]; }


# ---------------------------------------------------------------------------------------------

lab_step "the $setup setup"
LAB_TUNNEL_DNS=$(lab_setup_tunnel_dns "$setup")
lab_up "$LAB_DEVSERVICE" 0.0.0.0/0
lab_install_client "$LAB_INVOKE" "$LAB_HELPER"
lab_start_dns_hosts "$setup"
lab_use_resolver "$setup"
before=$(lab_resolver_state)
lab_invoke servers >/dev/null || lab_fail "servers failed"

lab_step "before connect, the LAN's resolver answers"
lookups before "$LAB_LAN_ANSWER" lan

lab_step "connected"
lab_capture_start wire
check "connect" connect
lookups connected "$LAB_TUNNEL_ANSWER" tunnel

if [ "$setup" = resolved ]; then
  check "connected: the tunnel's link routes all ${#LAB_LAN_DOMAINS[@]} LAN domains" lab_tunnel_routes_lan_domains
  # Names under the LAN's last domains, which resolved would otherwise send to the LAN's server.
  for domain in "${LAB_LAN_DOMAINS[-2]}" "$LAB_LAN_LONG_DOMAIN"; do
    result=$(lab_lookup "orvlab-far.$domain")
    check "connected: a name under the ${#domain}-character ${domain:0:24}... answers within 2 s ($result)" \
      answered_within "$result" 2000 0 "$LAB_TUNNEL_ANSWER"
  done
  check "connected: the tunnel's resolver was asked for the longest domain" asked_tunnel "orvlab-far.$LAB_LAN_LONG_DOMAIN"
fi

if [ "$setup" = public ]; then
  for how in link_deleted daemon_killed; do
    lab_step "the tunnel vanishes ($how)"
    [ "$how" = link_deleted ] || check "connect again" connect
    "lab_vanish_$how"
    lab_wait_until 10 lab_client_lacks_tunnel || lab_fail "the interface stays after $how"
    # They may fail or time out; what counts is that nothing of them leaves in the clear.
    for name in "orvlab-$how-ok.orvane-lab.example" "orvlab-$how-single"; do
      lab_lookup "$name" 3 >/dev/null
    done
    check "disconnect after $how" disconnect
  done
else
  lab_step "disconnect"
  check "disconnect" disconnect
fi
# What a resolver kept back goes out right after the block does: watch the wire for 3 s more.
sleep 3
lab_capture_stop
check "no packet carries a probed name in the clear (connected, dropped, 3 s after)" no_names_on_wire wire
check "the resolver is as before connect" test "$(lab_resolver_state)" = "$before"
[ "$(lab_resolver_state)" = "$before" ] || diff <(echo "$before") <(lab_resolver_state) >&2 || true

((${#failures[@]} == 0)) || lab_fail "the $setup setup: ${#failures[@]} checks failed"
lab_step "the $setup setup passed"
