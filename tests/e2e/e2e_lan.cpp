/*
 * Puts a LAN between the client and the gateway: a router namespace with DHCP, DNS, decoy web
 * servers and nftables counters that tell which client packets left beside the gateway's path.
 * MakeRouter comes first, then StartLan lays out one LAN from a plan, and StopLan clears it so
 * that another plan can follow on the same links. plan_ carries the current layout to the
 * counters, the lease link and the stop. Readiness is read from the programs' logs or from ss, and
 * the small probes at the end run in the client's namespace and return text for a test to compare.
 */
#include "tests/e2e/e2e_lan.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace pelk::e2e {

namespace {

// The router's links: its way out to the gateway's network and its LAN side.
constexpr const char *kRouterWan = "198.18.1.2/24";
constexpr const char *kClientLan = "lan0";
constexpr const char *kRouterLan = "rl0";
// The LAN's IPv6, and an address beyond the router (a routed prefix).
constexpr const char *kClientLan6 = "fd00:4::2/64";
constexpr const char *kRouterLan6 = "fd00:4::1/64";
constexpr const char *kRouter6 = "fd00:4::1";
constexpr const char *kBeyondRouter6 = "fd00:2::1/128";
// The table at the router that counts, and the lines that mark a ready
// dnsmasq and a bound dhclient in their output.
constexpr const char *kCountTable = "pelk_e2e_lan";
// Both markers are counted before a start and awaited once more after it, so the waits rely on a
// log that keeps the output of earlier runs.
constexpr const char *kDnsmasqReady = "started, version";
constexpr const char *kDhclientBound = "bound to ";

std::string Python() {
    return FindProgram({"/usr/bin/python3"});
}

// The address of "a.b.c.d/n".
std::string AddressOf(const std::string &with_prefix) {
    return with_prefix.substr(0, with_prefix.find('/'));
}

// The body of the URL in argv[1]; never through a proxy of the environment.
constexpr const char *kFetch = R"py(import sys, urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
try:
    print(opener.open(sys.argv[1], timeout=5).read().decode(), end="")
except Exception as e:
    print("error:", e, end="")
)py";

// One query of the A record of argv[1] to the server argv[2], on UDP with
// one try: the first address of the answer. The resolver of the C library
// is not used, as it may hand the name to a service of the machine (nscd,
// systemd-resolved) outside the namespace.
constexpr const char *kQuery = R"py(import random, socket, struct, sys
name, server = sys.argv[1], sys.argv[2]
ident = random.getrandbits(16)
query = struct.pack(">6H", ident, 0x0100, 1, 0, 0, 0)
query += b"".join(bytes([len(l)]) + l.encode() for l in name.split("."))
query += b"\0" + struct.pack(">2H", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
try:
    s.sendto(query, (server, 53))
    reply = s.recv(512)
except OSError as e:
    sys.exit("error: %s" % e)
try:
    if struct.unpack(">H", reply[:2])[0] != ident:
        sys.exit("error: an answer to another query")
    count = struct.unpack(">H", reply[6:8])[0]
    at = len(query)
    for _ in range(count):
        while reply[at] != 0 and reply[at] & 0xC0 != 0xC0:
            at += reply[at] + 1
        at += 2 if reply[at] & 0xC0 == 0xC0 else 1
        kind, _, _, size = struct.unpack(">HHIH", reply[at:at + 10])
        at += 10
        if kind == 1 and size == 4:
            print(socket.inet_ntoa(reply[at:at + 4]), end="")
            sys.exit(0)
        at += size
    sys.exit("error: no address (rcode %d)" % (reply[3] & 15))
except (IndexError, struct.error):
    sys.exit("error: a short answer")
)py";

}  // namespace

// The programs are let go before the namespaces are deleted: a network namespace lives on while a
// process runs in it, even after its name is gone. router_ and container_ stay empty in a test
// that made neither, and are skipped then.
void LanFixture::TearDown() {
    dhclient_.reset();
    dnsmasq_.reset();
    company_dns_.reset();
    lan_servers_.clear();
    servers_.clear();
    container_servers_.clear();
    TunnelFixture::TearDown();
    for (const std::string *ns : {&router_, &container_}) {
        if (!ns->empty()) {
            RunTool({pelk_test::IpProgram(), "netns", "del", *ns});
        }
    }
}

