# shellcheck shell=bash
# Name resolution in the laboratory (lab.sh), sourced after it by the DNS test and the tunnel
# benchmark: the resolver setups that desktops run, DNS hosts that tell who answered, lookups
# with a bound, and a capture on the client's outer link.
#
#   plain        /etc/resolv.conf written by hand, no resolvconf anywhere on the helper's path
#   openresolv   the machine's own openresolv, working on the lab's private /etc and /run
#   resolvconf   Debian's resolvconf, unpacked from scripts/setup's cache
#   resolved     systemd-resolved with its own D-Bus, unpacked likewise, and 34 search domains on
#                the LAN link, the last of 242 characters (resolvectl's text wraps such a list)
#   public       openresolv, and the tunnel's DNS is a public address (9.9.9.9, 2620:fe::fe) that
#                the lab's DNS host behind the server holds; only the tunnel reaches it
#
# Each setup starts as a DHCP client would leave it: the LAN's resolver 192.168.77.1 (a DNS host
# on the router) and the search domain home.lan. Every DNS host answers A queries with its own
# address for answers (the tunnel's: 203.0.113.20, the LAN's: 192.168.77.99), NXDOMAIN for a
# name with a label containing "missing", and no address for other types; each logs
# "dns NAME TYPE SIDE". Probed names all contain "orvlab", which the capture looks for.

# shellcheck disable=SC2034 # read by the scripts that source this
LAB_RESOLVER_SETUPS=(plain openresolv resolvconf resolved public)
LAB_PACKAGE_CACHE=${ORVANE_LAB_PACKAGES:-/var/cache/vpn-orvane-lab}
LAB_LAN_DOMAIN=home.lan
# The resolved setup's LAN link has many more, as some DHCP servers hand out.
LAB_LAN_LONG_DOMAIN=$(printf 'l%.0s' {1..63}).$(printf 'o%.0s' {1..63}).$(printf 'n%.0s' {1..63}).$(printf 'g%.0s' {1..46}).lan
LAB_LAN_DOMAINS=("$LAB_LAN_DOMAIN")
for lab_i in $(seq -w 1 32); do LAB_LAN_DOMAINS+=("site$lab_i.orvane-lan.example"); done
LAB_LAN_DOMAINS+=("$LAB_LAN_LONG_DOMAIN")
unset lab_i
LAB_TUNNEL_ANSWER=203.0.113.20
LAB_LAN_ANSWER=192.168.77.99
LAB_PUBLIC_DNS=9.9.9.9
LAB_PUBLIC_DNS6=2620:fe::fe
LAB_CAPTURE_PID=""

