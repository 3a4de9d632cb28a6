#!/bin/bash
# The lab's tool inside the VM, run by root on the serial control line. Prints what it finds as
# "key=value" words, one result per line, for scripts/desktop-lab to read.
#   prepare                   install the package (offline, with apt), put the timers in place,
#                             open the session's job folder; again after a reboot
#   connect WHERE SERVER      WHERE: session (the tty1 session: no prompt) or outside (a system
#   disconnect WHERE          service of the user's, outside any session: pkexec asks)
#   starthook                 the start hook of the window, in the session
#   bare up|down              wg-quick (not its timer) with the helper's copy of the last
#                             configuration
#   lookup NAME...            getent hosts, timed
#   http URL                  curl, timed; prints what the service saw as our address
#   state                     tunnel, block, marker, resolv.conf
#   lease [EXPIRY]            the search domains of eth0's DHCP lease, and where they went;
#                             with EXPIRY, waits (bounded) for a lease that ends at another time
#   wait-address ADDRESS      until eth0 has ADDRESS (bounded)
#   wait-online               until NetworkManager says the machine is connected (bounded)
#   cleanup                   disconnect from the session when anything of the tunnel is left
#   trace on|off|show VERB    the helper under strace (helper-timer), and its steps' account
#   push-domains DOMAIN...    eth0's domains in resolved, as NetworkManager pushes a new lease's
#                             (pushed=no without resolved)
set -uo pipefail

# shellcheck disable=SC1091 # written by scripts/desktop-lab onto the lab's disk
[ -f /mnt/lab/lab.env ] && . /mnt/lab/lab.env
lab=/run/orvane-lab
times=$lab/times
jobs=$lab/session
api=http://api.orvane-lab.example:8787
user=${ORVANE_DESK_USER:-desk}
admin_password=${ORVANE_DESK_ADMIN_PASSWORD:-}
helper=/usr/libexec/vpn-orvane/vpn-orvane-tunnel
wg_quick=/usr/bin/wg-quick
real_wg_quick=/usr/local/libexec/orvane-lab/wg-quick/wg-quick
tunnel=orvanevpn
# The helper's marker, there while anything of the tunnel may be in place.
marker=/run/vpn-orvane-state/$tunnel

now() { date +%s%N; }
ms() { echo $((($2 - $1) / 1000000)); }

# The time of the last line of $times that starts with WORD.
mark() { awk -v w="$1" '$1 == w { t = $2 } END { print t }' "$times"; }

# Runs a shell text in the tty1 session; prints its output, returns its status.
in_session() {
  local name job limit=${2:-180} waited=0
  name=j$(now)
  job=$jobs/$name
  printf '%s\n' "$1" >"$job.new"
  chmod 644 "$job.new"
  mv "$job.new" "$job.job"
  until [ -e "$job.rc" ]; do
    sleep 0.05
    waited=$((waited + 1))
    if [ "$waited" -gt $((limit * 20)) ]; then
      echo "the session did not run the job in ${limit} s"
      return 124
    fi
  done
  cat "$job.out"
  return "$(cat "$job.rc")"
}

