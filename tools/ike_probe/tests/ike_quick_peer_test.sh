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
. "$(dirname "${BASH_SOURCE[0]}")/lib/charon_world.sh"
require_root
require_tools ip swanctl nft
if [ ! -x "$charon" ] || [ ! -e /usr/lib/ipsec/plugins/libstrongswan-kernel-libipsec.so ]; then
  skip "charon or its kernel-libipsec plugin is not installed (scripts/setup installs" \
    "strongswan-charon and libcharon-extra-plugins)"
fi
[ -c /dev/net/tun ] || skip "no /dev/net/tun for kernel-libipsec"

world_init ike-quick
world_namespaces iq c g n
world_link "$ns_c" "c$$" 198.18.56.1/24 "$ns_g" "g$$" 198.18.56.2/24
# Behind a NAT: client 198.18.57.1 -- router (198.18.57.2 | 198.18.58.2,
# masquerading) -- gateway 198.18.58.1.
world_behind_nat 198.18.57.1 198.18.57.2 198.18.58.2 198.18.58.1
# kernel-libipsec's packets come back on its TUN device.
ip netns exec "$ns_g" sysctl -qw net.ipv4.conf.all.rp_filter=0
ip netns exec "$ns_g" sysctl -qw net.ipv4.conf.default.rp_filter=0

psk="quick-peer-secret"
write_charon_conf "random nonce openssl pem pkcs1 x509 pubkey sha1 sha2 md5 hmac aes des gmp \
kernel-libipsec kernel-netlink socket-default vici attr" "ike = 2
      chd = 4
      cfg = 2" "" "kernel-libipsec {
      allow_peer_ts = yes
    }
    kernel-netlink {
      fwmark = !0x42
    }
    socket-default {
      fwmark = 0x42
    }"

# Times (ms since the probe started) of the NAT keepalives sent so far:
# nine bytes through the NAT-T socket.
keepalive_times() {
  sed -n 's/.*"event":"send","flag":2,"len":9,"ms":\([0-9]*\).*/\1/p' "$tmp/out"
}

# True once the probe sent three keepalives; fails the test if it ended.
three_keepalives() {
  [ "$(keepalive_times | wc -l)" -ge 3 ] && return 0
  kill -0 "$probe_pid" 2>/dev/null || fail "probe ended while waiting for keepalives"
  return 1
}

# Behind the NAT with the pair installed, read once the probe has ended: a
# keepalive every 20 s (the engine's one-second tick makes that 20 +- 1 s),
# at least three of them, the first within one period of the pair's
# completion.
check_keepalives() {
  local done_ms times prev t n=0
  done_ms=$(sed -n 's/.*"event":"complete",.*"ms":\([0-9]*\).*/\1/p' "$tmp/out")
  times=$(keepalive_times)
  [ "$(echo "$times" | wc -l)" -ge 3 ] || fail "fewer than 3 keepalives: $times"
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
}

# The keys of our SAs equal charon's: our outbound SA carries the
# initiator's traffic, our inbound SA the responder's.
check_keys() {
  [ -s "$tmp/keys" ] || fail "no keys written"
  local k ours theirs
  for k in "add_out_enc:encryption initiator key" "add_out_auth:integrity initiator key" \
    "add_in_enc:encryption responder key" "add_in_auth:integrity responder key"; do
    ours=$(sed -n "s/^${k%%:*}=//p" "$tmp/keys")
    theirs=$(charon_dump CHD "${k#*:}")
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
  case_wanted "$case_name" || return 0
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
  start_charon "$tmp/swanctl.conf"
  rm -f "$tmp/out" "$tmp/log" "$tmp/keys"
  printf 'psk=%s\n' "$psk" | ip netns exec "$ns_c" "$probe" --profile "$tmp/profile.json" \
    --secrets - --local "$cl" --quick --spi-size "$spi_size" --pfs "$pfs" --keys "$tmp/keys" \
    "${probe_opts[@]}" >"$tmp/out" 2>"$tmp/log" &
  probe_pid=$!
  if [ "$expect" = complete ]; then
    wait_out '"event":"complete"' "$within"
    # This side completes on sending the last quick-mode message; charon
    # installs its side once that message is in.
    wait_sas "INSTALLED, TUNNEL-in-UDP" 10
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
      within 10 grep -q "Responder receive hash SA nonce failed" "$tmp/log" ||
        fail "charon's quick mode did not reach the responder step within 10 s"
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
      # Behind the NAT with the pair installed: three keepalives, a period
      # of 20 s each; their times are checked once the probe has ended.
      within 70 three_keepalives || fail "fewer than 3 keepalives within 70 s"
    fi
    # Stop: our SAs leave the data plane and charon hears a DELETE for each.
    stop_probe_pid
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
    fi
    wait_log "received DELETE for IKE_SA peer\[" 10
    if [ "$after" = keepalive ]; then
      check_keepalives
    fi
  else
    wait_out "\"event\":\"error\",\"code\":\"$expect\"" "$within"
    grep -q "invalid SPI length in ESP proposal" "$tmp/charon.log" ||
      fail "charon did not refuse the SPI length"
  fi
  check_secret_kept "$psk"
  stop_probe_pid
  stop_charon
  # Charon's log is complete once it has ended.
  if grep -q "received DELETE for unknown" "$tmp/charon.log"; then
    fail "charon did not know a deleted SA"
  fi
  check_no_sanitizer_report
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