lab_write_dns_host() {
  cat >"$1" <<'EOF'
import socket, socketserver, struct, sys, threading

log_path, side, answer = sys.argv[1], sys.argv[2], sys.argv[3]
log = open(log_path, "a", buffering=1)

def reply_to(query):
    labels, end = [], 12
    while end < len(query) and query[end]:
        labels.append(query[end + 1:end + 1 + query[end]].decode("ascii", "replace"))
        end += 1 + query[end]
    qtype = struct.unpack(">H", query[end + 1:end + 3])[0]
    name = ".".join(labels)
    log.write(f"dns {name} {qtype} {side}\n")
    question = query[12:end + 5]
    missing = any("missing" in label for label in labels)
    flags = b"\x81\x83" if missing else b"\x81\x80"
    records = 1 if qtype == 1 and not missing else 0
    reply = query[:2] + flags + struct.pack(">HHHH", 1, records, 0, 0) + question
    if records:
        reply += b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + socket.inet_aton(answer)
    return reply

class Udp(socketserver.BaseRequestHandler):
    def handle(self):
        data, sock = self.request
        sock.sendto(reply_to(data), self.client_address)

class Tcp(socketserver.BaseRequestHandler):
    def handle(self):
        size = struct.unpack(">H", self.request.recv(2))[0]
        reply = reply_to(self.request.recv(size))
        self.request.sendall(struct.pack(">H", len(reply)) + reply)

for address in sys.argv[4:]:
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    for kind, handler in ((socketserver.ThreadingUDPServer, Udp), (socketserver.ThreadingTCPServer, Tcp)):
        server_class = type("S", (kind,), {"address_family": family, "allow_reuse_address": True, "daemon_threads": True})
        server = server_class((address, 53), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
print("ready", flush=True)
threading.Event().wait()
EOF
}

lab_file_has_line() { grep -qx "$2" "$1" 2>/dev/null; }
lab_file_has() { grep -q "$2" "$1" 2>/dev/null; }

# Starts the tunnel's DNS host behind the server and the LAN's on the router, each logging to
# $LAB_DIR/dns.log. $1: the setup, which decides where the tunnel's resolver is.
lab_start_dns_hosts() {
  local setup=$1 side
  lab_write_dns_host "$LAB_DIR/dns_host.py"
  if [ "$setup" = public ]; then
    ip -n "$LAB_SRV" address add "$LAB_PUBLIC_DNS/32" dev lo
    ip -n "$LAB_SRV" address add "$LAB_PUBLIC_DNS6/128" dev lo nodad
    lab_in_server python3 "$LAB_DIR/dns_host.py" "$LAB_DIR/dns.log" tunnel "$LAB_TUNNEL_ANSWER" \
      "$LAB_PUBLIC_DNS" "$LAB_PUBLIC_DNS6" >"$LAB_DIR/dns-tunnel.out" 2>&1 &
  else
    lab_in_server python3 "$LAB_DIR/dns_host.py" "$LAB_DIR/dns.log" tunnel "$LAB_TUNNEL_ANSWER" \
      "$LAB_SERVER_TUNNEL" >"$LAB_DIR/dns-tunnel.out" 2>&1 &
  fi
  lab_in_router python3 "$LAB_DIR/dns_host.py" "$LAB_DIR/dns.log" lan "$LAB_LAN_ANSWER" \
    "$LAB_LOCAL_HOST" >"$LAB_DIR/dns-lan.out" 2>&1 &
  for side in tunnel lan; do
    lab_wait_until 20 lab_file_has_line "$LAB_DIR/dns-$side.out" ready ||
      lab_fail "the $side DNS host did not start: $(cat "$LAB_DIR/dns-$side.out")"
  done
}

# The tunnel's resolvers that the service hands out for a setup.
lab_setup_tunnel_dns() {
  if [ "$1" = public ]; then echo "$LAB_PUBLIC_DNS, $LAB_PUBLIC_DNS6"; else echo "$LAB_SERVER_TUNNEL"; fi
}

# Prints why a setup cannot be built on this machine, or nothing.
lab_setup_unavailable() {
  case "$1" in
    resolvconf | resolved)
      compgen -G "$LAB_PACKAGE_CACHE/${1/resolved/systemd-resolved}_*.deb" >/dev/null ||
        echo "no ${1/resolved/systemd-resolved} package in $LAB_PACKAGE_CACHE (scripts/setup fetches it)"
      [ "$1" != resolved ] || command -v dbus-daemon >/dev/null || echo "no dbus-daemon"
      [ "$1" != resolved ] || [ -e /usr/lib/x86_64-linux-gnu/systemd/libsystemd-shared-252.so ] ||
        compgen -G "/usr/lib/*/systemd/libsystemd-shared-*.so" >/dev/null || echo "no libsystemd-shared (package systemd)"
      ;;
    openresolv | public)
      grep -qs openresolv "$(PATH=$LAB_SYSTEM_PATH; command -v resolvconf)" ||
        echo "the machine's resolvconf is not openresolv (scripts/setup installs it)"
      ;;
  esac
}

# Unpacks the cached package NAME into $LAB_DIR/root, with / folded into /usr as on the machine.
lab_unpack() {
  local deb dir
  deb=$(compgen -G "$LAB_PACKAGE_CACHE/${1}_*.deb" | tail -n 1)
  [ -n "$deb" ] || lab_fail "no $1 package in $LAB_PACKAGE_CACHE"
  mkdir -p "$LAB_DIR/root/usr"
  dpkg-deb -x "$deb" "$LAB_DIR/root"
  for dir in bin sbin lib; do
    if [ -d "$LAB_DIR/root/$dir" ] && [ ! -L "$LAB_DIR/root/$dir" ]; then
      mkdir -p "$LAB_DIR/root/usr/$dir"
      cp -a "$LAB_DIR/root/$dir/." "$LAB_DIR/root/usr/$dir/"
      rm -rf "${LAB_DIR:?}/root/$dir"
    fi
  done
}