// The names under lan/ have to match the log files that StartLan, StartDhclient and
// StartCompanyServers write, or a failed test prints nothing of them.
std::vector<TunnelFixture::LogFile> LanFixture::FailureLogs() const {
    return {{"pelkvpnd", "pelkvpnd.out"},
            {"gateway", "gateway.log"},
            {"dnsmasq on the LAN", "lan/dnsmasq.out"},
            {"dhclient", "lan/dhclient.out"},
            {"the company's dnsmasq", "lan/company-dns.out"}};
}

// Runs once, before StartLan. Afterwards the client has lost up0 and holds only lan0, up but with
// no IPv4 address; StartLan and the DHCP lease supply that.
void LanFixture::MakeRouter() {
    // Looked at before anything is changed, so that a missing program fails here by its name and
    // not later as a wait that runs out.
    for (const char *program :
         {"/usr/sbin/dnsmasq", "/usr/sbin/dhclient", "/sbin/dhclient-script", "/usr/bin/unshare"}) {
        ASSERT_EQ(::access(program, X_OK), 0)
            << program << " is missing (dnsmasq-base, isc-dhcp-client, util-linux: "
            << "scripts/setup installs them)";
    }
    ASSERT_FALSE(Python().empty()) << "no /usr/bin/python3 (scripts/setup installs it)";
    const std::string cl = world_->client_ns();
    // The last three characters of the client's namespace name give way to "-rt": a name "abc-cl"
    // would give "abc-rt". The router thus shares the prefix of its own world and does not meet
    // that of another one.
    router_ = cl.substr(0, cl.size() - 3) + "-rt";
    const std::string rt = router_;
    ::mkdir(lan_folder().c_str(), 0700);
    // A link that moves to another namespace loses its addresses and goes down, so up0 gets its
    // address and is set up again in the router. The default route comes after that, as the kernel
    // takes it only when its next hop is reachable over a link that is up.
    ASSERT_NO_FATAL_FAILURE(IpSteps({
        {"netns", "add", rt},
        {"-n", rt, "link", "set", "lo", "up"},
        {"-n", cl, "link", "set", "up0", "netns", rt},
        {"-n", rt, "addr", "add", kRouterWan, "dev", "up0"},
        {"-n", rt, "link", "set", "up0", "up"},
        {"-n", rt, "route", "add", "default", "via", kGatewayTls},
        {"-n", cl, "link", "add", kClientLan, "type", "veth", "peer", "name", kRouterLan, "netns",
         rt},
        {"-n", cl, "link", "set", kClientLan, "up"},
        {"-n", rt, "link", "set", kRouterLan, "up"},
    }));
    const std::string sysctl = FindProgram({"/usr/sbin/sysctl", "/sbin/sysctl"});
    ASSERT_NO_FATAL_FAILURE(MustRun(rt, {sysctl, "-q", "-w", "net.ipv4.ip_forward=1"}));
    // The LAN behind the router's own address, as a home router has it: the
    // gateway's network needs no route to the LAN (which may be numbered
    // like the network behind the gateway).
    const std::string nat = lan_folder() + "/nat.nft";
    std::ofstream(nat) << "table ip pelk_e2e_nat {\n"
                          "  chain out {\n"
                          "    type nat hook postrouting priority srcnat; policy accept;\n"
                          "    oifname \"up0\" masquerade\n"
                          "  }\n"
                          "}\n";
    const std::string nft = Nft();
    ASSERT_FALSE(nft.empty()) << "no nft (nftables; scripts/setup installs it)";
    ASSERT_NO_FATAL_FAILURE(MustRun(rt, {nft, "-f", nat}));
    // The first DHCP discover goes out once the link carries.
    ASSERT_TRUE(Eventually([&] {
        return Contains(world_->Ip(cl, {"link", "show", kClientLan}), "LOWER_UP");
    })) << world_->Ip(cl, {"link", "show", kClientLan});
}

