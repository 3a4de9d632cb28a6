# shellcheck shell=bash
# A small network laboratory for the real tunnel, sourced by the tunnel tests and the tunnel
# benchmarks. Bash only; the caller runs as root and has `set -euo pipefail`.
#
#   client (LAB_CLI)              router (LAB_RTR)                server, "the outside" (LAB_SRV)
#   veth-cli 198.51.100.2/24  <-> veth-lan 198.51.100.1/24
#            2001:db8:1::2/64              2001:db8:1::1/64
#            192.168.77.2/24               192.168.77.1/24  (a host of the local network)
#                                 veth-wan 203.0.113.1/24 <->  veth-srv 203.0.113.10/24 (endpoint, service)
#                                          2001:db8:2::1/64             2001:db8:2::10/64
#                                                                 orvsrv 10.66.66.1/24 (wireguard-go)
#   orvanevpn, brought up by the client's helper; the service is api.orvane-lab.example for it.
#
# Nothing here touches the machine's own network or files: every `ip`, `wg`, `nft` and the
# helper run inside the namespaces, the veth pairs are born inside them, and the addresses are
# documentation ranges, plus private ones that exist only there. The whole run lives in a
# private mount namespace with a fresh /run (the namespaces, wireguard-go's sockets, the
# helper's folders and this lab's own files), overlays on /etc (resolv.conf, hosts, netns) and
# /var/lib (the helper's keep folder), and a stand-in resolvconf bound over the system's, so the
# tunnel's DNS line only reaches the lab's resolv.conf. lab_enter_private_mounts checks
# afterwards that the machine is unchanged.

LAB_CLIENT_ADDR=198.51.100.2
LAB_CLIENT_ADDR6=2001:db8:1::2
LAB_GATEWAY=198.51.100.1
LAB_GATEWAY6=2001:db8:1::1
# shellcheck disable=SC2034 # the leak test counts what goes to it
LAB_LOCAL_NET=192.168.77.0/24
LAB_LOCAL_HOST=192.168.77.1
LAB_LOCAL_CLIENT=192.168.77.2
LAB_WAN_GATEWAY=203.0.113.1
LAB_WAN_GATEWAY6=2001:db8:2::1
LAB_SERVER_ADDR=203.0.113.10
LAB_SERVER_ADDR6=2001:db8:2::10
LAB_SUBNET=10.66.66.0/24
LAB_SERVER_TUNNEL=10.66.66.1
LAB_SERVER_IF=orvsrv
LAB_CLIENT_IF=orvanevpn
LAB_WG_PORT=51820
LAB_SERVICE_PORT=8787
LAB_SERVICE_NAME=api.orvane-lab.example
LAB_API_URL="http://$LAB_SERVICE_NAME:$LAB_SERVICE_PORT"
# The resolvers the service hands out with the tunnel.
LAB_TUNNEL_DNS=$LAB_SERVER_TUNNEL
# What the lab's resolv.conf says when no tunnel is registered: the local network's resolver.
LAB_RESOLV_BASE="nameserver $LAB_LOCAL_HOST"
# The helper's fixed search path, where the stand-ins are bound over the system's tools.
LAB_SYSTEM_PATH=/usr/sbin:/usr/bin:/sbin:/bin
# Bounds against a hang, so that cleanup always gets its turn; never a measure of speed.
LAB_CALL_LIMIT=120

LAB_TOOLS=(ip wg wg-quick wireguard-go nft resolvconf curl unshare mount umount findmnt timeout pgrep python3)
LAB_DIR=""
LAB_SRV=""
LAB_RTR=""
LAB_CLI=""
LAB_GST=""
LAB_SERVICE_PID=""
LAB_MOUNTS=()
LAB_EXIT_LOGS=()
# A program that vpn-orvane-invoke is run through, inside the client namespace (for timing).
LAB_WRAPPER=""

