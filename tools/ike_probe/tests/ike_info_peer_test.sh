#!/usr/bin/env bash
# Mode configuration and the DELETE at stop against a real responder:
# Debian's charon runs in a gateway namespace (198.18.56.2), the probe in a
# client namespace (198.18.56.1), joined by a veth pair. The probe runs
# main mode with a pre-shared key, then the transaction exchange; charon
# answers without the route attribute (it has none to give), so no route
# comes back. Stopping the probe deletes every SA with a DELETE, which
# charon must act on. When charon terminates the SA, its DELETE (under its
# HASH(1)) removes ours. Charon's dead peer detection stays off: this end
# announces none. Needs root; skipped (77) with a reason otherwise.
#
#   ike_info_peer_test.sh PROBE
set -euo pipefail
probe=$1
. "$(dirname "${BASH_SOURCE[0]}")/lib/charon_world.sh"
require_root
require_tools ip swanctl
require_charon

world_init ike-info
world_namespaces iki c g
world_link "$ns_c" "c$$" 198.18.56.1/24 "$ns_g" "g$$" 198.18.56.2/24

psk="info-peer-secret"
write_charon_conf "random nonce openssl sha1 sha2 md5 hmac aes des gmp kernel-netlink socket-default \
vici attr" "ike = 2
      cfg = 2"
mkdir -p "$tmp/swanctl"
write_swanctl() {  # extra connection lines
  cat >"$tmp/swanctl/swanctl.conf" <<CONF
connections {
  peer {
    version = 1
    local_addrs = 198.18.56.2
    remote_addrs = 198.18.56.1
    proposals = aes128-sha1-modp1024
    $1
    local {
      auth = psk
      id = 198.18.56.2
    }
    remote {
      auth = psk
      id = 198.18.56.1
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
}
cat >"$tmp/profile.json" <<JSON
{"lns_address": "198.18.56.2", "gateway_is_lns": 1, "ipsec": 1, "ike_auth_method": 1,
 "ike_hash": 2, "ike_cipher": 8, "phase1_mode": 2, "ike_id_type": 1,
 "dh_group": 2, "ike_sa_lifetime": 28800, "ipsec_sa_lifetime": 3600, "host_name": "probe"}
JSON

start_probe() {  # extra probe options
  rm -f "$tmp/out" "$tmp/log"
  printf 'psk=%s\n' "$psk" | ip netns exec "$ns_c" "$probe" --profile "$tmp/profile.json" \
    --secrets - --local 198.18.56.1 --phase1 "$@" >"$tmp/out" 2>"$tmp/log" &
  probe_pid=$!
}

stop_probe() {
  kill -TERM "$probe_pid"
  wait "$probe_pid" 2>/dev/null || true
  probe_pid=""
  grep -q -F '"event":"stopped"' "$tmp/out" || fail "the probe did not stop cleanly"
  check_secret_kept "$psk"
}

# Lists charon's SAs into $tmp/sas; true when none is established.
sa_gone() {
  ! sas_match ESTABLISHED
}

# The datagrams the probe sent once its stop had begun (read after it ended).
sent_at_stop() {
  sed -n '/"event":"stopping"/,$p' "$tmp/out" | grep -c '"event":"send"' || true
}

# Mode configuration, then the DELETE at stop.
write_swanctl ""
start_charon "$tmp/swanctl/swanctl.conf"
start_probe --modecfg
wait_out '"event":"phase1","result":"phase 1 done"' 20
wait_out '"event":"modecfg"' 20
grep -q -F '"event":"modecfg","result":"done","routes":0' "$tmp/out" ||
  fail "the transaction exchange did not finish with no routes"
grep -q -E 'generating TRANSACTION response' "$tmp/charon.log" ||
  fail "charon did not answer the transaction exchange"
echo "ok: mode configuration answered, no routes"

# Stop: one DELETE for the ISAKMP SA, which charon acts on.
check_established
stop_probe
[ "$(sent_at_stop)" -eq 1 ] || fail "the stop sent $(sent_at_stop) datagrams, not one DELETE"
wait_log 'received DELETE for IKE_SA' 10
within 10 sa_gone || fail "charon still holds the SA after 10 s: $(cat "$tmp/sas")"
echo "ok: DELETE at stop"
stop_charon

# Charon ends the SA: its authenticated DELETE removes ours, so the stop
# has nothing left to delete. Its dead peer detection is asked for, but
# this end announces none, so charon sends no R-U-THERE and keeps the SA.
write_swanctl "dpd_delay = 2s
    dpd_timeout = 6s"
start_charon "$tmp/swanctl/swanctl.conf"
start_probe
wait_out '"event":"phase1","result":"phase 1 done"' 20
wait_log 'DPD not supported by peer, disabled' 10
check_established
swanctl --terminate --ike peer >"$tmp/terminate.out" 2>&1 ||
  fail "swanctl --terminate: $(cat "$tmp/terminate.out")"
wait_file 'Receive info message\]\[peer deletes ISAKMP SA\]' 10 "$tmp/log"
stop_probe
grep -q 'Receive info message failed' "$tmp/log" && fail "the peer's DELETE was refused"
[ "$(sent_at_stop)" -eq 0 ] || fail "the stop sent a DELETE for an SA the peer had deleted"
echo "ok: charon's DELETE removes our SA"
