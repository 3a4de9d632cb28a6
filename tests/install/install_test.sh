#!/usr/bin/env bash
# dpkg-query formats and scripts for other shells are single-quoted on purpose.
# shellcheck disable=SC2016
#
# The Debian package from end to end, in a clean Debian 12 root that the test makes and removes:
#   1. scripts/package builds vpn-orvane_<version>_<arch>.deb;
#   2. mmdebstrap makes the root and apt installs the package there, with its dependencies from
#      the package registry;
#   3. files, owners, modes and the validators; then, in namespaces of the test's own (lab.sh),
#      a system D-Bus and polkitd inside the root, a normal user with login sessions as logind
#      records them, and the installed vpn-orvane-invoke connecting and disconnecting through
#      the real pkexec and the helper against the development service and a wireguard-go
#      server; configurations that the helper must refuse; what polkitd asks of a caller in an
#      active, an inactive and a remote session and outside any session; the administrator's
#      rules of the README;
#   4. apt-get purge leaves nothing of the package behind.
# Usage: install_test.sh SOURCE_TREE VPN_ORVANE_DEVSERVICE
# Exit 0 when it all works, 77 when this machine cannot host it, 1 otherwise.
set -euo pipefail

LAB_NAME=install_test
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/tunnel/lab.sh
. "$here/../tunnel/lab.sh"