# Lays $LAB_DIR/root/usr over the machine's /usr, in this mount namespace only; a file removed
# there afterwards is gone from it alone.
lab_overlay_usr() {
  mkdir -p "$LAB_DIR/root/usr" "$LAB_DIR/usr-upper" "$LAB_DIR/usr-work"
  mount -t overlay orvane-lab-usr \
    -o "lowerdir=$LAB_DIR/root/usr:/usr,upperdir=$LAB_DIR/usr-upper,workdir=$LAB_DIR/usr-work" /usr
  LAB_MOUNTS+=(/usr)
}

# Sets the LAN's resolver and search domain the way the setup's DHCP client would.
lab_lan_resolver_text() { printf 'nameserver %s\nsearch %s\n' "$LAB_LOCAL_HOST" "$LAB_LAN_DOMAIN"; }

lab_resolved_ready() { lab_in_client resolvectl status >/dev/null 2>&1; }

# Builds the resolver setup $1 in the client namespace. Call after lab_up.
lab_use_resolver() {
  local setup=$1 dir
  lab_unbind_tool "$(realpath /usr/sbin/resolvconf)"
  case "$setup" in
    plain)
      lab_overlay_usr
      rm -f /usr/sbin/resolvconf
      lab_lan_resolver_text >/etc/resolv.conf
      ;;
    openresolv | public)
      rm -f /etc/resolv.conf
      lab_lan_resolver_text | lab_in_client resolvconf -a veth-cli.dhcp
      ;;
    resolvconf)
      lab_unpack resolvconf
      lab_overlay_usr
      rm -rf /etc/resolvconf /etc/resolvconf.conf
      cp -a "$LAB_DIR/root/etc/resolvconf" /etc/resolvconf
      mkdir -p /run/resolvconf/interface
      ln -sfn /run/resolvconf/resolv.conf /etc/resolv.conf
      lab_in_client resolvconf --enable-updates
      lab_lan_resolver_text | lab_in_client resolvconf -a veth-cli.dhclient
      ;;
    resolved)
      lab_unpack systemd-resolved
      lab_overlay_usr
      echo 'systemd-resolve:x:991:991:systemd Resolver:/:/usr/sbin/nologin' >>/etc/passwd
      echo 'systemd-resolve:x:991:' >>/etc/group
      mkdir -p /etc/dbus-1/system.d /run/dbus /run/systemd
      cp /usr/share/dbus-1/system.d/org.freedesktop.resolve1.conf /etc/dbus-1/system.d/
      # Started by hand below; the bus is not to start another one when asked before it is up.
      rm -f /usr/share/dbus-1/system-services/org.freedesktop.resolve1.service
      cp "$LAB_DIR/root/etc/systemd/resolved.conf" /etc/systemd/resolved.conf 2>/dev/null || true
      # Its stub file in place first, or resolved takes the lab's servers as global ones too.
      ln -sfn /run/systemd/resolve/stub-resolv.conf /etc/resolv.conf
      lab_in_client dbus-daemon --system --nofork --nopidfile >"$LAB_DIR/dbus.log" 2>&1 &
      lab_wait_until 20 test -S /run/dbus/system_bus_socket || lab_fail "the lab's D-Bus did not start: $(cat "$LAB_DIR/dbus.log")"
      lab_in_client /usr/lib/systemd/systemd-resolved >"$LAB_DIR/resolved.log" 2>&1 &
      lab_wait_until 20 lab_resolved_ready || lab_fail "systemd-resolved did not start: $(cat "$LAB_DIR/resolved.log")"
      lab_in_client resolvectl dns veth-cli "$LAB_LOCAL_HOST"
      lab_in_client resolvectl domain veth-cli "${LAB_LAN_DOMAINS[@]}"
      lab_wait_until 20 lab_file_has /run/systemd/resolve/stub-resolv.conf "^search $LAB_LAN_DOMAIN" ||
        lab_fail "resolved's stub file does not name $LAB_LAN_DOMAIN"
      ;;
    *) lab_fail "no resolver setup $setup" ;;
  esac
  # A setup without resolvconf has none anywhere on the helper's path, even where /sbin is not
  # a link to /usr/sbin.
  if [ "$setup" = plain ]; then
    for dir in ${LAB_SYSTEM_PATH//:/ }; do
      [ ! -e "$dir/resolvconf" ] || lab_fail "a resolvconf stays at $dir/resolvconf"
    done
  elif ! lab_in_client sh -c 'command -v resolvconf' >/dev/null; then
    lab_fail "no resolvconf for the $setup setup"
  fi
}

