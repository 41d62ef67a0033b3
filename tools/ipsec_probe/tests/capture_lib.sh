# Helpers of the probe tests for the capture dumpcap writes into
# $tmp/capture.pcapng (its progress in $tmp/capture.err). The sourcing script
# defines tmp, ns_c (the client's namespace) and fail.

# What dumpcap has counted so far (it writes "Packets: N" as it goes).
captured() {
  local n
  n=$(grep -o 'Packets: [0-9]*' "$tmp/capture.err" 2>/dev/null | tail -n 1 | tr -dc '0-9')
  echo "${n:-0}"
}

# Pings address from the client's namespace with a marker in the payload
# until the marker shows in the capture file: dumpcap writes packets in the
# order it takes them, so everything before it is then in the file.
# (dumpcap's own count lags behind the wire, so a count taken before the
# traffic cannot tell.)
capture_reaches_marker() {  # address
  for _ in $(seq 1 300); do
    ip netns exec "$ns_c" ping -c 1 -W 1 -p 706b2d656e642d6d "$1" >/dev/null 2>&1 || true
    grep -a -q 'pk-end-m' "$tmp/capture.pcapng" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "the marker ping did not reach the capture file within 300 tries"
}

# How many lines of file match regex.
count() {  # file regex
  grep -c -E "$2" "$1" || true
}
