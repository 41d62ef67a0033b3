#!/bin/sh
# Debian's dhclient on a client's LAN link for the end-to-end tests, with
# Debian's /sbin/dhclient-script, kept off the machine's own files.
#
# Usage (as root, inside the client's network namespace):
#   unshare --mount --uts --propagation private \
#     sh lan-dhclient.sh FOLDER RESOLV_CONF LINK
#
# dhclient-script writes the resolver into /etc/resolv.conf through a
# temporary file beside it (/etc/resolv.conf.dhclient-new.PID), may set the
# host name, and sources every hook under /etc/dhcp (Debian's timesyncd hook
# removes the machine's own NTP settings under /run and restarts
# systemd-timesyncd). Here, in the mount and UTS namespaces unshare made:
#   - /etc is an overlay whose writes land in a tmpfs of this namespace, so
#     the temporary file never reaches the machine's /etc;
#   - RESOLV_CONF (the test's file, the one pelkvpnd sees as
#     /etc/resolv.conf) is bound over /etc/resolv.conf, and the script's
#     "cat new > /etc/resolv.conf" writes it in place;
#   - /etc/dhcp is FOLDER/dhcp: dhclient.conf and, as the only hook, a copy
#     of Debian's rfc3442-classless-routes (the classless static routes of
#     option 121, added at BOUND and REBOOT);
#   - a host name from the server would change only this UTS namespace.
# dhclient stays in the foreground (-d) with its lease and pid files in
# FOLDER; SIGTERM ends it without a release, the lease left on the link.
set -eu

[ $# -eq 3 ] || { echo "usage: $0 FOLDER RESOLV_CONF LINK" >&2; exit 64; }
folder=$1
resolv=$2
link=$3
hook=/etc/dhcp/dhclient-exit-hooks.d/rfc3442-classless-routes

[ -f "$hook" ] || { echo "$0: $hook missing (isc-dhcp-client)" >&2; exit 1; }
mkdir -p "$folder/dhcp/dhclient-enter-hooks.d" "$folder/dhcp/dhclient-exit-hooks.d" \
  "$folder/etc-rw"
cp "$hook" "$folder/dhcp/dhclient-exit-hooks.d/"
cat >"$folder/dhcp/dhclient.conf" <<'EOF'
option rfc3442-classless-static-routes code 121 = array of unsigned integer 8;
request subnet-mask, broadcast-address, routers, domain-name,
	domain-name-servers, domain-search, interface-mtu,
	rfc3442-classless-static-routes;
EOF

mount -t tmpfs -o mode=0700 pelk-e2e-etc "$folder/etc-rw"
mkdir "$folder/etc-rw/upper" "$folder/etc-rw/work"
mount -t overlay -o "lowerdir=/etc,upperdir=$folder/etc-rw/upper,workdir=$folder/etc-rw/work" \
  pelk-e2e-etc /etc
mount --bind "$folder/dhcp" /etc/dhcp
mount --bind "$resolv" /etc/resolv.conf
hostname pelk-e2e-client

exec /usr/sbin/dhclient -d -v -4 -cf /etc/dhcp/dhclient.conf \
  -lf "$folder/dhclient.leases" -pf "$folder/dhclient.pid" \
  -sf /sbin/dhclient-script "$link"