# What the client's resolver is: resolv.conf (where it points, its bytes) and, under resolved,
# every link's servers, domains and default route.
lab_resolver_state() {
  echo "--- /etc/resolv.conf -> $(readlink /etc/resolv.conf || true)"
  lab_in_client cat /etc/resolv.conf 2>&1 | od -c
  if lab_resolved_ready; then
    echo "--- resolved"
    lab_in_client resolvectl dns
    lab_in_client resolvectl domain
    lab_in_client resolvectl default-route
  fi
}

# Whether resolved routes the root domain and every one of the LAN link's domains to the tunnel's
# link, read from its own interface; prints what is missing.
lab_tunnel_routes_lan_domains() {
  local index
  index=$(lab_in_client cat "/sys/class/net/$LAB_CLIENT_IF/ifindex") || return 1
  lab_in_client busctl --json=short get-property org.freedesktop.resolve1 /org/freedesktop/resolve1 \
    org.freedesktop.resolve1.Manager Domains | python3 -c '
import json, sys
index, wanted = int(sys.argv[1]), set(sys.argv[2:]) | {"."}
routed = {name.rstrip(".") or "." for link, name, routing_only in json.load(sys.stdin)["data"] if link == index and routing_only}
missing = sorted(wanted - routed)
if missing:
    print("not routed to the tunnel: " + " ".join(missing), file=sys.stderr)
sys.exit(1 if missing else 0)' "$index" "${LAB_LAN_DOMAINS[@]}"
}

# Looks NAME up as programs do (glibc, getent hosts), bounded; prints
# "EXIT-STATUS MILLISECONDS ADDRESS...".
lab_lookup() {
  local started status=0 output
  started=$(date +%s%N)
  output=$(lab_in_client timeout "${2:-12}" getent hosts "$1" 2>/dev/null) || status=$?
  echo "$status $((($(date +%s%N) - started) / 1000000)) $(awk '{ print $1 }' <<<"$output" | tr '\n' ' ')"
}

# Captures everything the client sends and receives on its outer link, on the router's side.
lab_capture_start() {
  ip netns exec "$LAB_RTR" tcpdump -i veth-lan -U -n -w "$LAB_DIR/$1.pcap" >"$LAB_DIR/$1.tcpdump" 2>&1 &
  LAB_CAPTURE_PID=$!
  lab_wait_until 20 lab_file_has "$LAB_DIR/$1.tcpdump" 'listening on' ||
    lab_fail "tcpdump did not start: $(cat "$LAB_DIR/$1.tcpdump")"
}

lab_capture_stop() {
  [ -n "$LAB_CAPTURE_PID" ] || return 0
  kill -INT "$LAB_CAPTURE_PID" 2>/dev/null || true
  wait "$LAB_CAPTURE_PID" 2>/dev/null || true
  LAB_CAPTURE_PID=""
}

# The packets of capture $1 that carry a probed name; prints "COUNT" and then one line for each
# of the first few.
lab_capture_names() {
  python3 - "$LAB_DIR/$1.pcap" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
order = "<" if data[:4] == b"\xd4\xc3\xb2\xa1" else ">"
offset, count, shown = 24, 0, []
while offset + 16 <= len(data):
    size = struct.unpack(order + "I", data[offset + 8:offset + 12])[0]
    packet = data[offset + 16:offset + 16 + size]
    offset += 16 + size
    if b"orvlab" in packet:
        count += 1
        if len(shown) < 5:
            at = packet.find(b"orvlab")
            shown.append(packet[max(0, at - 1):at + 40].decode("ascii", "replace"))
print(count)
for line in shown:
    print("  " + "".join(c if c.isprintable() else "." for c in line))
EOF
}