// Writes the whole table from plan_.decoys and loads it in one go, so plan_ must be set before.
// StartLan calls it for a new LAN, ResetCounts for fresh counts on the same one.
void LanFixture::LoadCounters() {
    std::string decoys;
    for (const std::string &decoy : plan_.decoys) {
        decoys += (decoys.empty() ? "" : ", ") + AddressOf(decoy);
    }
    // Loaded anew: the counters and the sets of leaked destinations start
    // empty. Every packet to a decoy counts; every packet from the client
    // counts as leaked but those of the gateway's path and those the link
    // itself needs (DHCP, multicast, neighbour discovery; ARP is not IP).
    std::ostringstream rules;
    // The first line creates the table if there is none, so that the delete after it cannot fail
    // on the first load; nft applies the file as one transaction. An empty decoy list leaves out
    // "elements", as nft takes no empty list. The order of the rules matters: the decoy rule gives
    // no verdict, so a packet to a decoy goes on and also counts as a leak, unless a later rule
    // returns it. Prerouting at raw priority sees packets before routing and address translation,
    // with the destination the client chose.
    rules << "table inet " << kCountTable << "\n"
          << "delete table inet " << kCountTable << "\n"
          << "table inet " << kCountTable << " {\n"
          << "  counter to_decoys {}\n"
          << "  counter leaks {}\n"
          << "  set decoys { type ipv4_addr;"
          << (decoys.empty() ? "" : " elements = { " + decoys + " };") << " }\n"
          << "  set leaked4 { type ipv4_addr; flags dynamic; }\n"
          << "  set leaked6 { type ipv6_addr; flags dynamic; }\n"
          << "  chain lan_in {\n"
          << "    type filter hook prerouting priority raw; policy accept;\n"
          << "    iifname != \"" << kRouterLan << "\" return\n"
          << "    ip daddr @decoys counter name \"to_decoys\"\n"
          << "    ip daddr { " << kGatewayTls << ", " << kGatewayGm << " } return\n"
          << "    udp dport 67 return\n"
          << "    ip daddr { 224.0.0.0/4, 255.255.255.255 } return\n"
          << "    ip6 daddr ff00::/8 return\n"
          << "    icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, "
             "nd-neighbor-advert } return\n"
          << "    meta nfproto ipv4 add @leaked4 { ip daddr } counter name \"leaks\"\n"
          << "    meta nfproto ipv6 add @leaked6 { ip6 daddr } counter name \"leaks\"\n"
          << "  }\n"
          << "}\n";
    const std::string file = lan_folder() + "/counters.nft";
    std::ofstream(file) << rules.str();
    ASSERT_NO_FATAL_FAILURE(MustRun(router_, {Nft(), "-f", file}));
}

// Loads the table again for the current plan, which drops the sets of leaked destinations along
// with the counts; a reset of the counters alone would keep old addresses in the listing.
void LanFixture::ResetCounts() {
    ASSERT_NO_FATAL_FAILURE(LoadCounters());
}

// The packet count of one named counter, or -1 when nft fails or prints no count, so that a
// missing table is not taken for zero packets. "packets 12 bytes 1008" gives 12.
long LanFixture::Counted(const std::string &counter) const {
    const ToolResult r =
        world_->Exec(router_, {Nft(), "list", "counter", "inet", kCountTable, counter});
    std::smatch m;
    static const std::regex packets("packets ([0-9]+)");
    if (r.status != 0 || !std::regex_search(r.output, m, packets)) {
        return -1;
    }
    return std::stol(m[1].str());
}

std::string LanFixture::CountsListing() const {
    // The counters and the sets of leaked destinations, the rules aside.
    std::istringstream listing(
        world_->Exec(router_, {Nft(), "list", "table", "inet", kCountTable}).output);
    std::string kept;
    for (std::string line; std::getline(listing, line);) {
        // The tab tells a counter's own line from a rule that uses it, where a space stands before
        // "counter". The "elements" lines include those of the decoy set.
        if (Contains(line, "\tcounter ") || Contains(line, "packets ") ||
            Contains(line, "set leaked") || Contains(line, "elements")) {
            kept += line + "\n";
        }
    }
    return kept;
}

