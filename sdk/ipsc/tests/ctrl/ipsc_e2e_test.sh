#!/usr/bin/env bash
# The L2TP-only path end to end: pelk-ipsc-cli (the engine with the
# controller loaded) in a client namespace against an LNS in a server
# namespace, joined by a veth pair on 198.18.57.0/24. The server namespace
# runs freeradius on its loopback and l2tpns (or xl2tpd) on 198.18.57.1, and
# holds 198.18.58.1 on its loopback as the address a ping through the tunnel
# must reach. Everything the test starts is its own and ends with it.
#
# The IPsec cases put charon in the server namespace in front of the LNS:
# IKEv1 with a pre-shared key, ESP in UDP in userspace through kernel-libipsec
# (a TUN device; the kernel here has no ESP), tunnel mode with the two peers
# as selectors (allow_peer_ts) and the LNS's UDP port 1701 as charon's side.
# charon's own IKE and ESP-in-UDP packets carry fwmark 0x42 and so stay out
# of its routing table 220, which sends everything else for the client
# (l2tpns's answers) through the TUN.
#
# Usage: ipsc_e2e_test.sh <pelk-ipsc-cli> <case>
# Cases: pap, chap, wrong-password, no-lns, xl2tpd-cdn, ipsec, ipsec-aggressive,
# ipsec-wrong-psk, ipsec-aggressive-wrong-psk, ipsec-rekey, ipsec-child-deleted,
# ipsec-child-refused, ipsec-gateway-restart, ipsec-restart-during-rekey.
# Exit 0 pass, 1 fail, 77 skipped (with the reason on standard error).
set -u

CLI=${1:?pelk-ipsc-cli}
CASE=${2:?case}
IP=/usr/sbin/ip

