#!/usr/bin/env bash
# Phase 1 against a real responder: Debian's charon runs in a gateway
# namespace (198.18.52.2), the probe in a client namespace (198.18.52.1),
# joined by a veth pair. Each case writes the two configurations, starts
# charon with a private /run and its control socket in the test folder,
# runs the probe with --phase1 and checks the outcome on both sides.
# Needs root; skipped (77) with a reason otherwise.
#
#   ike_phase1_peer_test.sh PROBE [CASE...]
set -euo pipefail
probe=$1
shift
only=("$@")
. "$(dirname "${BASH_SOURCE[0]}")/lib/charon_world.sh"
require_root
require_tools ip swanctl openssl nft
require_charon

world_init ike-phase1
cap_pid=""
world_pid_vars+=(cap_pid)
world_namespaces ik1 c g n
# Direct: client 198.18.52.1 -- gateway 198.18.52.2.
world_link "$ns_c" "c$$" 198.18.52.1/24 "$ns_g" "g$$" 198.18.52.2/24
# Behind a NAT: client 198.18.53.1 -- router (198.18.53.2 | 198.18.54.2,
# masquerading) -- gateway 198.18.54.1.
world_behind_nat 198.18.53.1 198.18.53.2 198.18.54.2 198.18.54.1

psk="phase1-peer-secret"
write_charon_conf "random nonce openssl pem pkcs1 pkcs8 x509 pubkey revocation constraints sha1 sha2 \
md5 hmac aes des gmp kernel-netlink socket-default vici" "ike = 4
      cfg = 2" "i_dont_care_about_security_and_use_aggressive_mode_psk = yes"

# Certificates made with openssl: a CA, the gateway's and the client's.
pki="$tmp/pki"
mkdir -p "$pki" "$tmp/client-certs" "$tmp/swanctl/x509" "$tmp/swanctl/x509ca" "$tmp/swanctl/private"
make_cert() {  # name subject san
  openssl req -new -newkey rsa:2048 -nodes -keyout "$pki/$1.key" -subj "$2" -out "$pki/$1.csr" \
    2>/dev/null
  printf 'subjectAltName=%s\n' "$3" >"$pki/$1.ext"
  openssl x509 -req -in "$pki/$1.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
    -days 2 -extfile "$pki/$1.ext" -out "$pki/$1.pem" 2>/dev/null
}
openssl req -x509 -new -newkey rsa:2048 -nodes -keyout "$pki/ca.key" -subj "/C=ZZ/O=Peer Test/CN=Peer Test CA" \
  -days 2 -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=keyCertSign,cRLSign" \
  -out "$pki/ca.pem" 2>/dev/null
make_cert gw "/C=ZZ/O=Peer Test/CN=gw.peer.test" "DNS:gw.peer.test,IP:198.18.52.2"
make_cert client "/C=ZZ/O=Peer Test/CN=client.peer.test" "DNS:client.peer.test,IP:198.18.52.1"
cp "$pki/ca.pem" "$tmp/swanctl/x509ca/"
cp "$pki/gw.pem" "$tmp/swanctl/x509/"
cp "$pki/gw.key" "$tmp/swanctl/private/"
cp "$pki/ca.pem" "$tmp/client-certs/ca.pem"
openssl x509 -in "$pki/client.pem" -outform DER -out "$tmp/client-certs/cert.cer"
install -m 600 "$pki/client.key" "$tmp/client-certs/cert.key"
# A second CA that signed nothing the gateway shows: the unchained case.
mkdir -p "$tmp/other-certs"
openssl req -x509 -new -newkey rsa:2048 -nodes -keyout "$pki/other.key" -subj "/CN=Other CA" \
  -days 2 -addext "basicConstraints=critical,CA:TRUE" -out "$tmp/other-certs/ca.pem" 2>/dev/null
cp "$tmp/client-certs/cert.cer" "$tmp/other-certs/"
install -m 600 "$pki/client.key" "$tmp/other-certs/cert.key"

