// The kernel's route and rule dumps as the service reads them, in a network
// namespace of the test's own: routes of one prefix in the tunnel's table
// (a twin through another next hop, of another TOS or metric, an IPv6 half
// beside the unreachable one) each read on its own and whole, and each
// removed exactly, never the tunnel's own in its place; a rule at the
// tunnel's priority removed exactly, the tunnel's staying first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <netlink/netlink.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ios_layer/network_extension/service/kernel_tables.h"
#include "ios_layer/network_extension/service/nl_handles.h"
#include "ios_layer/network_extension/service/tunnel_table.h"
#include "ios_layer/network_extension/tests/netns_fixture.h"

namespace pelk::ios::test {
namespace {

using namespace pelk::ios::ne;

// Runs fn on a thread inside ns, with an rtnetlink socket opened there.
void InNetns(const Netns &ns, const std::function<void(nl_sock *)> &fn) {
    // setns() moves just the calling thread, so the test's own thread stays in its namespace. A
    // failed ASSERT returns from the lambda alone: fn is then not run, and the caller goes on
    // after the join.
    std::thread t([&] {
        const int fd = ::open(ns.path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
        ::close(fd);
        NlSock sock(nl_socket_alloc());
        ASSERT_TRUE(sock);
        // The connect is what creates the socket, and a socket belongs to the namespace its thread
        // is in at that moment, so this must follow setns().
        ASSERT_EQ(nl_connect(sock.get(), NETLINK_ROUTE), 0);
        fn(sock.get());
    });
    t.join();
}

// The tunnel's table as sorted text, both families together. A failed read fails the test but
// counts as no routes, so the other family is still read; sorting keeps the kernel's dump order
// out of the comparisons.
std::vector<std::string> TunnelTable(nl_sock *sock) {
    std::vector<std::string> out;
    for (const unsigned family : {kRuleIpv4, kRuleIpv6}) {
        std::string why;
        const auto routes = read_all_routes(sock, family, &why);
        EXPECT_TRUE(routes) << why;
        for (const AnyTableRoute &r : routes.value_or(std::vector<AnyTableRoute>())) {
            if (r.table == kTunnelTable) {
                out.push_back(table_route_text(r));
            }
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(KernelTables, RoutesOfOnePrefixAreReadWholeAndRemovedExactly) {
    std::string why;
    std::unique_ptr<Netns> ns = Netns::create(&why);
    ASSERT_TRUE(ns) << why;
    const int uplink = ns->ifindex("uplink0");
    ASSERT_GT(uplink, 0);
    const std::string table = std::to_string(kTunnelTable);
    // The tunnel's own (a veth link stands for its device), then the
    // twins another program adds.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"link", "add", "tun9", "type", "veth", "peer", "name", "tun9p"},
             {"link", "set", "tun9", "up"},
             {"route", "add", "128.0.0.0/1", "dev", "tun9", "table", table},
             {"-6", "route", "add", "unreachable", "::/1", "table", table},
             {"route", "prepend", "128.0.0.0/1", "via", "198.18.0.1", "dev", "uplink0", "table",
              table},
             {"route", "add", "128.0.0.0/1", "tos", "0x10", "via", "198.18.0.1", "dev", "uplink0",
              "table", table},
             {"route", "add", "128.0.0.0/1", "via", "198.18.0.1", "dev", "uplink0", "metric", "7",
              "table", table},
             {"-6", "route", "add", "::/1", "via", "fe80::1", "dev", "uplink0", "metric", "1",
              "table", table},
         }) {
        // The order of the commands matters: tun9 must exist and be up before a route can name it.
        // The prepend then puts a foreign route ahead of the tunnel's own with the same prefix,
        // TOS and metric, so only next hop and link tell the two apart.
        std::vector<std::string> a = args;
        ns->ip(a);
    }
    const int tun = ns->ifindex("tun9");
    ASSERT_GT(tun, 0);
    const AnyTableRoute ours = table_entry({{0x80000000u, 1}, 0, tun, kTunnelTable});
    const AnyTableRoute block = ipv6_unreachable_entry(0, kTunnelTable);
    const std::string u = std::to_string(uplink);
    InNetns(*ns, [&](nl_sock *sock) {
        // TOS 0x10 reads back as 16. The unreachable route was added with neither link nor metric:
        // link 1 (the loopback) and 1024 are what the kernel fills in for IPv6.
        std::vector<std::string> all = {
            "route 128.0.0.0/1 (link " + std::to_string(tun) + ") table 20555",
            "route 128.0.0.0/1 (link " + u + ", via 198.18.0.1) table 20555",
            "route 128.0.0.0/1 (link " + u + ", via 198.18.0.1, metric 7) table 20555",
            "route 128.0.0.0/1 (link " + u + ", via 198.18.0.1, tos 16) table 20555",
            "route ::/1 (link " + u + ", via fe80::1, metric 1) table 20555",
            "route unreachable ::/1 (link 1, metric 1024) table 20555",
        };
        // Picked by position, so before the sort, which may move entries because the link numbers
        // are part of the text.
        const std::vector<std::string> own = {all[0], all[5]};
        std::sort(all.begin(), all.end());
        EXPECT_EQ(TunnelTable(sock), all);
        std::vector<AnyTableRoute> read;
        for (const unsigned family : {kRuleIpv4, kRuleIpv6}) {
            std::string why;
            const auto routes = read_all_routes(sock, family, &why);
            ASSERT_TRUE(routes) << why;
            read.insert(read.end(), routes->begin(), routes->end());
        }
        // The predicate names what stays. The routes passed in are not filtered by table, unlike
        // those of TunnelTable().
        const SweptNumbers swept = take_out_foreign_routes(sock, read, [&](const AnyTableRoute &r) {
            return same_table_route(r, ours) || same_table_route(r, block);
        });
        // Six routes less the tunnel's two leave four: three IPv4 twins and the IPv6 one.
        EXPECT_EQ(swept.removed.size(), 4u);
        EXPECT_TRUE(swept.kept.empty());
        EXPECT_EQ(TunnelTable(sock), own);
    });
}

TEST(KernelTables, ARuleAtTheTunnelsPriorityIsRemovedExactly) {
    std::string why;
    std::unique_ptr<Netns> ns = Netns::create(&why);
    ASSERT_TRUE(ns) << why;
    const std::string prio = std::to_string(kTunnelRulePriority);
    // Rules of equal priority are consulted in the order they were added, so this one comes before
    // the tunnel's until it is removed.
    ns->ip({"rule", "add", "pref", prio, "lookup", "100"});
    ns->ip({"rule", "add", "pref", prio, "lookup", std::to_string(kTunnelTable)});
    ns->ip({"rule", "add", "pref", prio, "from", "198.18.0.0/24", "lookup",
            std::to_string(kTunnelTable)});
    InNetns(*ns, [&](nl_sock *sock) {
        std::string why;
        const auto rules = read_host_rules(sock, &why);
        ASSERT_TRUE(rules) << why;
        std::vector<std::string> at_priority;
        for (const HostRule &r : *rules) {
            if (r.priority != kTunnelRulePriority) {
                continue;
            }
            // Noted before any removal, so the list compared below holds all three rules in dump
            // order, the removed ones too.
            at_priority.push_back(r.text);
            if (!tunnel_rule(r)) {
                EXPECT_EQ(remove_rule_as_dumped(sock, r.message), 0) << r.text;
            }
        }
        EXPECT_EQ(at_priority, (std::vector<std::string>{
                                   "20555: from all lookup 100", "20555: from all lookup 20555",
                                   "20555: from 198.18.0.0/24 lookup 20555"}));
    });
    // 20555 is the priority before the colon and the table after "lookup". Comparing the whole
    // output shows both that the tunnel's rule is left and that the other two are gone.
    EXPECT_EQ(ns->ip({"-4", "rule", "show", "pref", prio}), "20555:\tfrom all lookup 20555\n");
}

}  // namespace
}  // namespace pelk::ios::test