skip() {
    echo "SKIP: $*" >&2
    exit 77
}
fail() {
    echo "FAIL [$CASE]: $*" >&2
    [ -f "$DIR/cli.err" ] && grep -vE '^\[[0-9]+/0\]' "$DIR/cli.err" | tail -n 60 > "$DIR/cli.err.tail"
    for f in "$DIR"/cli.out "$DIR"/cli.err.tail "$DIR"/l2tpns.log "$DIR"/xl2tpd.log \
        "$DIR"/charon.log "$DIR"/capture.out; do
        [ -f "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
    done
    exit 1
}

[ "$(id -u)" = 0 ] || skip "needs root (network namespaces)"
for p in "$IP" /usr/sbin/l2tpns /usr/sbin/freeradius /usr/sbin/xl2tpd /usr/bin/ping; do
    [ -x "$p" ] || skip "needs $p"
done
[ -x "$CLI" ] || skip "no $CLI"
[ -c /dev/net/tun ] || skip "needs /dev/net/tun"

TAG=pie$$
NS_S=${TAG}s
NS_C=${TAG}c
DIR=$(mktemp -d /tmp/pelk-ipsc-e2e.XXXXXX)
PIDS=()
CLI_PID=""

# within SECS COMMAND...: the bounded wait every wait here goes through.
# shellcheck source=../../../../platform/tests/support/within.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../../../platform/tests/support/within.sh"

# True once process pid has ended.
ended() {  # pid
    ! kill -0 "$1" 2>/dev/null
}

# Waits (up to 5 s) for a process the test started to end, kills what is
# left of its session (its id is not free for reuse before the wait), reaps
# it and takes it off the list, so that no later call reaches a reused id.
reap() {
    local pid=$1 keep=() p
    within 5 ended "$pid" || true
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    for p in "${PIDS[@]}"; do
        [ "$p" = "$pid" ] || keep+=("$p")
    done
    PIDS=("${keep[@]}")
}

# Ends one server-side process (a session of its own) and waits for it, so
# that its log is complete before it is read.
stop_server() {
    local pid=$1
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null
    reap "$pid"
}

cleanup() {
    # A client a failed check left running.
    if [ -n "$CLI_PID" ]; then
        kill -TERM "$CLI_PID" 2>/dev/null
        wait "$CLI_PID" 2>/dev/null
    fi
    for pid in "${PIDS[@]}"; do
        kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null
    done
    for pid in "${PIDS[@]}"; do
        reap "$pid"
    done
    "$IP" netns del "$NS_C" 2>/dev/null
    "$IP" netns del "$NS_S" 2>/dev/null
    rm -rf "$DIR"
}
trap cleanup EXIT

# Waits until the file holds a line matching the pattern: 0, or 1 after the bound.
wait_for() {
    local file=$1 pattern=$2 seconds=$3
    within "$seconds" grep -qE "$pattern" "$file" 2>/dev/null
}

# Reads the client's selector as charon lists it, with the L2TP tunnel's
# port, into remote_ts.
read_client_selector() {
    swanctl --list-sas > "$DIR/sas.out" 2>&1
    remote_ts=$(grep -E '^ +remote 198\.18\.57\.2/32\[udp/[^]]+\]$' "$DIR/sas.out" | tr -s ' ')
    [ -n "$remote_ts" ] || fail "no client selector with the L2TP port: $(cat "$DIR/sas.out")"
}

# The CHILD_SA charon lists now is on the selector read_client_selector read.
expect_client_selector() {
    swanctl --list-sas > "$DIR/sas.out" 2>&1
    grep -qxF "$remote_ts" <(tr -s ' ' < "$DIR/sas.out") ||
        fail "the new CHILD_SA is not on the tunnel's port ($remote_ts): $(cat "$DIR/sas.out")"
}

# pings_back_within SECS WHAT: a ping through the tunnel passes within SECS
# of WHAT (one a second); prints how long it took.
pings_back_within() {
    local seconds=$1 what=$2 started=$SECONDS
    while [ $((SECONDS - started)) -lt "$seconds" ]; do
        if "$IP" netns exec "$NS_C" ping -c 1 -W 1 198.18.58.1 > /dev/null 2>&1; then
            echo "pings back $((SECONDS - started)) s after $what" >&2
            return 0
        fi
    done
    fail "no ping through within $seconds s of $what"
}

# Starts charon again after stop_server, its first run's log kept aside.
restart_charon() {
    mv "$DIR/charon.log" "$DIR/charon-first.log"
    # The first charon's socket file stays behind: start_charon waits for
    # the new one.
    rm -f "$DIR/charon.vici"
    start_charon
}

make_network() {
    "$IP" netns add "$NS_S" || skip "network namespaces are not available"
    "$IP" netns add "$NS_C" || skip "network namespaces are not available"
    # The pair is made inside the namespaces, never in the host's.
    "$IP" -n "$NS_S" link add "${TAG}a" type veth peer name "${TAG}b" netns "$NS_C" ||
        skip "no veth"
    "$IP" -n "$NS_S" link set lo up
    "$IP" -n "$NS_S" link set "${TAG}a" up
    "$IP" -n "$NS_S" addr add 198.18.57.1/24 dev "${TAG}a"
    "$IP" -n "$NS_S" addr add 198.18.58.1/32 dev lo
    "$IP" -n "$NS_C" link set lo up
    "$IP" -n "$NS_C" link set "${TAG}b" up
    "$IP" -n "$NS_C" addr add 198.18.57.2/24 dev "${TAG}b"
    "$IP" -n "$NS_C" route add default via 198.18.57.1
}

start_radius() {
    mkdir -p "$DIR/rad"
    cat > "$DIR/rad/radiusd.conf" <<EOF
prefix = /usr
exec_prefix = /usr
sysconfdir = /etc
localstatedir = /var
sbindir = /usr/sbin
logdir = $DIR/rad
raddbdir = $DIR/rad
radacctdir = $DIR/rad
name = freeradius
confdir = $DIR/rad
modconfdir = $DIR/rad
run_dir = $DIR/rad
db_dir = $DIR/rad
libdir = /usr/lib/freeradius
pidfile = $DIR/rad/radiusd.pid
max_request_time = 30
cleanup_delay = 5
max_requests = 1024
hostname_lookups = no
log {
  destination = stdout
}
security {
  allow_core_dumps = no
}
thread pool {
  start_servers = 1
  max_servers = 4
  min_spare_servers = 1
  max_spare_servers = 2
}
client localhost {
  ipaddr = 127.0.0.1
  secret = testing123
}
modules {
  pap {
  }
  chap {
  }
  files {
    filename = $DIR/rad/users
  }
  always ok {
    rcode = ok
  }
}
server default {
  listen {
    type = auth
    ipaddr = 127.0.0.1
    port = 1812
  }
  listen {
    type = acct
    ipaddr = 127.0.0.1
    port = 1813
  }
  authorize {
    chap
    files
    pap
  }
  authenticate {
    Auth-Type PAP {
      pap
    }
    Auth-Type CHAP {
      chap
    }
  }
  accounting {
    ok
  }
}
EOF
    echo '$INCLUDE /usr/share/freeradius/dictionary' > "$DIR/rad/dictionary"
    printf 'alice Cleartext-Password := "wonderland"\n\tFramed-IP-Address = 198.18.56.20\n' \
        > "$DIR/rad/users"
    setsid "$IP" netns exec "$NS_S" /usr/sbin/freeradius -X -d "$DIR/rad" \
        > "$DIR/radius.out" 2>&1 &
    PIDS+=($!)
    wait_for "$DIR/radius.out" "Ready to process requests" 20 || fail "freeradius did not start"
}

# l2tpns with its address pool bound over its fixed pool file inside the
# private mount namespace of "ip netns exec"; it answers once it has made
# itself the master of its one-node cluster (a heartbeat time-out).
start_l2tpns() {
    local authtypes=$1
    cat > "$DIR/startup-config" <<EOF
set debug 3
set log_file "$DIR/l2tpns.log"
set pid_file "$DIR/l2tpns.pid"
set l2tp_secret "tunnel-secret"
set primary_radius 127.0.0.1
set radius_secret "testing123"
set radius_authtypes "$authtypes"
set primary_dns 198.18.58.53
set secondary_dns 198.18.58.54
set bind_address 198.18.57.1
set cluster_interface lo
set cli_bind_address 127.0.0.1
EOF
    echo "198.18.56.0/28" > "$DIR/ip_pool"
    setsid "$IP" netns exec "$NS_S" /bin/sh -c \
        "mount --bind $DIR/ip_pool /etc/l2tpns/ip_pool && exec /usr/sbin/l2tpns -c $DIR/startup-config" \
        > "$DIR/l2tpns.out" 2>&1 &
    L2TPNS_PID=$!
    PIDS+=("$L2TPNS_PID")
    wait_for "$DIR/l2tpns.log" "declaring myself the master" 60 || fail "l2tpns did not start"
}

# xl2tpd without kernel PPP: its pppd ends at once and it clears the call
# with a CDN right after the ICCN.
start_xl2tpd() {
    cat > "$DIR/xl2tpd.conf" <<EOF
[global]
listen-addr = 198.18.57.1
port = 1701
force userspace = yes

[lns default]
ip range = 198.18.59.10-198.18.59.20
local ip = 198.18.59.1
hostname = lns-peer
pppoptfile = $DIR/options
EOF
    : > "$DIR/options"
    setsid "$IP" netns exec "$NS_S" /usr/sbin/xl2tpd -D -c "$DIR/xl2tpd.conf" \
        -p "$DIR/xl2tpd.pid" -C "$DIR/xl2tpd-control" > "$DIR/xl2tpd.log" 2>&1 &
    PIDS+=($!)
    wait_for "$DIR/xl2tpd.log" "Listening on IP address" 20 || fail "xl2tpd did not start"
}

CHARON=/usr/lib/ipsec/charon
PSK="l2tp-over-ipsec-secret"

# charon in the server namespace, answering 198.18.57.2 with PSK; its log in
# charon.log, its control socket in the test's folder. Main mode names the
# peers by address, aggressive mode (AGGRESSIVE=1) by host name.
AGGRESSIVE=0
start_charon() {
    local aggressive=no gw_id=198.18.57.1 lac_id=198.18.57.2
    if [ "$AGGRESSIVE" = 1 ]; then
        aggressive=yes gw_id=gw.lns.test lac_id=lac.lns.test
    fi
    for p in "$CHARON" /usr/sbin/swanctl /usr/bin/tshark; do
        [ -x "$p" ] || skip "needs $p (scripts/setup installs it)"
    done
    [ -e /usr/lib/ipsec/plugins/libstrongswan-kernel-libipsec.so ] ||
        skip "needs charon's kernel-libipsec plugin (libcharon-extra-plugins)"
    "$IP" netns exec "$NS_S" sysctl -qw net.ipv4.conf.all.rp_filter=0
    "$IP" netns exec "$NS_S" sysctl -qw net.ipv4.conf.default.rp_filter=0
    export STRONGSWAN_CONF="$DIR/strongswan.conf"
    cat > "$STRONGSWAN_CONF" <<EOF
charon {
  load = random nonce openssl pem pkcs1 x509 pubkey sha1 sha2 md5 hmac aes des gmp kernel-libipsec kernel-netlink socket-default vici
  retransmit_tries = 1
  i_dont_care_about_security_and_use_aggressive_mode_psk = yes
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
      socket = unix://$DIR/charon.vici
    }
  }
  filelog {
    charon {
      path = $DIR/charon.log
      default = 1
      ike = 2
      chd = 2
      cfg = 2
      flush_line = yes
    }
  }
}
swanctl {
  socket = unix://$DIR/charon.vici
}
EOF
    cat > "$DIR/swanctl.conf" <<EOF
