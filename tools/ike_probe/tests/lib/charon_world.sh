# shellcheck shell=bash
# Shared set-up of the IKE peer tests, sourced by each script: root and
# tool checks (skipped with 77 and a reason), a temp folder and the exit
# trap, network namespaces joined by veth pairs (directly or through a
# masquerading router), and Debian's charon run in the gateway namespace
# with a private /run and its control socket in the temp folder.
#
# The sourcing script sets `probe` and, while they run, `probe_pid` and
# `charon_pid`; `tmp` holds the probe's output (out), its log (log) and
# charon's log (charon.log).

charon=/usr/lib/ipsec/charon
probe_pid=""
charon_pid=""
# Names of the variables holding background pids that the exit trap stops.
world_pid_vars=(probe_pid charon_pid)
world_ns=()
# The client's, the gateway's and the NAT router's namespaces.
ns_c="" ns_g="" ns_n=""
tmp=""

skip() {  # reason
  echo "skipped: $*"
  exit 77
}

require_root() {
  [ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
}

require_tools() {  # tool...
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup installs it)"
  done
}

require_charon() {
  [ -x "$charon" ] || skip "charon is not installed (scripts/setup installs strongswan-charon)"
}

# Ends a background process (SIGTERM, or the signal given: a capture takes
# SIGINT to write out what it holds) and waits for it.
stop_pid() {  # pid [signal]
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill "-${2:-TERM}" "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}

world_cleanup() {
  local v ns
  for v in "${world_pid_vars[@]}"; do stop_pid "${!v:-}"; done
  for ns in "${world_ns[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  [ -z "$tmp" ] || rm -rf "$tmp"
}

# Makes the private temp folder /tmp/NAME-XXXXXX in `tmp` and arms the
# exit trap that stops every background process and removes the
# namespaces and the folder.
world_init() {  # name
  tmp=$(mktemp -d "/tmp/$1-XXXXXX")
  chmod 700 "$tmp"
  trap world_cleanup EXIT
}

# Creates one namespace per role, named PREFIX ROLE PID (unique per run),
# with its loopback up, and sets ns_ROLE to its name. Skips when the host
# allows no namespaces.
world_namespaces() {  # prefix role...
  local prefix=$1 role name
  shift
  for role in "$@"; do
    name="$prefix$role$$"
    if ! ip netns add "$name" 2>/dev/null; then
      [ ${#world_ns[@]} -eq 0 ] || { echo "FAIL: cannot create namespace $name"; exit 1; }
      skip "cannot create network namespaces here"
    fi
    world_ns+=("$name")
    printf -v "ns_$role" '%s' "$name"
    ip -n "$name" link set lo up
  done
}

# A veth pair from namespace A to namespace B, both ends addressed and up.
# Both ends are made inside their namespaces: nothing of the pair ever
# shows in the host's namespace, where other runs make theirs.
world_link() {  # ns_a dev_a addr_a/len ns_b dev_b addr_b/len
  ip -n "$1" link add "$2" type veth peer name "$5" netns "$4"
  ip -n "$1" addr add "$3" dev "$2"
  ip -n "$4" addr add "$6" dev "$5"
  ip -n "$1" link set "$2" up
  ip -n "$4" link set "$5" up
}

# The client behind a NAT: client CLIENT -- router (ROUTER_IN | ROUTER_OUT,
# masquerading what leaves towards the gateway) -- gateway GATEWAY, all in
# /24 networks, between ns_c, ns_n and ns_g. Needs nft.
world_behind_nat() {  # client router_in router_out gateway
  world_link "$ns_c" "m$$" "$1/24" "$ns_n" "n$$" "$2/24"
  world_link "$ns_n" "o$$" "$3/24" "$ns_g" "p$$" "$4/24"
  ip -n "$ns_c" route add "${4%.*}.0/24" via "$2"
  ip netns exec "$ns_n" sysctl -qw net.ipv4.ip_forward=1
  ip netns exec "$ns_n" nft -f - <<NFT
table ip nat {
  chain post {
    type nat hook postrouting priority srcnat;
    oifname "o$$" masquerade
  }
}
NFT
}

# Writes $tmp/strongswan.conf (for charon and swanctl alike): the plugins
# to load, the log levels of charon's file log, further charon options and
# further plugin sections. The control socket is $tmp/charon.vici.
write_charon_conf() {  # load log_levels [options] [plugin_sections]
  export STRONGSWAN_CONF="$tmp/strongswan.conf"
  cat >"$STRONGSWAN_CONF" <<CONF
charon {
  load = $1
  install_routes = no
  retransmit_tries = 1
  ${3:-}
  plugins {
    ${4:-}
    vici {
      socket = unix://$tmp/charon.vici
    }
  }
  filelog {
    charon {
      path = $tmp/charon.log
      default = 1
      $2
      flush_line = yes
    }
  }
}
swanctl {
  socket = unix://$tmp/charon.vici
}
CONF
}

# Reports a failure with the probe's output and logs, then exits.
fail() {
  echo "FAIL${case_name:+ [$case_name]}: $*"
  echo "--- probe output"; cat "$tmp/out" 2>/dev/null || true
  echo "--- probe log (last lines)"; tail -n 60 "$tmp/log" 2>/dev/null || true
  if [ -e "$tmp/charon.log" ]; then
    echo "--- charon log (last lines)"; tail -n 80 "$tmp/charon.log"
  fi
  exit 1
}

# within SECS COMMAND...: the bounded wait every wait here goes through.
# shellcheck source=../../../../platform/tests/support/within.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../../../platform/tests/support/within.sh"

# Starts charon in ns_g on a fresh log, waits for its control socket and
# loads the swanctl configuration FILE (its folder holds x509/ and the rest).
start_charon() {  # swanctl.conf
  rm -f "$tmp/charon.log" "$tmp/charon.vici"
  # A private /run for charon's pid file; the control socket lives in $tmp.
  ip netns exec "$ns_g" unshare -m sh -c \
    "mount -t tmpfs tmpfs /run && exec $charon" >/dev/null 2>&1 &
  charon_pid=$!
  within 30 test -S "$tmp/charon.vici" || fail "charon did not start within 30 s"
  swanctl --load-all --file "$1" >"$tmp/swanctl.out" 2>&1 ||
    fail "swanctl --load-all: $(cat "$tmp/swanctl.out")"
}

stop_charon() {
  stop_pid "$charon_pid"
  charon_pid=""
}

stop_probe_pid() {
  stop_pid "$probe_pid"
  probe_pid=""
}

# Waits up to SECS seconds for a line matching RE in FILE.
wait_file() {  # re secs file
  local re=$1 secs=$2 file=$3
  within "$secs" grep -q -E "$re" "$file" 2>/dev/null ||
    fail "no line matching $re in $(basename "$file") within $secs s"
}

# Waits up to SECS seconds for a probe output line matching RE; fails
# early when the probe ends without it.
wait_out() {  # re secs
  local re=$1 secs=$2
  within "$secs" out_has "$re" || fail "no line matching $re within $secs s"
}

# True once the probe's output holds a line matching RE; fails the test
# when the probe ended without it.
out_has() {  # re
  grep -q -E "$1" "$tmp/out" 2>/dev/null && return 0
  if ! kill -0 "$probe_pid" 2>/dev/null; then
    grep -q -E "$1" "$tmp/out" 2>/dev/null && return 0
    fail "probe ended while waiting for $1"
  fi
  return 1
}

# Waits up to SECS seconds for a line matching RE in charon's log.
wait_log() {  # re secs
  wait_file "$1" "$2" "$tmp/charon.log"
}

# Waits up to SECS seconds until charon lists an SA line matching RE (its
# listing in $tmp/sas): the initiator is done on sending its last message,
# which charon may not have acted on yet.
wait_sas() {  # re secs
  local re=$1 secs=$2
  within "$secs" sas_match "$re" ||
    fail "charon lists no SA matching $re within $secs s: $(cat "$tmp/sas")"
}

# Lists charon's SAs into $tmp/sas; true when a line matches RE.
sas_match() {  # re
  swanctl --list-sas >"$tmp/sas" 2>&1
  grep -q -E "$1" "$tmp/sas"
}

# Charon's SAs into $tmp/sas; fails unless one is ESTABLISHED within 10 s.
check_established() {
  wait_sas ESTABLISHED 10
}

# The secret never reaches the probe's output or log.
check_secret_kept() {  # secret
  if grep -q -F "$1" "$tmp/out" "$tmp/log"; then
    fail "the secret reached the output"
  fi
}

# A sanitizer build of the probe reports at its exit.
check_no_sanitizer_report() {
  if grep -q "Sanitizer" "$tmp/log"; then
    fail "sanitizer report: $(grep -A20 Sanitizer "$tmp/log" | head -40)"
  fi
}

# Charon's hex dump of one value logged under TAG ("14[IKE] SKEYID_d =>
# 20 bytes @ ..." followed by lines "14[IKE]    0: 12 34 ..."), as
# lowercase hex.
charon_dump() {  # tag label
  awk -v tag="[$1] " -v re="\\[$1\\] +[0-9]+: " -v want="$2" '
    index($0, tag want " => ") { on = 1; n = $0; sub(/.* => /, "", n); sub(/ bytes.*/, "", n); got = ""; next }
    on && $0 ~ re {
      line = $0; sub(".*" re, "", line); line = substr(line, 1, 47); gsub(/ /, "", line)
      got = got line
      if (length(got) >= 2 * n) { print tolower(substr(got, 1, 2 * n)); exit }
      next
    }
    { on = 0 }' "$tmp/charon.log"
}

# True when NAME is among the cases asked for on the command line (the
# sourcing script's array `only`), or when none were named.
case_wanted() {  # name
  # shellcheck disable=SC2154
  [ ${#only[@]} -eq 0 ] || [[ " ${only[*]} " == *" $1 "* ]]
}
