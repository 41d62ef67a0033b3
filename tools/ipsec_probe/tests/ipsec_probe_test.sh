#!/usr/bin/env bash
# The data plane and its task adapter on real sockets against a gateway on
# scapy: the probe runs in one network namespace (198.18.53.1), the gateway
# in another (198.18.53.2), joined by a veth pair. For each cipher and
# integrity pair: two inner UDP datagrams leave the probe through
# IPSEC_ProcessDataDown as ESP in UDP 4500, the gateway opens them and
# answers each, and sends a 3000-byte datagram in three fragments; the probe
# prints what RecvFromIPSec handed up (both answers and the datagram,
# reassembled, once). A capture on the veth shows UDP 4500 only, nothing on
# 1701, and tshark opens the probe's packets with their keys and a good ICV.
# Needs root; skipped (77) with a reason otherwise.
set -euo pipefail
probe=$1
gateway=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: network namespaces need root"
  exit 77
fi
for tool in ip tshark dumpcap /usr/bin/python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (scripts/setup installs it)"
    exit 77
  fi
done
if ! /usr/bin/python3 -c 'import scapy.layers.ipsec' 2>/dev/null; then
  echo "skipped: python3-scapy is not installed (scripts/setup installs it)"
  exit 77
fi

ns_c="ipspc$$"
ns_g="ipspg$$"
veth_c="isc$$"
veth_g="isg$$"
tmp=$(mktemp -d /tmp/ipsec-probe-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  ip netns del "$ns_c" 2>/dev/null || true
  ip netns del "$ns_g" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

if ! ip netns add "$ns_c" 2>/dev/null; then
  echo "skipped: cannot create network namespaces here"
  exit 77
fi
ip netns add "$ns_g"
# The pair is made inside the namespaces, never in the host's.
ip -n "$ns_c" link add "$veth_c" type veth peer name "$veth_g" netns "$ns_g"
ip -n "$ns_c" addr add 198.18.53.1/24 dev "$veth_c"
ip -n "$ns_g" addr add 198.18.53.2/24 dev "$veth_g"
for ns in "$ns_c" "$ns_g"; do ip -n "$ns" link set lo up; done
ip -n "$ns_c" link set "$veth_c" up
ip -n "$ns_g" link set "$veth_g" up

hex() {  # n random bytes as hex
  head -c "$1" /dev/urandom | od -An -tx1 | tr -d ' \n'
}
fail() {
  echo "FAIL ($suite): $*"
  for f in probe.out gateway.out capture.out capture.err; do
    [ -f "$tmp/$f" ] && { echo "--- $f"; tail -n 30 "$tmp/$f"; }
  done
  [ -f "$tmp/probe.log" ] && { echo "--- probe log (last lines)"; tail -n 30 "$tmp/probe.log"; }
  exit 1
}
# Waits (up to 30 s) until file holds at least n lines matching re.
wait_for() {
  local file=$1 re=$2 n=${3:-1}
  within 30 has_lines "$file" "$re" "$n" ||
    fail "no $n line(s) matching $re in $(basename "$file") within 30 s"
}
# shellcheck source=capture_lib.sh
. "$(dirname "$0")/capture_lib.sh"
stop() {
  local pid=$1
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# suite name, enc, auth, key bytes, integrity key bytes, tshark cipher, tshark integrity
suites=(
  "aes128 sha1 16 20 AES-CBC_[RFC3602] HMAC-SHA-1-96_[RFC2404]"
  "aes128 sha256 16 32 AES-CBC_[RFC3602] HMAC-SHA-256-128_[RFC4868]"
  "aes128 md5 16 16 AES-CBC_[RFC3602] HMAC-MD5-96_[RFC2403]"
  "aes256 sha1 32 20 AES-CBC_[RFC3602] HMAC-SHA-1-96_[RFC2404]"
  "aes256 sha256 32 32 AES-CBC_[RFC3602] HMAC-SHA-256-128_[RFC4868]"
  "aes256 md5 32 16 AES-CBC_[RFC3602] HMAC-MD5-96_[RFC2403]"
  "3des sha1 24 20 TripleDES-CBC_[RFC2451] HMAC-SHA-1-96_[RFC2404]"
  "3des sha256 24 32 TripleDES-CBC_[RFC2451] HMAC-SHA-256-128_[RFC4868]"
  "3des md5 24 16 TripleDES-CBC_[RFC2451] HMAC-MD5-96_[RFC2403]"
)
n=0
for row in "${suites[@]}"; do
  read -r enc auth klen alen t_enc t_auth <<<"$row"
  suite="$enc-$auth"
  n=$((n + 1))
  rm -f "$tmp"/*.out "$tmp"/*.log "$tmp"/*.pcap "$tmp"/*.err
  out_spi=$((0x51000000 + n))
  in_spi=$((0x52000000 + n))
  out_enc=$(hex "$klen")
  out_auth=$(hex "$alen")
  keys="enc=$enc
auth=$auth
out_spi=$out_spi
in_spi=$in_spi
out_enc_key=$out_enc
out_auth_key=$out_auth
in_enc_key=$(hex "$klen")
in_auth_key=$(hex "$alen")"

  # dumpcap records the gateway's veth; tshark opens the probe's packets with
  # their keys once dumpcap has ended. A ping that dumpcap counts proves it
  # runs.
  sa="\"IPv4\",\"198.18.53.1\",\"198.18.53.2\",\"$(printf '0x%08x' "$out_spi")\",\"${t_enc//_/ }\",\"0x$out_enc\",\"${t_auth//_/ }\",\"0x$out_auth\""
  rm -f "$tmp/capture.pcapng" "$tmp/capture.out"
  HOME=$tmp ip netns exec "$ns_g" dumpcap -i "$veth_g" -w "$tmp/capture.pcapng" \
    2>"$tmp/capture.err" &
  capture=$!
  pids+=("$capture")
  prime_capture 198.18.53.2
  primed=$(captured)
  printf '%s\n' "$keys" | ip netns exec "$ns_g" "$gateway" 198.18.53.2 198.18.53.1 2 \
    >"$tmp/gateway.out" 2>"$tmp/gateway.err" &
  gateway_pid=$!
  pids+=("$gateway_pid")
  wait_for "$tmp/gateway.out" '"event":"listening"'
  printf '%s\n' "$keys" | ip netns exec "$ns_c" "$probe" --local 198.18.53.1 \
    --peer 198.18.53.2 --count 2 --size 100 >"$tmp/probe.out" 2>"$tmp/probe.log" &
  probe_pid=$!
  pids+=("$probe_pid")

  wait_for "$tmp/probe.out" '"event":"ready","ok":true'
  wait_for "$tmp/probe.out" '"event":"sent","rc":0,"payload":100' 2
  wait_for "$tmp/gateway.out" '"event":"done","opened":2'
  [ "$(count "$tmp/gateway.out" '"event":"opened","src":"198.18.53.1","dst":"198.18.53.2","sport":1701,"dport":1701,"payload":100,"from_port":5524')" -eq 2 ] ||
    fail "the gateway did not open both datagrams"
  [ "$(count "$tmp/gateway.out" '"event":"refused"')" -eq 0 ] || fail "the gateway refused a packet"
  wait_for "$tmp/probe.out" '"event":"recv",.*"payload":3000,'
  wait_for "$tmp/probe.out" '"event":"recv",.*"payload":100,' 2
  # Two packets out, two answers and three fragments back: all are in the
  # file before dumpcap stops.
  capture_reaches_marker 198.18.53.2
  stop "$probe_pid"
  stop "$gateway_pid"
  stop "$capture"
  HOME=$tmp tshark -r "$tmp/capture.pcapng" -n -o esp.enable_encryption_decode:TRUE \
    -o esp.enable_authentication_check:TRUE -o "uat:esp_sa:$sa" -T fields -e ip.proto \
    -e udp.srcport -e udp.dstport -e esp.spi -e esp.icv_good >"$tmp/capture.out" \
    2>>"$tmp/capture.err" || fail "tshark could not read the capture"
  [ "$(count "$tmp/capture.out" '^17(,17)?	')" -ge 7 ] ||
    fail "fewer than 7 UDP packets in the capture (dumpcap counted $(captured), $primed before the probe)"
  grep -q '"event":"stopped"' "$tmp/probe.out" || fail "probe did not stop cleanly"
  if grep -q "Sanitizer" "$tmp/probe.log"; then
    fail "sanitizer report: $(grep -A20 Sanitizer "$tmp/probe.log" | head -40)"
  fi
  for k in "$out_enc" "$out_auth"; do
    if grep -q -F "$k" "$tmp/probe.out" "$tmp/probe.log"; then
      fail "a key reached the probe's output"
    fi
  done
  # Exactly the two answers and the datagram, whole, each once.
  [ "$(count "$tmp/probe.out" '"event":"recv"')" -eq 3 ] || fail "unexpected deliveries"
  [ "$(count "$tmp/probe.out" '"event":"recv","len":3028,"told":3028,"frag":0,"cksum_ok":true,"sport":1701,"dport":1701,"payload":3000,')" -eq 1 ] ||
    fail "the 3000-byte datagram did not arrive whole once"
  [ "$(count "$tmp/probe.out" '"event":"recv","len":128,"told":128,"frag":0,"cksum_ok":true,"sport":1701,"dport":1701,"payload":100,')" -eq 2 ] ||
    fail "the answers did not arrive"

  # On the wire: UDP 4500 only (both ways), never the L2TP port in the
  # clear; the probe's two packets open with a good ICV to the inner
  # datagram between the L2TP ports (the ports show outer first, inner
  # second).
  udp_lines=$(count "$tmp/capture.out" '^17(,17)?	')
  [ "$(count "$tmp/capture.out" '^17(,17)?	(5524(,1701)?	4500|4500	5524)')" -eq "$udp_lines" ] ||
    fail "UDP other than 4500 on the wire"
  [ "$(count "$tmp/capture.out" '^17(,17)?	(1701|[0-9]+	1701)')" -eq 0 ] ||
    fail "UDP 1701 seen in the clear"
  [ "$(count "$tmp/capture.out" "^17,17	5524,1701	4500,1701	$(printf '0x%08x' "$out_spi")	1\$")" -eq 2 ] ||
    fail "tshark did not open the probe's packets with a good ICV"
  echo "ipsec probe: $suite checked"
done
echo "ipsec probe: ${#suites[@]} suites against the scapy gateway"