connections {
  lac {
    version = 1
    aggressive = $aggressive
    local_addrs = 198.18.57.1
    remote_addrs = 198.18.57.2
    proposals = aes128-sha1-modp1024
    encap = yes
    local {
      auth = psk
      id = $gw_id
    }
    remote {
      auth = psk
      id = $lac_id
    }
    children {
      l2tp {
        mode = tunnel
        local_ts = 198.18.57.1/32[udp/1701]
        remote_ts = dynamic[udp]
        esp_proposals = aes128-sha1
      }
    }
  }
}
secrets {
  ike-lac {
    id-a = $gw_id
    id-b = $lac_id
    secret = "$PSK"
  }
}
EOF
    setsid "$IP" netns exec "$NS_S" unshare -m sh -c \
        "mount -t tmpfs tmpfs /run && exec $CHARON" > /dev/null 2>&1 &
    CHARON_PID=$!
    PIDS+=("$CHARON_PID")
    within 30 test -S "$DIR/charon.vici" || fail "charon did not start within 30 s"
    swanctl --load-all --file "$DIR/swanctl.conf" > "$DIR/swanctl.out" 2>&1 ||
        fail "swanctl --load-all: $(cat "$DIR/swanctl.out")"
}

# A capture of the server's veth: protocol, UDP ports, one line a packet.
start_capture() {
    HOME=$DIR setsid "$IP" netns exec "$NS_S" tshark -l -n -i "${TAG}a" -T fields \
        -e ip.proto -e udp.srcport -e udp.dstport > "$DIR/capture.out" 2> /dev/null &
    CAPTURE_PID=$!
    PIDS+=("$CAPTURE_PID")
    # Running once it shows a ping of the client.
    within 30 ping_captured 0 || fail "the capture did not start within 30 s"
}

