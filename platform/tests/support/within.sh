# shellcheck shell=bash
# The bounded wait of the shell tests, sourced by their scripts and
# libraries from their own folder (so any checkout folder works).

# Runs command until it succeeds, pausing briefly between tries; fails
# once secs seconds have passed. Every wait of these tests is bounded so,
# never by a count of tries: how long a try takes depends on the machine.
within() {  # secs command...
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}
