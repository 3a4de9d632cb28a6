#!/usr/bin/env bash
# The block's nftables rendering on the wire: the rules that vpn-orvane-block-rules prints are
# loaded with the real nft into the client of the laboratory (lab.sh), a WireGuard tunnel is
# brought up there by hand (wireguard-go, wg, ip; the tunnel's socket marked), and nft counters
# on the router's side of the client's link count what leaves in the clear: to the tunnel's side
# (its resolver and its subnet) and DNS, while the tunnel is up and after its link is deleted,
# from the client and from a guest that it routes. The WireGuard server listens on UDP port 53,
# so that every case also shows that the tunnel's own packets pass the DNS redirect and refusal.
#
#   router: veth-lan, with the local network's resolver on 192.168.77.1 (answers 192.168.77.100)
#   server: WireGuard on 203.0.113.10:53, 10.66.66.1/24 in the tunnel, a TCP/UDP listener there;
#           the client's Address is 10.66.66.2/24, so the block knows the tunnel's subnet
#   dns:    behind the server, 10.66.77.53: the tunnel's resolver (answers 10.66.77.100), and
#           listeners on 853 and 5000
#
# Usage: block_lab_test.sh VPN_ORVANE_BLOCK_RULES
# Exit 0 when every case holds, 77 when this machine cannot host the lab, 1 otherwise.
set -euo pipefail

LAB_NAME=block_lab_test
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/tunnel/lab.sh
. "$here/lab.sh"