# True once the capture shows more than seen ICMP packets.
pings_captured() {  # seen
    [ "$(grep -c '^1	' "$DIR/capture.out")" -gt "$1" ]
}

# Pings the client once; true once the capture shows more than seen.
ping_captured() {  # seen
    "$IP" netns exec "$NS_C" ping -c 1 -W 1 198.18.57.1 > /dev/null 2>&1
    pings_captured "$1"
}

# Ends the capture once it holds everything that crossed the veth so far: a
# ping of the client sent now shows in it after every earlier packet. The
# capture is read only after this.
stop_capture() {
    local before
    before=$(grep -c '^1	' "$DIR/capture.out")
    "$IP" netns exec "$NS_C" ping -c 1 -W 5 198.18.57.1 > /dev/null 2>&1 ||
        fail "no ping of the client after the stop"
    within 10 pings_captured $((before + 1)) ||
        fail "the capture did not show the ping after the stop within 10 s"
    # tshark alone takes the signal: it stops its capture child and writes
    # out what it holds.
    kill -INT "$CAPTURE_PID" 2>/dev/null
    reap "$CAPTURE_PID"
}

# The capture, read once it has ended: at least MIN UDP packets, all of them
# IKE on 500 or 4500 or ESP in UDP on 4500, and port 1701 nowhere in clear
# (in no UDP header, nor in one an ICMP error quotes).
check_wire() {
    local min=$1 udp other clear
    udp=$(grep -c '^17	' "$DIR/capture.out")
    [ "$udp" -ge "$min" ] || fail "only $udp UDP packets captured"
    other=$(grep '^17	' "$DIR/capture.out" | grep -vE '^17	([0-9]+	(500|4500)|(500|4500)	[0-9]+)$')
    [ -z "$other" ] || fail "UDP other than 500 and 4500: $(echo "$other" | head -5)"
    clear=$(awk -F'\t' '$2 ~ /(^|,)1701(,|$)/ || $3 ~ /(^|,)1701(,|$)/' "$DIR/capture.out")
    [ -z "$clear" ] || fail "L2TP in the clear on the wire: $(echo "$clear" | head -5)"
}

# The client: the profile and secrets of the case, the codes into cli.out.
# With IPSEC=1 the profile asks for L2TP over IPsec with PSK_TEXT as the key.
IPSEC=0
PSK_TEXT=""
SA_LIFETIME=3600
start_client() {
    local lns=$1 auth=$2 password=$3
    shift 3
    local ipsec_keys=""
    if [ "$IPSEC" = 1 ]; then
        # Main mode, PSK, SHA-1 and AES-128 for phase 1 with group 2; ESP
        # AES-128 with HMAC-SHA1; the LNS is the IPsec gateway.
        # Aggressive mode (4) names the peers by host name (ID type 2).
        local mode=2 id_type=1 names=""
        if [ "$AGGRESSIVE" = 1 ]; then
            mode=4 id_type=2
            names=', "local_gateway_name": "lac.lns.test", "remote_gateway_name": "gw.lns.test"'
        fi
        ipsec_keys=', "gateway_is_lns": 1, "ike_auth_method": 1, "ike_hash": 2, "ike_cipher": 8,
 "phase1_mode": '$mode', "ike_id_type": '$id_type', "dh_group": 2, "ike_sa_lifetime": 28800,
 "ipsec_sa_lifetime": '$SA_LIFETIME', "esp_alg_flag1": 1073741824, "esp_alg_flag2": 131072'$names
        set -- "$@" --spi-size 4
    fi
    cat > "$DIR/profile.json" <<EOF
{"lns_address": "$lns", "host_name": "pelk-lac", "ipsec": $IPSEC, "ppp_auth_choice": $auth,
 "user_name": "alice"$ipsec_keys}
EOF
    (umask 077 && printf 'password=%s\n' "$password" > "$DIR/secrets" &&
        if [ "$IPSEC" = 1 ]; then printf 'psk=%s\n' "$PSK_TEXT" >> "$DIR/secrets"; fi)
    "$IP" -n "$NS_C" route show table main > "$DIR/routes.before"
    mkdir -p "$DIR/home"
    "$CLI" --profile "$DIR/profile.json" --secrets "$DIR/secrets" --netns "$NS_C" \
        --home "$DIR/home" --verbose "$@" > "$DIR/cli.out" 2> "$DIR/cli.err" &
    CLI_PID=$!
}

# Stops the client with SIGTERM and waits for it: its exit status.
stop_client() {
    kill -TERM "$CLI_PID" 2>/dev/null
    wait "$CLI_PID"
    local rc=$?
    CLI_PID=""
    grep -vE '^\[[0-9]+/0\]' "$DIR/cli.err" | tail -n 60 > "$DIR/cli.err.tail"
    # A sanitizer build of the client reports here.
    if grep -qE 'runtime error:|Sanitizer' "$DIR/cli.err"; then
        grep -E -A20 'runtime error:|Sanitizer' "$DIR/cli.err" | head -40 >&2
        fail "sanitizer report from the client"
    fi
    return $rc
}

codes() {
    awk '/^code /{print $2}' "$DIR/cli.out" | tr '\n' ' ' | sed 's/ $//'
}

