#!/usr/bin/env bash
# IKE and ESP together against charon: Debian's charon in a gateway
# namespace (198.18.57.2) runs ESP in UDP in userspace through
# kernel-libipsec (a TUN device; the kernel here has no ESP), tunnel mode,
# with a UDP echo on its port 1701; the probe in a client namespace
# (198.18.57.1) negotiates phase 1 and quick mode into the real data plane
# and, once both sides hold the pair, sends two inner UDP datagrams to port
# 1701. For each cipher and integrity pair: both echoes come back through
# RecvFromIPSec, charon counts the packets both ways, and a capture on the
# veth shows UDP 500 and 4500 only, never port 1701. (Inner fragments are
# not part of this table: charon's libipsec sends only the first fragment
# of a datagram larger than its TUN's MTU, its selectors naming ports that
# later fragments do not carry; reassembly meets a gateway that fragments in
# ipsec_probe_test.sh.)
# Needs root; skipped (77) with a reason otherwise.
#
#   ipsec_charon_peer_test.sh PROBE [CASE...]
set -euo pipefail
probe=$1
shift
only=("$@")
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: network namespaces need root"
  exit 77
fi
charon=/usr/lib/ipsec/charon
for tool in ip swanctl tshark dumpcap; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (scripts/setup installs it)"
    exit 77
  fi
done
if [ ! -x "$charon" ] || [ ! -e /usr/lib/ipsec/plugins/libstrongswan-kernel-libipsec.so ]; then
  echo "skipped: charon or its kernel-libipsec plugin is not installed (scripts/setup installs" \
    "strongswan-charon and libcharon-extra-plugins)"
  exit 77
fi
if [ ! -c /dev/net/tun ]; then
  echo "skipped: no /dev/net/tun for kernel-libipsec"
  exit 77
fi