[ $# -eq 1 ] || { echo "usage: $0 VPN_ORVANE_BLOCK_RULES" >&2; exit 2; }
RULES_TOOL=$(realpath "$1")
[ -n "${ORVANE_LAB_OUTER_MOUNTS:-}" ] || lab_require "the block's wire test" dig
lab_enter_private_mounts "${BASH_SOURCE[0]}" "$RULES_TOOL"

WG_PORT=53
MARK=51820
TUNNEL_RESOLVER=10.66.77.53
TUNNEL_ANSWER=10.66.77.100
LAN_ANSWER=192.168.77.100
CLIENT_TUNNEL=10.66.66.2
CLIENT_TUNNEL6=fd00:66::2
OUTSIDE_RESOLVER6=2001:db8:2::53
LAB_DNS=""
failures=0

lab_before_exit() {
  [ -z "$LAB_DNS" ] || ip netns delete "$LAB_DNS" 2>/dev/null || true
}
lab_trap_exit hosts.log

problem() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Listeners: dns=ADDRESS=ANSWER answers every A query with ANSWER (UDP and TCP on 53);
# tcp=ADDRESS:PORT accepts and closes; udp=ADDRESS:PORT takes datagrams.
write_hosts() {
  cat >"$1" <<'EOF'
import socket, socketserver, struct, sys, threading

def answer(query, address):
    end = 12
    while end < len(query) and query[end]:
        end += 1 + query[end]
    question = query[12:end + 5]
    reply = query[:2] + b"\x81\x80" + struct.pack(">HHHH", 1, 1, 0, 0) + question
    return reply + b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + socket.inet_aton(address)

def serve(kind, address, port, handler, data=None):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    server = type("S", (kind,), {"address_family": family, "allow_reuse_address": True, "daemon_threads": True})(
        (address, port), handler)
    server.data = data
    threading.Thread(target=server.serve_forever, daemon=True).start()

class Udp(socketserver.BaseRequestHandler):
    def handle(self):
        data, sock = self.request
        if self.server.data:
            sock.sendto(answer(data, self.server.data), self.client_address)

class Tcp(socketserver.BaseRequestHandler):
    def handle(self):
        if not self.server.data:
            return
        size = struct.unpack(">H", self.request.recv(2))[0]
        reply = answer(self.request.recv(size), self.server.data)
        self.request.sendall(struct.pack(">H", len(reply)) + reply)

for listener in sys.argv[1:]:
    kind, rest = listener.split("=", 1)
    if kind == "dns":
        address, reply = rest.split("=")
        serve(socketserver.ThreadingUDPServer, address, 53, Udp, reply)
        serve(socketserver.ThreadingTCPServer, address, 53, Tcp, reply)
    else:
        address, port = rest.rsplit(":", 1)
        server = socketserver.ThreadingTCPServer if kind == "tcp" else socketserver.ThreadingUDPServer
        serve(server, address, int(port), Tcp if kind == "tcp" else Udp)
print("ready", flush=True)
threading.Event().wait()
EOF
}

# KIND ADDRESS PORT: what a TCP connect or a UDP send saw: connected, refused, timed-out, sent.
write_prober() {
  cat >"$1" <<'EOF'
import socket, sys
kind, address, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
family = socket.AF_INET6 if ":" in address else socket.AF_INET
sock = socket.socket(family, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
sock.settimeout(3)
try:
    if kind == "tcp":
        sock.connect((address, port))
        print("connected")
    else:
        sock.sendto(b"probe", (address, port))
        print("sent")
except ConnectionRefusedError:
    print("refused")
except socket.timeout:
    print("timed-out")
except OSError as error:
    print(f"error {error.errno}")
EOF
}

start_hosts() {
  local ns=$1 log=$2
  shift 2
  ip netns exec "$ns" env -i PATH=$LAB_SYSTEM_PATH python3 "$LAB_DIR/hosts.py" "$@" >"$LAB_DIR/$log.out" \
    2>>"$LAB_DIR/hosts.log" &
  lab_wait_until 20 grep -q ready "$LAB_DIR/$log.out" || lab_fail "the $log hosts did not start"
}

# The namespaces of lab.sh without its service: client, router (the local network and its
# resolver), server (WireGuard on port 53), and the tunnel's resolver behind the server.
block_lab_up() {
  lab_private_files
  local id="orv$$x$RANDOM" ns
  LAB_SRV="$id-srv" LAB_RTR="$id-rtr" LAB_CLI="$id-cli" LAB_DNS="$id-dns"
  for ns in "$LAB_SRV" "$LAB_RTR" "$LAB_CLI" "$LAB_DNS"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  ip -n "$LAB_RTR" link add veth-lan type veth peer name veth-cli netns "$LAB_CLI"
  ip -n "$LAB_RTR" link add veth-wan type veth peer name veth-srv netns "$LAB_SRV"
  ip -n "$LAB_SRV" link add veth-dns type veth peer name veth-up netns "$LAB_DNS"
  lab_address "$LAB_CLI" veth-cli "$LAB_CLIENT_ADDR/24" "$LAB_CLIENT_ADDR6/64" "$LAB_LOCAL_CLIENT/24"
  lab_address "$LAB_RTR" veth-lan "$LAB_GATEWAY/24" "$LAB_GATEWAY6/64" "$LAB_LOCAL_HOST/24"
  lab_address "$LAB_RTR" veth-wan "$LAB_WAN_GATEWAY/24" "$LAB_WAN_GATEWAY6/64"
  lab_address "$LAB_SRV" veth-srv "$LAB_SERVER_ADDR/24" "$LAB_SERVER_ADDR6/64"
  lab_address "$LAB_SRV" veth-dns 10.66.77.1/24
  lab_address "$LAB_DNS" veth-up "$TUNNEL_RESOLVER/24"
  ip netns exec "$LAB_RTR" sysctl -q -w net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  ip netns exec "$LAB_SRV" sysctl -q -w net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  ip -n "$LAB_CLI" route add default via "$LAB_GATEWAY"
  ip -n "$LAB_CLI" -6 route add default via "$LAB_GATEWAY6"
  ip -n "$LAB_SRV" route add default via "$LAB_WAN_GATEWAY"
  ip -n "$LAB_SRV" -6 route add default via "$LAB_WAN_GATEWAY6"
  ip -n "$LAB_DNS" route add default via 10.66.77.1

  lab_in_server wireguard-go "$LAB_SERVER_IF" >"$LAB_DIR/server-wireguard-go.log" 2>&1
  (umask 077 && wg genkey >"$LAB_DIR/server.key" && wg genkey >"$LAB_DIR/client.key")
  lab_in_server wg set "$LAB_SERVER_IF" private-key "$LAB_DIR/server.key" listen-port "$WG_PORT" \
    peer "$(wg pubkey <"$LAB_DIR/client.key")" allowed-ips "$CLIENT_TUNNEL/32,$CLIENT_TUNNEL6/128"
  lab_address "$LAB_SRV" "$LAB_SERVER_IF" "$LAB_SERVER_TUNNEL/24" fd00:66::1/64

  write_hosts "$LAB_DIR/hosts.py"
  write_prober "$LAB_DIR/prober.py"
  start_hosts "$LAB_RTR" router "dns=$LAB_LOCAL_HOST=$LAN_ANSWER" "udp=$LAB_LOCAL_HOST:9999"
  start_hosts "$LAB_SRV" server "tcp=0.0.0.0:8080" "udp=0.0.0.0:9999"
  start_hosts "$LAB_DNS" resolver "dns=$TUNNEL_RESOLVER=$TUNNEL_ANSWER" "tcp=$TUNNEL_RESOLVER:853" \
    "tcp=$TUNNEL_RESOLVER:5000"

  # What the client sends, as the router's side of its link sees it; the marker (UDP to the local
  # host's port 9999) closes a case: the link keeps order.
  lab_in_router nft -f - <<EOF
table netdev block_lab {
  counter wireguard {}
  counter tunnel_side {}
  counter dns {}
  counter outside {}
  counter marker {}
  chain in {
    type filter hook ingress device "veth-lan" priority 0; policy accept;
    ip daddr $LAB_SERVER_ADDR udp dport $WG_PORT counter name wireguard accept
    ip daddr 10.66.0.0/16 counter name tunnel_side accept
    meta l4proto { tcp, udp } th dport 53 counter name dns accept
    ip daddr $LAB_LOCAL_HOST udp dport 9999 counter name marker accept
    ip daddr $LAB_SERVER_ADDR tcp dport 8080 counter name outside accept
  }
}
EOF
}

count() { lab_in_router nft list counter netdev block_lab "$1" | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
marker_counted() { (($(count marker) > 0)); }
reset_counts() { lab_in_router nft reset counters table netdev block_lab >/dev/null; }
# Waits until the router has seen everything sent before.
settle() {
  lab_in_client python3 "$LAB_DIR/prober.py" udp "$LAB_LOCAL_HOST" 9999 >/dev/null
  lab_wait_until 5 marker_counted || problem "the end marker never reached the router"
}

probe_from() {
  local where=$1
  shift
  if [ "$where" = client ]; then lab_in_client python3 "$LAB_DIR/prober.py" "$@"; else lab_in_guest python3 "$LAB_DIR/prober.py" "$@"; fi
}
dig_from() {
  local where=$1
  shift
  if [ "$where" = client ]; then lab_in_client dig +short +time=2 +tries=1 "$@" probe.example A 2>/dev/null || true
  else lab_in_guest dig +short +time=2 +tries=1 "$@" probe.example A 2>/dev/null || true; fi
}

# ALLOWED... : the client's own tunnel, made by hand as wg-quick would, its socket marked.
tunnel_up() {
  lab_in_client wireguard-go "$LAB_CLIENT_IF" >"$LAB_DIR/client-wireguard-go.log" 2>&1
  lab_in_client wg set "$LAB_CLIENT_IF" private-key "$LAB_DIR/client.key" fwmark "$MARK" \
    peer "$(wg pubkey <"$LAB_DIR/server.key")" endpoint "$LAB_SERVER_ADDR:$WG_PORT" \
    allowed-ips "$(IFS=,; echo "$*")" persistent-keepalive 1
  lab_address "$LAB_CLI" "$LAB_CLIENT_IF" "$CLIENT_TUNNEL/24" "$CLIENT_TUNNEL6/64"
  local network family
  for network in "$@"; do
    family=-4
    [[ $network != *:* ]] || family=-6
    if [ "${network#*/}" = 0 ]; then
      ip -n "$LAB_CLI" "$family" route add default dev "$LAB_CLIENT_IF" table "$MARK"
      ip -n "$LAB_CLI" "$family" rule add not fwmark "$MARK" table "$MARK"
      ip -n "$LAB_CLI" "$family" rule add table main suppress_prefixlength 0
    else
      ip -n "$LAB_CLI" "$family" route add "$network" dev "$LAB_CLIENT_IF"
    fi
  done
}

tunnel_clear() {
  if lab_client_has_tunnel; then lab_vanish_link_deleted; fi
  lab_vanish_daemon_killed || true
  lab_wait_until 10 lab_client_lacks_tunnel || lab_fail "the tunnel's link stayed"
  rm -f "/run/wireguard/$LAB_CLIENT_IF.sock"
  local family
  for family in -4 -6; do
    while ip -n "$LAB_CLI" "$family" rule del not fwmark "$MARK" table "$MARK" 2>/dev/null; do :; done
    while ip -n "$LAB_CLI" "$family" rule del table main suppress_prefixlength 0 2>/dev/null; do :; done
  done
}

load_block() { "$RULES_TOOL" "$@" | lab_in_client nft -f -; }

expect() {
  local what=$1 seen=$2 wanted=$3
  printf '  %-62s %s\n' "$what" "$seen" >&2
  [ "$seen" = "$wanted" ] || problem "$what: $seen, not $wanted"
}
expect_count() {
  local what=$1 counter=$2 wanted=$3 seen
  seen=$(count "$counter")
  printf '  %-62s %s\n' "$what" "$seen" >&2
  [ "$seen" = "$wanted" ] || problem "$what: $seen packets, not $wanted"
}

# Every way to the tunnel's side once its link is gone, from WHERE: nothing of it in the clear.
nothing_in_the_clear() {
  local where=$1
  reset_counts
  probe_from "$where" tcp "$TUNNEL_RESOLVER" 853 >/dev/null
  probe_from "$where" tcp "$TUNNEL_RESOLVER" 5000 >/dev/null
  probe_from "$where" udp "$TUNNEL_RESOLVER" 53 >/dev/null
  probe_from "$where" tcp "$LAB_SERVER_TUNNEL" 8080 >/dev/null
  probe_from "$where" udp "$LAB_SERVER_TUNNEL" 9999 >/dev/null
  dig_from "$where" "@$LAB_LOCAL_HOST" >/dev/null
  dig_from "$where" "@$LAB_LOCAL_HOST" +tcp >/dev/null
  settle
  expect_count "$where, link deleted: to the tunnel's side in the clear" tunnel_side 0
  expect_count "$where, link deleted: DNS in the clear" dns 0
}

lab_step "laboratory"
block_lab_up
lab_add_guest
lab_guest_nat on

lab_step "a full tunnel"
tunnel_up 0.0.0.0/0 ::/0
load_block --endpoint "$LAB_SERVER_ADDR:$WG_PORT" --mark "$MARK" --dns "$TUNNEL_RESOLVER" \
  --carried 0.0.0.0/0 --carried ::/0 --address "$CLIENT_TUNNEL/24" --address "$CLIENT_TUNNEL6/64"
reset_counts
expect "through the tunnel to its subnet (the endpoint on port 53)" \
  "$(probe_from client tcp "$LAB_SERVER_TUNNEL" 8080)" connected
expect "DNS over TLS to the tunnel's resolver through it" "$(probe_from client tcp "$TUNNEL_RESOLVER" 853)" connected
expect "the outside, through the tunnel" "$(probe_from client tcp "$LAB_SERVER_ADDR" 8080)" connected
for where in client guest; do
  expect "$where: dig @the LAN's resolver, answered" "$(dig_from "$where" "@$LAB_LOCAL_HOST")" "$TUNNEL_ANSWER"
  expect "$where: dig +tcp @the LAN's resolver, answered" "$(dig_from "$where" "@$LAB_LOCAL_HOST" +tcp)" \
    "$TUNNEL_ANSWER"
done
# No IPv6 tunnel resolver: IPv6 DNS is refused, over TCP with a reset rather than a time-out.
expect "IPv6 DNS over TCP, no IPv6 tunnel resolver" "$(probe_from client tcp "$OUTSIDE_RESOLVER6" 53)" refused
settle
expect_count "DNS in the clear while up" dns 0
expect_count "to the tunnel's side in the clear while up" tunnel_side 0
(($(count wireguard) > 0)) || problem "no WireGuard packets to the endpoint's port 53"
expect_count "the outside in the clear" outside 0

lab_vanish_link_deleted
nothing_in_the_clear client
nothing_in_the_clear guest

lab_step "a split tunnel"
tunnel_clear
lab_in_client nft delete table inet vpn-orvane
tunnel_up 10.66.0.0/16
load_block --endpoint "$LAB_SERVER_ADDR:$WG_PORT" --mark "$MARK" --dns "$TUNNEL_RESOLVER" \
  --carried 10.66.0.0/16 --address "$CLIENT_TUNNEL/24" --address "$CLIENT_TUNNEL6/64"
reset_counts
expect "through the tunnel to its subnet" "$(probe_from client tcp "$LAB_SERVER_TUNNEL" 8080)" connected
expect "what the tunnel does not carry, left alone" "$(probe_from client tcp "$LAB_SERVER_ADDR" 8080)" connected
expect "client: dig @the LAN's resolver, answered" "$(dig_from client "@$LAB_LOCAL_HOST")" "$TUNNEL_ANSWER"
settle
expect_count "DNS in the clear while up" dns 0
(($(count outside) > 0)) || problem "what the split tunnel does not carry did not go out as before"
lab_vanish_link_deleted
nothing_in_the_clear client
nothing_in_the_clear guest

lab_guest_nat off
((failures == 0)) || lab_fail "$failures case(s) failed"
echo "PASS: the block holds on the wire" >&2
