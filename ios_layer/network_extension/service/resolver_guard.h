// The LAN's DNS servers kept inside what the tunnel claims while it runs.
//
// A DHCP client writes the resolver file at each lease renewal (Debian's
// dhclient-script truncates /etc/resolv.conf and writes the lease's servers
// in place; resolvconf and network managers rename a new file over it).
// Until the tunnel's servers are back the C library asks the LAN's server,
// usually the LAN's router, which a full tunnel keeps outside as the
// gateway path's next hop: a lookup of a company name in that window would
// tell the LAN the name, and take its answer. Writing the tunnel's servers
// back faster only narrows a race with the writer. So the kernel decides:
// the addresses of the nameservers the resolver file named when the
// tunnel's servers replaced it, and of every rewrite seen (read before the
// tunnel's go back), are claimed by the tunnel as host routes into it. A
// query to them in that window goes into the tunnel, where no LAN server
// is, and fails instead of leaving by the LAN.
//
// What stays open: an address that a rewrite names for the first time is
// reachable from the write until its route is in (one turn of the
// service's loop after the writer closed the file); a file the writer
// emptied first has no servers, and the C library then asks 127.0.0.1,
// the machine itself. IPv6 servers are read and left out of the guard:
// the tunnel carries no IPv6, a full tunnel's block refuses them already,
// and a link-local one named with its link (fe80::1%wlan0) is sent by that
// link's routes alone, whatever a table of the tunnel holds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::ios::ne {

// The C library asks at most this many nameservers of the file, the first
// ones (MAXNS in resolv.h): the guard keeps those of each file.
inline constexpr size_t kResolverServersAsked = 3;
// A DHCP server decides the addresses; a hostile one that names new ones
// at each short lease gets no more host routes than this in one tunnel.
inline constexpr size_t kMaxGuardedServers = 32;

// One nameserver line's address: IPv4 (the low 4 bytes unused) or IPv6
// with its link ("%wlan0" or "%3") when it names one.
struct NameServer {
    bool ipv6 = false;
    std::array<uint8_t, 16> address{};
    std::string scope;

    friend bool operator==(const NameServer &, const NameServer &) = default;
};

// The nameservers of the resolver file's text, in the file's order, as the
// C library reads them: a line that starts with "nameserver", blanks or
// tabs, and an address ending at a blank, a tab or the line's end (a
// "%link" after an IPv6 one, dropped after an IPv4 one). Comment lines
// (';', '#') and lines whose address does not parse are passed over.
std::vector<NameServer> resolver_nameservers(std::string_view text);

// The IPv4 address (host order) of server, 0 for an IPv6 one.
uint32_t name_server_ipv4(const NameServer &server);
std::string name_server_text(const NameServer &server);

// The IPv4 addresses of servers the guard claims: the first
// kResolverServersAsked of the file, those that leave the machine (neither
// 0.0.0.0/8, loopback, link-local broadcast, multicast nor the limited
// broadcast).
std::vector<uint32_t> guarded_ipv4(const std::vector<NameServer> &servers);

// The addresses claimed for one tunnel: each file seen adds those it names
// for the first time, up to kMaxGuardedServers.
class ResolverGuard {
public:
    // The addresses of text's nameservers not seen before in this tunnel,
    // in the file's order; *over_bound set when some were left out because
    // the bound was reached.
    std::vector<uint32_t> take_new(std::string_view text, bool *over_bound);
    // A new tunnel: nothing seen.
    void forget() { seen_.clear(); }
    size_t size() const { return seen_.size(); }

private:
    std::set<uint32_t> seen_;
};

}  // namespace pelk::ios::ne