expect_codes() {
    local want=$1 got
    got=$(codes)
    [ "$got" = "$want" ] || fail "codes '$got', expected '$want'"
}

bring_up_case() {
    local authtypes=$1 auth=$2
    make_network
    start_radius
    start_l2tpns "$authtypes"
    start_client 198.18.57.1 "$auth" wonderland
    wait_for "$DIR/cli.out" "^code 0x8002f " 60 || fail "no Connect success"
    expect_codes "0x80000 0x80016 0x80022 0x80029 0x8002f"
    grep -q "^code 0x80000 type 8 module 4$" "$DIR/cli.out" || fail "progress is not type 8 of module 4"
    # The RADIUS address on the interface, the LNS's DNS servers routed through it.
    "$IP" -n "$NS_C" -4 addr show dev ipsec_vnic | grep -q "inet 198.18.56.20/24" ||
        fail "ipsec_vnic does not carry the RADIUS address"
    for dns in 198.18.58.53 198.18.58.54; do
        "$IP" -n "$NS_C" route get "$dns" | grep -q "dev ipsec_vnic" || fail "$dns not routed through ipsec_vnic"
    done
    "$IP" -n "$NS_C" route get 198.18.58.1 | grep -q "dev ipsec_vnic" || fail "no route through ipsec_vnic"
    "$IP" -n "$NS_C" route get 198.18.57.1 | grep -q "dev ${TAG}b" || fail "the LNS lost its exit route"
    "$IP" netns exec "$NS_C" ping -c 3 -W 5 198.18.58.1 > "$DIR/ping.out" 2>&1 ||
        fail "ping through the tunnel failed: $(cat "$DIR/ping.out")"
    stop_client || fail "the client did not end well"
    expect_codes "0x80000 0x80016 0x80022 0x80029 0x8002f 0xa0000"
    grep -q "^code 0xa0000 type 10 module 3$" "$DIR/cli.out" || fail "exit is not type 10 of module 3"
    "$IP" -n "$NS_C" route show table main > "$DIR/routes.after"
    diff -u "$DIR/routes.before" "$DIR/routes.after" >&2 || fail "routes differ from before"
    if "$IP" -n "$NS_C" link show ipsec_vnic > /dev/null 2>&1; then
        fail "ipsec_vnic is still there"
    fi
    wait_for "$DIR/l2tpns.log" "Received StopCCN" 10 || fail "l2tpns saw no StopCCN"
}

case "$CASE" in
pap)
    bring_up_case pap 0
    ;;
chap)
    bring_up_case chap 1
    ;;
wrong-password)
    make_network
    start_radius
    start_l2tpns pap
    start_client 198.18.57.1 0 not-the-password --stop-on-failure
    wait_for "$DIR/cli.out" "^code 0xa0000 " 60 || fail "no report and stop"
    stop_client
    expect_codes "0x80000 0x80016 0x80024 0xa0000"
    grep -q "^code 0x80024 type 8 module 4$" "$DIR/cli.out" || fail "0x80024 is not type 8"
    ;;
no-lns)
    make_network
    # Nothing answers on 198.18.57.9: the SCCRQ goes unanswered for ten rounds.
    start_client 198.18.57.9 0 wonderland --stop-on-failure
    wait_for "$DIR/cli.out" "^code 0xa0000 " 60 || fail "no report and stop"
    stop_client
    expect_codes "0x80000 0x8001a 0xa0000"
    # The interface was never made: the stop has nothing to close and no
    # failure to log for it.
    if grep -q "netf filter failed" "$DIR/cli.err"; then
        fail "the stop logged a failure for an interface never made: $(grep "netf filter failed" "$DIR/cli.err")"
    fi
    ;;
xl2tpd-cdn)
    make_network
    start_xl2tpd
    start_client 198.18.57.1 0 wonderland
    wait_for "$DIR/cli.out" "^code 0x80016 " 30 || fail "the call did not come up"
    # The CDN frees the call silently; PPP's time-out reports, once.
    wait_for "$DIR/cli.out" "^code 0x8002[3-8] " 90 || fail "the lost call was not reported"
    sleep_until=$((SECONDS + 15))
    while [ $SECONDS -lt $sleep_until ]; do
        kill -0 "$CLI_PID" 2>/dev/null || break
        sleep 1
    done
    stop_client
    failures=$(codes | tr ' ' '\n' | grep -cvE '^0x(80000|80016|a0000)$')
    [ "$failures" = 1 ] || fail "$failures failure reports, expected one"
    grep -q "^code 0xa0000 type 10 module 3$" "$DIR/cli.out" || fail "no exit report"
    ;;
