#!/usr/bin/env bash
# Quick mode against a real responder: Debian's charon in a gateway
# namespace (198.18.56.2) installs its CHILD_SA through kernel-libipsec
# (ESP in UDP over a TUN device; the kernel here has no ESP), the probe in
# a client namespace (198.18.56.1) runs phase 1 and quick mode with the
# PF_KEY glue and a stub data plane that prints every request. charon
# forces UDP encapsulation, so both ends use port 4500. The NAT cases put
# the client (198.18.57.1) behind a masquerading router (198.18.57.2 |
# 198.18.58.2) in front of the gateway (198.18.58.1).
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
for tool in ip swanctl nft; do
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
ns_n="iqn$$"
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
  for ns in "$ns_c" "$ns_g" "$ns_n"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

if ! ip netns add "$ns_c" 2>/dev/null; then
  echo "skipped: cannot create network namespaces here"
  exit 77
fi
ip netns add "$ns_g"
ip netns add "$ns_n"
for ns in "$ns_c" "$ns_g" "$ns_n"; do ip -n "$ns" link set lo up; done
ip link add "c$$" type veth peer name "g$$"
ip link set "c$$" netns "$ns_c"
ip link set "g$$" netns "$ns_g"
ip -n "$ns_c" addr add 198.18.56.1/24 dev "c$$"
ip -n "$ns_g" addr add 198.18.56.2/24 dev "g$$"
ip -n "$ns_c" link set "c$$" up
ip -n "$ns_g" link set "g$$" up
# Behind a NAT: client 198.18.57.1 -- router (198.18.57.2 | 198.18.58.2,
# masquerading) -- gateway 198.18.58.1.
ip link add "m$$" type veth peer name "n$$"
ip link set "m$$" netns "$ns_c"
ip link set "n$$" netns "$ns_n"
ip link add "o$$" type veth peer name "p$$"
ip link set "o$$" netns "$ns_n"
ip link set "p$$" netns "$ns_g"
ip -n "$ns_c" addr add 198.18.57.1/24 dev "m$$"
ip -n "$ns_n" addr add 198.18.57.2/24 dev "n$$"
ip -n "$ns_n" addr add 198.18.58.2/24 dev "o$$"
ip -n "$ns_g" addr add 198.18.58.1/24 dev "p$$"
ip -n "$ns_c" link set "m$$" up
ip -n "$ns_n" link set "n$$" up
ip -n "$ns_n" link set "o$$" up
ip -n "$ns_g" link set "p$$" up
ip -n "$ns_c" route add 198.18.58.0/24 via 198.18.57.2
ip netns exec "$ns_n" sysctl -qw net.ipv4.ip_forward=1
ip netns exec "$ns_n" nft -f - <<NFT
table ip nat {
  chain post {
    type nat hook postrouting priority srcnat;
    oifname "o$$" masquerade
  }
}
NFT
# kernel-libipsec's packets come back on its TUN device.
ip netns exec "$ns_g" sysctl -qw net.ipv4.conf.all.rp_filter=0
ip netns exec "$ns_g" sysctl -qw net.ipv4.conf.default.rp_filter=0

