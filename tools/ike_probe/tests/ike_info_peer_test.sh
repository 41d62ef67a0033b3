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
if [ ! -x "$charon" ]; then
  echo "skipped: charon is not installed (scripts/setup installs strongswan-charon)"
  exit 77
fi

ns_c="ikic$$"
ns_g="ikig$$"
tmp=$(mktemp -d /tmp/ike-info-XXXXXX)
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

psk="info-peer-secret"
export STRONGSWAN_CONF="$tmp/strongswan.conf"
cat >"$STRONGSWAN_CONF" <<CONF
charon {
  load = random nonce openssl sha1 sha2 md5 hmac aes des gmp kernel-netlink socket-default vici attr
  install_routes = no
  retransmit_tries = 1
  plugins {
    vici {
      socket = unix://$tmp/charon.vici
    }
  }
  filelog {
    charon {
      path = $tmp/charon.log
      default = 1
      ike = 2
      cfg = 2
      flush_line = yes
    }
  }
}
swanctl {
  socket = unix://$tmp/charon.vici
}
CONF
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

fail() {
  echo "FAIL: $*"
  echo "--- probe output"; cat "$tmp/out" 2>/dev/null || true
  echo "--- probe log (last lines)"; tail -n 60 "$tmp/log" 2>/dev/null || true
  echo "--- charon log (last lines)"; tail -n 60 "$tmp/charon.log" 2>/dev/null || true
  exit 1
}

# Waits up to $2 seconds for a line matching $1 in file $3.
wait_for() {
  local re=$1 secs=$2 file=$3
  for _ in $(seq 1 $((secs * 10))); do
    grep -q -E "$re" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no line matching $re in $(basename "$file") within $secs s"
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
  swanctl --load-all --file "$tmp/swanctl/swanctl.conf" >"$tmp/swanctl.out" 2>&1 ||
    fail "swanctl --load-all: $(cat "$tmp/swanctl.out")"
}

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
  if grep -q -F "$psk" "$tmp/out" "$tmp/log"; then
    fail "the secret reached the output"
  fi
}

# Mode configuration, then the DELETE at stop.
write_swanctl ""
start_charon
start_probe --modecfg
wait_for '"event":"phase1","result":"phase 1 done"' 20 "$tmp/out"
wait_for '"event":"modecfg"' 20 "$tmp/out"
grep -q -F '"event":"modecfg","result":"done","routes":0' "$tmp/out" ||
  fail "the transaction exchange did not finish with no routes"
grep -q -E 'generating TRANSACTION response' "$tmp/charon.log" ||
  fail "charon did not answer the transaction exchange"
echo "ok: mode configuration answered, no routes"

# Stop: one DELETE for the ISAKMP SA, which charon acts on.
swanctl --list-sas >"$tmp/sas" 2>&1
grep -q ESTABLISHED "$tmp/sas" || fail "charon shows no ESTABLISHED SA: $(cat "$tmp/sas")"
stop_probe
wait_for 'received DELETE for IKE_SA' 10 "$tmp/charon.log"
for _ in $(seq 1 50); do
  swanctl --list-sas >"$tmp/sas" 2>&1
  grep -q ESTABLISHED "$tmp/sas" || break
  sleep 0.1
done
grep -q ESTABLISHED "$tmp/sas" && fail "charon still holds the SA: $(cat "$tmp/sas")"
echo "ok: DELETE at stop"
stop_pid "$charon_pid"
charon_pid=""

# Charon ends the SA: its authenticated DELETE removes ours, so the stop
# has nothing left to delete. Its dead peer detection is asked for, but
# this end announces none, so charon sends no R-U-THERE and keeps the SA.
write_swanctl "dpd_delay = 2s
    dpd_timeout = 6s"
start_charon
start_probe
wait_for '"event":"phase1","result":"phase 1 done"' 20 "$tmp/out"
wait_for 'DPD not supported by peer, disabled' 10 "$tmp/charon.log"
swanctl --list-sas >"$tmp/sas" 2>&1
grep -q ESTABLISHED "$tmp/sas" || fail "charon shows no ESTABLISHED SA: $(cat "$tmp/sas")"
swanctl --terminate --ike peer >"$tmp/terminate.out" 2>&1 ||
  fail "swanctl --terminate: $(cat "$tmp/terminate.out")"
wait_for 'Receive info message\]\[peer deletes ISAKMP SA\]' 10 "$tmp/log"
grep -q 'Receive info message failed' "$tmp/log" && fail "the peer's DELETE was refused"
sent_before=$(grep -c '"event":"send"' "$tmp/out")
stop_probe
[ "$(grep -c '"event":"send"' "$tmp/out")" -eq "$sent_before" ] ||
  fail "the stop sent a DELETE for an SA the peer had deleted"
echo "ok: charon's DELETE removes our SA"