// Needs the links of MakeRouter, and StopLan between two plans. The order holds the parts
// together: addresses before the servers that bind them, counters before any server runs, dnsmasq
// ready before dhclient asks.
void LanFixture::StartLan(const LanPlan &plan) {
    // Kept for the time after this call: LoadCounters reads the decoys from it, LeaseLink and
    // StopLan the bridge.
    plan_ = plan;
    const std::string cl = world_->client_ns();
    const std::string rt = router_;
    std::vector<std::vector<std::string>> steps = {
        {"-n", rt, "addr", "add", plan.router, "dev", kRouterLan}};
    // The router holds the decoy addresses itself, so a packet that strays to one is answered from
    // the LAN and does not just vanish: a test sees the decoy's body and not only a timeout.
    for (const std::string &decoy : plan.decoys) {
        steps.push_back({"-n", rt, "addr", "add", decoy, "dev", kRouterLan});
    }
    if (plan.ipv6) {
        // The address beyond the router sits on its loopback, outside the LAN's /64, so the client
        // reaches it through its IPv6 default route and not as a neighbour. "nodad" makes the
        // addresses usable at once.
        steps.insert(
            steps.end(),
            {{"-n", cl, "-6", "addr", "add", kClientLan6, "dev", kClientLan, "nodad"},
             {"-n", rt, "-6", "addr", "add", kRouterLan6, "dev", kRouterLan, "nodad"},
             {"-n", rt, "-6", "addr", "add", kBeyondRouter6, "dev", "lo"},
             {"-n", cl, "-6", "route", "add", "default", "via", kRouter6, "dev", kClientLan}});
    }
    // With a bridge, lan0 becomes a mere port, and the lease goes to the bridge (see LeaseLink).
    if (!plan.client_bridge.empty()) {
        steps.insert(steps.end(),
                     {{"-n", cl, "link", "add", plan.client_bridge, "type", "bridge"},
                      {"-n", cl, "link", "set", kClientLan, "master", plan.client_bridge},
                      {"-n", cl, "link", "set", plan.client_bridge, "up"}});
    }
    ASSERT_NO_FATAL_FAILURE(IpSteps(steps));
    const std::string sysctl = FindProgram({"/usr/sbin/sysctl", "/sbin/sysctl"});
    // Written for both values, since rl0 outlives StopLan and would keep the setting of the plan
    // before. With 1 the router answers ARP for addresses it would route elsewhere, so the client
    // may take them for neighbours.
    ASSERT_NO_FATAL_FAILURE(MustRun(rt, {sysctl, "-q", "-w",
                                         std::string("net.ipv4.conf.") + kRouterLan +
                                             ".proxy_arp=" + (plan.proxy_arp ? "1" : "0")}));
    ASSERT_NO_FATAL_FAILURE(LoadCounters());
    for (const std::string &decoy : plan.decoys) {
        ASSERT_NO_FATAL_FAILURE(ServeHttp(rt, AddressOf(decoy), kDecoyBody, &lan_servers_));
    }

    // The LAN's DHCP server, and its DNS on every address of the router's
    // LAN side (the decoys' too). It offers without pinging the address
    // first, so that the first discover gets the offer.
    const std::string dir = lan_folder();
    // The options stand in a file of their own because dnsmasq reads that one again on SIGHUP, but
    // not its main configuration; SetDhcpOptions depends on this. The intranet name gets the
    // decoy's answer here and the company's from the server behind the tunnel, so an answer tells
    // which resolver was asked.
    std::ofstream(dir + "/dnsmasq.conf")
        << "interface=" << kRouterLan << "\n"
        << "bind-dynamic\n"
        << "no-resolv\nno-hosts\nno-ping\n"
        << "address=/" << kIntranetName << "/" << kDecoyAnswer << "\n"
        << "dhcp-range=" << plan.first << "," << plan.last << "," << plan.netmask << ","
        << plan.lease << "\n"
        << "dhcp-option=option:router," << AddressOf(plan.router) << "\n"
        << "dhcp-option=option:dns-server," << plan.dns << "\n"
        << "dhcp-optsfile=" << dir << "/dnsmasq.opts\n"
        << "dhcp-leasefile=" << dir << "/dnsmasq.leases\n"
        << "pid-file=" << dir << "/dnsmasq.pid\n"
        << "dhcp-authoritative\n"
        << "user=root\n"
        << "log-dhcp\nlog-queries\n";
    std::ofstream(dir + "/dnsmasq.opts") << plan.options;
    const std::string log = dir + "/dnsmasq.out";
    // Taken before the start: with one ready line from an earlier LAN the wait below ends at the
    // second, not at once on the old one.
    const size_t starts = CountOf(world_->ReadFile(log), kDnsmasqReady);
    std::string why;
    dnsmasq_ = Child::Start({rt,
                             {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--log-facility=-",
                              "--conf-file=" + dir + "/dnsmasq.conf"},
                             {},
                             log,
                             "",
                             ""},
                            &why);
    ASSERT_TRUE(dnsmasq_) << why;
    // The wait also ends when dnsmasq exits, so a bad configuration fails soon; Running() is then
    // asked again, as the exit alone would make the wait succeed.
    ASSERT_TRUE(Eventually([&] {
                    return CountOf(world_->ReadFile(log), kDnsmasqReady) > starts ||
                           !dnsmasq_->Running();
                }) &&
                dnsmasq_->Running())
        << world_->ReadFile(log);
    ASSERT_NO_FATAL_FAILURE(StartDhclient());
    // The LAN is ready once the link-local address of lan0 has passed
    // duplicate address detection: its local route is then in place.
    ASSERT_TRUE(Eventually([&] {
        return world_->Ip(cl, {"-6", "addr", "show", "tentative"}).empty();
    })) << world_->Ip(cl, {"-6", "addr", "show"});
}

