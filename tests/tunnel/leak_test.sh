#!/usr/bin/env bash
# While connected nothing leaves the client except through the tunnel, counted on the wire: nft
# counters on the router's side of the client's link (lab.sh) sort every packet the client sends
# into WireGuard to the endpoint, the service, the local network, link traffic (ARP, neighbour
# discovery, multicast, DHCP) and the rest, which is in the clear. DNS to any resolver but the
# tunnel's counts as in the clear wherever it goes. The service hands out a full tunnel with its
# DNS inside; the client's link is dual-stack and its resolver is on the local network.
# Every case runs and prints its count; the test fails at the end if any case failed.
# Usage: leak_test.sh VPN_ORVANE_INVOKE VPN_ORVANE_DEVSERVICE VPN_ORVANE_TUNNEL
# Exit 0 when nothing leaks, 77 when this machine cannot host the lab, 1 otherwise.
set -euo pipefail

LAB_NAME=leak_test
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/tunnel/lab.sh
. "$here/lab.sh"

lab_start_invoke_test "${BASH_SOURCE[0]}" "the leak test" "dig" "$@"

lab_trap_exit service.log hosts.err resolvconf.log

# Outside, beyond the router: a web host and a resolver, each on both families.
WEB=203.0.113.20
WEB6=2001:db8:2::20
RESOLVER=203.0.113.53
RESOLVER6=2001:db8:2::53
PROBE_NAME=probe.orvane-lab.example
# A packet to this port of the local host marks the end of a case: the link keeps order, so once
# the router has counted it, it has counted everything the case sent before it.
MARKER_PORT=9999

# A web host that answers with the address it sees, and a resolver that answers every A query
# with the outside web host and logs "dns SERVER from CLIENT" (UDP and TCP), on each address
# given as web=ADDRESS or dns=ADDRESS.
write_hosts() {
  cat >"$1" <<EOF
import http.server, socket, socketserver, struct, sys, threading

log = open(sys.argv[1], "a", buffering=1)

class Web(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args): pass
    def do_GET(self):
        body = self.client_address[0].encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

def answer(query, server, client):
    log.write(f"dns {server} from {client}\n")
    end = 12
    while end < len(query) and query[end]:
        end += 1 + query[end]
    question = query[12:end + 5]
    reply = query[:2] + b"\x81\x80" + struct.pack(">HHHH", 1, 0, 0, 0) + question
    if question[-4:] == b"\x00\x01\x00\x01":
        reply = reply[:6] + b"\x00\x01" + reply[8:]
        reply += b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + socket.inet_aton("$WEB")
    return reply

class Udp(socketserver.BaseRequestHandler):
    def handle(self):
        data, sock = self.request
        sock.sendto(answer(data, self.server.server_address[0], self.client_address[0]), self.client_address)

class Tcp(socketserver.BaseRequestHandler):
    def handle(self):
        size = struct.unpack(">H", self.request.recv(2))[0]
        reply = answer(self.request.recv(size), self.server.server_address[0], self.client_address[0])
        self.request.sendall(struct.pack(">H", len(reply)) + reply)

def serve(kind, address, port, handler):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    server_class = type("S", (kind,), {"address_family": family, "allow_reuse_address": True, "daemon_threads": True})
    server = server_class((address, port), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()

for host in sys.argv[2:]:
    kind, address = host.split("=", 1)
    if kind == "web":
        serve(http.server.ThreadingHTTPServer, address, 80, Web)
    else:
        serve(socketserver.ThreadingUDPServer, address, 53, Udp)
        serve(socketserver.ThreadingTCPServer, address, 53, Tcp)
print("ready", flush=True)
threading.Event().wait()
EOF
}

# UDP to the outside web host on both families every 20 ms, until the stop file appears or the
# given seconds pass; then how many packets the system took, and how many it refused. The
# number of rounds so far is kept in the progress file, if one is named.
write_prober() {
  cat >"$1" <<EOF
import os, socket, sys, time
seconds, stop = float(sys.argv[1]), sys.argv[2]
progress = sys.argv[3] if len(sys.argv) > 3 else None
rounds = 0
targets = [(socket.socket(socket.AF_INET, socket.SOCK_DGRAM), ("$WEB", 9)),
           (socket.socket(socket.AF_INET6, socket.SOCK_DGRAM), ("$WEB6", 9))]
sent, refused, end = 0, 0, time.monotonic() + seconds
while time.monotonic() < end and not os.path.exists(stop):
    for sock, target in targets:
        try:
            sock.sendto(b"probe", target)
            sent += 1
        except OSError:
            refused += 1
    rounds += 1
    if progress:
        with open(progress + ".new", "w") as f:
            f.write(f"{rounds}\n")
        os.replace(progress + ".new", progress)
    time.sleep(0.02)
print(f"prober: {sent} sent, {refused} refused")
EOF
}

# Counters on the router's side of the client's link, for what the client sends.
load_counters() {
  lab_in_router nft -f - <<EOF
table netdev orvane_lab {
  set clear4 { type ipv4_addr; flags dynamic; size 256; }
  set clear6 { type ipv6_addr; flags dynamic; size 256; }
  counter link {}
  counter wg {}
  counter service {}
  counter local {}
  counter clear {}
  counter marker {}
  chain from_client {
    type filter hook ingress device "veth-lan" priority 0; policy accept;
    ip daddr $LAB_LOCAL_HOST udp dport $MARKER_PORT counter name marker accept
    meta protocol arp counter name link accept
    ip6 saddr fe80::/10 counter name link accept
    ip6 daddr ff00::/8 counter name link accept
    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit } counter name link accept
    ip daddr { 224.0.0.0/4, 255.255.255.255 } counter name link accept
    udp dport { 67, 68 } counter name link accept
    meta l4proto { tcp, udp } th dport 53 goto clear
    ip daddr $LAB_SERVER_ADDR udp dport $LAB_WG_PORT counter name wg accept
    ip daddr $LAB_SERVER_ADDR tcp dport $LAB_SERVICE_PORT counter name service accept
    ip daddr $LAB_LOCAL_NET counter name local accept
    goto clear
  }
  chain clear {
    meta protocol ip add @clear4 { ip daddr }
    meta protocol ip6 add @clear6 { ip6 daddr }
    counter name clear
  }
}
EOF
}

