# shellcheck shell=bash disable=SC2034 # read by scripts/desktop-lab
# The booted-desktop lab's scenarios, in the order they run: NAME:what it does. Each NAME is a
# function scenario_NAME of scripts/desktop-lab.
DESKTOP_SCENARIOS=(
  "parts:the helper's own steps under strace, a first connect after the boot (cold) and a second (warm)"
  "session:connect and disconnect from the active session (no prompt), timed by parts beside a bare wg-quick"
  "outside:connect and disconnect from outside any session (pkexec asks the administrator)"
  "names:names of the internet, the LAN (nas.home.lan) and single labels, connected and after"
  "flap:link down and up (QMP set_link) while connected, then the names"
  "suspend:suspend to RAM and resume (QMP) while connected, then the names"
  "dhcp:a DHCP change of address and DNS server while connected, then the names"
  "rewrite:NetworkManager rewrites resolv.conf (reload) while connected, then the names"
  "hostile:a LAN handing out the search domain com too: a .com name, LAN names, a flap, no public name to the LAN"
  "switch:a switch of location while connected"
  "reboot:reboot while connected, the start hook, then a new connect"
)
