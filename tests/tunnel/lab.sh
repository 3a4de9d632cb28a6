# shellcheck shell=bash
# A small network laboratory for the real tunnel, sourced by tests/tunnel/tunnel_test.sh and
# scripts/bench-tunnel. Bash only; the caller runs as root and has `set -euo pipefail`.
#
#   namespace "server" (LAB_SRV)                     namespace "client" (LAB_CLI)
#   veth-srv 192.0.2.1/24  <------- veth ------->    veth-cli 192.0.2.2/24
#   orvsrv   10.66.66.1/24 (wireguard-go, UDP 51820) orvanevpn, brought up by the client
#   vpn-orvane-devservice on 0.0.0.0:8787, managing the peers of orvsrv
#
# Nothing here touches the machine's own network: every `ip`, `wg` and `wg-quick` runs inside
# the two namespaces, the veth pair is born inside them, and the addresses are a documentation
# range and a tunnel subnet that exist only there. The whole run lives in a private mount
# namespace with its own /run/netns and /run/wireguard, so the namespaces and wireguard-go's
# control sockets are invisible outside and vanish with it. The client's copy of the tools sits
# beside a copy of vpn-orvane-invoke with a stand-in resolvconf, so the DNS line of the tunnel
# never reaches the machine's resolver configuration.

LAB_SERVER_VETH=192.0.2.1
LAB_CLIENT_VETH=192.0.2.2
LAB_SUBNET=10.66.66.0/24
LAB_SERVER_TUNNEL=10.66.66.1
LAB_SERVER_IF=orvsrv
LAB_CLIENT_IF=orvanevpn
LAB_WG_PORT=51820
LAB_SERVICE_PORT=8787
LAB_API_URL="http://$LAB_SERVER_VETH:$LAB_SERVICE_PORT"
# Bounds against a hang, so that cleanup always gets its turn; never a measure of speed.
LAB_CALL_LIMIT=120

LAB_TOOLS=(ip wg wg-quick wireguard-go curl unshare mount umount timeout pgrep)
LAB_DIR=""
LAB_SRV=""
LAB_CLI=""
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
  for tool in "${LAB_TOOLS[@]}"; do
    command -v "$tool" >/dev/null || printf '%s ' "$tool"
  done
}

# For the tests: exits 77 with the reason when this machine cannot host the laboratory, and 1
# when a tool is missing. $1: what the test is called; further arguments: tools it needs besides.
lab_require() {
  local what=$1 reason missing tool
  shift
  reason=$(lab_unavailable_reason)
  if [ -n "$reason" ]; then
    echo "SKIP: $what $reason" >&2
    exit 77
  fi
  missing=$(lab_missing_tools)
  for tool in "$@"; do command -v "$tool" >/dev/null || missing+="$tool "; done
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

# Re-runs the calling script inside a private mount namespace unless it already runs in one.
# Use: lab_enter_private_mounts "$0" "$@"
lab_enter_private_mounts() {
  if [ -z "${ORVANE_LAB_PRIVATE_MOUNTS:-}" ]; then
    ORVANE_LAB_PRIVATE_MOUNTS=1 exec unshare --mount --propagation private -- "$BASH" "$@"
  fi
}

# Sets up both namespaces, the veth pair, the server's WireGuard interface and the service.
# $1: the vpn-orvane-devservice program.
lab_up() {
  local devservice=$1 dir
  LAB_DIR=$(mktemp -d "${TMPDIR:-/tmp}/orvane-lab.XXXXXX")
  chmod 700 "$LAB_DIR"
  local id="orv$$x$RANDOM"
  LAB_SRV="$id-srv"
  LAB_CLI="$id-cli"

  # Private to this mount namespace; the directories themselves may already exist on the machine.
  for dir in /run/netns /run/wireguard; do
    mkdir -p "$dir"
    mount -t tmpfs -o mode=0755,size=1m orvane-lab "$dir"
    LAB_MOUNTS+=("$dir")
  done

  ip netns add "$LAB_SRV"
  ip netns add "$LAB_CLI"
  ip -n "$LAB_SRV" link set lo up
  ip -n "$LAB_CLI" link set lo up
  ip -n "$LAB_SRV" link add veth-srv type veth peer name veth-cli netns "$LAB_CLI"
  ip -n "$LAB_SRV" address add "$LAB_SERVER_VETH/24" dev veth-srv
  ip -n "$LAB_CLI" address add "$LAB_CLIENT_VETH/24" dev veth-cli
  ip -n "$LAB_SRV" link set veth-srv up
  ip -n "$LAB_CLI" link set veth-cli up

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
    {"id": "lab-closed", "name": "Closed", "city": "There", "countryCode": "ZZ", "tier": "premium", "available": false}
  ],
  "subnet": "$LAB_SUBNET",
  "dns": "$LAB_SERVER_TUNNEL",
  "endpoint": "$LAB_SERVER_VETH:$LAB_WG_PORT"
}
EOF
  mkdir "$LAB_DIR/service"
  # Listening on every address of its namespace: the client reaches it over the veth pair for
  # its requests, and through the tunnel at the server's tunnel address.
  (cd "$LAB_DIR/service" &&
    exec ip netns exec "$LAB_SRV" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$LAB_DIR/service" \
      "$devservice" --listen "0.0.0.0:$LAB_SERVICE_PORT" --config "$LAB_DIR/service.json" \
      --wg-interface "$LAB_SERVER_IF" >"$LAB_DIR/service.out" 2>"$LAB_DIR/service.log") &
  LAB_SERVICE_PID=$!
  local tries=0
  until grep -q '^listening on ' "$LAB_DIR/service.out" 2>/dev/null; do
    if ! kill -0 "$LAB_SERVICE_PID" 2>/dev/null || ((++tries > 600)); then
      lab_log "the service did not start:"
      cat "$LAB_DIR/service.log" >&2
      return 1
    fi
    sleep 0.1
  done
}