prepare() {
  mkdir -p "$lab/bare"
  chmod 1777 "$lab"
  touch "$times" && chmod 666 "$times"
  if ! dpkg-query -W -f='${Status}' vpn-orvane 2>/dev/null | grep -q 'install ok installed'; then
    local started
    started=$(now)
    # Offline: the image holds every dependency but those on the lab's disk beside the package
    # (apt's --no-download refuses a package file).
    local debs=(/mnt/lab/vpn-orvane.deb)
    [ ! -d /mnt/lab/extra ] || debs+=(/mnt/lab/extra/*.deb)
    if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${debs[@]}" >"$lab/apt.log" 2>&1; then
      tail -n 20 "$lab/apt.log"
      echo "prepare=fail reason=apt"
      return 1
    fi
    echo "install_ms=$(ms "$started" "$(now)")"
  fi
  if ! findmnt -rn "$helper" >/dev/null; then
    mkdir -p /usr/local/libexec/orvane-lab
    cp -p /usr/bin/pkexec /usr/local/libexec/orvane-lab/pkexec
    cp -p "$helper" /usr/local/libexec/orvane-lab/vpn-orvane-tunnel
    mount --bind /mnt/lab/pkexec-timer /usr/bin/pkexec
    mount --bind /mnt/lab/helper-timer "$helper"
  fi
  # The helper finds its companions (the LAN gate) beside its own executable, now the copy.
  local companion
  for companion in "${helper%/*}"/*; do
    [ "$companion" = "$helper" ] || ln -sfn "$companion" /usr/local/libexec/orvane-lab/
  done
  if ! findmnt -rn "$wg_quick" >/dev/null; then
    mkdir -p "${real_wg_quick%/*}"
    cp -p "$wg_quick" "$real_wg_quick"
    mount --bind /mnt/lab/wg-quick-timer "$wg_quick"
  fi
  mkdir -p "$jobs"
  chown "$user:" "$jobs"
  chmod 700 "$jobs"
  local out
  # shellcheck disable=SC2016 # expanded in the session
  if ! out=$(in_session 'loginctl show-session "$XDG_SESSION_ID" -p Seat -p Active -p Remote -p TTY | tr "\n" " "' 120); then
    echo "prepare=fail reason=session $out"
    return 1
  fi
  echo "session=$(echo "$out" | tr ' ' ',')"
  case "$out" in *Active=yes*Remote=no* | *Remote=no*Active=yes*) ;; *) echo "prepare=fail reason=inactive"; return 1 ;; esac
  wait_online || { echo "prepare=fail reason=offline"; return 1; }
  echo "prepare=ok"
}

wait_online() {
  for _ in $(seq 1 300); do
    [ "$(nmcli -t -f STATE general 2>/dev/null)" = connected ] && return 0
    sleep 0.2
  done
  return 1
}

# What NetworkManager shows of the tunnel: "up" once it lists the interface as connected
# (externally), "down" once the interface is gone from its list.
nm_sees() {
  local line
  line=$(nmcli -t -f DEVICE,STATE device 2>/dev/null | grep "^$tunnel:")
  case "$1" in
    up) [[ $line == *":connected"* ]] ;;
    down) [ -z "$line" ] ;;
  esac
}

# connect|disconnect WHERE [SERVER]: the client's call, and its parts from the timers' notes.
call() {
  local command=$1 where=$2 server=${3:-} args='{}' out status
  [ "$command" = connect ] && args="{\"serverId\": \"$server\"}"
  : >"$times"
  local invoke="vpn-orvane-invoke $command '$args'"
  case "$where" in
    session)
      out=$(in_session "echo client-start \$(date +%s%N) >>$times; VPN_API_URL=$api $invoke; s=\$?; echo client-end \$(date +%s%N) >>$times; exit \$s")
      status=$?
      ;;
    outside)
      # A service of the user's own: no session, so polkit's allow_any applies and pkexec's
      # text agent asks on the terminal that the prompt driver answers.
      # The service ends with its main process; systemd then ends the agent left in it.
      out=$(timeout 300 systemd-run --quiet --wait --pipe --collect --uid="$user" -p WorkingDirectory=/tmp \
        -E HOME="/home/$user" -E VPN_API_URL="$api" -E PATH=/usr/bin:/bin \
        /bin/sh -c "echo client-start \$(date +%s%N) >>$times; python3 /mnt/lab/prompt_driver.py '$admin_password' $lab/transcript /mnt/lab/with-agent $invoke; s=\$?; echo client-end \$(date +%s%N) >>$times; exit \$s" 2>&1)
      status=$?
      ;;
    *) echo "$command=fail reason=where"; return 2 ;;
  esac
  local want=up
  [ "$command" = disconnect ] && want=down
  local seen=""
  for _ in $(seq 1 400); do
    if nm_sees "$want"; then seen=$(now); break; fi
    sleep 0.05
  done
  local c0 c1 p0 h0 h1
  c0=$(mark client-start) c1=$(mark client-end) p0=$(mark pkexec-start) h0=$(mark helper-start) h1=$(mark helper-end)
  local words
  words="total=$(ms "$c0" "$c1")"
  if [ -n "$p0" ] && [ -n "$h0" ] && [ -n "$h1" ]; then
    words+=" client=$(($(ms "$c0" "$p0") + $(ms "$h1" "$c1"))) polkit=$(ms "$p0" "$h0") helper=$(ms "$h0" "$h1")"
    words+=" $(wg_quick_parts)"
    if [ -n "$seen" ]; then words+=" nm=$(ms "$h1" "$seen")"; else words+=" nm=never"; fi
  fi
  case "$out" in *"prompts: "*) words+=" prompts=$(echo "$out" | sed -n 's/.*prompts: \([0-9]*\).*/\1/p' | tail -n 1)" ;; esac
  if [ "$status" -eq 0 ]; then
    echo "$command=ok $words"
  else
    echo "$command=fail $words"
    echo "$out" | tail -n 5 | sed 's/^/  /'
  fi
  return "$status"
}

# "wgquick=MS wgquick_runs=N": wg-quick's own time within the helper's, from wg-quick's timer,
# summed over its runs (a switch in place runs none, a recovery may run two).
wg_quick_parts() {
  awk '$1 == "wg-quick-start" { s = $2 } $1 == "wg-quick-end" && s { t += $2 - s; n++; s = 0 }
    END { printf "wgquick=%d wgquick_runs=%d", t / 1000000, n }' "$times"
}

bare() {
  local started status
  [ -s "$lab/bare/$tunnel.conf" ] || { echo "bare=fail reason=no-configuration"; return 1; }
  started=$(now)
  "$real_wg_quick" "$1" "$lab/bare/$tunnel.conf" >"$lab/bare.log" 2>&1
  status=$?
  echo "bare_$1=$([ "$status" -eq 0 ] && echo ok || echo fail) ms=$(ms "$started" "$(now)")"
  [ "$status" -eq 0 ] || tail -n 5 "$lab/bare.log" | sed 's/^/  /'
  return "$status"
}

lookup() {
  local name started status=0 address
  for name in "$@"; do
    started=$(now)
    if address=$(timeout 60 getent hosts "$name"); then
      echo "lookup name=$name ok ms=$(ms "$started" "$(now)") address=${address%% *}"
    else
      echo "lookup name=$name fail ms=$(ms "$started" "$(now)")"
      status=1
    fi
  done
  return "$status"
}

http() {
  local started body
  started=$(now)
  if body=$(curl -s -m 30 "$1"); then
    echo "http ok ms=$(ms "$started" "$(now)") seen=$body"
  else
    echo "http fail ms=$(ms "$started" "$(now)")"
    return 1
  fi
}

commas() { awk '{ $1 = $1; gsub(/ /, ","); print }'; }

# The DHCP lease's option KEY (domain_search, expiry...) in OPTIONS, NetworkManager's view of it.
lease_option() { sed -n "s/^DHCP4\.OPTION\[[0-9]*\]:$1 = //p" <<<"$2" | head -n 1; }

# "search=A,B expiry=T link=A,B": the lease's search domains and when it ends, and the domains
# that reached the LAN link (resolved's, or resolv.conf's search line without resolved).
lease() {
  local options search expiry link deadline=$((SECONDS + 240))
  while :; do
    # One read: the search domains and the end of the same lease.
    options=$(nmcli -t -f DHCP4 device show eth0 2>/dev/null)
    search=$(lease_option domain_search "$options")
    expiry=$(lease_option expiry "$options")
    if [ -z "${1:-}" ] || { [ -n "$expiry" ] && [ "$expiry" != "$1" ]; }; then
      if systemctl -q is-active systemd-resolved; then
        link=$(resolvectl domain eth0 2>/dev/null | cut -d: -f2-)
      else
        link=$(sed -n 's/^search //p' /etc/resolv.conf)
      fi
      echo "search=$(commas <<<"$search") expiry=$expiry link=$(commas <<<"$link")"
      return 0
    fi
    [ "$SECONDS" -lt "$deadline" ] || break
    sleep 0.2
  done
  echo "search=$(commas <<<"$search") expiry=$expiry lease=old"
  return 1
}

state() {
  local words=""
  ip link show dev "$tunnel" >/dev/null 2>&1 && words+="tunnel=yes" || words+="tunnel=no"
  nft list table inet vpn-orvane >/dev/null 2>&1 && words+=" block=yes" || words+=" block=no"
  [ -e "$marker" ] && words+=" marker=yes" || words+=" marker=no"
  words+=" address=$(ip -4 -o addr show dev eth0 | awk '{print $4}' | head -n 1)"
  words+=" resolv=$(grep '^nameserver' /etc/resolv.conf | awk '{print $2}' | paste -sd, -)"
  echo "$words"
}

case "${1:-}" in
  prepare) prepare ;;
  connect | disconnect) call "$@" ;;
  starthook)
    started=$(now)
    out=$(in_session "HOME=/home/$user VPN_API_URL=$api vpn-orvane-invoke --start-hook && VPN_API_URL=$api vpn-orvane-invoke status")
    status=$?
    echo "starthook=$([ "$status" -eq 0 ] && echo ok || echo fail) ms=$(ms "$started" "$(now)") status=$(echo "$out" | tr -d ' \n' | head -c 120)"
    exit "$status"
    ;;
  bare) bare "$2" ;;
  lookup) shift && lookup "$@" ;;
  http) http "$2" ;;
  state) state ;;
  lease) lease "${2:-}" ;;
  wait-address)
    for _ in $(seq 1 900); do
      ip -4 -o addr show dev eth0 | grep -q " $2/" && { echo "address=$2"; exit 0; }
      sleep 0.2
    done
    echo "address=never"
    exit 1
    ;;
  wait-online)
    if wait_online; then echo online=yes; else echo online=no; exit 1; fi
    ;;
  trace)
    case "${2:-}" in
      on) command -v strace >/dev/null || { echo "trace=fail reason=no-strace"; exit 1; }
        touch "$lab/trace" && rm -f "$lab"/trace.* && echo trace=on ;;
      off) rm -f "$lab/trace" && echo trace=off ;;
      show) python3 /mnt/lab/trace-summary.py "$lab/trace.${3:-up}" ;;
      *) echo "trace=fail reason=usage"; exit 2 ;;
    esac
    ;;
  push-domains)
    shift
    if systemctl -q is-active systemd-resolved; then
      resolvectl domain eth0 "$@" && echo "pushed=$(commas <<<"$*")"
    else
      echo pushed=no
    fi
    ;;
  cleanup)
    if ip link show dev "$tunnel" >/dev/null 2>&1 || [ -e "$marker" ]; then call disconnect session; fi
    ip link show dev "$tunnel" >/dev/null 2>&1 && "$real_wg_quick" down "$lab/bare/$tunnel.conf" >/dev/null 2>&1
    state
    ;;
  *) echo "usage: guest.sh prepare|connect|disconnect|starthook|bare|lookup|http|state|lease|wait-address|wait-online|trace|push-domains|cleanup" >&2; exit 2 ;;
esac