[ $# -eq 2 ] || { echo "usage: $0 SOURCE_TREE VPN_ORVANE_DEVSERVICE" >&2; exit 2; }
tree=$(realpath "$1")
devservice=$(realpath "$2")

HELPER=/usr/libexec/vpn-orvane/vpn-orvane-tunnel
POLICY=/usr/share/polkit-1/actions/com.vpnorvane.vpn.desktop.tunnel.policy
ACTION=com.vpnorvane.vpn.desktop.tunnel
USER_NAME=orvtest
USER_PASSWORD=Orvane-Install-Test-7
# The administrator's rules that the README gives, in the root only; the machine's polkit setup
# is never touched.
RULES=/etc/polkit-1/rules.d/50-vpn-orvane.rules
RULES_GROUP=vpnusers

if [ -z "${ORVANE_LAB_OUTER_MOUNTS:-}" ]; then
  lab_require "the install test" mmdebstrap dpkg-buildpackage lintian desktop-file-validate appstreamcli \
    nsenter python3 apt-get
  # One small download through the machine's own apt setup says whether the registry answers.
  probe=$(mktemp -d)
  if ! (cd "$probe" && timeout 120 apt-get -q download base-passwd >"$probe/log" 2>&1); then
    echo "SKIP: the install test cannot reach the Debian package registry: $(tail -n 1 "$probe/log")" >&2
    rm -rf "$probe"
    exit 77
  fi
  rm -rf "$probe"
  # The root's login sessions are cgroups under one of the test's own (see below).
  if ! cgroup_probe=$(findmnt -rn -t cgroup2 -o TARGET | head -n 1)$(sed -n 's/^0:://p' /proc/self/cgroup)/orvane-probe.$$ ||
    ! mkdir "$cgroup_probe" 2>/dev/null; then
    echo "SKIP: the install test needs a cgroup of its own in a writable cgroup2 hierarchy for its login sessions" >&2
    exit 77
  fi
  rmdir "$cgroup_probe"
fi
lab_enter_private_mounts "${BASH_SOURCE[0]}" "$tree" "$devservice"

WORK=""
ROOT=""
INIT_PID=""
CGROUP=""
finish() {
  local status=$?
  trap - EXIT INT TERM
  if [ "$status" -ne 0 ] && [ -n "$WORK" ]; then
    for log in init.log transcript.txt; do
      [ -s "$WORK/$log" ] && { echo "--- $log" >&2; tail -n 40 "$WORK/$log" >&2; }
    done
    [ -n "$LAB_DIR" ] && { echo "--- service log" >&2; tail -n 20 "$LAB_DIR/service.log" >&2 2>/dev/null || true; }
  fi
  # The root's init first: its PID namespace, D-Bus, polkitd and wireguard-go end with it.
  if [ -n "$INIT_PID" ]; then
    kill -KILL "$INIT_PID" 2>/dev/null || true
    local tries=0
    while kill -0 "$INIT_PID" 2>/dev/null && ((tries++ < 100)); do sleep 0.1; done
  fi
  lab_down || { echo "FAIL: the laboratory was not removed completely" >&2; status=1; }
  if [ -n "$CGROUP" ] && [ -d "$CGROUP" ]; then
    # Empty once the dead namespace's last process is reaped; then the folders can go.
    local tries=0
    while grep -qx 'populated 1' "$CGROUP/cgroup.events" && ((tries++ < 100)); do sleep 0.1; done
    find "$CGROUP" -depth -type d -exec rmdir {} + ||
      { echo "FAIL: the cgroup $CGROUP was not removed" >&2; status=1; }
  fi
  if [ -n "$WORK" ] && [ -d "$WORK" ]; then
    # The root's mounts live only in the namespaces that are gone now; never cross into one.
    if findmnt -rn -o TARGET | grep -q "^$WORK"; then
      echo "FAIL: mounts stay under $WORK" >&2
      status=1
    else
      rm -rf --one-file-system "$WORK" || status=1
    fi
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 1' INT TERM

polkit_before=$(find /etc/polkit-1 /usr/share/polkit-1 -type f -exec sha256sum {} + 2>/dev/null | sort || true)

WORK=$(mktemp -d "${TMPDIR:-/tmp}/orvane-install.XXXXXX")
chmod 700 "$WORK"
ROOT=$WORK/root

lab_step "build the package"
deb=$("$tree/scripts/package" 2>"$WORK/package.log" | tail -n 1) || { cat "$WORK/package.log" >&2; lab_fail "scripts/package failed"; }
[ -f "$deb" ] || lab_fail "scripts/package named no package: $deb"
cp "$deb" "$WORK/"
deb_name=$(basename "$deb")
package_bytes=$(stat -c %s "$deb")

lab_step "a clean Debian 12 root, the package installed with apt"
# The machine's own Debian sources when it has them, so the root asks the same registry.
mirror=()
[ -f /etc/apt/sources.list.d/debian.sources ] && grep -q bookworm /etc/apt/sources.list.d/debian.sources &&
  mirror=(/etc/apt/sources.list.d/debian.sources)
# The root is never booted: no kernel and initramfs, which wireguard-tools recommends for its
# module and whose making takes minutes.
no_kernel='Package: linux-image-* wireguard-dkms\nPin: version *\nPin-Priority: -1\n'
started=$(date +%s)
if ! mmdebstrap --variant=apt --include=passwd bookworm "$ROOT" "${mirror[@]}" \
  --setup-hook="mkdir -p \"\$1/etc/apt/preferences.d\" && printf '$no_kernel' >\"\$1/etc/apt/preferences.d/orvane-no-kernel\"" \
  --customize-hook="copy-in $WORK/$deb_name /tmp" \
  --customize-hook="chroot \"\$1\" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --install-recommends /tmp/$deb_name" \
  --customize-hook="chroot \"\$1\" rm /tmp/$deb_name" \
  >"$WORK/mmdebstrap.log" 2>&1; then
  tail -n 30 "$WORK/mmdebstrap.log" >&2
  if grep -Eq "Could not resolve|Failed to fetch|Temporary failure|Could not connect|Unable to connect" "$WORK/mmdebstrap.log"; then
    echo "SKIP: the install test lost the Debian package registry while making the root" >&2
    exit 77
  fi
  lab_fail "mmdebstrap could not make the root with the package"
fi
lab_log "root made and package installed in $(($(date +%s) - started)) s"

in_chroot() { chroot "$ROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

lab_step "files, owners and modes"
in_chroot dpkg-query -W -f='${Status}\n' vpn-orvane | grep -qx 'install ok installed' || lab_fail "vpn-orvane is not installed"
in_chroot dpkg -L vpn-orvane >"$WORK/files.txt"
installed_kib=$(in_chroot dpkg-query -W -f='${Installed-Size}' vpn-orvane)
for file in /usr/bin/vpn-orvane /usr/bin/vpn-orvane-invoke "$HELPER" /usr/share/applications/vpn-orvane.desktop \
  /usr/share/metainfo/com.vpnorvane.vpn.desktop.metainfo.xml "$POLICY" \
  /usr/share/icons/hicolor/32x32/apps/vpn-orvane.png /usr/share/icons/hicolor/128x128/apps/vpn-orvane.png \
  /usr/share/icons/hicolor/256x256/apps/vpn-orvane.png /usr/share/man/man1/vpn-orvane.1.gz \
  /usr/share/man/man1/vpn-orvane-invoke.1.gz /usr/share/man/man8/vpn-orvane-tunnel.8.gz; do
  grep -qxF "$file" "$WORK/files.txt" || lab_fail "the package does not ship $file"
  [ -f "$ROOT$file" ] || lab_fail "$file is not in the root"
done
! grep -Eq 'devservice|_test|probe|fuzz' "$WORK/files.txt" || lab_fail "the package ships development or test files: $(grep -E 'devservice|_test|probe|fuzz' "$WORK/files.txt")"
for file in /usr/bin/vpn-orvane /usr/bin/vpn-orvane-invoke "$HELPER"; do
  [ "$(stat -c '%u:%g %a' "$ROOT$file")" = "0:0 755" ] || lab_fail "$file is $(stat -c '%u:%g %a' "$ROOT$file"), not root's 755"
done
# The helper and every folder above it: root's, writable by no one else.
path=$HELPER
while [ "$path" != / ]; do
  owner_mode=$(stat -c '%u %a' "$ROOT$path")
  [ "${owner_mode%% *}" = 0 ] || lab_fail "$path is not owned by root"
  ((8#${owner_mode#* } & 8#022)) && lab_fail "$path is writable by others than root (${owner_mode#* })"
  path=$(dirname "$path")
done
grep -qF "<annotate key=\"org.freedesktop.policykit.exec.path\">$HELPER</annotate>" "$ROOT$POLICY" ||
  lab_fail "the polkit action does not name $HELPER"
for default in allow_any:auth_admin allow_inactive:auth_admin allow_active:yes; do
  grep -qF "<${default%%:*}>${default#*:}</${default%%:*}>" "$ROOT$POLICY" ||
    lab_fail "the polkit action's default is not $default"
done
desktop-file-validate "$ROOT/usr/share/applications/vpn-orvane.desktop" || lab_fail "desktop-file-validate"
appstreamcli validate --no-net "$ROOT/usr/share/metainfo/com.vpnorvane.vpn.desktop.metainfo.xml" >&2 ||
  lab_fail "appstreamcli validate"
# What wg-quick and the prompt need at run time, brought by the package's dependencies alone.
for program in wg-quick wg ip resolvconf pkexec; do
  in_chroot sh -c "command -v $program" >/dev/null || lab_fail "the package's dependencies did not bring $program"
done
[ -x "$ROOT/usr/lib/polkit-1/polkitd" ] || lab_fail "the package's dependencies did not bring polkitd"

lab_step "namespaces, server interface and service"
lab_up "$devservice"
# The root resolves the service's name as the lab's client namespace does.
echo "$LAB_SERVER_ADDR $LAB_SERVICE_NAME" >>"$ROOT/etc/hosts"

lab_step "a system bus and polkitd in the root, in the client's network namespace"
# The root's processes live in a cgroup of the test's own, the root of their cgroup namespace.
# In there the test lays out user sessions as logind does, user.slice/user-UID.slice/
# session-ID.scope, which is where polkitd (through libsystemd's sd-login) finds a caller's
# session; what logind says of the session it reads from /run/systemd.
CGROUP=$(findmnt -rn -t cgroup2 -o TARGET | head -n 1)$(sed -n 's/^0:://p' /proc/self/cgroup)/orvane-install.$$
mkdir "$CGROUP"
# PID 1 of the root's own PID namespace; everything started in there ends with it.
cat >"$ROOT/root/orvane-init.sh" <<'INIT'
#!/bin/sh
set -e
trap 'exit 0' TERM INT
wait_for() {
  i=0
  until eval "$1"; do
    i=$((i + 1))
    [ "$i" -lt 300 ] || { echo "init: gave up waiting for: $1"; exit 1; }
    sleep 0.1
  done
}
mkdir -p /run/dbus /run/systemd/seats /run/systemd/sessions /run/systemd/users
[ -s /etc/machine-id ] || dbus-uuidgen >/etc/machine-id
dbus-daemon --system --nofork --nopidfile &
wait_for '[ -S /run/dbus/system_bus_socket ]'
# With its messages, which say when it has read its rules again.
/usr/lib/polkit-1/polkitd &
wait_for 'dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
  string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q "boolean true"'
echo ready
while :; do sleep 3600 & wait $!; done
INIT
# In the root's new cgroup namespace, whose cgroup folder then shows the test's cgroup as its top.
cat >"$WORK/enter-root.sh" <<'ENTER'
#!/bin/sh
set -e
mount -t cgroup2 orvane-cgroup "$1/sys/fs/cgroup"
exec chroot "$1" /bin/sh /root/orvane-init.sh
ENTER
# /sys is mounted from inside the client namespace, so it lists that namespace's interfaces;
# /dev comes from the machine for /dev/net/tun and the terminals of the prompts. The cgroup is
# joined first, while the machine's /sys is still there.
(
  echo "$BASHPID" >"$CGROUP/cgroup.procs"
  exec ip netns exec "$LAB_CLI" bash -c '
    set -e
    root=$1
    mount -t sysfs orvane-sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=0755 orvane-run "$root/run"
    mount -t tmpfs -o mode=1777 orvane-tmp "$root/tmp"
    exec unshare --cgroup --pid --fork --kill-child --mount-proc="$root/proc" sh "$2" "$root"
  ' _ "$ROOT" "$WORK/enter-root.sh"
) >"$WORK/init.log" 2>&1 &
unshare_pid=$!
tries=0
until grep -qx ready "$WORK/init.log" 2>/dev/null; do
  kill -0 "$unshare_pid" 2>/dev/null || lab_fail "the root's init ended: $(cat "$WORK/init.log")"
  ((++tries < 600)) || lab_fail "the root's system bus and polkitd did not start"
  sleep 0.1
done
INIT_PID=$(cat "/proc/$unshare_pid/task/$unshare_pid/children")
INIT_PID=${INIT_PID%% *}
[ -n "$INIT_PID" ] || lab_fail "no init process in the root"

# Runs a command in the root, inside its namespaces, with a clean environment.
in_root() {
  timeout --kill-after=5 "$LAB_CALL_LIMIT" nsenter --target "$INIT_PID" --mount --pid --net --root --wd -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
# The cgroup below the root's top where the user's commands run: a login session's, or "" for
# none (see login_as).
CALLER_CGROUP=""
cat >"$ROOT/usr/local/bin/orvane-in-cgroup" <<'JOIN'
#!/bin/sh
# Runs a command in the cgroup $1 of the root's cgroup folder, where a login would have put it.
echo $$ >"/sys/fs/cgroup$1/cgroup.procs" || exit 125
shift
exec "$@"
JOIN
chmod 755 "$ROOT/usr/local/bin/orvane-in-cgroup"
# The same as the normal user, as a login would leave it, with the laboratory's service. The
# command runs under a shell inside the root's PID namespace: pkexec names its parent to polkit,
# and nsenter's side of the namespace border has no number in there.
as_user() {
  in_root /usr/local/bin/orvane-in-cgroup "$CALLER_CGROUP" setpriv --reuid="$USER_NAME" --regid="$USER_NAME" --init-groups -- \
    env -i HOME="/home/$USER_NAME" USER="$USER_NAME" LOGNAME="$USER_NAME" PATH=/usr/bin:/bin \
    VPN_API_URL="$LAB_API_URL" sh -c '"$@"; exit $?' sh "$@"
}
# As the user, on a terminal of its own where a text agent asks for the password, which is
# answered at once; sets PROMPTS to the number of times it asked. The agent serves the process
# that becomes the command, which is the parent of its pkexec runs and so polkit's subject.
# (pkexec's own fallback agent cannot authenticate here: "No session for cookie".)
PROMPTS=0
as_user_at_terminal() {
  local status=0
  python3 "$here/prompt_driver.py" "$USER_PASSWORD" "$WORK/transcript.txt" \
    nsenter --target "$INIT_PID" --mount --pid --net --root --wd -- \
    /usr/local/bin/orvane-in-cgroup "$CALLER_CGROUP" \
    setpriv --reuid="$USER_NAME" --regid="$USER_NAME" --init-groups -- \
    env -i HOME="/home/$USER_NAME" USER="$USER_NAME" LOGNAME="$USER_NAME" PATH=/usr/bin:/bin \
    VPN_API_URL="$LAB_API_URL" /usr/local/bin/orvane-with-agent "$@" 2>"$WORK/driver.log" || status=$?
  PROMPTS=$(sed -n 's/^prompts: //p' "$WORK/driver.log")
  in_root sh -c "kill \$(cat /home/$USER_NAME/.agent.pid)" 2>/dev/null || true
  return "$status"
}
cat >"$ROOT/usr/local/bin/orvane-with-agent" <<'AGENT'
#!/bin/sh
# Runs a command with a text authentication agent for it on this terminal.
fifo=$(mktemp -u /tmp/orvane-agent.XXXXXX)
mkfifo -m 600 "$fifo"
pkttyagent --process $$ --notify-fd 3 3>"$fifo" &
echo $! >"$HOME/.agent.pid"
cat "$fifo" >/dev/null
rm -f "$fifo"
exec "$@"
AGENT
chmod 755 "$ROOT/usr/local/bin/orvane-with-agent"

# A file of /run in the root, replaced whole so that no reader sees half of it.
write_run_file() {
  printf '%s\n' "$2" | in_root sh -c 'cat >"$1.new" && mv "$1.new" "$1"' sh "$1"
}
# Records the user's one login session as logind would, and runs the user's commands in it:
#   active    at the machine's seat and in front: the desktop in use
#   inactive  at the seat, another session in front (after a switch of user)
#   remote    without a seat, as over ssh (logind counts such a session active)
#   none      no login at all, as for a system service or su from root's shell
# Measured with this polkitd: a session is local when it has a seat, and active when the user's
# state is "active"; both are read from these files, the session from the caller's cgroup.
login_as() {
  local kind=$1 uid active state user_state seat_lines remote active_one="" active_uid=""
  uid=$(in_root id -u "$USER_NAME")
  in_root rm -f /run/systemd/sessions/1 "/run/systemd/users/$uid" /run/systemd/seats/seat0
  CALLER_CGROUP=""
  [ "$kind" != none ] || return 0
  CALLER_CGROUP=/user.slice/user-$uid.slice/session-1.scope
  in_root mkdir -p "/sys/fs/cgroup$CALLER_CGROUP"
  case $kind in
    active) active=1 state=active user_state=active remote=0 ;;
    inactive) active=0 state=online user_state=online remote=0 ;;
    remote) active=1 state=active user_state=active remote=1 ;;
    *) lab_fail "no such kind of login: $kind" ;;
  esac
  [ "$active" = 0 ] || { active_one=1 active_uid=$uid; }
  if [ "$remote" = 0 ]; then
    seat_lines=$'SEAT=seat0\nVTNR=7\nTYPE=x11'
    write_run_file /run/systemd/seats/seat0 "IS_SEAT0=1
CAN_GRAPHICAL=1
SESSIONS=1
UIDS=$uid
ACTIVE=$active_one
ACTIVE_UID=$active_uid"
  else
    seat_lines=$'REMOTE_HOST=198.51.100.7\nSERVICE=sshd\nTYPE=tty'
  fi
  write_run_file /run/systemd/sessions/1 "UID=$uid
USER=$USER_NAME
ACTIVE=$active
STATE=$state
REMOTE=$remote
CLASS=user
SCOPE=session-1.scope
$seat_lines"
  write_run_file "/run/systemd/users/$uid" "NAME=$USER_NAME
STATE=$user_state
SLICE=user-$uid.slice
SESSIONS=1
ACTIVE_SESSIONS=$active_one
ONLINE_SESSIONS=1"
}

# polkitd says each time it has read its rules: "Finished loading, compiling and executing N rules".
rules_loads() { grep -c 'Finished loading, compiling and executing' "$WORK/init.log" || true; }
rules_last_count() { sed -n 's/.*Finished loading, compiling and executing \([0-9]*\) rules.*/\1/p' "$WORK/init.log" | tail -n 1; }
rules_read_since() { [ "$(rules_loads)" -gt "$1" ] && [ "$(rules_last_count)" = "$2" ]; }
RULES_BASE=$(rules_last_count)
[ -n "$RULES_BASE" ] || lab_fail "polkitd did not say that it read its rules: $(cat "$WORK/init.log")"
# Puts the administrator's rules file in place, or takes it away when $1 is empty, and returns
# once polkitd has read its rules again with it. A replacement takes the old file away first, so
# that a late reload of an earlier change is told apart by the number of files it read.
set_rules() {
  local before
  if in_root test -e "$RULES"; then
    before=$(rules_loads)
    in_root rm "$RULES"
    lab_wait_until 30 rules_read_since "$before" "$RULES_BASE" || lab_fail "polkitd did not read its rules again without $RULES"
  fi
  [ -n "$1" ] || return 0
  before=$(rules_loads)
  printf '%s\n' "$1" | in_root sh -c 'cat >/etc/polkit-1/orvane-rules.new && mv /etc/polkit-1/orvane-rules.new "$1"' sh "$RULES"
  lab_wait_until 30 rules_read_since "$before" $((RULES_BASE + 1)) || lab_fail "polkitd did not read $RULES"
}

in_root useradd --create-home --shell /bin/sh --groups sudo "$USER_NAME"
printf '%s:%s\n' "$USER_NAME" "$USER_PASSWORD" | in_root chpasswd

state_file() { echo "$ROOT/home/$USER_NAME/.local/share/vpn-orvane/state.json"; }
state_text() { sed -n "s/.*\"$1\": *\"\([^\"]*\)\".*/\1/p" "$(state_file)"; }
state_connected() { grep -Eo '"connected": *(true|false)' "$(state_file)" | grep -Eo 'true|false'; }
client_tunnel_address() {
  ip -n "$LAB_CLI" -o -4 address show dev "$LAB_CLIENT_IF" | awk '{ split($4, a, "/"); print a[1] }'
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The tunnel carries traffic: the server's tunnel address is reachable only through it, the
# service sees the client's tunnel address, and the server shook hands with the client's key.
check_tunnel() {
  local address answer route key handshake
  address=$(client_tunnel_address)
  [ -n "$address" ] || lab_fail "the tunnel interface has no IPv4 address"
  route=$(ip -n "$LAB_CLI" route get "$LAB_SERVER_TUNNEL")
  [[ $route == *"dev $LAB_CLIENT_IF "* ]] || lab_fail "the server's tunnel address is not routed into the tunnel: $route"
  answer=$(lab_in_client curl -sS --max-time 30 "http://$LAB_SERVER_TUNNEL:$LAB_SERVICE_PORT/ip?format=json") ||
    lab_fail "no answer through the tunnel"
  [ "$answer" = "{\"ip\":\"$address\"}" ] || lab_fail "the address echo through the tunnel said $answer, not $address"
  key=$(printf '%s' "$(state_text private_key)" | lab_in_client wg pubkey)
  handshake=$(lab_in_server wg show "$LAB_SERVER_IF" latest-handshakes | awk -v k="$key" '$1 == k { print $2 }')
  { [ -n "$handshake" ] && [ "$handshake" -gt 0 ]; } || lab_fail "no WireGuard handshake with $key"
}

# What the terminal showed, without carriage returns and colours.
terminal_text() { tr -d '\r' <"$WORK/transcript.txt" | sed 's/\x1b\[[0-9;]*m//g'; }

check_prompt_text() {
  terminal_text | grep -qx "==== AUTHENTICATING FOR $ACTION ====" || lab_fail "pkexec did not ask for $ACTION: $(terminal_text)"
  terminal_text | grep -qx "Authentication is required to connect or disconnect VPN Orvane" ||
    lab_fail "the prompt does not say what is approved: $(terminal_text)"
}

# The root's resolver configuration as a DHCP client would write it, never registered with
# openresolv: connect must not lose it.
printf 'nameserver 192.0.2.53\n' >"$ROOT/etc/resolv.conf"
nameservers() { in_root sh -c 'grep "^nameserver" /etc/resolv.conf | sort' 2>/dev/null || true; }
block_present() { in_root nft list table inet vpn-orvane >/dev/null 2>&1; }
nameservers_before=$(nameservers)

login_as active
lab_step "connect in the active local session, through pkexec, polkitd and the helper: no prompt"
as_user_at_terminal vpn-orvane-invoke connect '{"serverId":"lab-one"}' ||
  lab_fail "connect failed: $(terminal_text)"
terminal_text | grep -qx '{}' || lab_fail "connect answered: $(terminal_text)"
[ "$PROMPTS" = 0 ] || lab_fail "the active local session was asked for a password to connect: $(terminal_text)"
lab_client_has_tunnel || lab_fail "connect left no $LAB_CLIENT_IF interface"
[ "$(state_connected)" = true ] || lab_fail "the state file does not say connected"
[ "$(in_root stat -c '%u %a' /run/vpn-orvane)" = "0 700" ] || lab_fail "/run/vpn-orvane is not root's 0700"
[ "$(in_root stat -c '%u %a' /run/vpn-orvane/orvanevpn.conf)" = "0 600" ] || lab_fail "the configuration copy is not root's 0600"
# The helper's copy for wg-quick sets the socket's fwmark where the client's configuration has its
# DNS line (the helper sets DNS itself): with that line back, it is what the client sent.
grep -q '^FwMark = [0-9]*$' <(in_root cat /run/vpn-orvane/orvanevpn.conf) || lab_fail "the copy sets no fwmark"
in_root cat /run/vpn-orvane/orvanevpn.conf | sed "s/^FwMark = .*/DNS = $LAB_TUNNEL_DNS/" >"$WORK/good.conf"
grep -qx "nameserver $LAB_SERVER_TUNNEL" "$ROOT/etc/resolv.conf" ||
  lab_fail "the tunnel's DNS server did not reach the root's resolver configuration: $(cat "$ROOT/etc/resolv.conf")"
block_present || lab_fail "connect left no block (nft table inet vpn-orvane)"
[ "$(in_root stat -c '%u %a' /run/vpn-orvane-state/orvanevpn)" = "0 644" ] || lab_fail "the tunnel's marker is not root's 0644"
check_tunnel

lab_step "disconnect in the active local session: no prompt"
as_user_at_terminal vpn-orvane-invoke disconnect || lab_fail "disconnect failed: $(terminal_text)"
terminal_text | grep -qx '"disconnected"' || lab_fail "disconnect answered: $(terminal_text)"
[ "$PROMPTS" = 0 ] || lab_fail "the active local session was asked for a password to disconnect: $(terminal_text)"
! lab_client_has_tunnel || lab_fail "disconnect left the $LAB_CLIENT_IF interface"
[ "$(state_connected)" = false ] || lab_fail "the state file still says connected"
! in_root test -e /run/vpn-orvane/orvanevpn.conf || lab_fail "disconnect left the configuration copy"
! grep -qx "nameserver $LAB_SERVER_TUNNEL" "$ROOT/etc/resolv.conf" || lab_fail "disconnect left the tunnel's DNS server"
[ "$(nameservers)" = "$nameservers_before" ] ||
  lab_fail "with openresolv, disconnect did not bring back the nameservers from before: $(cat "$ROOT/etc/resolv.conf")"
! block_present || lab_fail "disconnect left the block"
! in_root test -e /run/vpn-orvane-state/orvanevpn || lab_fail "disconnect left the tunnel's marker"

lab_step "the helper refuses what the client would never write, and runs nothing"
refuse() {
  local what=$1 config=$2 status=0 output
  shift 2
  output=$(printf '%s' "$config" | "$@" 2>&1 >/dev/null) || status=$?
  [ "$status" -eq 1 ] || lab_fail "$what: the helper exited $status, not 1: $output"
  [[ $output == "Refused the tunnel configuration: "* ]] || lab_fail "$what: the helper said: $output"
  ! in_root test -e /marker || lab_fail "$what: a command of the configuration ran"
  ! lab_client_has_tunnel || lab_fail "$what: a tunnel came up"
  ! in_root test -e /run/vpn-orvane/orvanevpn.conf || lab_fail "$what: the configuration was written"
}
good=$(cat "$WORK/good.conf")
refuse "an extra PostUp line" "$good"$'\nPostUp = touch /marker\n' in_root "$HELPER" up
refuse "a PostUp line in the middle" "${good/$'\n\n'/$'\nPostUp = touch /marker\n\n'}"$'\n' in_root "$HELPER" up
endpoint_line=$(grep '^Endpoint = ' "$WORK/good.conf")
refuse "a bad endpoint" "${good/$endpoint_line/$endpoint_line;touch /marker}"$'\n' in_root "$HELPER" up
# What any program of the active session may hand over without a password: only the client's own
# configuration, with the tunnel's addresses private, and no argument beyond the verb.
refuse "an extra line through pkexec" "$good"$'\nPostUp = touch /marker\n' as_user pkexec "$HELPER" up
address_line=$(grep '^Address = ' "$WORK/good.conf")
refuse "a public tunnel address through pkexec" "${good/$address_line/Address = 203.0.113.10/32}"$'\n' \
  as_user pkexec "$HELPER" up
status=0
output=$(printf '%s\n' "$good" | as_user pkexec "$HELPER" up 203.0.113.5 443 2>&1 >/dev/null) || status=$?
if [ "$status" -ne 1 ] || [[ $output != "Usage: vpn-orvane-tunnel "* ]]; then
  lab_fail "an address and port after up: the helper exited $status and said: $output"
fi
! lab_client_has_tunnel || lab_fail "an address and port after up: a tunnel came up"
# A NUL byte, which wg-quick's `read` would drop, turning the rest into words that root expands.
python3 -c 'import sys
data = open(sys.argv[1], "rb").read()
sys.stdout.buffer.write(data.replace(b"\nDNS = ", b"\nDNS = 10.66.66.1\0 $(touch /marker)", 1))' "$WORK/good.conf" >"$WORK/nul.conf"
status=0
output=$(as_user pkexec "$HELPER" up <"$WORK/nul.conf" 2>&1 >/dev/null) || status=$?
[ "$status" -eq 1 ] || lab_fail "a NUL byte in DNS: the helper exited $status, not 1: $output"
[ "$output" = "Refused the tunnel configuration: line 4 holds a byte other than printable ASCII." ] ||
  lab_fail "a NUL byte in DNS: the helper said: $output"
! in_root test -e /marker || lab_fail "a NUL byte in DNS: a command of the configuration ran"
! lab_client_has_tunnel || lab_fail "a NUL byte in DNS: a tunnel came up"

lab_step "time of a connect without a prompt"
started=$(now_ms)
answer=$(as_user vpn-orvane-invoke connect '{"serverId":"lab-one"}') || lab_fail "connect failed: $answer"
connect_ms=$(($(now_ms) - started))
check_tunnel
started=$(now_ms)
as_user vpn-orvane-invoke disconnect >/dev/null || lab_fail "disconnect failed"
disconnect_ms=$(($(now_ms) - started))
started=$(now_ms)
as_user pkexec "$HELPER" up <"$WORK/good.conf" || lab_fail "the helper could not bring the saved configuration up"
helper_up_ms=$(($(now_ms) - started))
as_user pkexec "$HELPER" down || lab_fail "the helper could not take it down"
started=$(now_ms)
in_root "$HELPER" up <"$WORK/good.conf" || lab_fail "the helper could not bring the saved configuration up as root"
helper_up_root_ms=$(($(now_ms) - started))
in_root "$HELPER" down || lab_fail "the helper could not take it down as root"
in_root "$HELPER" down || lab_fail "down of a tunnel that is gone failed"
! lab_client_has_tunnel || lab_fail "the helper left the $LAB_CLIENT_IF interface"

lab_step "what polkitd asks of each kind of caller"
# The same pkexec run of the helper from each kind of login; only the active local one goes
# without the administrator's password, and every prompt names the action.
declare -A expected_prompts=([active]=0 [inactive]=1 [remote]=1 [none]=1)
prompts_by_login=""
for kind in active inactive remote none; do
  login_as "$kind"
  as_user_at_terminal sh -c "pkexec $HELPER down; exit \$?" || lab_fail "$kind: pkexec of the helper failed: $(terminal_text)"
  [ "$PROMPTS" = "${expected_prompts[$kind]}" ] ||
    lab_fail "$kind: $PROMPTS prompts, not ${expected_prompts[$kind]}: $(terminal_text)"
  [ "$PROMPTS" = 0 ] || check_prompt_text
  prompts_by_login+=" $kind $PROMPTS,"
done
# The whole road from a remote session: each connect and disconnect asks once.
login_as remote
started=$(now_ms)
as_user_at_terminal vpn-orvane-invoke connect '{"serverId":"lab-one"}' || lab_fail "connect failed: $(terminal_text)"
connect_prompted_ms=$(($(now_ms) - started))
terminal_text | grep -qx '{}' || lab_fail "connect answered: $(terminal_text)"
check_prompt_text
prompts_connect=$PROMPTS
check_tunnel
as_user_at_terminal vpn-orvane-invoke disconnect || lab_fail "disconnect failed: $(terminal_text)"
terminal_text | grep -qx '"disconnected"' || lab_fail "disconnect answered: $(terminal_text)"
check_prompt_text
prompts_disconnect=$PROMPTS
[ "$prompts_connect $prompts_disconnect" = "1 1" ] ||
  lab_fail "a remote session was asked $prompts_connect times to connect and $prompts_disconnect to disconnect, not once each"
! lab_client_has_tunnel || lab_fail "disconnect left the $LAB_CLIENT_IF interface"

lab_step "the administrator's rules that the README gives"
# The README's indented blocks that add a polkit rule, in order: a password always, then a group.
readme_rules() {
  awk '/^    polkit\.addRule\(/ { inside = 1; block = "" }
       inside { block = block substr($0, 5) "\n" }
       inside && /^    \}\);$/ { inside = 0; printf "%s%c", block, 0 }' "$tree/README.md"
}
mapfile -d '' readme_rule < <(readme_rules)
[ "${#readme_rule[@]}" = 2 ] || lab_fail "the README gives ${#readme_rule[@]} polkit rules, not 2"
[[ ${readme_rule[1]} == *"isInGroup(\"$RULES_GROUP\")"* ]] || lab_fail "the README's second rule names no group $RULES_GROUP"
login_as active
set_rules "${readme_rule[0]}"
as_user_at_terminal sh -c "pkexec $HELPER down; exit \$?" || lab_fail "with a password required: pkexec failed: $(terminal_text)"
[ "$PROMPTS" = 1 ] || lab_fail "with a password required, the active session was asked $PROMPTS times"
check_prompt_text
set_rules "${readme_rule[1]}"
status=0
as_user_at_terminal sh -c "pkexec $HELPER down; exit \$?" || status=$?
[ "$status" = 127 ] || lab_fail "outside the group, pkexec exited $status, not 127 (not authorized): $(terminal_text)"
[ "$PROMPTS" = 0 ] || lab_fail "outside the group, the user was asked for a password"
terminal_text | grep -q 'Not authorized' || lab_fail "outside the group, pkexec said: $(terminal_text)"
in_root groupadd "$RULES_GROUP"
in_root usermod -a -G "$RULES_GROUP" "$USER_NAME"
as_user_at_terminal sh -c "pkexec $HELPER down; exit \$?" || lab_fail "in the group: pkexec failed: $(terminal_text)"
[ "$PROMPTS" = 0 ] || lab_fail "in the group, the active session was asked for a password"
set_rules ""
in_root groupdel "$RULES_GROUP"

lab_step "with Debian's resolvconf in place of openresolv, the nameservers from before come back too"
(cd "$WORK" && apt-get -q download resolvconf >"$WORK/resolvconf.log" 2>&1) || lab_fail "could not fetch resolvconf: $(tail -n 3 "$WORK/resolvconf.log")"
cp "$WORK"/resolvconf_*.deb "$ROOT/root/resolvconf.deb"
in_root dpkg --purge --force-depends openresolv >>"$WORK/resolvconf.log" 2>&1 || lab_fail "could not remove openresolv"
# What its unit makes at boot, which this root never had.
in_root mkdir -p /run/resolvconf/interface
in_root env DEBIAN_FRONTEND=noninteractive dpkg -i /root/resolvconf.deb >>"$WORK/resolvconf.log" 2>&1 ||
  { cat "$WORK/resolvconf.log" >&2; lab_fail "could not install resolvconf"; }
login_as active
nameservers_before=$(nameservers)
answer=$(as_user vpn-orvane-invoke connect '{"serverId":"lab-one"}') || lab_fail "connect with resolvconf failed: $answer"
block_present || lab_fail "connect with resolvconf left no block"
answer=$(as_user vpn-orvane-invoke disconnect) || lab_fail "disconnect with resolvconf failed: $answer"
[ "$(nameservers)" = "$nameservers_before" ] ||
  lab_fail "with resolvconf, disconnect did not bring back the nameservers from before: $(in_root cat /etc/resolv.conf)"
! block_present || lab_fail "disconnect with resolvconf left the block"

lab_step "apt-get purge while connected takes the tunnel down and leaves nothing behind"
answer=$(as_user vpn-orvane-invoke connect '{"serverId":"lab-one"}') || lab_fail "connect failed: $answer"
lab_client_has_tunnel || lab_fail "connect left no $LAB_CLIENT_IF interface"
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q vpn-orvane >"$WORK/purge.log" 2>&1 ||
  { cat "$WORK/purge.log" >&2; lab_fail "apt-get purge failed"; }
! lab_client_has_tunnel || lab_fail "removing the package left the tunnel up"
! block_present || lab_fail "removing the package left the block"
! in_root test -e /run/vpn-orvane || lab_fail "purge left /run/vpn-orvane"
! in_root test -e /run/vpn-orvane-state || lab_fail "purge left /run/vpn-orvane-state"
! in_chroot dpkg-query -W -f='${Status}' vpn-orvane 2>/dev/null | grep -qv not-installed ||
  lab_fail "dpkg still knows vpn-orvane after the purge"
while IFS= read -r file; do
  [ -e "$ROOT$file" ] || [ -L "$ROOT$file" ] || continue
  # Folders that other packages share stay; nothing of our own may.
  [ -d "$ROOT$file" ] && [[ $file != *vpn-orvane* ]] && continue
  lab_fail "purge left $file"
done <"$WORK/files.txt"

[ "$(find /etc/polkit-1 /usr/share/polkit-1 -type f -exec sha256sum {} + 2>/dev/null | sort || true)" = "$polkit_before" ] ||
  lab_fail "the machine's polkit setup changed"

# The figures, for whoever reads the test's output.
lab_log "package $deb_name: $package_bytes bytes, installed size $installed_kib KiB"
lab_log "connect without a prompt: $connect_ms ms (vpn-orvane-invoke, service and helper); disconnect: $disconnect_ms ms"
lab_log "helper up through pkexec: $helper_up_ms ms; helper up as root directly: $helper_up_root_ms ms"
lab_log "connect from a remote session with its prompt answered at once: $connect_prompted_ms ms"
lab_log "prompts for pkexec of the helper by login:${prompts_by_login%,}"
lab_log "prompts from a remote session: connect $prompts_connect, disconnect $prompts_disconnect"
lab_step "passed"