ns_c="ispc$$"
ns_g="ispg$$"
tmp=$(mktemp -d /tmp/ipsec-charon-XXXXXX)
chmod 700 "$tmp"
pids=()
# Ends a background process (SIGTERM, or the signal given: the capture
# takes SIGINT to write out what it holds) and waits for it.
stop_pid() {  # pid [signal]
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill "-${2:-TERM}" "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  for ns in "$ns_c" "$ns_g"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

if ! ip netns add "$ns_c" 2>/dev/null; then
  echo "skipped: cannot create network namespaces here"
  exit 77
fi
ip netns add "$ns_g"
for ns in "$ns_c" "$ns_g"; do ip -n "$ns" link set lo up; done
# The pair is made inside the namespaces, never in the host's.
ip -n "$ns_c" link add "c$$" type veth peer name "g$$" netns "$ns_g"
ip -n "$ns_c" addr add 198.18.57.1/24 dev "c$$"
ip -n "$ns_g" addr add 198.18.57.2/24 dev "g$$"
ip -n "$ns_c" link set "c$$" up
ip -n "$ns_g" link set "g$$" up
# kernel-libipsec's packets come back on its TUN device.
ip netns exec "$ns_g" sysctl -qw net.ipv4.conf.all.rp_filter=0
ip netns exec "$ns_g" sysctl -qw net.ipv4.conf.default.rp_filter=0

psk="ipsec-peer-secret"
export STRONGSWAN_CONF="$tmp/strongswan.conf"
# The selectors are the two IKE peers themselves (allow_peer_ts); charon's
# own IKE and ESP-in-UDP packets carry fwmark 0x42 and so stay out of its
# routing table 220, which sends the rest to the peer through the TUN.
cat >"$STRONGSWAN_CONF" <<CONF
charon {
  load = random nonce openssl pem pkcs1 x509 pubkey sha1 sha2 md5 hmac aes des gmp kernel-libipsec kernel-netlink socket-default vici
  retransmit_tries = 1
  plugins {
    kernel-libipsec {
      allow_peer_ts = yes
    }
    kernel-netlink {
      fwmark = !0x42
    }
    socket-default {
      fwmark = 0x42
    }
    vici {
      socket = unix://$tmp/charon.vici
    }
  }
  filelog {
    charon {
      path = $tmp/charon.log
      default = 1
      ike = 2
      chd = 2
      cfg = 2
      flush_line = yes
    }
  }
}
swanctl {
  socket = unix://$tmp/charon.vici
}
CONF

case_name=""
fail() {
  echo "FAIL [$case_name]: $*"
  for f in out capture.out echo.err; do
    [ -f "$tmp/$f" ] && { echo "--- $f"; tail -n 30 "$tmp/$f"; }
  done
  echo "--- probe log (last lines)"; tail -n 60 "$tmp/log" 2>/dev/null || true
  echo "--- charon log (last lines)"; tail -n 60 "$tmp/charon.log" 2>/dev/null || true
  # Where the gateway's kernel may have taken ESP in UDP itself.
  echo "--- gateway xfrm counters"
  ip netns exec "$ns_g" cat /proc/net/xfrm_stat 2>/dev/null | grep -v '	0$' || true
  exit 1
}
# shellcheck source=capture_lib.sh
. "$(dirname "$0")/capture_lib.sh"
wait_for() {  # file regex n seconds
  local file=$1 re=$2 n=$3 secs=$4
  within "$secs" has_lines "$file" "$re" "$n" ||
    fail "no $n line(s) matching $re in $(basename "$file") within $secs s"
}
# True once the echo listens on port 1701; fails the test if it ended.
echo_bound() {
  kill -0 "$echo_pid" 2>/dev/null || fail "the echo ended: $(cat "$tmp/echo.err")"
  ip netns exec "$ns_g" ss -Hlun 'sport = :1701' | grep -q 1701
}
# True once charon holds the CHILD_SA and the route that takes the echoes
# back into the tunnel.
charon_installed() {
  swanctl --list-sas 2>/dev/null | grep -q "INSTALLED, TUNNEL-in-UDP" &&
    ip -n "$ns_g" route show table 220 2>/dev/null | grep -q '^198\.18\.57\.1 dev ipsec0 '
}

start_charon() {
  rm -f "$tmp/charon.log" "$tmp/charon.vici"
  ip netns exec "$ns_g" unshare -m sh -c \
    "mount -t tmpfs tmpfs /run && exec $charon" >/dev/null 2>&1 &
  charon_pid=$!
  pids+=("$charon_pid")
  within 30 test -S "$tmp/charon.vici" || fail "charon did not start within 30 s"
  swanctl --load-all --file "$tmp/swanctl.conf" >"$tmp/swanctl.out" 2>&1 ||
    fail "swanctl --load-all: $(cat "$tmp/swanctl.out")"
}

# case name, charon's ESP proposal, our ESP flag words (cipher, integrity)
run_case() {
  case_name=$1
  local esp=$2 flag1=$3 flag2=$4
  if [ ${#only[@]} -gt 0 ] && [[ ! " ${only[*]} " == *" $case_name "* ]]; then
    return 0
  fi
  rm -f "$tmp"/out "$tmp"/log "$tmp"/*.out "$tmp"/echo.err
  cat >"$tmp/swanctl.conf" <<CONF
connections {
  peer {
    version = 1
    local_addrs = 198.18.57.2
    remote_addrs = 198.18.57.1
    proposals = aes128-sha1-modp1024
    encap = yes
    local {
      auth = psk
      id = 198.18.57.2
    }
    remote {
      auth = psk
      id = 198.18.57.1
    }
    children {
      l2tp {
        mode = tunnel
        local_ts = 198.18.57.2/32[udp/1701]
        remote_ts = dynamic[udp]
        esp_proposals = $esp
      }
    }
  }
}
secrets {
  ike-peer {
    id-a = 198.18.57.2
    id-b = 198.18.57.1
    secret = "$psk"
  }
}
CONF
  cat >"$tmp/profile.json" <<JSON
{"lns_address": "198.18.57.2", "gateway_is_lns": 1, "ipsec": 1, "ike_auth_method": 1,
 "ike_hash": 2, "ike_cipher": 8, "phase1_mode": 2, "ike_id_type": 1, "dh_group": 2,
 "ike_sa_lifetime": 28800, "ipsec_sa_lifetime": 3600, "host_name": "probe",
 "esp_alg_flag1": $flag1, "esp_alg_flag2": $flag2}
JSON
  start_charon
  # The L2TP side of the gateway: an echo on its port 1701.
  ip netns exec "$ns_g" /usr/bin/python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("198.18.57.2", 1701))
s.settimeout(60)
for n in (1, 2):
    data, peer = s.recvfrom(65535)
    s.sendto(data, peer)
' 2>"$tmp/echo.err" &
  echo_pid=$!
  pids+=("$echo_pid")
  # The echo must be bound before the datagrams come: one that finds the port
  # closed is lost (the ICMP error has no SA to go back through).
  within 30 echo_bound || fail "the echo did not bind within 30 s"
  # dumpcap records the gateway's veth; tshark reads the file once dumpcap
  # has ended. A ping that dumpcap counts proves it runs.
  rm -f "$tmp/capture.pcapng" "$tmp/capture.out"
  HOME=$tmp ip netns exec "$ns_g" dumpcap -i "g$$" -w "$tmp/capture.pcapng" 2>"$tmp/capture.err" &
  cap_pid=$!
  pids+=("$cap_pid")
  prime_capture 198.18.57.2
  local primed
  primed=$(captured)

  printf 'psk=%s\n' "$psk" | ip netns exec "$ns_c" "$probe" --profile "$tmp/profile.json" \
    --local 198.18.57.1 --count 2 --size 100 --send-on-signal >"$tmp/out" 2>"$tmp/log" &
  probe_pid=$!
  pids+=("$probe_pid")
  wait_for "$tmp/out" '"event":"complete","local_port":[0-9]+' 1 40
  # Our side completes on sending the last quick-mode message; the
  # datagrams go once charon has installed its side too: the SA, and the
  # route through its TUN device that takes the echoes back into the tunnel
  # (without it an echo leaves in clear or nowhere).
  within 30 charon_installed ||
    fail "charon did not install the CHILD_SA and its route within 30 s"
  kill -USR1 "$probe_pid"
  wait_for "$tmp/out" '"event":"sent","rc":0,"payload":100' 2 10
  wait_for "$tmp/out" '"event":"recv",.*"sport":1701,.*"payload":100,' 2 20
  swanctl --list-sas >"$tmp/sas.out" 2>&1
  # Six main-mode and three quick-mode messages, our two packets and the
  # two echoes: all are in the file before dumpcap stops.
  capture_reaches_marker 198.18.57.2
  stop_pid "$probe_pid"
  stop_pid "$echo_pid"
  stop_pid "$cap_pid" INT
  stop_pid "$charon_pid"
  HOME=$tmp tshark -r "$tmp/capture.pcapng" -n -T fields -e ip.proto -e frame.len -e udp.srcport \
    -e udp.dstport >"$tmp/capture.out" 2>/dev/null || fail "tshark could not read the capture"
  [ "$(count "$tmp/capture.out" '^17	')" -ge 13 ] ||
    fail "fewer than 13 UDP packets in the capture (dumpcap counted $(captured), $primed before the probe)"

  grep -q '"event":"stopped"' "$tmp/out" || fail "probe did not stop cleanly"
  [ "$(count "$tmp/out" '"event":"recv","len":128,"told":128,"frag":(0|16384),"cksum_ok":true,"sport":1701,"dport":[0-9]+,"payload":100,')" -eq 2 ] ||
    fail "unexpected deliveries"
  [ "$(count "$tmp/out" '"event":"recv"')" -eq 2 ] || fail "unexpected deliveries"
  grep -q "INSTALLED, TUNNEL-in-UDP" "$tmp/sas.out" || fail "no CHILD_SA: $(cat "$tmp/sas.out")"
  # charon counted our two datagrams in and its two echoes out.
  grep -q -E '^ +in  [0-9a-f]+, +[1-9][0-9]* bytes, +2 packets' "$tmp/sas.out" ||
    fail "charon's inbound count: $(grep -E '^ +in ' "$tmp/sas.out")"
  grep -q -E '^ +out [0-9a-f]+, +[1-9][0-9]* bytes, +2 packets' "$tmp/sas.out" ||
    fail "charon's outbound count: $(grep -E '^ +out ' "$tmp/sas.out")"
  # On the wire: UDP 500 and 4500 only, never the L2TP port.
  local udp
  udp=$(count "$tmp/capture.out" '^17	')
  [ "$(count "$tmp/capture.out" '^17	[0-9]+	(5524	4500|4500	5524|1524	500|500	1524)$')" -eq "$udp" ] ||
    fail "UDP other than IKE and ESP in UDP on the wire"
  if grep -q -F "$psk" "$tmp/out" "$tmp/log"; then
    fail "the secret reached the output"
  fi
  if grep -q "Sanitizer" "$tmp/log"; then
    fail "sanitizer report: $(grep -A20 Sanitizer "$tmp/log" | head -40)"
  fi
  echo "ok: $case_name"
}

run_case aes128-sha1 aes128-sha1 $((1 << 30)) $((1 << 17))
run_case aes128-sha256 aes128-sha256 $((1 << 30)) $((1 << 19))
run_case aes128-md5 aes128-md5 $((1 << 30)) $((1 << 16))
run_case aes256-sha1 aes256-sha1 $(((1 << 30) | (2 << 12))) $((1 << 17))
run_case aes256-sha256 aes256-sha256 $(((1 << 30) | (2 << 12))) $((1 << 19))
run_case aes256-md5 aes256-md5 $(((1 << 30) | (2 << 12))) $((1 << 16))
run_case 3des-sha1 3des-sha1 $((1 << 24)) $((1 << 17))
run_case 3des-sha256 3des-sha256 $((1 << 24)) $((1 << 19))
run_case 3des-md5 3des-md5 $((1 << 24)) $((1 << 16))