# One case: fields are set by the caller as variables.
#   mode main|aggressive, prop (charon's proposal), cipher hash group (the
#   client's policy), auth psk|pubkey, net direct|nat, gw_psk (charon's
#   secret), expect done|CODE, within (seconds), certs (client folder)
run_case() {
  case_name=$1
  case_wanted "$case_name" || return 0
  local client_ip=198.18.52.1 gw_ip=198.18.52.2 remote_addrs=198.18.52.1
  if [ "$net" = nat ]; then
    client_ip=198.18.53.1
    gw_ip=198.18.54.1
    remote_addrs=198.18.54.2
  fi
  local aggressive=no phase1_mode=2 id_type=1 lid="$gw_ip" rid="$client_ip" method=1
  local local_name="" remote_name=""
  if [ "$mode" = aggressive ]; then
    aggressive=yes
    phase1_mode=4
    id_type=2
    lid=gw.peer.test
    rid=client.peer.test
    local_name=client.peer.test
    remote_name=gw.peer.test
  fi
  local local_auth="auth = psk" remote_auth="auth = psk"
  if [ "$auth" = pubkey ]; then
    method=3
    id_type=9
    lid="C=ZZ, O=Peer Test, CN=gw.peer.test"
    rid="C=ZZ, O=Peer Test, CN=client.peer.test"
    local_auth="auth = pubkey
      certs = gw.pem"
    remote_auth="auth = pubkey
      cacerts = ca.pem"
  fi
  cat >"$tmp/swanctl/swanctl.conf" <<CONF
connections {
  peer {
    version = 1
    aggressive = $aggressive
    local_addrs = $gw_ip
    remote_addrs = $remote_addrs
    proposals = $prop
    send_cert = always
    local {
      $local_auth
      id = "$lid"
    }
    remote {
      $remote_auth
      id = "$rid"
    }
  }
}
secrets {
  ike-peer {
    id-a = "$lid"
    id-b = "$rid"
    secret = "$gw_psk"
  }
}
CONF
  cat >"$tmp/profile.json" <<JSON
{"lns_address": "$gw_ip", "gateway_is_lns": 1, "ipsec": 1, "ike_auth_method": $method,
 "ike_hash": $hash, "ike_cipher": $cipher, "phase1_mode": $phase1_mode, "ike_id_type": $id_type,
 "dh_group": $group, "ike_sa_lifetime": 28800, "ipsec_sa_lifetime": 3600, "host_name": "probe",
 "local_gateway_name": "$local_name", "remote_gateway_name": "$remote_name"}
JSON
  start_charon "$tmp/swanctl/swanctl.conf"
  rm -f "$tmp/out" "$tmp/log" "$tmp/keys"
  local started=$SECONDS
  printf 'psk=%s\n' "$psk" | ip netns exec "$ns_c" "$probe" --profile "$tmp/profile.json" \
    --secrets - --local "$client_ip" --phase1 --cert-dir "$certs" --keys "$tmp/keys" \
    >"$tmp/out" 2>"$tmp/log" &
  probe_pid=$!
  if [ "$expect" = done ]; then
    wait_out '"event":"phase1","result":"phase 1 done"' "$within"
    check_established
    grep -q "$remote_addrs\[5524\]" "$tmp/sas" || fail "charon does not see port 5524: $(cat "$tmp/sas")"
    check_keys
  else
    wait_out "\"event\":\"error\",\"code\":\"$expect\"" "$within"
    [ $((SECONDS - started)) -ge "$earliest" ] || fail "$expect came after $((SECONDS - started)) s, before $earliest s"
  fi
  check_secret_kept "$psk"
  stop_probe_pid
  stop_charon
  check_no_sanitizer_report
  echo "ok: $case_name"
}