ipsec | ipsec-aggressive)
    IPSEC=1
    PSK_TEXT=$PSK
    [ "$CASE" = ipsec-aggressive ] && AGGRESSIVE=1
    make_network
    start_radius
    start_l2tpns pap
    start_charon
    start_capture
    start_client 198.18.57.1 0 wonderland
    wait_for "$DIR/cli.out" "^code 0x8002f " 60 || fail "no Connect success within 60 s"
    expect_codes "0x80000 0x80016 0x80022 0x80029 0x8002f"
    swanctl --list-sas > "$DIR/sas.out" 2>&1
    grep -q "INSTALLED, TUNNEL-in-UDP" "$DIR/sas.out" || fail "charon holds no CHILD_SA: $(cat "$DIR/sas.out")"
    phase1="Main Mode"
    [ "$AGGRESSIVE" = 1 ] && phase1="Aggressive Mode"
    grep -q "198.18.57.2 is initiating a $phase1 IKE_SA" "$DIR/charon.log" ||
        fail "charon did not see $phase1 from the client"
    "$IP" -n "$NS_C" -4 addr show dev ipsec_vnic | grep -q "inet 198.18.56.20/24" ||
        fail "ipsec_vnic does not carry the RADIUS address"
    "$IP" -n "$NS_C" route get 198.18.58.1 | grep -q "dev ipsec_vnic" || fail "no route through ipsec_vnic"
    "$IP" netns exec "$NS_C" ping -c 3 -W 5 198.18.58.1 > "$DIR/ping.out" 2>&1 ||
        fail "ping through the tunnel failed: $(cat "$DIR/ping.out")"
    # charon's CHILD_SA carried the L2TP and PPP traffic both ways, between
    # the LNS's port 1701 and the client's L2TP port.
    swanctl --list-sas > "$DIR/sas.out" 2>&1
    grep -qE '^ +in  [0-9a-f]+, +[1-9][0-9]* bytes, +[1-9][0-9]* packets' "$DIR/sas.out" ||
        fail "charon counted nothing in: $(cat "$DIR/sas.out")"
    grep -qE '^ +out [0-9a-f]+, +[1-9][0-9]* bytes, +[1-9][0-9]* packets' "$DIR/sas.out" ||
        fail "charon counted nothing out: $(cat "$DIR/sas.out")"
    grep -qE '^ +local  198\.18\.57\.1/32\[udp/(l2f|1701)\]$' "$DIR/sas.out" ||
        fail "charon's selector is not the LNS's port: $(cat "$DIR/sas.out")"
    stop_client || fail "the client did not end well"
    expect_codes "0x80000 0x80016 0x80022 0x80029 0x8002f 0xa0000"
    grep -q "^code 0xa0000 type 10 module 3$" "$DIR/cli.out" || fail "exit is not type 10 of module 3"
    # The stop: the StopCCN through the SA, then the DELETEs.
    wait_for "$DIR/l2tpns.log" "Received StopCCN" 10 || fail "l2tpns saw no StopCCN"
    wait_for "$DIR/charon.log" "received DELETE for ESP CHILD_SA with SPI" 10 ||
        fail "charon logged no DELETE for the ESP SA"
    wait_for "$DIR/charon.log" "received DELETE for IKE_SA lac\\[" 10 ||
        fail "charon logged no DELETE for the IKE SA"
    # On the wire, up to after the LNS's answer to the StopCCN: IKE on 500
    # and 4500 and ESP in UDP on 4500, never L2TP.
    stop_capture
    check_wire 13
    stop_server "$CHARON_PID"
    grep -q "received DELETE for unknown" "$DIR/charon.log" && fail "charon did not know a deleted SA"
    grep -q -F "$PSK" "$DIR/cli.out" "$DIR/cli.err" && fail "the key reached the output"
    ;;
ipsec-rekey)
    # A 30 s ESP lifetime: the soft expiry (9/10 less 3 s, 24 s) renegotiates
    # quick mode under the same ISAKMP SA while the link stays up; the hard
    # one takes the old pair out. The tunnel carries pings before and after.
    IPSEC=1
    PSK_TEXT=$PSK
    SA_LIFETIME=30
    make_network
    start_radius
    start_l2tpns pap
    start_charon
    start_client 198.18.57.1 0 wonderland
    wait_for "$DIR/cli.out" "^code 0x8002f " 60 || fail "no Connect success within 60 s"
    "$IP" netns exec "$NS_C" ping -c 2 -W 5 198.18.58.1 > "$DIR/ping.out" 2>&1 ||
        fail "ping before the rekey failed: $(cat "$DIR/ping.out")"
    wait_for "$DIR/charon.log" "CHILD_SA l2tp\\{2\\} established" 60 ||
        fail "no second CHILD_SA within 60 s"
    # Past the first pair's hard expiry.
    wait_for "$DIR/charon.log" "received DELETE for ESP CHILD_SA|CHILD_SA l2tp\\{1\\} (expired|closed)|deleting CHILD_SA l2tp\\{1\\}|CHILD_SA l2tp\\{3\\} established" 60 ||
        fail "the first CHILD_SA did not end within 60 s"
    "$IP" netns exec "$NS_C" ping -c 3 -W 5 198.18.58.1 > "$DIR/ping.out" 2>&1 ||
        fail "ping after the rekey failed: $(cat "$DIR/ping.out")"
    stop_client || fail "the client did not end well"
    # One connection: the rekey reports nothing and starts L2TP no second time.
    expect_codes "0x80000 0x80016 0x80022 0x80029 0x8002f 0xa0000"
    wait_for "$DIR/charon.log" "received DELETE for IKE_SA lac\\[" 10 ||
        fail "charon logged no DELETE for the IKE SA"
    stop_server "$L2TPNS_PID"
    [ "$(grep -c "Received SCCRQ" "$DIR/l2tpns.log")" = 1 ] || fail "L2TP started more than once"
    ;;