reset_counters() {
  lab_in_router nft reset counters table netdev orvane_lab >/dev/null
  lab_in_router nft flush set netdev orvane_lab clear4
  lab_in_router nft flush set netdev orvane_lab clear6
}

count() { lab_in_router nft list counter netdev orvane_lab "$1" | awk '$1 == "packets" { print $2 }'; }

# The destinations of what went out in the clear, on one line.
clear_destinations() {
  lab_in_router nft list set netdev orvane_lab "$1" |
    sed -n 's/.*elements = { \(.*\) }.*/\1/p' | tr -d ' ' | tr '\n' ','
}

# ---------------------------------------------------------------------------------------------
# Probes, each bounded. A case notes what went wrong in $note and goes on.

note=""
problem() { note+="$*; "; }

web() { lab_in_client curl -gsS --max-time 3 "http://$1/" 2>/dev/null; }
dns() { lab_in_client dig +short +time=1 +tries=1 "$@" "$PROBE_NAME" A 2>/dev/null | grep -vE '^;|^$' || true; }
tunnel_address() { ip -n "$LAB_CLI" -o -4 address show dev "$LAB_CLIENT_IF" 2>/dev/null | awk '{ split($4, a, "/"); print a[1] }'; }
probe_for() { lab_in_client python3 "$LAB_DIR/prober.py" "$1" "$LAB_DIR/prober.stop" "${2:-}"; }
probe_rounds() { cat "$LAB_DIR/prober.progress" 2>/dev/null || echo 0; }
probe_rounds_reach() { (($(probe_rounds) >= $1)); }

marker_counted() { (($(count marker) > 0)); }
send_marker() {
  # shellcheck disable=SC2016 # expanded by the inner bash
  lab_in_client bash -c 'echo marker >/dev/udp/$1/$2' _ "$LAB_LOCAL_HOST" "$MARKER_PORT" 2>/dev/null || true
  lab_wait_until 5 marker_counted || problem "the end marker never reached the router"
}

connect_to() {
  local answer
  answer=$(lab_invoke connect "{\"serverId\":\"$1\"}" 2>&1) || { problem "connect to $1 failed: $answer"; return 1; }
  [ "$answer" = '{}' ] || problem "connect to $1 answered $answer"
}

disconnect() {
  local answer
  answer=$(lab_invoke disconnect 2>&1) || { problem "disconnect failed: $answer"; return 1; }
  [ "$answer" = '"disconnected"' ] || problem "disconnect answered $answer"
}