// A port of a bridge carries no address of its own to work with, so the DHCP client has to run on
// the bridge when the plan has one.
std::string LanFixture::LeaseLink() const {
    return plan_.client_bridge.empty() ? std::string(kClientLan) : plan_.client_bridge;
}

// Returns once a new lease is bound, so dnsmasq must be serving already. StartLan and
// RestartDhclient both come through here.
void LanFixture::StartDhclient() {
    const std::string log = lan_folder() + "/dhclient.out";
    const size_t bound = CountOf(world_->ReadFile(log), kDhclientBound);
    std::string why;
    // unshare gives the client mount and UTS namespaces of its own, with private propagation: a
    // mount or a host name set in there does not reach the machine that runs the tests.
    dhclient_ = Child::Start(
        {world_->client_ns(),
         {"/usr/bin/unshare", "--mount", "--uts", "--propagation", "private", "/bin/sh",
          PELK_E2E_LAN_DHCLIENT, lan_folder(), world_->resolv_conf(), LeaseLink()},
         {},
         log,
         "",
         ""},
        &why);
    ASSERT_TRUE(dhclient_) << why;
    // dhclient tells the lease bound once its script has run.
    ASSERT_TRUE(Eventually([&] {
                    return CountOf(world_->ReadFile(log), kDhclientBound) > bound ||
                           !dhclient_->Running();
                }) &&
                dhclient_->Running())
        << world_->ReadFile(log);
}

// The old client is stopped before the new one starts, so that two never manage the same link. The
// leases file is not removed here, unlike in StopLan.
void LanFixture::RestartDhclient() {
    ASSERT_TRUE(dhclient_);
    EXPECT_TRUE(dhclient_->Running()) << "dhclient ended by itself";
    dhclient_->Stop();
    ASSERT_NO_FATAL_FAILURE(StartDhclient());
}

// Replaces all lines of the options file, not only those that differ. A client learns of them with
// its next DHCP answer, so a test has to bring about a renewal or call RestartDhclient.
void LanFixture::SetDhcpOptions(const std::string &lines) {
    ASSERT_TRUE(dnsmasq_);
    const std::string opts = lan_folder() + "/dnsmasq.opts";
    const std::string log = lan_folder() + "/dnsmasq.out";
    std::ofstream(opts, std::ios::trunc) << lines;
    // SIGHUP makes dnsmasq read its options file again, which it tells.
    const size_t reads = CountOf(world_->ReadFile(log), "read " + opts);
    ASSERT_EQ(::kill(dnsmasq_->pid(), SIGHUP), 0);
    ASSERT_TRUE(Eventually([&] { return CountOf(world_->ReadFile(log), "read " + opts) > reads; }))
        << world_->ReadFile(log);
}