ipsec-child-deleted)
    # charon terminates the CHILD_SA (a DELETE to the client) while the link
    # is up. The client's next L2TP packet finds no SA and negotiates a new
    # one under the same ISAKMP SA, over the port its L2TP tunnel runs on:
    # pings pass again within seconds, charon's new CHILD_SA carries traffic
    # both ways, and nothing of L2TP crosses the wire in clear.
    IPSEC=1
    PSK_TEXT=$PSK
    make_network
    start_radius
    start_l2tpns pap
    start_charon
    start_capture
    start_client 198.18.57.1 0 wonderland
    wait_for "$DIR/cli.out" "^code 0x8002f " 60 || fail "no Connect success within 60 s"
    "$IP" netns exec "$NS_C" ping -c 2 -W 5 198.18.58.1 > "$DIR/ping.out" 2>&1 ||
        fail "ping before the delete failed: $(cat "$DIR/ping.out")"
    read_client_selector
    swanctl --terminate --child l2tp > "$DIR/terminate.out" 2>&1 ||
        fail "swanctl --terminate: $(cat "$DIR/terminate.out")"
    wait_for "$DIR/charon.log" "sending DELETE for ESP CHILD_SA" 10 || fail "charon sent no DELETE"
    # Pings through again: one a second, up to 30 s (a few normally).
    pings_back_within 30 "the delete"
    wait_for "$DIR/charon.log" "CHILD_SA l2tp\\{2\\} established" 10 || fail "no second CHILD_SA"
    "$IP" netns exec "$NS_C" ping -c 3 -W 5 198.18.58.1 > "$DIR/ping.out" 2>&1 ||
        fail "ping after the delete failed: $(cat "$DIR/ping.out")"
    swanctl --list-sas > "$DIR/sas.out" 2>&1
    grep -qE '^ +in  [0-9a-f]+, +[1-9][0-9]* bytes, +[1-9][0-9]* packets' "$DIR/sas.out" ||
        fail "the new CHILD_SA counted nothing in: $(cat "$DIR/sas.out")"
    grep -qE '^ +out [0-9a-f]+, +[1-9][0-9]* bytes, +[1-9][0-9]* packets' "$DIR/sas.out" ||
        fail "the new CHILD_SA counted nothing out: $(cat "$DIR/sas.out")"
    expect_client_selector
    stop_client || fail "the client did not end well"
    # One connection: the replacement reports nothing and starts no L2TP.
    expect_codes "0x80000 0x80016 0x80022 0x80029 0x8002f 0xa0000"
    wait_for "$DIR/l2tpns.log" "Received StopCCN" 10 || fail "l2tpns saw no StopCCN"
    wait_for "$DIR/charon.log" "received DELETE for IKE_SA lac\\[" 10 ||
        fail "charon logged no DELETE for the IKE SA"
    stop_capture
    check_wire 13
    stop_server "$L2TPNS_PID"
    [ "$(grep -c "Received SCCRQ" "$DIR/l2tpns.log")" = 1 ] || fail "L2TP started more than once"
    ;;
ipsec-gateway-restart)
    # charon restarts while the link is up: it deletes the CHILD_SA and the
    # IKE_SA on the way down (DELETEs to the client), comes back with the
    # same configuration, and the client's next L2TP packet negotiates phase
    # 1 and quick mode anew over the L2TP tunnel's port: pings pass again.
    IPSEC=1
    PSK_TEXT=$PSK
    make_network
    start_radius
    start_l2tpns pap
    start_charon
    start_client 198.18.57.1 0 wonderland
    wait_for "$DIR/cli.out" "^code 0x8002f " 60 || fail "no Connect success within 60 s"
    read_client_selector
    stop_server "$CHARON_PID"
    grep -q "sending DELETE for IKE_SA" "$DIR/charon.log" || fail "charon sent no DELETE on its way down"
    restart_charon
    pings_back_within 60 "the restart"
    expect_client_selector
    stop_client || fail "the client did not end well"
    expect_codes "0x80000 0x80016 0x80022 0x80029 0x8002f 0xa0000"
    ;;