lab_log() { printf '%s: %s\n' "${LAB_NAME:-lab}" "$*" >&2; }

# Prints why this machine cannot host the laboratory, or nothing when it can.
lab_unavailable_reason() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "needs root for network namespaces and WireGuard interfaces (running as uid $(id -u))"
    return
  fi
  if [ ! -c /dev/net/tun ]; then
    echo "/dev/net/tun is missing, so wireguard-go cannot make an interface"
    return
  fi
  if ! command -v ip >/dev/null || ! ip netns list >/dev/null 2>&1; then
    echo "'ip netns' is not available"
    return
  fi
  if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "cannot make a private mount namespace (unshare --mount)"
    return
  fi
  # In a throwaway network namespace that ends with the command.
  if ! unshare --net ip tuntap add dev orvprobe mode tun 2>/dev/null; then
    echo "cannot make a TUN interface, which wireguard-go needs"
    return
  fi
}

# Prints the tools that are missing; scripts/setup installs them all.
lab_missing_tools() {
  local tool
  for tool in "${LAB_TOOLS[@]}" "$@"; do
    PATH="$PATH:$LAB_SYSTEM_PATH" command -v "$tool" >/dev/null || printf '%s ' "$tool"
  done
}

# For the tests: exits 77 with the reason when this machine cannot host the laboratory, and 1
# when a tool is missing. $1: what the test is called; further arguments: tools it needs besides.
lab_require() {
  local what=$1 reason missing
  shift
  reason=$(lab_unavailable_reason)
  if [ -n "$reason" ]; then
    echo "SKIP: $what $reason" >&2
    exit 77
  fi
  missing=$(lab_missing_tools "$@")
  if [ -n "$missing" ]; then
    echo "missing tools: $missing(scripts/setup installs them)" >&2
    exit 1
  fi
}

lab_fail() {
  echo "FAIL: $*" >&2
  exit 1
}

lab_step() { echo "== $*" >&2; }

# The end of a test's exit trap: removes the laboratory and exits with the test's status, or 1
# when something stayed behind.
lab_exit() {
  local status=$1
  lab_down || { echo "FAIL: the laboratory was not removed completely" >&2; status=1; }
  exit "$status"
}

# Installs the exit trap of a laboratory script. At the end, on failure, the tail of each named
# log in $LAB_DIR is shown; then lab_before_exit runs when the script defines it, and the
# laboratory is removed. An interruption counts as a failure.
# Use: lab_trap_exit service.log window.out
lab_trap_exit() {
  LAB_EXIT_LOGS=("$@")
  trap lab_finish EXIT
  trap 'exit 1' INT TERM
}

lab_finish() {
  local status=$? log
  trap - EXIT INT TERM
  if [ "$status" -ne 0 ] && [ -n "$LAB_DIR" ]; then
    for log in "${LAB_EXIT_LOGS[@]}"; do
      echo "--- $log" >&2
      tail -n 40 "$LAB_DIR/$log" >&2 2>/dev/null || true
    done
  fi
  if declare -F lab_before_exit >/dev/null; then lab_before_exit; fi
  lab_exit "$status"
}

# The processes below $1, by id, children first.
lab_descendants() {
  local child
  for child in $(pgrep -P "$1"); do
    lab_descendants "$child"
    echo "$child"
  done
}

lab_client_has_tunnel() { ip -n "$LAB_CLI" link show dev "$LAB_CLIENT_IF" >/dev/null 2>&1; }
lab_client_lacks_tunnel() { ! lab_client_has_tunnel; }

