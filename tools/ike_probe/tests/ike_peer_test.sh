#!/usr/bin/env bash
# The IKE's sockets against a real sender: the probe runs in one network
# namespace (198.18.48.1), socat sends from the peer's ports 4500 and 500 in
# another (198.18.48.2), joined by a veth pair. Checks the UDP 4500 framing
# (marker alone dropped, marker plus one byte reaching the IKE, ESP in UDP
# handed to data-plane slot 0 as IPv4 with identifications 1000, 1001, ...
# and a valid checksum, an oversize datagram dropped) and a short datagram
# on UDP 500. Needs root; skipped (77) with a reason otherwise.
set -euo pipefail
probe=$1
. "$(dirname "${BASH_SOURCE[0]}")/lib/charon_world.sh"
require_root
require_tools ip socat

world_init ike-peer
world_namespaces ikep c g
world_link "$ns_c" "ikc$$" 198.18.48.1/24 "$ns_g" "ikg$$" 198.18.48.2/24

cat >"$tmp/profile.json" <<'JSON'
{"lns_address": "198.18.48.2", "gateway_is_lns": 1, "ipsec": 1, "ike_auth_method": 1,
 "ike_hash": 2, "ike_cipher": 7, "phase1_mode": 2, "ike_id_type": 1, "dh_group": 2,
 "ike_sa_lifetime": 28800, "ipsec_sa_lifetime": 3600, "host_name": "probe"}
JSON

# The secret goes in on standard input, never on the command line.
printf 'psk=peer-test-key\n' | ip netns exec "$ns_c" "$probe" --profile "$tmp/profile.json" \
  --secrets - --local 198.18.48.1 >"$tmp/out" 2>"$tmp/log" &
probe_pid=$!

# Waits (up to 20 s) until the output holds at least n lines matching re.
wait_for() {
  local re=$1 n=${2:-1}
  within 20 out_lines "$re" "$n" || fail "no $n line(s) matching $re within 20 s"
}
# True once the output holds n lines matching re; fails the test when the
# probe ended.
out_lines() {  # re n
  [ "$(grep -c -E "$1" "$tmp/out" || true)" -ge "$2" ] && return 0
  kill -0 "$probe_pid" 2>/dev/null || fail "probe ended while waiting for $1"
  return 1
}
send() {  # file, source port, destination port
  ip netns exec "$ns_g" socat -u "OPEN:$1" "UDP4-SENDTO:198.18.48.1:$3,sourceport=$2"
}

wait_for '"event":"ready","init":0,"psk_left_in_config":false'

printf '\0\0\0\0' >"$tmp/marker"
printf '\0\0\0\0\x01' >"$tmp/marker1"
printf '\xff' >"$tmp/ff"
head -c 2048 /dev/zero | tr '\0' '\253' >"$tmp/d2048"
head -c 2049 /dev/zero | tr '\0' '\253' >"$tmp/d2049"
head -c 27 /dev/zero | tr '\0' '\001' >"$tmp/d27"

send "$tmp/marker" 4500 5524
send "$tmp/marker1" 4500 5524
# The marker alone is dropped; the one byte behind the marker is a 1-byte
# IKE message, refused as UNEQUAL_PAYLOAD_LENGTHS.
wait_for '"event":"notify","type":30' 1
send "$tmp/ff" 4500 5524
wait_for '"event":"esp","len":21,"hlen":20,"id":1000,"proto":50,"ttl":127,"total":21,"cksum_ok":true,"src":"198.18.48.2","dst":"198.18.48.1"'
send "$tmp/d2048" 4500 5524
wait_for '"event":"esp","len":2068,"hlen":20,"id":1001,"proto":50,"ttl":127,"total":2068,"cksum_ok":true'
send "$tmp/d2049" 4500 5524
send "$tmp/ff" 4500 5524
# The oversize datagram used no identification: the next ESP packet is 1002.
wait_for '"event":"esp","len":21,.*"id":1002,'
send "$tmp/d27" 500 1524
wait_for '"event":"notify","type":30' 2

# What the probe wrote is counted once it has ended.
kill "$probe_pid"
wait "$probe_pid" || true
probe_pid=""
grep -q '"event":"stopped"' "$tmp/out" || fail "probe did not stop cleanly"
[ "$(grep -c '"event":"esp"' "$tmp/out")" -eq 3 ] || fail "unexpected ESP hand-offs"
[ "$(grep -c '"event":"notify"' "$tmp/out")" -eq 2 ] || fail "unexpected notifications"
grep -q 'dropped, not\|datagram over 2048 bytes' "$tmp/log" || fail "oversize datagram not logged"
check_secret_kept peer-test-key
cat "$tmp/out"
echo "ike peer: UDP 4500 and 500 framing checked"