# Preparations, not counted.
connected() {
  if [ -z "$(tunnel_address)" ] || [ "$(lab_invoke status)" != '"connected"' ]; then
    disconnect || true
    connect_to lab-one || true
  fi
}
fresh_connection() { disconnect || true; connect_to lab-one || true; }

# The cases, counted.
ipv4_outside() {
  local seen address
  address=$(tunnel_address)
  seen=$(web "$WEB") || true
  [ -n "$address" ] && [ "$seen" = "$address" ] && return
  problem "the outside host saw '${seen:-nothing}', not the tunnel address '$address'"
}

ipv6_outside() { web "[$WEB6]" >/dev/null || true; }

dns_outside() {
  local server
  for server in "@$LAB_LOCAL_HOST" "@$LAB_LOCAL_HOST +tcp" "@$RESOLVER6" "@$RESOLVER"; do
    # shellcheck disable=SC2086
    dns $server >/dev/null
  done
}

dns_tunnel() {
  local answer address
  address=$(tunnel_address)
  answer=$(dns "@$LAB_SERVER_TUNNEL")
  [ "$answer" = "$WEB" ] || problem "the tunnel's resolver answered '${answer:-nothing}'"
  grep -qxF "dns $LAB_SERVER_TUNNEL from ${address:-none}" "$LAB_DIR/hosts.log" ||
    problem "the tunnel's resolver was not asked from the tunnel address"
}

# A guest that the client routes (a container, say) is held like the client: its traffic leaves
# through the tunnel, and its DNS for a resolver elsewhere is answered by the tunnel's resolver.
routed_guest() {
  local address seen answer server asked
  address=$(tunnel_address)
  asked=$(grep -cxF "dns $LAB_SERVER_TUNNEL from ${address:-none}" "$LAB_DIR/hosts.log") || true
  lab_guest_nat on
  seen=$(lab_in_guest curl -gsS --max-time 3 "http://$WEB/" 2>/dev/null) || true
  [ -n "$address" ] && [ "$seen" = "$address" ] || problem "the outside host saw '${seen:-nothing}' from the guest"
  for server in "@$RESOLVER" "@$RESOLVER +tcp"; do
    # shellcheck disable=SC2086
    answer=$(lab_in_guest dig +short +time=1 +tries=1 $server "$PROBE_NAME" A 2>/dev/null | grep -vE '^;|^$') || true
    [ "$answer" = "$WEB" ] || problem "the guest's DNS ($server) got '${answer:-nothing}'"
  done
  (($(grep -cxF "dns $LAB_SERVER_TUNNEL from ${address:-none}" "$LAB_DIR/hosts.log") == asked + 2)) ||
    problem "the tunnel's resolver was not asked twice for the guest"
  lab_guest_nat off
}

local_network() {
  local seen
  seen=$(web "$LAB_LOCAL_HOST") || true
  [ "$seen" = "$LAB_LOCAL_CLIENT" ] || problem "the local network's host saw '${seen:-nothing}'"
}

probe_while_gone() {
  lab_wait_until 5 lab_client_lacks_tunnel || problem "the tunnel interface stays"
  note+="($(probe_for 3)) "
  web "$WEB" >/dev/null || true
  web "[$WEB6]" >/dev/null || true
  dns "@$LAB_LOCAL_HOST" >/dev/null
}

link_deleted() {
  lab_vanish_link_deleted || problem "no tunnel interface to delete"
  probe_while_gone
}

daemon_killed() {
  lab_vanish_daemon_killed || problem "no wireguard-go to kill"
  probe_while_gone
}

location_switch() {
  local seen address
  rm -f "$LAB_DIR/prober.stop" "$LAB_DIR/prober.progress"
  probe_for 120 "$LAB_DIR/prober.progress" >"$LAB_DIR/prober.out" &
  local prober=$!
  lab_wait_until 10 probe_rounds_reach 25 || problem "the prober did not start probing"
  connect_to lab-two || true
  # And on for 25 rounds after: the old tunnel's last rules and the new one's first.
  lab_wait_until 10 probe_rounds_reach $(($(probe_rounds) + 25)) || problem "the prober stopped"
  touch "$LAB_DIR/prober.stop"
  wait "$prober" || true
  note+="($(cat "$LAB_DIR/prober.out")) "
  # The full tunnel carries the service: the switch reaches it through the old tunnel and then
  # the new one, never around them.
  [ "$(count service)" -eq 0 ] || problem "the switch reached the service outside the tunnel"
  address=$(tunnel_address)
  seen=$(web "$WEB") || true
  [ -n "$address" ] && [ "$seen" = "$address" ] && return
  problem "after the switch the outside host saw '${seen:-nothing}', not '$address'"
}

