# shellcheck shell=bash disable=SC2034 # read by scripts/desktop-lab
# The desktop images of the booted-desktop lab: what mmdebstrap installs, per variant, and the
# setup run inside each root (image-setup.sh). Sourced by scripts/desktop-lab. A change to this
# file or to image-setup.sh makes a new image: its cache key is their hash.

DESKTOP_SUITE=bookworm
# Every variant: a booted Debian 12 with a kernel, systemd and logind sessions, NetworkManager,
# polkit and pkexec, the tunnel's tools, the names' tools, and what the package's programs link
# (the window's libraries too, so that apt installs the package offline inside the VM).
DESKTOP_PACKAGES=(
  linux-image-amd64 initramfs-tools systemd-sysv libpam-systemd dbus udev kmod login passwd sudo
  network-manager polkitd pkexec nftables wireguard-tools iproute2 procps psmisc util-linux
  dnsutils curl ca-certificates python3
  libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libbrotli1 libgdk-pixbuf-2.0-0
)
# NAME:PACKAGES:what it is. rc-manager goes to NetworkManager.conf (image-setup.sh).
DESKTOP_VARIANTS=(
  "resolved:systemd-resolved:NetworkManager with systemd-resolved (stub in resolv.conf)"
  "openresolv:openresolv:NetworkManager handing DNS to openresolv"
  "rcfile:openresolv:NetworkManager with rc-manager=file, openresolv installed"
)
# The users of the image: the person at the machine (auto-logged in on tty1) and the
# administrator whose password pkexec asks outside the active session.
DESKTOP_USER=desk
DESKTOP_ADMIN="admin"
DESKTOP_ADMIN_PASSWORD=Orvane-Desk-Admin-7