ipsec-restart-during-rekey)
    # charon restarts while the client is replacing a lost CHILD_SA under
    # the IKE_SA that charon deletes on its way down. The replacement must
    # end with that IKE_SA and start over on a new one, so that pings pass
    # again within seconds of charon's return, as one connection. The
    # replacement is held under way by dropping the client's IKE and ESP
    # datagrams at charon until charon has stopped.
    IPSEC=1
    PSK_TEXT=$PSK
    make_network
    start_radius
    start_l2tpns pap
    start_charon
    start_client 198.18.57.1 0 wonderland
    wait_for "$DIR/cli.out" "^code 0x8002f " 60 || fail "no Connect success within 60 s"
    read_client_selector
    printf '%s\n' "table inet pelk_hold {" "  chain in {" \
        "    type filter hook input priority 0; policy accept;" \
        "    ip saddr 198.18.57.2 udp dport { 500, 4500 } drop" "  }" "}" > "$DIR/hold.nft"
    "$IP" netns exec "$NS_S" nft -f "$DIR/hold.nft" || fail "nft could not drop the client's datagrams"
    offers=$(grep -c '\[Send hash SA nonce\]\[start\]' "$DIR/cli.err")
    swanctl --terminate --child l2tp > "$DIR/terminate.out" 2>&1 ||
        fail "swanctl --terminate: $(cat "$DIR/terminate.out")"
    wait_for "$DIR/charon.log" "sending DELETE for ESP CHILD_SA" 10 || fail "charon sent no DELETE"
    # Traffic for the tunnel: the client finds no SA and offers a new one.
    rekeying() {
        "$IP" netns exec "$NS_C" ping -c 1 -W 1 198.18.58.1 > /dev/null 2>&1
        [ "$(grep -c '\[Send hash SA nonce\]\[start\]' "$DIR/cli.err")" -gt "$offers" ]
    }
    within 30 rekeying || fail "the client started no replacement within 30 s"
    stop_server "$CHARON_PID"
    grep -q "sending DELETE for IKE_SA" "$DIR/charon.log" || fail "charon sent no DELETE on its way down"
    wait_for "$DIR/cli.err" '\[Receive info message\]\[peer deletes ISAKMP SA\]' 10 ||
        fail "the client did not take charon's DELETE of the IKE_SA"
    "$IP" netns exec "$NS_S" nft delete table inet pelk_hold || fail "nft could not end the drop"
    restart_charon
    pings_back_within 35 "the restart"
    expect_client_selector
    stop_client || fail "the client did not end well"
    # One connection: the replacement that the DELETE ended is no failure.
    expect_codes "0x80000 0x80016 0x80022 0x80029 0x8002f 0xa0000"
    ;;
ipsec-child-refused)
    # charon deletes the CHILD_SA and accepts no replacement (its child
    # configuration changed to a proposal the client does not offer). The
    # client's replacement is refused at once: the failure is reported with
    # the quick-mode code while the connection counts as up, long before
    # PPP's echo time-out.
    IPSEC=1
    PSK_TEXT=$PSK
    make_network
    start_radius
    start_l2tpns pap
    start_charon
    start_client 198.18.57.1 0 wonderland
    wait_for "$DIR/cli.out" "^code 0x8002f " 60 || fail "no Connect success within 60 s"
    sed -i 's/esp_proposals = aes128-sha1$/esp_proposals = aes256-sha256/' "$DIR/swanctl.conf"
    swanctl --load-conns --file "$DIR/swanctl.conf" > "$DIR/swanctl.out" 2>&1 ||
        fail "swanctl --load-conns: $(cat "$DIR/swanctl.out")"
    swanctl --terminate --child l2tp > "$DIR/terminate.out" 2>&1 ||
        fail "swanctl --terminate: $(cat "$DIR/terminate.out")"
    started=$SECONDS
    # Traffic for the tunnel, so that the client looks for a new SA at once.
    setsid "$IP" netns exec "$NS_C" ping -c 60 -i 0.5 -W 1 198.18.58.1 > /dev/null 2>&1 &
    PING_PID=$!
    PIDS+=("$PING_PID")
    wait_for "$DIR/cli.out" "^code 0x80011 " 30 || fail "the refused replacement was not reported within 30 s"
    echo "reported $((SECONDS - started)) s after the delete" >&2
    stop_server "$PING_PID"
    grep -q "^code 0x80011 type 9 module 4$" "$DIR/cli.out" || fail "0x80011 is not type 9 of module 4"
    stop_client
    expect_codes "0x80000 0x80016 0x80022 0x80029 0x8002f 0x80011 0xa0000"
    ;;
ipsec-wrong-psk | ipsec-aggressive-wrong-psk)
    IPSEC=1
    PSK_TEXT="not-the-key"
    # Main mode fails with 0x8000F, aggressive mode (charon's HASH_R does not
    # hold) with 0x80010.
    want=0x8000f
    if [ "$CASE" = ipsec-aggressive-wrong-psk ]; then
        AGGRESSIVE=1
        want=0x80010
    fi
    make_network
    start_radius
    start_l2tpns pap
    start_charon
    start_client 198.18.57.1 0 wonderland --stop-on-failure
    wait_for "$DIR/cli.out" "^code 0xa0000 " 90 || fail "no report and stop"
    stop_client
    expect_codes "0x80000 $want 0xa0000"
    grep -q "^code $want type 8 module 4$" "$DIR/cli.out" || fail "$want is not type 8 of module 4"
    swanctl --list-sas > "$DIR/sas.out" 2>&1
    grep -q "INSTALLED" "$DIR/sas.out" && fail "charon installed an SA: $(cat "$DIR/sas.out")"
    "$IP" -n "$NS_C" link show ipsec_vnic > /dev/null 2>&1 && fail "ipsec_vnic was made"
    stop_server "$L2TPNS_PID"
    grep -q "Received SCCRQ" "$DIR/l2tpns.log" && fail "L2TP reached the LNS"
    ;;
*)
    echo "unknown case $CASE" >&2
    exit 2
    ;;
esac
echo "PASS [$CASE]: $(codes)"
exit 0
