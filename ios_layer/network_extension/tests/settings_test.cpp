// The service's check of an extension's tunnel settings, the dotted-quad
// reader beneath it, and what the settings become: routes, resolver
// commands and the resolver file.
#include <gtest/gtest.h>

#include "ios_layer/network_extension/ipv4_text.h"
#include "ios_layer/network_extension/service/dns_backend.h"
#include "ios_layer/network_extension/service/netlink_applier.h"
#include "ios_layer/network_extension/settings_validator.h"
#include "ios_layer/network_extension/tunnel_settings.h"

namespace pelk::ios::ne {
namespace {

// These tests feed literal text, mask numbers and edited JSON through the readers and the settings
// check, then compare the numbers, command lines and file text that come out. The validator tests
// draw on one complete settings object from good_settings, so the edit a fault case makes is the
// one fault it carries. Accepted settings hold addresses as integers with the first number in the
// highest byte; the route and resolver tests start from that form directly, without passing
// through the validator. Refusals are told apart by their reason text, so rewording a reason in
// the validator shows up here.
TEST(Ipv4Text, DottedQuadsAreReadStrictly) {
    struct Case {
        const char *text;
        std::optional<uint32_t> address;
    };
    // The first row fixes the byte order: 198, 18, 0 and 1 are 0xc6, 0x12, 0x00 and 0x01, which
    // gives 0xc6120001. The refused rows include text that lenient readers take, such as a sign, a
    // hex number, a missing part or a newline at the end.
    const std::vector<Case> cases = {
        {"198.18.0.1", 0xc6120001u},
        {"0.0.0.0", 0u},
        {"255.255.255.255", 0xffffffffu},
        {"198.18.0.01", std::nullopt},  // a leading zero reads as octal elsewhere
        {"198.18.0", std::nullopt},     // shortened
        {"198.18.0.1.", std::nullopt},
        {"198.18.0.256", std::nullopt},
        {"198.18.0.1000", std::nullopt},
        {" 198.18.0.1", std::nullopt},
        {"198.18.0.1 ", std::nullopt},
        {"198.18.+0.1", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {"198..0.1", std::nullopt},
        {"", std::nullopt},
        {"1.2.3.4\n", std::nullopt},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(parse_ipv4(c.text), c.address) << "\"" << c.text << "\"";
    }
    // Formatting is the inverse of reading, checked with the number the first row reads.
    EXPECT_EQ(format_ipv4(0xc6120001u), "198.18.0.1");
}

// A mask has a prefix length only if its one bits run unbroken from the top. 0xffffff00 has 24 of
// them; 0xff00ff00 has a gap and 0x00ffffff starts with zeros, so both give no length. Zero is a
// proper mask of length 0, not a failure.
TEST(Ipv4Text, MasksAndPrefixes) {
    EXPECT_EQ(mask_prefix_length(0xffffff00u), 24);
    EXPECT_EQ(mask_prefix_length(0u), 0);
    EXPECT_EQ(mask_prefix_length(0xffffffffu), 32);
    EXPECT_EQ(mask_prefix_length(0xff00ff00u), std::nullopt);
    EXPECT_EQ(mask_prefix_length(0x00ffffffu), std::nullopt);
    // Both ends count: length 0 would need a shift by the full 32 bits if computed plainly, which
    // C++ leaves undefined for a 32-bit value, so the round trip covers it along with 32.
    for (int len = 0; len <= 32; ++len) {
        EXPECT_EQ(mask_prefix_length(prefix_mask(len)), len) << len;
    }
    EXPECT_TRUE(is_unicast_ipv4(*parse_ipv4("198.18.0.1")));
    // One address from each refused block: 0/8, loopback, multicast, the reserved range above it,
    // limited broadcast and link-local. All six are well-formed text, so dereferencing the
    // reader's result is sound and the refusal comes from the range check alone.
    for (const char *bad :
         {"0.1.2.3", "127.0.0.1", "224.0.0.1", "240.0.0.1", "255.255.255.255", "169.254.1.1"}) {
        EXPECT_FALSE(is_unicast_ipv4(*parse_ipv4(bad))) << bad;
    }
}

TEST(DomainNames, OnlyPlainNamesPass) {
    // Underscores, digits, mixed case, a single label and one closing dot are allowed. The check
    // does not change case; the validator lowers it later.
    for (const char *good : {"corp.example", "a", "a-b.c_d.example.", "x1.Y2"}) {
        EXPECT_TRUE(is_plain_domain_name(good)) << good;
    }
    // DNS allows 63 characters in a label, so 64 is one too many.
    const std::string long_label(64, 'a');
    // Four labels of 63 characters and three dots make 255 characters. Each label is within its
    // own limit, so it is the total length that gets this name refused.
    const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                  std::string(63, 'c') + "." + std::string(63, 'd');
    // Hyphens may not begin or end a label, and labels may not be empty. Whitespace, newlines and
    // semicolons matter because names end up in the resolver file, where a newline would begin a
    // directive of its own.
    for (const std::string &bad :
         {std::string(""), std::string("."), std::string("a..b"), std::string("-a.b"),
          std::string("a-.b"), std::string("a b"), std::string("a\nnameserver 1.2.3.4"),
          std::string("a;b"), std::string("a/b"), long_label, long_name}) {
        EXPECT_FALSE(is_plain_domain_name(bad)) << bad;
    }
}

// Builds the settings through the app-side types and returns them in their JSON form, so the
// validator is tested on what that side really produces. Callers get a fresh object and may edit
// it freely.
Json good_settings() {
    NEPacketTunnelNetworkSettings s("198.18.200.1");
    NEIPv4Settings v4({"198.18.100.2"}, {"255.255.255.0"});
    v4.included_routes = {NEIPv4Route("198.19.0.0", "255.255.0.0")};
    s.ipv4_settings = v4;
    NEDNSSettings dns({"198.18.0.53"});
    // A list that is set, as opposed to none at all; the defaults test erases this key to check
    // that the two stay apart.
    dns.match_domains = std::vector<std::string>{""};
    // Upper case on purpose: the validated form must come out as corp.example.
    dns.search_domains = {"Corp.Example"};
    s.dns_settings = dns;
    s.mtu = 1400;
    return settings_to_json(s);
}

TEST(SettingsValidator, GoodSettingsComeOutAsNumbers) {
    std::string why;
    const std::optional<ValidatedSettings> v = validate_tunnel_settings(good_settings(), &why);
    // Stops here on a refusal, since the lines below dereference the result; the reason is printed
    // with the failure.
    ASSERT_TRUE(v) << why;
    EXPECT_EQ(v->remote_address, 0xc612c801u);
    EXPECT_EQ(v->addresses, (std::vector<Ipv4Prefix>{{0xc6126402u, 24}}));
    EXPECT_EQ(v->included_routes, (std::vector<Ipv4Prefix>{{0xc6130000u, 16}}));
    EXPECT_TRUE(v->has_dns);
    EXPECT_EQ(v->dns_servers, (std::vector<uint32_t>{0xc6120035u}));
    EXPECT_EQ(v->match_domains, (std::vector<std::string>{""}));
    EXPECT_EQ(v->search_domains, (std::vector<std::string>{"corp.example"}));
    EXPECT_EQ(v->mtu, 1400);
    // And back again unchanged.
    EXPECT_EQ(validate_tunnel_settings(validated_settings_to_json(*v), &why), v);
}

TEST(SettingsValidator, DefaultsAndNormalisation) {
    std::string why;
    // The remote address is the one field that must be present. Without a dns object has_dns is
    // false, and without an ipv4 object the address list is empty rather than the settings being
    // refused.
    const auto bare = validate_tunnel_settings({{"tunnelRemoteAddress", "198.18.200.1"}}, &why);
    ASSERT_TRUE(bare) << why;
    EXPECT_EQ(bare->mtu, kDefaultMtu);
    EXPECT_FALSE(bare->has_dns);
    EXPECT_TRUE(bare->addresses.empty());

    Json j = good_settings();
    // A destination with host bits set names its network.
    j["ipv4"]["includedRoutes"] = {
        {{"destinationAddress", "198.19.7.9"}, {"destinationSubnetMask", "255.255.0.0"}}};
    const auto masked = validate_tunnel_settings(j, &why);
    ASSERT_TRUE(masked) << why;
    EXPECT_EQ(masked->included_routes.front(), (Ipv4Prefix{0xc6130000u, 16}));
    // No match domains stays "not set", apart from an empty list.
    j["dns"].erase("matchDomains");
    EXPECT_EQ(validate_tunnel_settings(j, &why)->match_domains, std::nullopt);
}

TEST(SettingsValidator, FaultsAreRefusedWithTheirReason) {
    using Edit = std::function<void(Json &)>;
    // A valid route, repeated by the case that goes past the route limit, so that the count is
    // what is wrong there and not an entry.
    const Json route = {{"destinationAddress", "198.19.0.0"},
                        {"destinationSubnetMask", "255.255.0.0"}};
    // The reason is matched as a part of the message, which leaves the text around it free to
    // change.
    struct Case {
        const char *name;
        Edit edit;
        const char *reason;
    };
    const std::vector<Case> cases = {
        {"no remote", [](Json &j) { j.erase("tunnelRemoteAddress"); },
         "tunnelRemoteAddress is missing"},
        {"remote loopback", [](Json &j) { j["tunnelRemoteAddress"] = "127.0.0.1"; },
         "not a unicast"},
        {"remote octal", [](Json &j) { j["tunnelRemoteAddress"] = "198.018.0.1"; }, "dotted-quad"},
        {"remote a number", [](Json &j) { j["tunnelRemoteAddress"] = 5; }, "not a string"},
        {"ipv4 not an object", [](Json &j) { j["ipv4"] = "x"; }, "ipv4 is not an object"},
        {"no address",
         [](Json &j) {
             // Both lists are emptied, so their lengths agree and the lack of an address is itself
             // the fault. The next case empties the masks alone and gets the mismatch.
             j["ipv4"]["addresses"] = Json::array();
             j["ipv4"]["subnetMasks"] = Json::array();
         },
         "has 0 addresses"},
        {"masks fewer than addresses", [](Json &j) { j["ipv4"]["subnetMasks"] = Json::array(); },
         "1 addresses and 0 masks"},
        {"mask with a hole", [](Json &j) { j["ipv4"]["subnetMasks"] = {"255.0.255.0"}; },
         "not a contiguous mask"},
        {"empty mask", [](Json &j) { j["ipv4"]["subnetMasks"] = {"0.0.0.0"}; }, "empty mask"},
        {"network address", [](Json &j) { j["ipv4"]["addresses"] = {"198.18.100.0"}; },
         "network or broadcast"},
        {"broadcast address", [](Json &j) { j["ipv4"]["addresses"] = {"198.18.100.255"}; },
         "network or broadcast"},
        {"multicast address", [](Json &j) { j["ipv4"]["addresses"] = {"224.1.1.1"}; },
         "not a unicast"},
        {"too many addresses",
         [](Json &j) {
             // Addresses and masks grow together to 17, so their lengths agree and the limit of 16
             // is what refuses them.
             j["ipv4"]["addresses"] = Json(std::vector<std::string>(17, "198.18.100.2"));
             j["ipv4"]["subnetMasks"] = Json(std::vector<std::string>(17, "255.255.255.0"));
         },
         "17 entries > 16"},
        {"route without mask",
         [](Json &j) {
             j["ipv4"]["includedRoutes"] = {{{"destinationAddress", "198.19.0.0"}}};
         },
         "lacks its destination or mask"},
        {"route mask with a hole",
         [](Json &j) {
             j["ipv4"]["includedRoutes"] = {
                 {{"destinationAddress", "198.19.0.0"}, {"destinationSubnetMask", "255.0.255.0"}}};
         },
         "includedRoutes[0] mask"},
        {"routes past the cap",
         [&](Json &j) {
             // One route more than kMaxRoutes, which the reason gives as 1024. The lambda captures
             // by reference because it copies the route declared above.
             j["ipv4"]["includedRoutes"] = Json(std::vector<Json>(kMaxRoutes + 1, route));
         },
         "entries > 1024"},
        {"excluded default route",
         [](Json &j) {
             j["ipv4"]["excludedRoutes"] = {
                 {{"destinationAddress", "0.0.0.0"}, {"destinationSubnetMask", "0.0.0.0"}}};
         },
         "excludedRoutes holds the default route"},
        {"four DNS servers",
         [](Json &j) {
             j["dns"]["servers"] = {"198.18.0.1", "198.18.0.2", "198.18.0.3", "198.18.0.4"};
         },
         "4 entries > 3"},
        {"DNS server broadcast", [](Json &j) { j["dns"]["servers"] = {"255.255.255.255"}; },
         "not a unicast"},
        {"search domain with a newline",
         [](Json &j) { j["dns"]["searchDomains"] = {"corp\nnameserver 1.1.1.1"}; },
         "not a plain domain name"},
        {"empty search domain", [](Json &j) { j["dns"]["searchDomains"] = {""}; },
         "not a plain domain name"},
        {"seven search domains",
         [](Json &j) {
             j["dns"]["searchDomains"] = Json(std::vector<std::string>(7, "a.example"));
         },
         "7 entries > 6"},
        {"match domain a number", [](Json &j) { j["dns"]["matchDomains"] = {1}; }, "not a string"},
        {"domain name with a space", [](Json &j) { j["dns"]["domainName"] = "a b"; },
         "not a plain domain name"},
        {"mtu too small", [](Json &j) { j["mtu"] = 575; }, "mtu"},
        {"mtu too large", [](Json &j) { j["mtu"] = 65536; }, "mtu"},
        {"mtu text", [](Json &j) { j["mtu"] = "1500"; }, "mtu"},
        {"settings an array", [](Json &j) { j = Json::array(); }, "not an object"},
    };
    for (const Case &c : cases) {
        // A new copy for each case, so an edit cannot carry over and hide the fault of the next
        // one.
        Json j = good_settings();
        c.edit(j);
        std::string why;
        EXPECT_FALSE(validate_tunnel_settings(j, &why)) << c.name;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    }
}

TEST(TunnelRoutes, TheDefaultRouteBecomesTwoHalvesAndTheGatewayStaysOutside) {
    const std::vector<Ipv4Prefix> routes =
        tunnel_route_prefixes({{0, 0}, {0xc6130000u, 16}, {0xc6130000u, 16}});
    EXPECT_EQ(routes, (std::vector<Ipv4Prefix>{{0, 1}, {0x80000000u, 1}, {0xc6130000u, 16}}));
    EXPECT_TRUE(routed_into_tunnel(routes, 0xc612c801u));
    EXPECT_TRUE(routed_into_tunnel({{0xc6130000u, 16}}, 0xc613c801u));
    // The first 16 bits decide: 0xc612 is not 0xc613. With no routes at all, nothing goes into the
    // tunnel.
    EXPECT_FALSE(routed_into_tunnel({{0xc6130000u, 16}}, 0xc612c801u));
    EXPECT_FALSE(routed_into_tunnel({}, 0xc612c801u));
}

// Fills in the validated form by hand. The match list is the caller's because it alone varies
// between the resolver cases; the domain name differs from the search domain so that their order
// can be seen.
ValidatedSettings dns_settings(std::optional<std::vector<std::string>> match) {
    ValidatedSettings s;
    s.has_dns = true;
    s.dns_servers = {0xc6120035u, 0xc6120036u};
    s.match_domains = std::move(match);
    s.search_domains = {"corp.example"};
    s.domain_name = "dept.corp.example";
    return s;
}

TEST(DnsCommands, ResolvectlGetsServersRoutingDomainsAndTheDefaultRoute) {
    using Argv = std::vector<std::string>;
    const std::string rc = kResolvectlPath;
    // The expected domain command and the default-route answer depend on two inputs together: the
    // match list and whether the tunnel holds the default route.
    struct Case {
        const char *name;
        std::optional<std::vector<std::string>> match;
        bool default_route;
        Argv domain;
        const char *takes_default;
    };
    // A set list decides by itself: the listed names get "no" even with the default route, and the
    // first case gets "yes" without it. An unset list follows the default route. A leading ~ marks
    // a name used for routing queries but not for search, so the domain name and search domain
    // carry none.
    const std::vector<Case> cases = {
        {"every name",
         std::vector<std::string>{""},
         false,
         {rc, "domain", "pelktun0", "~.", "dept.corp.example", "corp.example"},
         "yes"},
        {"listed names",
         std::vector<std::string>{"corp.example", "lab.example"},
         true,
         {rc, "domain", "pelktun0", "~corp.example", "~lab.example", "dept.corp.example",
          "corp.example"},
         "no"},
        {"unset with the default route",
         std::nullopt,
         true,
         {rc, "domain", "pelktun0", "~.", "dept.corp.example", "corp.example"},
         "yes"},
        {"unset without it",
         std::nullopt,
         false,
         {rc, "domain", "pelktun0", "dept.corp.example", "corp.example"},
         "no"},
    };
    for (const Case &c : cases) {
        const auto cmds = resolvectl_commands("pelktun0", dns_settings(c.match), c.default_route);
        // The commands are indexed below, so a wrong count has to stop the test first.
        ASSERT_EQ(cmds.size(), 3u) << c.name;
        EXPECT_EQ(cmds[0], (Argv{rc, "dns", "pelktun0", "198.18.0.53", "198.18.0.54"})) << c.name;
        EXPECT_EQ(cmds[1], c.domain) << c.name;
        EXPECT_EQ(cmds[2], (Argv{rc, "default-route", "pelktun0", c.takes_default})) << c.name;
    }
}

TEST(DnsCommands, TheResolverFileListsServersAndSearchDomains) {
    // The domain name leads the search list on a single line, because resolver libraries let the
    // last search line replace earlier ones. The server order is kept, as servers are tried in the
    // order listed.
    EXPECT_EQ(resolv_conf_text("pelktun3", dns_settings(std::nullopt)),
              "# Written by pelkvpnd for the tunnel pelktun3; the previous file returns when the "
              "tunnel ends.\n"
              "nameserver 198.18.0.53\n"
              "nameserver 198.18.0.54\n"
              "search dept.corp.example corp.example\n");
}

}  // namespace
}  // namespace pelk::ios::ne
