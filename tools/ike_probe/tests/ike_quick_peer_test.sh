#!/usr/bin/env bash
# Quick mode against a real responder: Debian's charon in a gateway
# namespace (198.18.56.2) installs its CHILD_SA through kernel-libipsec
# (ESP in UDP over a TUN device; the kernel here has no ESP), the probe in
# a client namespace (198.18.56.1) runs phase 1 and quick mode with the
# PF_KEY glue and a stub data plane that prints every request. charon
# forces UDP encapsulation, so both ends use port 4500.
# Needs root; skipped (77) with a reason otherwise.
#
#   ike_quick_peer_test.sh PROBE [CASE...]
set -euo pipefail
probe=$1
shift
only=("$@")
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: network namespaces need root"
  exit 77
fi
charon=/usr/lib/ipsec/charon
for tool in ip swanctl; do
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

ns_c="iqc$$"
ns_g="iqg$$"
tmp=$(mktemp -d /tmp/ike-quick-XXXXXX)
chmod 700 "$tmp"
probe_pid=""
charon_pid=""
stop_pid() {  # pid
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  stop_pid "$probe_pid"
  stop_pid "$charon_pid"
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
ip link add "c$$" type veth peer name "g$$"
ip link set "c$$" netns "$ns_c"
ip link set "g$$" netns "$ns_g"
ip -n "$ns_c" addr add 198.18.56.1/24 dev "c$$"
ip -n "$ns_g" addr add 198.18.56.2/24 dev "g$$"
ip -n "$ns_c" link set "c$$" up
ip -n "$ns_g" link set "g$$" up
# kernel-libipsec's packets come back on its TUN device.
ip netns exec "$ns_g" sysctl -qw net.ipv4.conf.all.rp_filter=0
ip netns exec "$ns_g" sysctl -qw net.ipv4.conf.default.rp_filter=0

psk="quick-peer-secret"
export STRONGSWAN_CONF="$tmp/strongswan.conf"
cat >"$STRONGSWAN_CONF" <<CONF
charon {
  load = random nonce openssl pem pkcs1 x509 pubkey sha1 sha2 md5 hmac aes des gmp kernel-libipsec kernel-netlink socket-default vici
  install_routes = no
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

fail() {
  echo "FAIL [$case_name]: $*"
  echo "--- probe output"; cat "$tmp/out" 2>/dev/null || true
  echo "--- probe log (last lines)"; tail -n 60 "$tmp/log" 2>/dev/null || true
  echo "--- charon log (last lines)"; tail -n 80 "$tmp/charon.log" 2>/dev/null || true
  exit 1
}

start_charon() {
  rm -f "$tmp/charon.log" "$tmp/charon.vici"
  ip netns exec "$ns_g" unshare -m sh -c \
    "mount -t tmpfs tmpfs /run && exec $charon" >/dev/null 2>&1 &
  charon_pid=$!
  for _ in $(seq 1 100); do
    [ -S "$tmp/charon.vici" ] && break
    sleep 0.1
  done
  [ -S "$tmp/charon.vici" ] || fail "charon did not start"
  swanctl --load-all --file "$tmp/swanctl.conf" >"$tmp/swanctl.out" 2>&1 ||
    fail "swanctl --load-all: $(cat "$tmp/swanctl.out")"
}

wait_out() {  # regex seconds
  local re=$1 secs=$2
  for _ in $(seq 1 $((secs * 10))); do
    if grep -q -E "$re" "$tmp/out" 2>/dev/null; then
      return 0
    fi
    if ! kill -0 "$probe_pid" 2>/dev/null; then
      grep -q -E "$re" "$tmp/out" 2>/dev/null && return 0
      fail "probe ended while waiting for $re"
    fi
    sleep 0.1
  done
  fail "no line matching $re within $secs s"
}

# Fields: spi_size, pfs (0 or a group), esp (charon's ESP proposal),
# expect complete|CODE, within (seconds).
run_case() {
  case_name=$1
  if [ ${#only[@]} -gt 0 ] && [[ ! " ${only[*]} " =~ " $case_name " ]]; then
    return 0
  fi
  cat >"$tmp/swanctl.conf" <<CONF
connections {
  peer {
    version = 1
    local_addrs = 198.18.56.2
    remote_addrs = 198.18.56.1
    proposals = aes128-sha1-modp1024
    encap = yes
    local {
      auth = psk
      id = 198.18.56.2
    }
    remote {
      auth = psk
      id = 198.18.56.1
    }
    children {
      l2tp {
        mode = tunnel
        local_ts = 198.18.56.2/32[udp/1701]
        remote_ts = dynamic[udp]
        esp_proposals = $esp
      }
    }
  }
}
secrets {
  ike-peer {
    id-a = 198.18.56.2
    id-b = 198.18.56.1
    secret = "$psk"
  }
}
CONF
  cat >"$tmp/profile.json" <<JSON
{"lns_address": "198.18.56.2", "gateway_is_lns": 1, "ipsec": 1, "ike_auth_method": 1,
 "ike_hash": 2, "ike_cipher": 8, "phase1_mode": 2, "ike_id_type": 1, "dh_group": 2,
 "ike_sa_lifetime": 28800, "ipsec_sa_lifetime": 3600, "host_name": "probe"}
JSON
  start_charon
  rm -f "$tmp/out" "$tmp/log"
  printf 'psk=%s\n' "$psk" | ip netns exec "$ns_c" "$probe" --profile "$tmp/profile.json" \
    --secrets - --local 198.18.56.1 --quick --spi-size "$spi_size" --pfs "$pfs" \
    >"$tmp/out" 2>"$tmp/log" &
  probe_pid=$!
  if [ "$expect" = complete ]; then
    wait_out '"event":"complete"' "$within"
    swanctl --list-sas >"$tmp/sas" 2>&1
    grep -q "INSTALLED, TUNNEL-in-UDP" "$tmp/sas" || fail "charon shows no installed CHILD_SA: $(cat "$tmp/sas")"
    # Our SAs, in the order the data plane gets them.
    local order
    order=$(grep -o '"event":"pfkey","type":[0-9]' "$tmp/out" | grep -o '[0-9]$' | tr -d '\n')
    [ "$order" = 51144 ] || fail "PF_KEY order $order, expected crypto map, add out, add in, fill in, fill out"
    grep '"type":1,' "$tmp/out" | grep -q -v '"flags":512,' && fail "an add without UDP tunnel mode"
    grep '"type":4,' "$tmp/out" | grep -q -v '"port":4500,' && fail "a fill without port 4500"
    # The SPIs are charon's crossed over: our outbound SA is its inbound one.
    local out_spi in_spi
    out_spi=$(grep '"type":1,' "$tmp/out" | sed -n '1s/.*"spi":"\([0-9a-f]*\)".*/\1/p')
    in_spi=$(grep '"type":1,' "$tmp/out" | sed -n '2s/.*"spi":"\([0-9a-f]*\)".*/\1/p')
    grep -q -E "^ +in  $out_spi," "$tmp/sas" && grep -q -E "^ +out $in_spi," "$tmp/sas" ||
      fail "SPIs ours out $out_spi in $in_spi, charon: $(grep -E '^ +(in|out) ' "$tmp/sas")"
    local port
    port=$(sed -n 's/.*"event":"complete","local_port":\([0-9]*\).*/\1/p' "$tmp/out")
    grep -q "remote 198.18.56.1/32\[udp/$port\]" "$tmp/sas" ||
      fail "charon's remote selector lacks our L2TP port $port: $(cat "$tmp/sas")"
    if [ "$pfs" != 0 ]; then
      grep -q "ESP:AES_CBC-128/HMAC_SHA1_96/MODP_1024" "$tmp/sas" || fail "no PFS group in the CHILD_SA: $(cat "$tmp/sas")"
    fi
  else
    wait_out "\"event\":\"error\",\"code\":\"$expect\"" "$within"
    grep -q "invalid SPI length in ESP proposal" "$tmp/charon.log" ||
      fail "charon did not refuse the SPI length"
  fi
  if grep -q -F "$psk" "$tmp/out" "$tmp/log"; then
    fail "the secret reached the output"
  fi
  stop_pid "$probe_pid"
  probe_pid=""
  stop_pid "$charon_pid"
  charon_pid=""
  if grep -q "Sanitizer" "$tmp/log"; then
    fail "sanitizer report: $(grep -A20 Sanitizer "$tmp/log" | head -40)"
  fi
  echo "ok: $case_name"
}

spi_size=4 pfs=0 esp=aes128-sha1 expect=complete within=30
run_case quick-spi4
spi_size=4 pfs=2 esp=aes128-sha1-modp1024
run_case quick-pfs2
# Eight-byte SPIs (the size this client offers by default) are refused by
# charon; the quick mode dies unanswered and reports 0x80011.
spi_size=8 pfs=0 esp=aes128-sha1 expect=0x80011 within=75
run_case quick-spi8-refused