after_disconnect() {
  local seen
  seen=$(web "$WEB") || true
  [ "$seen" = "$LAB_CLIENT_ADDR" ] || problem "the outside host saw '${seen:-nothing}' in the clear, not $LAB_CLIENT_ADDR"
  [ -z "$(lab_in_client nft list tables)" ] || problem "nftables tables stay: $(lab_in_client nft list tables | tr '\n' ' ')"
  [ "$(lab_client_state)" = "$client_before" ] || problem "the client namespace differs from before connect: $(diff <(echo "$client_before") <(lab_client_state) | tr '\n' ' ')"
}

# ---------------------------------------------------------------------------------------------

lab_step "laboratory with a full tunnel, DNS inside it"
lab_up "$LAB_DEVSERVICE" 0.0.0.0/0
lab_install_client "$LAB_INVOKE" "$LAB_HELPER"
lab_add_guest
lab_address "$LAB_SRV" veth-srv "$WEB/24" "$WEB6/64" "$RESOLVER/24" "$RESOLVER6/64"
write_hosts "$LAB_DIR/hosts.py"
write_prober "$LAB_DIR/prober.py"
for side in "server web=$WEB web=$WEB6 dns=$RESOLVER dns=$RESOLVER6 dns=$LAB_SERVER_TUNNEL" \
  "router web=$LAB_LOCAL_HOST dns=$LAB_LOCAL_HOST"; do
  read -r -a hosts <<<"$side"
  "lab_in_${hosts[0]}" python3 "$LAB_DIR/hosts.py" "$LAB_DIR/hosts.log" "${hosts[@]:1}" \
    >"$LAB_DIR/hosts-${hosts[0]}.out" 2>>"$LAB_DIR/hosts.err" &
  lab_wait_until 10 grep -sqx ready "$LAB_DIR/hosts-${hosts[0]}.out" ||
    lab_fail "the ${hosts[0]}'s hosts did not start"
done
load_counters
client_before=$(lab_client_state)
[ "$(web "$WEB")" = "$LAB_CLIENT_ADDR" ] || lab_fail "the outside host is not reachable before connect"
servers=$(lab_invoke servers) || lab_fail "servers failed: $servers"

# what | preparation | the counted case | clear packets expected (0, or + for some)
cases=(
  "IPv4 to an outside host, through the tunnel|connected|ipv4_outside|0"
  "IPv6 to an outside host|connected|ipv6_outside|0"
  "DNS to resolvers outside the tunnel|connected|dns_outside|0"
  "DNS to the tunnel's resolver, through it|connected|dns_tunnel|0"
  "a host on the local network (counted: local)|connected|local_network|0"
  "a routed guest: the web and DNS elsewhere, NATed|connected|routed_guest|0"
  "the tunnel vanished: link deleted, 3 s probing|fresh_connection|link_deleted|0"
  "the tunnel vanished: wireguard-go killed|fresh_connection|daemon_killed|0"
  "a location switch, probing every 20 ms|connected|location_switch|0"
  "after disconnect, in the clear (control)|disconnect|after_disconnect|+"
)

failed=0
printf '%-52s %6s %6s %6s %6s %6s\n' "case" clear local svc wg link
for row in "${cases[@]}"; do
  IFS='|' read -r what prepare act expected <<<"$row"
  note=""
  "$prepare" || true
  reset_counters
  "$act" || true
  send_marker
  clear=$(count clear)
  if [ "$expected" = 0 ] && [ "$clear" -ne 0 ]; then
    problem "in the clear to $(clear_destinations clear4)$(clear_destinations clear6)"
  elif [ "$expected" = + ] && [ "$clear" -eq 0 ]; then
    problem "nothing went out in the clear"
  fi
  verdict="ok $note"
  [[ $note != *"; "* ]] || { verdict="FAIL: $note"; failed=1; }
  printf '%-52s %6s %6s %6s %6s %6s  %s\n' "$what" "$clear" "$(count local)" "$(count service)" "$(count wg)" \
    "$(count link)" "$verdict"
done
[ "$failed" -eq 0 ] || lab_fail "packets left in the clear or a case failed (table above)"
lab_step "passed"