# The keys the probe derived equal the ones charon logged at level 4.
check_keys() {
  [ -s "$tmp/keys" ] || fail "no keys written"
  local k label ours theirs
  for k in skeyid:SKEYID skeyid_d:SKEYID_d skeyid_a:SKEYID_a skeyid_e:SKEYID_e \
    "gxy:shared Diffie Hellman secret" "enc_key:encryption key Ka"; do
    label=${k#*:}
    k=${k%%:*}
    ours=$(sed -n "s/^$k=//p" "$tmp/keys")
    theirs=$(charon_dump IKE "$label")
    [ -n "$theirs" ] || fail "charon logged no $k"
    [ "$ours" = "$theirs" ] || fail "$k differs: ours $ours, charon $theirs"
  done
}

psk_ok=$psk
certs="$tmp/client-certs"
auth=psk net=direct gw_psk=$psk_ok expect=done within=20 earliest=0

# Proposals: charon's name, then the client's cipher, hash and group.
for row in "aes256-sha1-modp1024 10 2 2" "3des-md5-modp768 5 1 1" "aes128-sha1-modp1536 8 2 5" \
  "aes192-md5-modp1024 9 1 2"; do
  read -r prop cipher hash group <<<"$row"
  mode=main
  run_case "main-psk-$prop"
  mode=aggressive
  run_case "aggressive-psk-$prop"
done

prop=aes256-sha1-modp1024 cipher=10 hash=2 group=2
mode=main auth=pubkey
run_case main-rsa
mode=aggressive
run_case aggressive-rsa
# A CA store that does not hold the gateway's CA refuses its certificate.
mode=main certs="$tmp/other-certs" expect=0x8000f within=20
run_case main-rsa-unchained
certs="$tmp/client-certs" auth=psk

# A wrong secret: aggressive mode sees the bad HASH_R at once; in main
# mode charon cannot read our message 5 and stays silent until the
# exchange dies at 60 s.
gw_psk=wrong-secret mode=aggressive expect=0x80010 within=20
run_case aggressive-psk-wrong-secret
mode=main expect=0x8000f within=75 earliest=55
run_case main-psk-wrong-secret
gw_psk=$psk_ok expect=done within=20 earliest=0

# UDP 500 dropped at the gateway: message 1 goes out six times with
# growing gaps (5 + 2 x copies seconds), then the exchange dies.
if case_wanted main-psk-dropped; then
  if command -v tshark >/dev/null; then
    ip netns exec "$ns_g" nft -f - <<NFT
table inet drop500 {
  chain in {
    type filter hook input priority 0;
    udp dport 500 drop
  }
}
NFT
    ip netns exec "$ns_c" tshark -q -i "c$$" -f "udp and dst port 500" -w "$tmp/cap.pcapng" \
      >/dev/null 2>&1 &
    cap_pid=$!
    within 30 test -s "$tmp/cap.pcapng" || fail "tshark wrote no capture file within 30 s"
    mode=main expect=0x8000f within=75 earliest=55
    run_case main-psk-dropped
    expect=done within=20 earliest=0
    # The capture is read once it has ended and written out what it holds.
    stop_pid "$cap_pid" INT
    cap_pid=""
    ip netns exec "$ns_g" nft delete table inet drop500
    mapfile -t times < <(tshark -r "$tmp/cap.pcapng" -T fields -e frame.time_relative -e udp.length \
      2>/dev/null)
    echo "copies of message 1 (time, UDP length): ${times[*]}"
    [ ${#times[@]} -eq 6 ] || fail "expected 6 copies of message 1, saw ${#times[@]}"
    # Each gap is longer than the one before; every copy has the same size.
    awk '{ if (NR == 1) { len = $2 } else if ($2 != len) { exit 1 }
           if (NR > 1) { gap = $1 - prev; if (NR > 2 && gap <= last) exit 1; last = gap }
           prev = $1 }' <<<"$(printf '%s\n' "${times[@]}")" ||
      fail "copies not on a growing schedule: ${times[*]}"
  else
    echo "skipped case main-psk-dropped: tshark is not installed"
  fi
fi

# Through a masquerading router: charon sees the router's address.
net=nat mode=main
run_case main-psk-nat
mode=aggressive
run_case aggressive-psk-nat
net=direct