# The tunnel vanishing without wg-quick down, as after a crash: its link deleted, or its daemon
# killed. Each fails when there was nothing to remove.
lab_vanish_link_deleted() { ip -n "$LAB_CLI" link delete dev "$LAB_CLIENT_IF"; }
lab_vanish_daemon_killed() {
  local pid killed=1
  for pid in $(ip netns pids "$LAB_CLI"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" != wireguard-go ] || { kill -KILL "$pid" && killed=0; }
  done
  return "$killed"
}

# Runs COMMAND... every 20 ms until it succeeds, for at most SECONDS; fails when it never did.
# A bound against a hang, never a measure of speed. Use: lab_wait_until 10 COMMAND ARG...
lab_wait_until() {
  local seconds=$1 deadline
  shift
  deadline=$(($(date +%s%N) + seconds * 1000000000))
  until "$@"; do
    (($(date +%s%N) < deadline)) || return 1
    sleep 0.02
  done
}

# What the machine's network and resolver look like; equal before and after every lab run.
lab_machine_state() {
  sha256sum /etc/resolv.conf 2>&1 || true
  ls -la /var/lib/vpn-orvane 2>&1 || true
  ip rule 2>&1 || true
  ip -6 rule 2>&1 || true
  PATH="$PATH:$LAB_SYSTEM_PATH" nft list ruleset 2>&1 || true
  ip netns list 2>&1 || true
  findmnt -rn -o TARGET,SOURCE,FSTYPE 2>&1 | sort || true
}

# Runs the calling script again inside a private mount namespace, unless it already runs in
# one, and then checks that the machine's resolver, ip rules, nftables ruleset, namespaces and
# mounts are what they were. Use: lab_enter_private_mounts "$0" "$@"
lab_enter_private_mounts() {
  [ -z "${ORVANE_LAB_OUTER_MOUNTS:-}" ] || return 0
  local before after status=0
  before=$(lab_machine_state)
  ORVANE_LAB_OUTER_MOUNTS=$(readlink /proc/self/ns/mnt) \
    unshare --mount --propagation private -- "$BASH" "$@" || status=$?
  after=$(lab_machine_state)
  if [ "$before" != "$after" ]; then
    echo "FAIL: the lab changed the machine:" >&2
    diff <(echo "$before") <(echo "$after") >&2 || true
    status=1
  fi
  exit "$status"
}

# The start of a test through vpn-orvane-invoke: takes its three programs from the arguments
# into LAB_INVOKE, LAB_DEVSERVICE and LAB_HELPER, skips or fails as lab_require says, and runs
# the script again in the lab's private mount namespace.
# Use: lab_start_invoke_test "${BASH_SOURCE[0]}" "what it is" "tools it needs besides" "$@"
lab_start_invoke_test() {
  local script=$1 what=$2 tools=$3
  shift 3
  [ $# -eq 3 ] || { echo "usage: $script VPN_ORVANE_INVOKE VPN_ORVANE_DEVSERVICE VPN_ORVANE_TUNNEL" >&2; exit 2; }
  LAB_INVOKE=$(realpath "$1")
  LAB_DEVSERVICE=$(realpath "$2")
  LAB_HELPER=$(realpath "$3")
  # shellcheck disable=SC2086 # a list of names
  [ -n "${ORVANE_LAB_OUTER_MOUNTS:-}" ] || lab_require "$what" $tools
  lab_enter_private_mounts "$script" "$LAB_INVOKE" "$LAB_DEVSERVICE" "$LAB_HELPER"
}

# Binds FILE over every copy of the system's TOOL on the helper's search path, in this private
# mount namespace only.
lab_bind_tool() {
  local tool=$1 file=$2 dir seen=" " real
  for dir in ${LAB_SYSTEM_PATH//:/ }; do
    [ -e "$dir/$tool" ] || continue
    real=$(realpath "$dir/$tool")
    [[ $seen == *" $real "* ]] && continue
    seen+="$real "
    mount --bind "$file" "$real"
    LAB_MOUNTS+=("$real")
  done
  [ "$seen" != " " ] || lab_fail "no $tool on $LAB_SYSTEM_PATH to stand in for"
}

lab_unbind_tool() {
  local target=$1 i
  umount "$target"
  for i in "${!LAB_MOUNTS[@]}"; do
    [ "${LAB_MOUNTS[i]}" != "$target" ] || unset 'LAB_MOUNTS[i]'
  done
  LAB_MOUNTS=("${LAB_MOUNTS[@]}")
}

# A fresh /run, an overlay on /etc and the stand-in resolvconf, all private to this mount
# namespace. Refuses to run in the mount namespace it was started from.
lab_private_files() {
  if [ -z "${ORVANE_LAB_OUTER_MOUNTS:-}" ] || [ "$(readlink /proc/self/ns/mnt)" = "$ORVANE_LAB_OUTER_MOUNTS" ]; then
    lab_fail "not in a private mount namespace of the lab (lab_enter_private_mounts)"
  fi
  mount -t tmpfs -o mode=0755 orvane-lab /run
  LAB_MOUNTS+=(/run)
  mkdir -p /run/netns /run/wireguard /run/orvane-lab-etc/upper /run/orvane-lab-etc/work \
    /run/orvane-lab-var-lib/upper /run/orvane-lab-var-lib/work
  mount -t overlay orvane-lab-etc -o lowerdir=/etc,upperdir=/run/orvane-lab-etc/upper,workdir=/run/orvane-lab-etc/work /etc
  LAB_MOUNTS+=(/etc)
  # The helper keeps resolv.conf from before the tunnel in /var/lib/vpn-orvane.
  mount -t overlay orvane-lab-var-lib \
    -o lowerdir=/var/lib,upperdir=/run/orvane-lab-var-lib/upper,workdir=/run/orvane-lab-var-lib/work /var/lib
  LAB_MOUNTS+=(/var/lib)
  LAB_DIR=/run/orvane-lab
  mkdir -m 700 "$LAB_DIR"
  echo "$LAB_RESOLV_BASE" >/etc/resolv.conf
  lab_write_resolvconf "$LAB_DIR/resolvconf"
  lab_bind_tool resolvconf "$LAB_DIR/resolvconf"
  # What a mistake here would cost is the machine's own resolver: check before going on.
  if [ "$(findmnt -rn -o FSTYPE /etc)" != overlay ] || [ "$(findmnt -rn -o FSTYPE /run)" != tmpfs ] ||
    [ "$(findmnt -rn -o FSTYPE /var/lib)" != overlay ] ||
    ! grep -q orvane-lab-stand-in "$(PATH=$LAB_SYSTEM_PATH; command -v resolvconf)"; then
    lab_fail "the lab's private /run, /etc or resolvconf is not in place"
  fi
}

# A resolvconf like openresolv's, enough to show a registration: `-a IFACE` keeps the
# nameservers on standard input and `-d IFACE [-f]` drops them; each rewrites the lab's
# resolv.conf in place, registered nameservers first. Every call goes to resolvconf.log.
lab_write_resolvconf() {
  cat >"$1" <<EOF
#!/bin/sh
# orvane-lab-stand-in
state=$LAB_DIR/resolvconf.d
echo "resolvconf \$*" >>"$LAB_DIR/resolvconf.log"
mkdir -p "\$state"
case "\$2" in */* | .*) echo "resolvconf: bad interface \$2" >&2; exit 1 ;; esac
case "\$1" in
  -a) grep '^nameserver' >"\$state/\$2" || true ;;
  -d) [ -e "\$state/\$2" ] || [ "\$3" = -f ] || { echo "resolvconf: no \$2" >&2; exit 1; }
      rm -f "\$state/\$2" ;;
  -u) ;;
  *) exit 0 ;;
esac
{ cat "\$state"/* 2>/dev/null; echo "$LAB_RESOLV_BASE"; } >/etc/resolv.conf
EOF
  chmod 755 "$1"
}

# Sets up the namespaces, the links, the server's WireGuard interface and the service.
# $1: the vpn-orvane-devservice program; $2: the tunnel's AllowedIPs (default: its subnet only).
lab_up() {
  local devservice=$1 allowed=${2:-$LAB_SUBNET}
  lab_private_files
  local id="orv$$x$RANDOM"
  LAB_SRV="$id-srv"
  LAB_RTR="$id-rtr"
  LAB_CLI="$id-cli"
  local ns
  for ns in "$LAB_SRV" "$LAB_RTR" "$LAB_CLI"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  ip -n "$LAB_RTR" link add veth-lan type veth peer name veth-cli netns "$LAB_CLI"
  ip -n "$LAB_RTR" link add veth-wan type veth peer name veth-srv netns "$LAB_SRV"
  lab_address "$LAB_CLI" veth-cli "$LAB_CLIENT_ADDR/24" "$LAB_CLIENT_ADDR6/64" "$LAB_LOCAL_CLIENT/24"
  lab_address "$LAB_RTR" veth-lan "$LAB_GATEWAY/24" "$LAB_GATEWAY6/64" "$LAB_LOCAL_HOST/24"
  lab_address "$LAB_RTR" veth-wan "$LAB_WAN_GATEWAY/24" "$LAB_WAN_GATEWAY6/64"
  lab_address "$LAB_SRV" veth-srv "$LAB_SERVER_ADDR/24" "$LAB_SERVER_ADDR6/64"
  ip netns exec "$LAB_RTR" sysctl -q -w net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  ip -n "$LAB_CLI" route add default via "$LAB_GATEWAY"
  ip -n "$LAB_CLI" -6 route add default via "$LAB_GATEWAY6"
  ip -n "$LAB_SRV" route add default via "$LAB_WAN_GATEWAY"
  ip -n "$LAB_SRV" -6 route add default via "$LAB_WAN_GATEWAY6"
  mkdir -p "/etc/netns/$LAB_CLI"
  printf '127.0.0.1 localhost\n::1 localhost\n%s %s\n' "$LAB_SERVER_ADDR" "$LAB_SERVICE_NAME" >"/etc/netns/$LAB_CLI/hosts"

  # The server side of the tunnel. LOG_LEVEL stays unset: wireguard-go would keep our
  # standard output open for as long as it runs.
  lab_in_server wireguard-go "$LAB_SERVER_IF" >"$LAB_DIR/server-wireguard-go.log" 2>&1
  (umask 077 && lab_in_server wg genkey >"$LAB_DIR/server.key")
  lab_in_server wg set "$LAB_SERVER_IF" private-key "$LAB_DIR/server.key" listen-port "$LAB_WG_PORT"
  ip -n "$LAB_SRV" address add "$LAB_SERVER_TUNNEL/${LAB_SUBNET#*/}" dev "$LAB_SERVER_IF"
  ip -n "$LAB_SRV" link set "$LAB_SERVER_IF" up

  cat >"$LAB_DIR/service.json" <<EOF
{
  "servers": [
    {"id": "lab-one", "name": "Laboratory", "city": "Here", "countryCode": "ZZ", "tier": "free", "available": true},
    {"id": "lab-two", "name": "Second", "city": "Near", "countryCode": "ZZ", "tier": "free", "available": true},
    {"id": "lab-closed", "name": "Closed", "city": "There", "countryCode": "ZZ", "tier": "premium", "available": false}
  ],
  "subnet": "$LAB_SUBNET",
  "dns": "$LAB_TUNNEL_DNS",
  "allowedIps": "$allowed",
  "endpoint": "$LAB_SERVER_ADDR:$LAB_WG_PORT"
}
EOF
  mkdir "$LAB_DIR/service"
  # Listening on every address of its namespace: the client reaches it from outside for its
  # requests, and through the tunnel at the server's tunnel address.
  (cd "$LAB_DIR/service" &&
    exec ip netns exec "$LAB_SRV" env -i PATH=$LAB_SYSTEM_PATH HOME="$LAB_DIR/service" \
      "$devservice" --listen "0.0.0.0:$LAB_SERVICE_PORT" --config "$LAB_DIR/service.json" \
      --wg-interface "$LAB_SERVER_IF" >"$LAB_DIR/service.out" 2>"$LAB_DIR/service.log") &
  LAB_SERVICE_PID=$!
  if ! lab_wait_until 60 lab_service_listening; then
    lab_log "the service did not start:"
    cat "$LAB_DIR/service.log" >&2
    return 1
  fi
}

# Fails the wait at once when the service has ended.
lab_service_listening() {
  grep -q '^listening on ' "$LAB_DIR/service.out" 2>/dev/null && return
  kill -0 "$LAB_SERVICE_PID" 2>/dev/null || lab_fail "the service ended: $(cat "$LAB_DIR/service.log")"
  return 1
}

# NS DEVICE ADDRESS...: IPv6 ones without duplicate detection, so they are usable at once.
lab_address() {
  local ns=$1 dev=$2 address
  shift 2
  for address in "$@"; do
    if [[ $address == *:* ]]; then
      ip -n "$ns" address add "$address" dev "$dev" nodad
    else
      ip -n "$ns" address add "$address" dev "$dev"
    fi
  done
  ip -n "$ns" link set "$dev" up
}

# Puts a copy of PROGRAM (vpn-orvane-invoke or the window's probe) in $LAB_DIR/app and a copy of
# the tunnel helper beside it, where a build's client runs it from; the LAN gate beside that, as
# the package installs it (on a kernel without nftables' queue the helper leaves it out).
lab_install_client() {
  local program=$1 helper=$2
  mkdir -p "$LAB_DIR/app" "$LAB_DIR/home"
  cp "$program" "$LAB_DIR/app/"
  cp "$helper" "$LAB_DIR/app/vpn-orvane-tunnel"
  [ ! -x "$(dirname "$helper")/vpn-orvane-lan-gate" ] || cp "$(dirname "$helper")/vpn-orvane-lan-gate" "$LAB_DIR/app/"
}

# The tunnel helper of a build folder: beside the client, or where older builds put it.
lab_build_helper() {
  local candidate
  for candidate in "$1/vpn-orvane-tunnel" "$1/src/helper/vpn-orvane-tunnel"; do
    [ -x "$candidate" ] && { echo "$candidate"; return; }
  done
  return 0
}

lab_in_server() { ip netns exec "$LAB_SRV" env -i PATH=$LAB_SYSTEM_PATH "$@"; }
lab_in_router() { ip netns exec "$LAB_RTR" env -i PATH=$LAB_SYSTEM_PATH "$@"; }
lab_in_client() { ip netns exec "$LAB_CLI" env -i PATH=$LAB_SYSTEM_PATH "$@"; }
lab_in_guest() { ip netns exec "$LAB_GST" env -i PATH=$LAB_SYSTEM_PATH "$@"; }

# A guest that the client routes, as a container or a virtual machine on a NAT network is: a
# namespace of its own behind veth-gst, LAB_GUEST_ADDR/16 with the client at LAB_GUEST_GATEWAY.
# The client forwards for it; lab_guest_nat turns the client's masquerading on or off, so that
# the client's own ruleset can be as before once a case is done.
LAB_GUEST_ADDR=172.17.0.2
LAB_GUEST_GATEWAY=172.17.0.1
lab_add_guest() {
  LAB_GST="${LAB_CLI%-cli}-gst"
  ip netns add "$LAB_GST"
  ip -n "$LAB_GST" link set lo up
  ip -n "$LAB_CLI" link add veth-gst type veth peer name veth-host netns "$LAB_GST"
  lab_address "$LAB_CLI" veth-gst "$LAB_GUEST_GATEWAY/16"
  lab_address "$LAB_GST" veth-host "$LAB_GUEST_ADDR/16"
  ip -n "$LAB_GST" route add default via "$LAB_GUEST_GATEWAY"
  ip netns exec "$LAB_CLI" sysctl -q -w net.ipv4.ip_forward=1
}
lab_guest_nat() {
  if [ "$1" = on ]; then
    lab_in_client nft -f - <<EOF
table ip orvane_lab_guest {
  chain out {
    type nat hook postrouting priority srcnat; policy accept;
    ip saddr $LAB_GUEST_ADDR oifname != "veth-gst" masquerade
  }
}
EOF
  else
    lab_in_client nft delete table ip orvane_lab_guest
  fi
}

# Runs the client's copy of vpn-orvane-invoke in the client namespace with the laboratory's HOME
# and service, and a clean environment (LOG_LEVEL would keep wireguard-go on our pipes).
lab_invoke() {
  local wrapper=()
  [ -z "$LAB_WRAPPER" ] || wrapper=("$LAB_WRAPPER")
  timeout --kill-after=5 "$LAB_CALL_LIMIT" \
    ip netns exec "$LAB_CLI" env -i PATH=$LAB_SYSTEM_PATH HOME="$LAB_DIR/home" \
    VPN_API_URL="$LAB_API_URL" "${wrapper[@]}" "$LAB_DIR/app/vpn-orvane-invoke" "$@"
}

lab_data_dir() { echo "$LAB_DIR/home/.local/share/vpn-orvane"; }

# What the client leaves of a tunnel in its namespace: resolver, ip rules, nftables ruleset.
lab_client_state() {
  echo "--- resolv.conf"
  lab_in_client cat /etc/resolv.conf
  echo "--- ip rule"
  ip -n "$LAB_CLI" rule
  echo "--- ip -6 rule"
  ip -n "$LAB_CLI" -6 rule
  echo "--- nft list ruleset"
  lab_in_client nft list ruleset
}

# Fails with the difference when the client's namespace is not as BEFORE says.
lab_check_client_state() {
  local before=$1 what=$2 now
  now=$(lab_client_state)
  [ "$now" = "$before" ] || lab_fail "$what left the client namespace changed:"$'\n'"$(diff <(echo "$before") <(echo "$now"))"
}

# Stops every process in the namespaces (the service, the wireguard-go daemons), removes the
# namespaces and the private mounts. Returns non-zero if something stayed behind.
lab_down() {
  local ns pids tries i failed=0
  if [ -n "$LAB_SERVICE_PID" ]; then
    kill -TERM "$LAB_SERVICE_PID" 2>/dev/null || true
    wait "$LAB_SERVICE_PID" 2>/dev/null || true
    LAB_SERVICE_PID=""
  fi
  for ns in "$LAB_GST" "$LAB_CLI" "$LAB_RTR" "$LAB_SRV"; do
    if [ -z "$ns" ] || [ ! -e "/run/netns/$ns" ]; then continue; fi
    tries=0
    while pids=$(ip netns pids "$ns" 2>/dev/null) && [ -n "$pids" ]; do
      if ((tries < 50)); then
        # shellcheck disable=SC2086
        kill -TERM $pids 2>/dev/null || true
      else
        # shellcheck disable=SC2086
        kill -KILL $pids 2>/dev/null || true
      fi
      ((++tries > 100)) && { lab_log "processes stay in $ns: $pids"; failed=1; break; }
      sleep 0.1
    done
    ip netns delete "$ns" || failed=1
  done
  # A folder of programs laid over the machine's (/usr) stays busy while the program that
  # unmounts it runs from it: that one is let go lazily, as the namespace ends with the lab.
  for ((i = ${#LAB_MOUNTS[@]} - 1; i >= 0; i--)); do
    umount -R "${LAB_MOUNTS[i]}" 2>/dev/null || umount -l "${LAB_MOUNTS[i]}" || failed=1
  done
  LAB_MOUNTS=()
  LAB_DIR="" LAB_SRV="" LAB_RTR="" LAB_CLI="" LAB_GST=""
  return "$failed"
}