psk="quick-peer-secret"
export STRONGSWAN_CONF="$tmp/strongswan.conf"
cat >"$STRONGSWAN_CONF" <<CONF
charon {
  load = random nonce openssl pem pkcs1 x509 pubkey sha1 sha2 md5 hmac aes des gmp kernel-libipsec kernel-netlink socket-default vici attr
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
      chd = 4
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

wait_log() {  # regex seconds: a line of charon's log
  local re=$1 secs=$2
  for _ in $(seq 1 $((secs * 10))); do
    grep -q -E "$re" "$tmp/charon.log" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "charon logged no line matching $re within $secs s"
}

# Times (ms since the probe started) of the NAT keepalives sent so far:
# nine bytes through the NAT-T socket.
keepalive_times() {
  sed -n 's/.*"event":"send","flag":2,"len":9,"ms":\([0-9]*\).*/\1/p' "$tmp/out"
}

# Charon's hex dump of one value ("06[CHD] encryption initiator key => 16
# bytes @ ..." followed by lines "06[CHD]    0: 12 34 ..."), lowercase.
charon_dump() {
  awk -v want="$1" '
    index($0, "[CHD] " want " => ") { on = 1; n = $0; sub(/.* => /, "", n); sub(/ bytes.*/, "", n); got = ""; next }
    on && $0 ~ /\[CHD\] +[0-9]+: / {
      line = $0; sub(/.*\[CHD\] +[0-9]+: /, "", line); line = substr(line, 1, 47); gsub(/ /, "", line)
      got = got line
      if (length(got) >= 2 * n) { print tolower(substr(got, 1, 2 * n)); exit }
      next
    }
    { on = 0 }' "$tmp/charon.log"
}

# The keys of our SAs equal charon's: our outbound SA carries the
# initiator's traffic, our inbound SA the responder's.
check_keys() {
  [ -s "$tmp/keys" ] || fail "no keys written"
  local k ours theirs
  for k in "add_out_enc:encryption initiator key" "add_out_auth:integrity initiator key" \
    "add_in_enc:encryption responder key" "add_in_auth:integrity responder key"; do
    ours=$(sed -n "s/^${k%%:*}=//p" "$tmp/keys")
    theirs=$(charon_dump "${k#*:}")
    [ -n "$theirs" ] || fail "charon logged no ${k#*:}"
    [ "$ours" = "$theirs" ] || fail "${k%%:*} differs: ours $ours, charon $theirs"
  done
}

# Fields: spi_size, pfs (0 or a group), esp (charon's ESP proposal),
# expect complete|CODE, within (seconds), rekey (1: charon rekeys the
# child, which this end refuses), net direct|nat, modecfg (1: the
# transaction exchange before quick mode), after stop|terminate|keepalive
# (what the installed pair goes through before the probe stops).
run_case() {
  case_name=$1
  if [ ${#only[@]} -gt 0 ] && [[ ! " ${only[*]} " =~ " $case_name " ]]; then
    return 0
  fi
  local gw cl cl_seen
  if [ "$net" = nat ]; then
    gw=198.18.58.1 cl=198.18.57.1 cl_seen=198.18.58.2
  else
    gw=198.18.56.2 cl=198.18.56.1 cl_seen=198.18.56.1
  fi
  local probe_opts=()
  [ "$modecfg" = 1 ] && probe_opts+=(--modecfg)
  cat >"$tmp/swanctl.conf" <<CONF
connections {
  peer {
    version = 1
    local_addrs = $gw
    remote_addrs = $cl_seen
    proposals = aes128-sha1-modp1024
    encap = yes
    local {
      auth = psk
      id = $gw
    }
    remote {
      auth = psk
      id = $cl
    }
    children {
      l2tp {
        mode = tunnel
        local_ts = $gw/32[udp/1701]
        remote_ts = $cl/32[udp]
        esp_proposals = $esp
      }
    }
  }
}
secrets {
  ike-peer {
    id-a = $gw
    id-b = $cl
    secret = "$psk"
  }
}
CONF
  cat >"$tmp/profile.json" <<JSON
{"lns_address": "$gw", "gateway_is_lns": 1, "ipsec": 1, "ike_auth_method": 1,
 "ike_hash": 2, "ike_cipher": 8, "phase1_mode": 2, "ike_id_type": 1, "dh_group": 2,
 "ike_sa_lifetime": 28800, "ipsec_sa_lifetime": 3600, "host_name": "probe"}
JSON
  start_charon
  rm -f "$tmp/out" "$tmp/log" "$tmp/keys"
  printf 'psk=%s\n' "$psk" | ip netns exec "$ns_c" "$probe" --profile "$tmp/profile.json" \
    --secrets - --local "$cl" --quick --spi-size "$spi_size" --pfs "$pfs" --keys "$tmp/keys" \
    "${probe_opts[@]}" >"$tmp/out" 2>"$tmp/log" &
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
    grep -q "remote $cl/32\[udp/$port\]" "$tmp/sas" ||
      fail "charon's remote selector lacks our L2TP port $port: $(cat "$tmp/sas")"
    check_keys
    if [ "$rekey" = 1 ]; then
      # charon's own quick mode: this end answers none, and keeps its SA.
      swanctl --rekey --child l2tp >"$tmp/rekey.out" 2>&1 || true
      for _ in $(seq 1 100); do
        grep -q "Responder receive hash SA nonce failed" "$tmp/log" && break
        sleep 0.1
      done
      grep -q "Responder receive hash SA nonce failed" "$tmp/log" ||
        fail "charon's quick mode did not reach the responder step"
      grep -q '"event":"pfkey","type":2,' "$tmp/out" && fail "an SA was deleted after the refused rekey"
      swanctl --list-sas >"$tmp/sas" 2>&1
      grep -q -E "^ +in  $out_spi," "$tmp/sas" || fail "charon lost the CHILD_SA: $(cat "$tmp/sas")"
    fi
    if [ "$pfs" != 0 ]; then
      grep -q "ESP:AES_CBC-128/HMAC_SHA1_96/MODP_1024" "$tmp/sas" || fail "no PFS group in the CHILD_SA: $(cat "$tmp/sas")"
    fi
    if [ "$modecfg" = 1 ]; then
      # charon knows no 0x7004 (no split routes configured): its answer
      # brings none, and quick mode follows.
      grep -q 'generating TRANSACTION response' "$tmp/charon.log" ||
        fail "charon did not answer the transaction exchange"
      grep -q '"event":"complete",.*"routes":0,' "$tmp/out" || fail "routes from an empty answer"
      grep -q 'Mode config negotiate' "$tmp/log" || fail "no transaction exchange before quick mode"
    fi
    if [ "$after" = terminate ]; then
      # charon deletes the child: its DELETE takes both SPIs out of the
      # data plane; the stop then deletes only the ISAKMP SA.
      swanctl --terminate --child l2tp >"$tmp/terminate.out" 2>&1 ||
        fail "swanctl --terminate --child: $(cat "$tmp/terminate.out")"
      wait_out "\"event\":\"pfkey\",\"type\":2,.*\"spi\":\"$out_spi\"" 10
      wait_out "\"event\":\"pfkey\",\"type\":2,.*\"spi\":\"$in_spi\"" 10
      grep -q 'Receive info message failed' "$tmp/log" && fail "charon's DELETE was refused"
      [ "$(grep -c '"event":"pfkey","type":2,' "$tmp/out")" -eq 2 ] ||
        fail "not exactly the two SPIs deleted: $(grep '"type":2,' "$tmp/out")"
    fi
    if [ "$after" = keepalive ]; then
      # Behind the NAT with the pair installed: a keepalive every 20 s
      # (the engine's one-second tick makes that 20 +- 1 s). Three of them,
      # the first within one period of the pair's completion.
      local done_ms times prev t n=0
      done_ms=$(sed -n 's/.*"event":"complete",.*"ms":\([0-9]*\).*/\1/p' "$tmp/out")
      for _ in $(seq 1 700); do
        [ "$(keepalive_times | wc -l)" -ge 3 ] && break
        kill -0 "$probe_pid" 2>/dev/null || fail "probe ended while waiting for keepalives"
        sleep 0.1
      done
      times=$(keepalive_times)
      [ "$(echo "$times" | wc -l)" -ge 3 ] || fail "fewer than 3 keepalives within 70 s: $times"
      prev=$done_ms
      for t in $times; do
        n=$((n + 1))
        if [ "$n" -eq 1 ]; then
          [ "$t" -ge "$done_ms" ] || fail "a keepalive at $t ms before the pair was up at $done_ms ms"
          [ $((t - done_ms)) -le 21000 ] || fail "first keepalive $((t - done_ms)) ms after the pair"
        else
          [ $((t - prev)) -ge 19000 ] && [ $((t - prev)) -le 21000 ] ||
            fail "keepalives $((t - prev)) ms apart: $times"
        fi
        prev=$t
      done
      echo "  $case_name: pair up at $done_ms ms, keepalives at" $times "ms"
    fi
    # Stop: our SAs leave the data plane and charon hears a DELETE for each.
    stop_pid "$probe_pid"
    probe_pid=""
    grep -q '"event":"stopped"' "$tmp/out" || fail "the probe did not stop cleanly"
    grep '"event":"pfkey","type":2,' "$tmp/out" | grep -q "\"spi\":\"$out_spi\"" ||
      fail "no PF_KEY delete of $out_spi at stop"
    grep '"event":"pfkey","type":2,' "$tmp/out" | grep -q "\"spi\":\"$in_spi\"" ||
      fail "no PF_KEY delete of $in_spi at stop"
    if [ "$after" = terminate ]; then
      [ "$(grep -c '"event":"pfkey","type":2,' "$tmp/out")" -eq 2 ] ||
        fail "the stop deleted an SA again: $(grep '"type":2,' "$tmp/out")"
    else
      # Our DELETE names our inbound SPI, the one charon sends to.
      wait_log "received DELETE for ESP CHILD_SA with SPI $in_spi" 10
      grep -q "received DELETE for unknown" "$tmp/charon.log" && fail "charon did not know a deleted SA"
    fi
    wait_log "received DELETE for IKE_SA peer\[" 10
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

spi_size=4 pfs=0 esp=aes128-sha1 expect=complete within=30 rekey=1 net=direct modecfg=0 after=stop
run_case quick-spi4
spi_size=4 pfs=2 esp=aes128-sha1-modp1024 rekey=0
run_case quick-pfs2
pfs=0 esp=aes128-sha1 after=terminate
run_case quick-terminate-child
after=stop modecfg=1
run_case quick-modecfg
modecfg=0 net=nat after=keepalive
run_case quick-nat-keepalive
net=direct after=stop
# Eight-byte SPIs (the size this client offers by default) are refused by
# charon; the quick mode dies unanswered and reports 0x80011.
spi_size=8 pfs=0 esp=aes128-sha1 expect=0x80011 within=75
run_case quick-spi8-refused