# Puts a copy of vpn-orvane-invoke in $LAB_DIR/app and copies of the real tools beside it in
# wg-bin, where the program looks first. Copies, not links: wg-quick puts the folder of its
# resolved path first on PATH, and that must be the folder with the stand-in resolvconf.
# $1: the vpn-orvane-invoke program.
lab_install_client() {
  local invoke=$1 tool
  mkdir -p "$LAB_DIR/app/wg-bin" "$LAB_DIR/home"
  cp "$invoke" "$LAB_DIR/app/vpn-orvane-invoke"
  for tool in wg wg-quick wireguard-go; do
    cp "$(command -v "$tool")" "$LAB_DIR/app/wg-bin/$tool"
  done
  lab_write_resolvconf "$LAB_DIR/app/wg-bin/resolvconf"
}

# A resolvconf that only notes its arguments and input in $LAB_DIR/resolvconf.log.
lab_write_resolvconf() {
  cat >"$1" <<EOF
#!/bin/sh
{ echo "resolvconf \$*"; cat; } >>"$LAB_DIR/resolvconf.log"
EOF
  chmod 755 "$1"
}

lab_in_server() { ip netns exec "$LAB_SRV" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
lab_in_client() { ip netns exec "$LAB_CLI" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

# Runs the client's copy of vpn-orvane-invoke in the client namespace with the laboratory's HOME
# and service, and a clean environment (LOG_LEVEL would keep wireguard-go on our pipes).
lab_invoke() {
  local wrapper=()
  [ -z "$LAB_WRAPPER" ] || wrapper=("$LAB_WRAPPER")
  timeout --kill-after=5 "$LAB_CALL_LIMIT" \
    ip netns exec "$LAB_CLI" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$LAB_DIR/home" \
    VPN_API_URL="$LAB_API_URL" "${wrapper[@]}" "$LAB_DIR/app/vpn-orvane-invoke" "$@"
}

lab_data_dir() { echo "$LAB_DIR/home/.local/share/vpn-orvane"; }

# Stops every process in the namespaces (the service, the wireguard-go daemons), removes the
# namespaces, the private mounts and the folder. Returns non-zero if something stayed behind.
lab_down() {
  local ns pids tries i failed=0
  if [ -n "$LAB_SERVICE_PID" ]; then
    kill -TERM "$LAB_SERVICE_PID" 2>/dev/null || true
    wait "$LAB_SERVICE_PID" 2>/dev/null || true
    LAB_SERVICE_PID=""
  fi
  for ns in "$LAB_CLI" "$LAB_SRV"; do
    [ -n "$ns" ] && [ -e "/run/netns/$ns" ] || continue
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
  for ((i = ${#LAB_MOUNTS[@]} - 1; i >= 0; i--)); do
    umount "${LAB_MOUNTS[i]}" || failed=1
  done
  LAB_MOUNTS=()
  if [ -n "$LAB_DIR" ] && [ -d "$LAB_DIR" ]; then
    rm -rf "$LAB_DIR" || failed=1
  fi
  LAB_DIR="" LAB_SRV="" LAB_CLI=""
  return "$failed"
}
