/*
 * Feeds JSON text to parse_config and checks both ways it can end: a filled configuration, or an
 * empty result with a message in the error string. One test reads nested listeners, faults, links
 * and accounts back field by field. The other runs a table of small faulty texts and expects each
 * to be refused with some message, without fixing its wording. No gateway is started and no socket
 * is opened.
 */
#include "tools/gateway/lib/gateway_config.h"

#include <gtest/gtest.h>

namespace pelk::gw {
namespace {

TEST(ConfigTest, ReadsAFullConfiguration) {
    // The raw string keeps the JSON quotes unescaped. The link to listener 1 is an index from
    // zero, so it needs the second entry in the listeners list to exist.
    const std::string text = R"({
      "listeners": [
        {"address": "127.0.0.1", "port": 0},
        {"address": "127.0.0.2", "port": 4433,
         "faults": [{"on": "first_connect", "delay_ms": 300, "split": [8, 100]},
                    {"on": "handshake", "action": "close"}]}
      ],
      "first_connect": {"auth_type": 2, "link_backup": true, "long_body": false,
                        "links": [{"listener": 1}, {"address": "198.18.0.9", "port": 443}],
                        "cert_filter": {"issuers": ["CN=A"], "key_usage": 160}},
      "accounts": [{"user": "alice", "password": "pw", "result": -12, "sms_code": "42",
                    "policy": {"minlen": 8}, "form": {"secure_cookie": false},
                    "modify_result": 10, "modify_body": "ulResult=OK"}],
      "host_identity": {"answers": [203, 209]},
      "sub_paths": ["/vt1"],
      "io_timeout_ms": 2000,
      "handshake_timeout_ms": 1500
    })";
    std::string error;
    auto c = parse_config(text, error);
    // Stops the test here on failure, because every check below dereferences c; the parser's
    // message is printed with it.
    ASSERT_TRUE(c) << error;
    // Sizes are asserted, not just expected, before the elements are indexed, as reading past a
    // short vector would be undefined.
    ASSERT_EQ(c->listeners.size(), 2u);
    EXPECT_EQ(c->listeners[1].port, 4433);
    ASSERT_EQ(c->listeners[1].faults.size(), 2u);
    EXPECT_EQ(c->listeners[1].faults[0].on, RequestKind::kFirstConnect);
    EXPECT_EQ(c->listeners[1].faults[0].delay_ms, 300u);
    // The order of the split sizes matters as well as their values, so the whole vector is
    // compared.
    EXPECT_EQ(c->listeners[1].faults[0].split, (std::vector<size_t>{8, 100}));
    EXPECT_EQ(c->listeners[1].faults[1].action, FaultAction::kClose);
    EXPECT_EQ(c->first_connect.auth_type, 2u);
    EXPECT_FALSE(c->first_connect.long_body);
    ASSERT_EQ(c->first_connect.links.size(), 2u);
    EXPECT_EQ(c->first_connect.links[0].listener, 1);
    EXPECT_EQ(c->first_connect.cert_filter.issuers[0], "CN=A");
    ASSERT_EQ(c->accounts.size(), 1u);
    // A negative result has to survive parsing as a signed number, unlike the unsigned
    // modify_result below.
    EXPECT_EQ(c->accounts[0].result, -12);
    EXPECT_EQ(c->accounts[0].policy.minlen, 8u);
    EXPECT_FALSE(c->accounts[0].form.secure_cookie);
    EXPECT_EQ(c->accounts[0].modify_result, 10u);
    EXPECT_EQ(c->accounts[0].modify_body, "ulResult=OK");
    EXPECT_EQ(c->host_identity.answers, (std::vector<uint16_t>{203, 209}));
    EXPECT_EQ(c->io_timeout_ms, 2000u);
    EXPECT_EQ(c->handshake_timeout_ms, 1500u);
}

TEST(ConfigTest, RefusesBadConfigurations) {
    struct Case {
        const char *name;
        const char *text;
    };
    // Each text is otherwise well formed apart from the first, so the named mistake is what gets
    // it refused. The port cases guard against narrowing: cut to 16 bits, 70000 would turn into
    // 4464 and -1 into 65535.
    const std::vector<Case> cases = {
        {"not JSON", "{"},
        {"unknown key", R"({"listners": []})"},
        {"listener address not IPv4", R"({"listeners": [{"address": "localhost"}]})"},
        {"port out of range", R"({"listeners": [{"port": 70000}]})"},
        {"negative port", R"({"listeners": [{"port": -1}]})"},
        {"port as text", R"({"listeners": [{"port": "443"}]})"},
        {"unknown fault kind", R"({"listeners": [{"faults": [{"on": "dhcp"}]}]})"},
        {"unknown fault action", R"({"listeners": [{"faults": [{"action": "explode"}]}]})"},
        {"zero split", R"({"listeners": [{"faults": [{"split": [0]}]}]})"},
        {"five links", R"({"first_connect": {"links": [{"address": "1.1.1.1"},
            {"address": "1.1.1.2"}, {"address": "1.1.1.3"}, {"address": "1.1.1.4"},
            {"address": "1.1.1.5"}]}})"},
        {"link to a missing listener", R"({"first_connect": {"links": [{"listener": 3}]}})"},
        {"link not IPv4", R"({"first_connect": {"links": [{"address": "gw"}]}})"},
        {"four issuers", R"({"first_connect": {"cert_filter": {"issuers": ["a","b","c","d"]}}})"},
        {"account without user", R"({"accounts": [{"password": "x"}]})"},
        {"empty host identity answers", R"({"host_identity": {"answers": []}})"},
        {"sub path without slash", R"({"sub_paths": ["vt1"]})"},
        {"no time for a handshake", R"({"handshake_timeout_ms": 0})"},
        {"no time for a read", R"({"io_timeout_ms": 0})"},
    };
    for (const Case &c : cases) {
        // A fresh string for each case, so that a message left by an earlier one cannot satisfy
        // the check that error is not empty.
        std::string error;
        EXPECT_FALSE(parse_config(c.text, error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

}  // namespace
}  // namespace pelk::gw
