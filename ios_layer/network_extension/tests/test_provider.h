// A packet-tunnel provider for tests, steered by its start options (all
// strings, as the app's options are):
//   "remote", "address", "mask"   the tunnel's settings; no "remote": none
//   "routes"   included routes "dest/mask,dest/mask"; "default" for the default route
//   "dns", "search"   comma-separated servers and search domains
//   "mtu"
//   "start"    "apply" (default: settings, then the start completes), "fail"
//              (completes with an error), "twice" (completes twice), "hold"
//              (never completes)
//   "stop"     "complete" (default) or "never"
//   "echo"     "1": answers ICMP echo requests that reach the tunnel
// Its provider messages are JSON objects {"action": ...}:
//   "echo" (the message comes back), "nil" (answered without data), "empty"
//   (answered with empty data), "never"
//   (dropped unanswered), "twice" (answered twice), "options" (the start
//   options as JSON), "protocol" (server and user name), "packets" (number of
//   packets read), "echoed" (echo requests answered), "reapply" / "bad-settings" (settings again,
//   the outcome as text), "clear" (settings cleared), "cancel", "reassert" / "assert", "uid" (the
//   user id the extension runs as), "pid", "dial" with "to" and "port" (a TCP connection of the
//   extension's own, kept open; answered with its local address), "dialed" (a line for each such
//   connection: "open", or "ended: " and the error that ended it).
#pragma once

#include <memory>

#include "ios_layer/network_extension/packet_tunnel_provider.h"

namespace pelk::ios::test {

std::unique_ptr<NEPacketTunnelProvider> make_test_provider();

// The ICMP echo reply to an IPv4 echo request, or nothing for any other
// packet.
std::optional<Data> icmp_echo_reply(const Data &packet);

}  // namespace pelk::ios::test
