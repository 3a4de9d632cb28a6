#!/bin/sh
# Runs inside a fresh desktop root (chroot, not booted): users, autologins, NetworkManager's
# resolver setup, the disk's mount. Use: image-setup.sh VARIANT USER ADMIN ADMIN_PASSWORD
set -eu
variant=$1 user=$2 admin=$3 admin_password=$4

echo orvane-desk >/etc/hostname
printf '127.0.0.1 localhost\n127.0.1.1 orvane-desk\n::1 localhost\n' >/etc/hosts
printf '/dev/vda / ext4 rw,errors=remount-ro 0 1\nLABEL=orvanelab /mnt/lab ext4 ro,nofail 0 0\n' >/etc/fstab
mkdir -p /mnt/lab

# The person at the machine, auto-logged in on tty1 (logind makes that the active seat0
# session), and an administrator (group sudo, polkit's administrators on Debian).
useradd --create-home --shell /bin/bash "$user"
useradd --create-home --shell /bin/bash --groups sudo "$admin"
echo "$admin:$admin_password" | chpasswd
passwd --delete root >/dev/null

mkdir -p /etc/systemd/system/getty@tty1.service.d /etc/systemd/system/serial-getty@ttyS0.service.d
cat >/etc/systemd/system/getty@tty1.service.d/autologin.conf <<UNIT
[Service]
ExecStart=
ExecStart=-/sbin/agetty --autologin $user --noclear %I \$TERM
UNIT
# Root on the serial line: the lab's control line.
cat >/etc/systemd/system/serial-getty@ttyS0.service.d/autologin.conf <<'UNIT'
[Service]
ExecStart=
ExecStart=-/sbin/agetty --autologin root --keep-baud 115200 %I dumb
UNIT
systemctl enable serial-getty@ttyS0.service >/dev/null 2>&1 || true

# The session's own loop runs the jobs the lab gives it, inside the tty1 session.
cat >>"/home/$user/.profile" <<'PROFILE'
if [ "$(tty)" = /dev/tty1 ] && [ -x /mnt/lab/session-runner.sh ]; then
  exec /mnt/lab/session-runner.sh
fi
PROFILE

mkdir -p /etc/NetworkManager/conf.d
case "$variant" in
  resolved)
    printf '[main]\ndns=systemd-resolved\n' >/etc/NetworkManager/conf.d/50-orvane-lab.conf
    ln -sf ../run/systemd/resolve/stub-resolv.conf /etc/resolv.conf
    systemctl enable systemd-resolved.service >/dev/null 2>&1 || true
    ;;
  openresolv)
    printf '[main]\ndns=default\nrc-manager=resolvconf\n' >/etc/NetworkManager/conf.d/50-orvane-lab.conf
    rm -f /etc/resolv.conf && : >/etc/resolv.conf
    ;;
  rcfile)
    printf '[main]\ndns=default\nrc-manager=file\n' >/etc/NetworkManager/conf.d/50-orvane-lab.conf
    rm -f /etc/resolv.conf && : >/etc/resolv.conf
    ;;
  *) echo "image-setup: unknown variant $variant" >&2; exit 2 ;;
esac
# Ethernet is NetworkManager's: no ifupdown entry for it.
rm -f /etc/network/interfaces.d/* 2>/dev/null || true
systemctl enable NetworkManager.service >/dev/null 2>&1 || true
apt-get clean
