// A home network between the client and the gateway, as a café or a home
// router gives one: the router's namespace takes the client's uplink (up0,
// 198.18.1.2/24, masquerading the LAN behind it) and joins the client by a
// LAN link (the client's lan0, the router's rl0). Debian's dnsmasq on the
// router is the LAN's DHCP server and answers DNS on the router's LAN
// addresses; Debian's dhclient on lan0 (tests/e2e/lan-dhclient.sh) takes the
// lease, sets the address and routes with Debian's dhclient-script and
// writes the world's resolver file. Further addresses of rl0 stand for
// decoys on the LAN: they answer ping, HTTP and DNS, and nftables on rl0
// counts every packet that reaches them, and every packet that leaves the
// client by the LAN link but the gateway's (ARP, neighbour discovery,
// multicast and DHCP aside).
//
// Beside the LAN: an HTTP server on the host behind the gateway (the
// company's, 198.18.2.2) and a DNS server behind the gateway at the tunnel's
// DNS address 198.18.100.53, each answering with its own content, so that a
// test tells the company's answer from a decoy's by what it carries.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/e2e_tunnel_fixture.h"

namespace pelk::e2e {

// The name both DNS servers know, and what each answers for it.
inline constexpr const char *kIntranetName = "intranet.corp.test";
inline constexpr const char *kCompanyAnswer = "198.18.2.2";
inline constexpr const char *kDecoyAnswer = "198.18.7.7";
// What the HTTP servers send: the company's host and the decoys.
inline constexpr const char *kCompanyBody = "company";
inline constexpr const char *kDecoyBody = "decoy";
// The tunnel's DNS server in every world.
inline constexpr const char *kTunnelDns = "198.18.100.53";

// The host's container bridge, its address there, the container's address
// behind it and what the container serves.
inline constexpr const char *kContainerBridge = "br0";
inline constexpr const char *kContainerHostSide = "198.18.2.129";
inline constexpr const char *kContainerAddress = "198.18.2.130";
inline constexpr const char *kContainerNetwork = "198.18.2.128/26";
inline constexpr const char *kContainerBody = "container";

// How a LAN is numbered and what its DHCP server hands out.
struct LanPlan {
    // The router's address on the LAN, with the LAN's prefix length.
    std::string router;
    // The DHCP range and the netmask the range is served with.
    std::string first, last, netmask = "255.255.255.0";
    // The DNS server of the lease.
    std::string dns;
    // The lease's time, as dnsmasq's range takes it (two minutes at least).
    std::string lease = "1h";
    // Further addresses of the router's LAN side (with prefix length):
    // decoys that answer ping, HTTP (kDecoyBody) and DNS (kDecoyAnswer).
    std::vector<std::string> decoys;
    // Lines of dnsmasq's options file (dhcp-optsfile): what the lease
    // carries beyond the above, such as a netmask or classless routes.
    std::string options;
    // The router answers ARP for every address it has a route to, so that
    // an on-link route of any size carries packets to it.
    bool proxy_arp = false;
    // IPv6 on the LAN: the client fd00:4::2/64 with its default route via
    // the router fd00:4::1/64, which also holds fd00:2::1 beyond itself.
    bool ipv6 = false;
    // The client's LAN link made the only port of a bridge of this name,
    // which takes the lease in its place (empty: none), as where the
    // machine's way out is handed in by another namespace.
    std::string client_bridge;
};

class LanFixture : public TunnelFixture {
protected:
    void TearDown() override;
    std::vector<LogFile> FailureLogs() const override;

    // Puts the router between the client and the gateway; the client has no
    // address or route outside until StartLan.
    void MakeRouter();
    // Numbers the LAN, starts dnsmasq and dhclient, and waits until the
    // client holds the lease; the counters at the router start from zero.
    void StartLan(const LanPlan &plan);
    // Ends dhclient and dnsmasq and takes the LAN's addresses and routes off
    // both ends of the link, with the leases.
    void StopLan();
    // The DHCP server's options file replaced by `lines` and read again.
    void SetDhcpOptions(const std::string &lines);
    // dhclient ended and started again on the lease it holds (as after a
    // suspend or a reconnect to the same network): INIT-REBOOT, and the
    // script runs with REBOOT, which also adds the classless routes.
    void RestartDhclient();

    // The company's HTTP server on the host behind the gateway and its DNS
    // server at kTunnelDns in the gateway's namespace.
    void StartCompanyServers();
    // The body of http://address/ fetched from the client's namespace, or
    // the error.
    std::string HttpGet(const std::string &address) const;
    // The A record of `name` as the DNS server at `server` answers it from
    // the client's namespace, or the error.
    std::string Lookup(const std::string &name, const std::string &server) const;
    // The first nameserver of the world's resolver file.
    std::string ResolverServer() const;

    // A ping from the client's namespace, answered within 2 s (-6: IPv6).
    bool PingFrom(const std::string &address) const;
    // "ip route get address" in the client's namespace (stdout and stderr).
    std::string PathOf(const std::string &address) const;

    // Packets at the router's LAN side since the last StartLan or
    // ResetCounts: to the decoys, and leaving the client outside the
    // gateway's path.
    long DecoyPackets() const { return Counted("to_decoys"); }
    long LeakedPackets() const { return Counted("leaks"); }
    void ResetCounts();
    // The router's counting table as nft lists it, with the destinations
    // that leaked: for the messages of failed checks.
    std::string CountsListing() const;

    // The client's policy rules, IPv4 and IPv6.
    std::string Rules() const;
    // The client's routes, IPv4 and IPv6, one a line: those of the main and
    // local tables (the host's), or those of every other table.
    std::set<std::string> Routes(bool host_tables) const;

    // A container of this host's own: the bridge kContainerBridge in the
    // client's namespace with kContainerHostSide (prefix 26) and a veth
    // port into a namespace of the container's, where an HTTP server
    // answers kContainerBody on kContainerAddress. The bridge lies inside
    // the pushed net 198.18.2.0/24.
    void StartContainer();

    const std::string &router_ns() const { return router_; }
    const std::string &container_ns() const { return container_; }
    std::string lan_folder() const { return world_->folder() + "/lan"; }

private:
    void StartDhclient();
    // The client's link that takes the lease: lan0, or its bridge.
    std::string LeaseLink() const;
    // An HTTP server with `body` on address:80 in ns, kept in `into`.
    void ServeHttp(const std::string &ns, const std::string &address, const std::string &body,
                   std::vector<std::unique_ptr<Child>> *into);
    long Counted(const std::string &counter) const;
    void LoadCounters();

    std::string router_;
    std::string container_;
    std::vector<std::unique_ptr<Child>> container_servers_;
    LanPlan plan_;
    std::unique_ptr<Child> dnsmasq_;
    std::unique_ptr<Child> dhclient_;
    std::unique_ptr<Child> company_dns_;
    // The company's servers (the test's whole length) and the decoys' (the
    // LAN's).
    std::vector<std::unique_ptr<Child>> servers_;
    std::vector<std::unique_ptr<Child>> lan_servers_;
    int http_sites_ = 0;
};

}  // namespace pelk::e2e