// Takes away what StartLan added to the LAN's two ends but keeps the router, the links and their
// up state for the next StartLan. The lease files go too, so that neither side remembers an
// address of the old LAN.
void LanFixture::StopLan() {
    if (dhclient_) {
        EXPECT_TRUE(dhclient_->Running()) << "dhclient ended by itself";
    }
    dhclient_.reset();
    dnsmasq_.reset();
    lan_servers_.clear();
    const std::string cl = world_->client_ns();
    if (!plan_.client_bridge.empty()) {
        // Its addresses and routes go with it; lan0 is a port of nothing.
        ASSERT_NO_FATAL_FAILURE(IpSteps({{"-n", cl, "link", "del", plan_.client_bridge}}));
        // LeaseLink then names lan0 again, and a second StopLan does not try to delete a bridge
        // that is gone.
        plan_.client_bridge.clear();
    }
    // Only global IPv6 addresses are flushed: the links stay up, and the kernel would not make
    // their link-local addresses anew. "proto boot" likewise picks the routes added by ip and
    // spares the kernel's own.
    ASSERT_NO_FATAL_FAILURE(IpSteps({
        {"-n", cl, "-4", "addr", "flush", "dev", kClientLan},
        {"-n", cl, "-6", "addr", "flush", "dev", kClientLan, "scope", "global"},
        {"-n", cl, "-6", "route", "flush", "dev", kClientLan, "proto", "boot"},
        {"-n", router_, "-4", "addr", "flush", "dev", kRouterLan},
        {"-n", router_, "-6", "addr", "flush", "dev", kRouterLan, "scope", "global"},
    }));
    // IPv4 routes through lan0 that outlived its addresses; none is no fault.
    RunTool({pelk_test::IpProgram(), "-n", cl, "-4", "route", "flush", "dev", kClientLan});
    ::unlink((lan_folder() + "/dnsmasq.leases").c_str());
    ::unlink((lan_folder() + "/dhclient.leases").c_str());
}

// The address must already be on a link of ns, or the server cannot bind and the wait fails. The
// folder of the LAN is made here too, and an existing one is no error, so a caller need not have
// run MakeRouter. The handle goes to the caller's list, which decides how long the server lives.
void LanFixture::ServeHttp(const std::string &ns, const std::string &address,
                           const std::string &body, std::vector<std::unique_ptr<Child>> *into) {
    // The number only rises, so each server has its own page and log: number 7 uses www-7 and
    // www-7.out, and a later LAN does not write over the page of a running server.
    const std::string site = lan_folder() + "/www-" + std::to_string(http_sites_++);
    ::mkdir(lan_folder().c_str(), 0700);
    ::mkdir(site.c_str(), 0700);
    std::ofstream(site + "/index.html") << body;
    std::string why;
    std::unique_ptr<Child> server =
        Child::Start({ns,
                      {Python(), "-m", "http.server", "80", "--bind", address, "--directory", site},
                      {},
                      site + ".out",
                      "",
                      ""},
                     &why);
    ASSERT_TRUE(server) << why;
    const std::string ss = Ss();
    // ss shows the listening socket without a connection being made, so the check leaves no
    // request in the server's log. "-n" keeps the port as ":80", where a service name would not
    // match.
    ASSERT_TRUE(Eventually([&] {
                    return Contains(world_->Exec(ns, {ss, "-Hltn", "sport = :80"}).output,
                                    address + ":80") ||
                           !server->Running();
                }) &&
                server->Running())
        << world_->ReadFile(site + ".out");
    into->push_back(std::move(server));
}

// These servers go to servers_ and company_dns_, which StopLan does not touch, so they stay while
// the client changes LANs. Meant for one call per test: adding the same DNS address a second time
// fails.
void LanFixture::StartCompanyServers() {
    ASSERT_NO_FATAL_FAILURE(ServeHttp(world_->host_ns(), kHostBehind, kCompanyBody, &servers_));
    const std::string gw = world_->gateway_ns();
    // The address has to exist before dnsmasq starts, as "bind-interfaces" binds to it directly.
    ASSERT_NO_FATAL_FAILURE(
        IpSteps({{"-n", gw, "addr", "add", std::string(kTunnelDns) + "/32", "dev", "lo"}}));
    const std::string dir = lan_folder();
    std::ofstream(dir + "/company-dns.conf")
        << "listen-address=" << kTunnelDns << "\n"
        << "bind-interfaces\n"
        << "no-resolv\nno-hosts\n"
        << "address=/" << kIntranetName << "/" << kCompanyAnswer << "\n"
        << "pid-file=" << dir << "/company-dns.pid\n"
        << "user=root\n"
        << "log-queries\n";
    const std::string log = dir + "/company-dns.out";
    std::string why;
    company_dns_ = Child::Start({gw,
                                 {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--log-facility=-",
                                  "--conf-file=" + dir + "/company-dns.conf"},
                                 {},
                                 log,
                                 "",
                                 ""},
                                &why);
    ASSERT_TRUE(company_dns_) << why;
    // One ready line is enough here, without a count from before, because this server is started
    // once in a world.
    ASSERT_TRUE(Eventually([&] {
                    return Contains(world_->ReadFile(log), kDnsmasqReady) ||
                           !company_dns_->Running();
                }) &&
                company_dns_->Running())
        << world_->ReadFile(log);
}

