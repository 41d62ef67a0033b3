# shellcheck shell=bash
# The end-to-end world for scripts (sourced by scripts/demo and bench/tunnel):
# the namespaces of scripts/pelk-netns, pelk-gateway with its TUN in the
# gateway's namespace, pelkvpnd in the client's namespace (with a file of the
# run standing in for /etc/resolv.conf), an iperf3 server on the host behind
# the gateway, and the app's part through pelk-e2e-app. Addresses come from
# 198.18.0.0/15 only.
#
# Set before sourcing: ROOT (source tree), BIN (build folder). Then:
#   world_up PREFIX WORK   make everything; WORK is an empty folder of the run
#   vpn_connect MODE [GM]  start the profile (transfer mode 0 TLS, 1 UDP;
#                          GM 1: the GM-TLS listener) and wait until connected
#   vpn_disconnect         stop it and wait until disconnected
#   in_client CMD...       run CMD in the client's namespace (also in_gw, in_host)
#   world_down             end everything (safe to call twice; for traps)

WORLD_PREFIX=""
WORLD_WORK=""
WORLD_PIDS=()

in_client() { ip netns exec "$WORLD_PREFIX-cl" "$@"; }
in_gw() { ip netns exec "$WORLD_PREFIX-gw" "$@"; }
in_host() { ip netns exec "$WORLD_PREFIX-h" "$@"; }

app() {
  PELK_HOME="$WORLD_WORK/home" PELK_RUNTIME_DIR="$WORLD_WORK/run" \
    PELK_E2E_PASSWORD=E2e-pass1 "$BIN/bin/pelk-e2e-app" "$@"
}

gateway_control() {
  printf '%s\n' "$1" | socat - "UNIX-CONNECT:$WORLD_WORK/gateway.sock"
}

wait_for() {
  local what=$1 tries=$2
  shift 2
  local i
  for ((i = 0; i < tries; i++)); do
    if "$@" >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  echo "world: $what did not come up" >&2
  return 1
}

world_gateway_config() {
  cat <<'JSON'
{
  "listeners": [
    {"address": "198.18.1.1", "port": 4433, "protocol": "tls",
     "first_connect": {"auth_type": 0, "links": [{"listener": 0}]}},
    {"address": "198.18.1.3", "port": 4433, "protocol": "gmtls",
     "first_connect": {"auth_type": 0, "links": [{"listener": 1}]}}
  ],
  "accounts": [
    {"user": "e2e", "password": "E2e-pass1", "user_id": 1001, "vtid": 1,
     "pw_alarm_notice": 0, "pw_alarm_time": 0}
  ],
  "tunnel": {
    "address": "static",
    "gateway_address": "198.18.100.1",
    "mask": "255.255.255.0",
    "pool": {"first": "198.18.100.10", "last": "198.18.100.250"},
    "dns": ["198.18.100.53"],
    "routes": [{"destination": "198.18.2.0", "mask": "255.255.255.0"}],
    "udp_port": 4433,
    "mtu": 1500
  }
}
JSON
}

world_up() {
  WORLD_PREFIX=$1
  WORLD_WORK=$2
  mkdir -p "$WORLD_WORK/home" "$WORLD_WORK/run"
  chmod 700 "$WORLD_WORK/home" "$WORLD_WORK/run"
  printf 'nameserver 198.18.9.9\n' >"$WORLD_WORK/resolv.conf"
  world_gateway_config >"$WORLD_WORK/gateway.json"
  "$ROOT/scripts/pelk-netns" up "$WORLD_PREFIX"

  ip netns exec "$WORLD_PREFIX-gw" "$BIN/tools/gateway/pelk-gateway" -c "$WORLD_WORK/gateway.json" --tun gwtun0 \
    --export-ca="$WORLD_WORK/ca.pem" --export-gm-ca="$WORLD_WORK/gm-ca.pem" \
    --ready-file="$WORLD_WORK/gateway.ready" --control="$WORLD_WORK/gateway.sock" \
    --log="$WORLD_WORK/gateway.log" >"$WORLD_WORK/gateway.out" 2>&1 &
  WORLD_PIDS+=($!)
  wait_for "pelk-gateway" 100 test -s "$WORLD_WORK/gateway.ready"
  cat "$WORLD_WORK/ca.pem" "$WORLD_WORK/gm-ca.pem" >"$WORLD_WORK/home/gateway-ca.pem"

  # pelkvpnd in a mount namespace of its own, where the run's file stands in
  # for /etc/resolv.conf: the host's resolver is never touched.
  PELK_HOME="$WORLD_WORK/home" PELK_RUNTIME_DIR="$WORLD_WORK/run" \
    unshare -m --propagation private sh -c \
    'mount --bind "$1" /etc/resolv.conf && exec ip netns exec "$2" "$3" --provider "$4" --dns file' \
    sh "$WORLD_WORK/resolv.conf" "$WORLD_PREFIX-cl" "$BIN/bin/pelkvpnd" "$BIN/bin/pelkclient-vpn" \
    >"$WORLD_WORK/pelkvpnd.out" 2>&1 &
  WORLD_PIDS+=($!)
  wait_for "pelkvpnd" 100 test -S "$WORLD_WORK/run/pelkvpnd.sock"

  ip netns exec "$WORLD_PREFIX-h" iperf3 -s -B 198.18.2.2 >"$WORLD_WORK/iperf3.out" 2>&1 &
  WORLD_PIDS+=($!)
  wait_for "iperf3" 100 sh -c "ip netns exec $WORLD_PREFIX-h ss -Hltn 'sport = :5201' | grep -q 5201"
}

vpn_connect() {
  local mode=$1 gm=${2:-0} server=198.18.1.1
  [ "$gm" = 1 ] && server=198.18.1.3
  app connect "$server" 4433 e2e "$mode" "$gm"
}

vpn_disconnect() {
  app disconnect
}

# The extension's process id, or nothing.
extension_pid() {
  local pid
  for pid in $(ip netns pids "$WORLD_PREFIX-cl" 2>/dev/null); do
    if [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$BIN/bin/pelkclient-vpn" ]; then
      echo "$pid"
      return 0
    fi
  done
}

world_down() {
  local pid
  for pid in "${WORLD_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${WORLD_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  WORLD_PIDS=()
  if [ -n "$WORLD_PREFIX" ]; then
    "$ROOT/scripts/pelk-netns" down "$WORLD_PREFIX" || true
    WORLD_PREFIX=""
  fi
}
