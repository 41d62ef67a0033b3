// The TCP connections to the gateway that a change of its path left
// behind. A connection keeps the local address it was opened from; when
// the host's path to the gateway moves to another link (the better uplink
// back, a dock plugged in), its packets leave by the new link with the old
// link's address, which the new network neither routes back nor lets
// through its address translation as the same flow. Nothing tells the
// engine: it would notice only when the gateway falls silent (15 to 25 s),
// or stay on the old path as long as that answers. Ending such a
// connection (the kernel's socket destroy, which resets it) makes the
// engine reconnect at once, on the same session, from the address the new
// path gives; it does so for a connection that closed, as after a
// handover. A connection bound to a device keeps its own path and is left
// alone.
//
// Only the engine's connections end: those of sockets the extension
// processes hold (engine_processes.h). Another program's connection to the
// same address (a terminal session to the gateway's host) is its own
// affair: on a routed network it lives on from the old address, behind the
// old link's address translation it ends as it would without the tunnel,
// and either way ending it is not the service's to decide.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace pelk::ios::ne {

// Ends the IPv4 TCP connections (established or connecting) to remote
// (host order) whose local address is not source, that no device binds and
// whose socket's inode is one of engine_sockets. The number ended; -1 (the
// reason in *why) when the connections cannot be read or one cannot be
// ended.
int end_connections_left_behind(uint32_t remote, uint32_t source,
                                const std::set<uint64_t> &engine_sockets, std::string *why);

// The same for the sockets the extension processes this service started
// hold now (EngineProcesses::shared()).
int end_connections_left_behind(uint32_t remote, uint32_t source, std::string *why);

}  // namespace pelk::ios::ne
