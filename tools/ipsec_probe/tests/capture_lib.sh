# Helpers of the probe tests for the capture dumpcap writes into
# $tmp/capture.pcapng (its progress in $tmp/capture.err). The sourcing script
# defines tmp, ns_c (the client's namespace) and fail.

# What dumpcap has counted so far (it writes "Packets: N" as it goes).
captured() {
  local n
  n=$(grep -o 'Packets: [0-9]*' "$tmp/capture.err" 2>/dev/null | tail -n 1 | tr -dc '0-9')
  echo "${n:-0}"
}

# within SECS COMMAND...: the bounded wait every wait here goes through.
# shellcheck source=../../../platform/tests/support/within.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../../platform/tests/support/within.sh"

# One ping from the client's namespace; true once dumpcap counts a packet.
ping_counted() {  # address
  ip netns exec "$ns_c" ping -c 1 -W 1 "$1" >/dev/null 2>&1 || true
  [ "$(captured)" -gt 0 ]
}

# Pings address until dumpcap counts a packet, which proves it records.
# dumpcap reports its first count most of a second after it starts, however
# quickly the pings are answered.
prime_capture() {  # address
  within 30 ping_counted "$1" || fail "dumpcap counted no ping within 30 s"
}

# One ping with a marker in the payload; true once the marker shows in the
# capture file.
marker_captured() {  # address
  ip netns exec "$ns_c" ping -c 1 -W 1 -p 706b2d656e642d6d "$1" >/dev/null 2>&1 || true
  grep -a -q 'pk-end-m' "$tmp/capture.pcapng" 2>/dev/null
}

# Pings address from the client's namespace with a marker in the payload
# until the marker shows in the capture file: dumpcap writes packets in the
# order it takes them, so everything before it is then in the file.
# (dumpcap's own count lags behind the wire, so a count taken before the
# traffic cannot tell.)
capture_reaches_marker() {  # address
  within 30 marker_captured "$1" ||
    fail "the marker ping did not reach the capture file within 30 s"
}

# True when file holds at least n lines matching regex.
has_lines() {  # file regex n
  [ "$(grep -c -E "$2" "$1" 2>/dev/null || true)" -ge "$3" ]
}

# How many lines of file match regex.
count() {  # file regex
  grep -c -E "$2" "$1" || true
}