// The page's body, or a text that begins with "error:" when the fetch fails, so a comparison with
// the expected body fails and shows the reason.
std::string LanFixture::HttpGet(const std::string &address) const {
    return world_->Exec(world_->client_ns(), {Python(), "-c", kFetch, "http://" + address + "/"})
        .output;
}

// Asks the given server and not the one in the resolver file; pass ResolverServer() to follow what
// the client is configured with. The script walks past other records, such as a CNAME, to the
// first A record.
std::string LanFixture::Lookup(const std::string &name, const std::string &server) const {
    return world_->Exec(world_->client_ns(), {Python(), "-c", kQuery, name, server}).output;
}

std::string LanFixture::ResolverServer() const {
    std::istringstream conf(world_->ReadFile(world_->resolv_conf()));
    for (std::string line; std::getline(conf, line);) {
        std::istringstream fields(line);
        std::string key, value;
        if (fields >> key >> value && key == "nameserver") {
            return value;
        }
    }
    return "";
}

bool LanFixture::PingFrom(const std::string &address) const {
    std::vector<std::string> argv = {"/usr/bin/ping", "-c", "1", "-W", "2", address};
    // A colon marks an IPv6 address; "-6" goes in right after the program, before the other
    // options.
    if (Contains(address, ":")) {
        argv.insert(argv.begin() + 1, "-6");
    }
    return world_->Exec(world_->client_ns(), argv).status == 0;
}

// Asks the kernel which route it would take and sends no packet, so the leak counters do not move.
std::string LanFixture::PathOf(const std::string &address) const {
    return world_->Ip(world_->client_ns(), {"route", "get", address});
}

std::string LanFixture::Rules() const {
    const std::string cl = world_->client_ns();
    return world_->Ip(cl, {"-4", "rule"}) + world_->Ip(cl, {"-6", "rule"});
}

// Splits the routes of both families in two: true gives those of the main and local tables, false
// those of every other table. "default dev pelktun0 table 100" falls under false, the same line
// without a table under true. A set makes comparisons independent of the order in which ip lists
// them.
std::set<std::string> LanFixture::Routes(bool host_tables) const {
    const std::string cl = world_->client_ns();
    std::istringstream all(world_->Ip(cl, {"-4", "route", "show", "table", "all"}) +
                           world_->Ip(cl, {"-6", "route", "show", "table", "all"}));
    std::set<std::string> lines;
    for (std::string line; std::getline(all, line);) {
        // ip names the table of every route but the main table's.
        const bool host = !Contains(line, " table ") || Contains(line, " table local ");
        if (host == host_tables) {
            lines.insert(line);
        }
    }
    return lines;
}

// Gives the client a container of its own behind a bridge, whose traffic reaches the client's
// namespace from outside and is not sent by a local process. TearDown deletes the namespace by the
// name kept in container_.
void LanFixture::StartContainer() {
    const std::string cl = world_->client_ns();
    container_ = cl.substr(0, cl.size() - 3) + "-ct";
    const std::string ct = container_;
    // As a container engine makes it: the bridge first, then the veth pair
    // whose one end goes into the container and the other onto the bridge.
    ASSERT_NO_FATAL_FAILURE(IpSteps({
        {"netns", "add", ct},
        {"-n", ct, "link", "set", "lo", "up"},
        {"-n", cl, "link", "add", kContainerBridge, "type", "bridge"},
        {"-n", cl, "addr", "add", std::string(kContainerHostSide) + "/26", "dev", kContainerBridge},
        {"-n", cl, "link", "set", kContainerBridge, "up"},
        {"-n", cl, "link", "add", "cv0", "type", "veth", "peer", "name", "eth0", "netns", ct},
        {"-n", cl, "link", "set", "cv0", "master", kContainerBridge},
        {"-n", cl, "link", "set", "cv0", "up"},
        {"-n", ct, "addr", "add", std::string(kContainerAddress) + "/26", "dev", "eth0"},
        {"-n", ct, "link", "set", "eth0", "up"},
        {"-n", ct, "route", "add", "default", "via", kContainerHostSide},
    }));
    // Comes last, as the server binds the address that eth0 has just been given.
    ASSERT_NO_FATAL_FAILURE(ServeHttp(ct, kContainerAddress, kContainerBody, &container_servers_));
}

}  // namespace pelk::e2e
