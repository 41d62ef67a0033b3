// The provider's pure parts: the request records built from a profile, the
// records for the app, the credentials item, the kinds of start; and the
// hostile-input entries over damaged copies of good inputs.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "extension/fuzz/provider_fuzz_entries.h"
#include "extension/request_records.h"
#include "extension/results_bridge.h"
#include "extension/shared/console.h"
#include "extension/shared/login_results.h"
#include "extension/start_options.h"
#include "sdk/gateway/auth/cauth.h"

namespace pelk::ext {
namespace {

using ios::Dictionary;
using ios::Value;

// The read is bounded by the array size, so a field that fills all N bytes without a terminator
// comes back N characters long. The length checks below then see 128 instead of 127, and nothing
// is read past the field.
template <size_t N>
std::string Field(const char (&f)[N]) {
    return std::string(f, strnlen(f, N));
}

// Checks the fill rather than the terminator: with no zero byte in the field the loop starts at N
// and the answer is true. Whether the text was ended is shown by the length expectations next to
// it.
template <size_t N>
bool ZeroAfterText(const char (&f)[N]) {
    for (size_t i = strnlen(f, N); i < N; ++i) {
        if (f[i] != 0) {
            return false;
        }
    }
    return true;
}

// The offsets pin field sizes as well as places. In SslLogInInfo the gateway address spans 1044 to
// 1300 (256 bytes) and the user name 1300 to 1684 (384 bytes), which is where the limits of 255
// and 383 characters in the next test come from. A field that is added, resized or reordered fails
// here.
TEST(RequestRecords, LayoutsAreThoseTheEngineReads) {
    EXPECT_EQ(sizeof(SslFirstConnInfo), 2512u);
    EXPECT_EQ(offsetof(SslFirstConnInfo, siteList), 260u);
    EXPECT_EQ(offsetof(SslFirstConnInfo, isSecurity), 2508u);
    EXPECT_EQ(sizeof(SslLinkSelConnInfo), 136u);
    EXPECT_EQ(offsetof(SslLinkSelConnInfo, serverPort), 132u);
    EXPECT_EQ(sizeof(SslLogInInfo), 1980u);
    EXPECT_EQ(offsetof(SslLogInInfo, gatewayAddress), 1044u);
    EXPECT_EQ(offsetof(SslLogInInfo, userName), 1300u);
    EXPECT_EQ(offsetof(SslLogInInfo, password), 1684u);
    EXPECT_EQ(sizeof(SslStartNemInfo), 4u);
}

TEST(RequestRecords, TextsLongerThanTheirFieldAreCutAndZeroEnded) {
    struct Case {
        const char *name;
        size_t length;
    };
    // The lengths sit around the edge of a 128-byte field: 127 is the longest text that keeps its
    // terminator, and 128 must lose one character.
    for (const Case c : {Case{"empty", 0}, Case{"one short", 126}, Case{"exact", 127},
                         Case{"over", 128}, Case{"far over", 600}}) {
        const std::string text(c.length, 'a');
        Dictionary profile{{"serverAddress", Value(text)}, {"serverPort", Value("443")}};
        const SslFirstConnInfo first = BuildFirstConnInfo(profile);
        const size_t expect = std::min<size_t>(c.length, 127);
        EXPECT_EQ(Field(first.siteList.sites[0].address).size(), expect) << c.name;
        EXPECT_TRUE(ZeroAfterText(first.siteList.sites[0].address)) << c.name;
        const SslLinkSelConnInfo link = BuildLinkSelConnInfo(profile);
        EXPECT_EQ(Field(link.serverAddress).size(), expect) << c.name;

        // Doubling and tripling the text brings the larger fields to their own edge in the same
        // case. At length 128 the address is 256 long and is cut to 255, and the user name is 384
        // long and is cut to 383; at 127 they are 254 and 381 and both fit.
        const SslLogInInfo login = BuildLogInInfo(text + text, text + text + text, text);
        EXPECT_EQ(Field(login.gatewayAddress).size(), std::min<size_t>(2 * c.length, 255))
            << c.name;
        EXPECT_EQ(Field(login.userName).size(), std::min<size_t>(3 * c.length, 383)) << c.name;
        EXPECT_EQ(Field(login.password).size(), expect) << c.name;
        // The last three fields get no text from this call, yet bytes after whatever they hold
        // must be zero too, so that no leftover memory travels in the record.
        EXPECT_TRUE(ZeroAfterText(login.gatewayAddress) && ZeroAfterText(login.userName) &&
                    ZeroAfterText(login.password) && ZeroAfterText(login.plugInInfo) &&
                    ZeroAfterText(login.reserved1) && ZeroAfterText(login.reserved2))
            << c.name;
    }
}

// Text is read as a leading number: blanks before it are skipped and reading stops at the first
// other character, so " 8443x" gives 8443 and "x" gives 0. An integer value is taken as it is,
// while a boolean counts as no number and gives 0, not 1.
TEST(RequestRecords, NumbersAreReadLikeTheProfileWritesThem) {
    struct Case {
        Value port;
        uint32_t expect;
    };
    for (const Case &c : {Case{Value("443"), 443}, Case{Value(" 8443x"), 8443}, Case{Value("x"), 0},
                          Case{Value(int64_t{10443}), 10443}, Case{Value(true), 0}}) {
        const SslFirstConnInfo first = BuildFirstConnInfo({{"serverPort", c.port}});
        EXPECT_EQ(first.siteList.sites[0].port, c.expect) << ios::describe(c.port);
        EXPECT_EQ(first.siteList.listFlag, 1u);
        EXPECT_EQ(first.siteList.siteCount, 1u);
    }
    // Unlike the port above, which is compared directly, the mode is kept in network byte order,
    // hence the ntohl. Mode 0 looks the same in either order, so 1 and 2 are the cases that would
    // show a missing conversion.
    for (uint32_t mode : {0u, 1u, 2u}) {
        const SslStartNemInfo start =
            BuildStartNemInfo({{"transferMode", Value(std::to_string(mode))}});
        EXPECT_EQ(ntohl(start.transferMode), mode);
    }
}

// Address and port are taken as a pair. If either half of the selected link is empty or absent,
// both come from the server fields; a link port of 10443 is not joined to the server's address.
TEST(RequestRecords, LoginGoesToTheSelectedLinkOnlyWhenItIsWhole) {
    const Dictionary base{{"serverAddress", Value("198.18.0.1")}, {"serverPort", Value("443")}};
    struct Case {
        const char *address;
        const char *port;
        const char *expect;
    };
    for (const Case c :
         {Case{"198.18.0.2", "10443", "198.18.0.2:10443"}, Case{"198.18.0.2", "", "198.18.0.1:443"},
          Case{"", "10443", "198.18.0.1:443"}, Case{nullptr, nullptr, "198.18.0.1:443"}}) {
        Dictionary p = base;
        // Only the address is tested, so a case must give both texts or neither. A null leaves the
        // keys out of the profile, which differs from the empty texts of the other cases.
        if (c.address != nullptr) {
            p["linkSelServerAddress"] = Value(c.address);
            p["linkSelServerPort"] = Value(c.port);
        }
        EXPECT_EQ(LoginGatewayAddress(p), c.expect);
    }
}

// A func that is not text rejects the whole result, while damage elsewhere costs only its own
// part: an unreadable number becomes code 0 and content of the wrong kind is dropped. The text
// "65540" is decimal for 0x10004.
TEST(ResultsBridge, EngineResultsAreReadDefensively) {
    struct Case {
        const char *name;
        Dictionary info;
        bool parsed;
        uint32_t code;
        bool content;
    };
    const std::vector<Case> cases = {
        {"whole",
         {{"func", Value("linkSelResult")},
          {"result", Value("65540")},
          {"content", Value(Dictionary{{"GatewayIP", Value("198.18.0.2")}})}},
         true,
         0x10004,
         true},
        {"content not a dictionary",
         {{"func", Value("linkSelResult")}, {"result", Value("65540")}, {"content", Value("x")}},
         true,
         0x10004,
         false},
        {"result not a number",
         {{"func", Value("ssl_login_result")}, {"result", Value("abc")}},
         true,
         0,
         false},
        {"func not a text", {{"func", Value(int64_t{1})}, {"result", Value("1")}}, false, 0, false},
    };
    for (const Case &c : cases) {
        const std::optional<OCResult> r = ParseOCResult(c.info);
        ASSERT_EQ(r.has_value(), c.parsed) << c.name;
        if (r) {
            EXPECT_EQ(r->code, c.code) << c.name;
            EXPECT_EQ(r->content.has_value(), c.content) << c.name;
        }
    }
}

TEST(ResultsBridge, TunnelUpRecordCarriesTheRouteModeAsText) {
    // The whole dictionary is compared, so an extra key fails as surely as a wrong value. The
    // result is decimal text, 458752 being 0x70000.
    EXPECT_EQ(TunnelUpRecord(2), (Dictionary{{"source", Value("appex")},
                                             {"type", Value("cnem")},
                                             {"result", Value("458752")},
                                             {"content", Value("2")}}));
}

// The source alone decides whether an item is taken; the type may be missing. Absent or malformed
// content still yields a request, only without credentials, so callers must test content before
// using it.
TEST(ResultsBridge, CredentialsRequestsFromTheLoginFormOnly) {
    const Dictionary content{{"username", Value("bob")}, {"password", Value("ABCD")}};
    struct Case {
        const char *name;
        Value item;
        bool taken;
        bool has_content;
    };
    const std::vector<Case> cases = {
        {"request",
         Value(Dictionary{
             {"source", Value("ui")}, {"type", Value("auth")}, {"content", Value(content)}}),
         true, true},
        {"any type", Value(Dictionary{{"source", Value("ui")}, {"content", Value(content)}}), true,
         true},
        {"no content", Value(Dictionary{{"source", Value("ui")}}), true, false},
        {"content not a dictionary",
         Value(Dictionary{{"source", Value("ui")}, {"content", Value("x")}}), true, false},
        {"other source", Value(Dictionary{{"source", Value("appex")}, {"content", Value(content)}}),
         false, false},
        {"not a dictionary", Value(ios::Array{}), false, false},
    };
    for (const Case &c : cases) {
        const std::optional<UIAuthRequest> r = ParseUIAuthRequest(c.item);
        ASSERT_EQ(r.has_value(), c.taken) << c.name;
        if (r) {
            ASSERT_EQ(r->content.has_value(), c.has_content) << c.name;
            if (r->content) {
                EXPECT_EQ(r->content->username, "bob");
                EXPECT_EQ(r->content->password, "ABCD");
            }
        }
    }
}

// An empty dictionary or an unknown action counts as a system start, just like no options at all.
// No case has both an action and a connection name, so their precedence is not fixed here.
TEST(StartOptions, KindsOfStart) {
    EXPECT_EQ(ClassifyStartOptions(std::nullopt), StartKind::kSystem);
    EXPECT_EQ(ClassifyStartOptions(Dictionary{{"action", Value("getLog")}}), StartKind::kLogOnly);
    EXPECT_EQ(ClassifyStartOptions(Dictionary{{"connectionName", Value("o")}}), StartKind::kApp);
    EXPECT_EQ(ClassifyStartOptions(Dictionary{{"action", Value("other")}}), StartKind::kSystem);
    EXPECT_EQ(ClassifyStartOptions(Dictionary{}), StartKind::kSystem);
}

TEST(StartOptions, StoredProfileAndItsAutomaticReconnect) {
    auto entry = [](const char *name, const char *reconnect) {
        return Value(
            Dictionary{{"connectionName", Value(name)}, {"autoReconnect", Value(reconnect)}});
    };
    // The leading entry that is no dictionary must be skipped, and it shifts the rest: "a" is at
    // index 1 and the two entries named "b" are at 2 and 3.
    std::optional<Value> stored =
        Value(ios::Array{Value("junk"), entry("a", "1"), entry("b", "1"), entry("b", "1")});
    ASSERT_TRUE(FindStoredProfile(stored, "b").has_value());
    EXPECT_FALSE(FindStoredProfile(stored, "c").has_value());
    EXPECT_FALSE(FindStoredProfile(Value("x"), "b").has_value());
    EXPECT_FALSE(FindStoredProfile(std::nullopt, "b").has_value());

    // The list is changed in place and only the first match is touched: entry 2 goes to "0" while
    // its duplicate at 3 keeps "1".
    ASSERT_TRUE(ClearStoredAutoReconnect(stored, "b"));
    const ios::Array &entries = *stored->as_array();
    EXPECT_EQ(entries[1], entry("a", "1"));
    EXPECT_EQ(entries[2], entry("b", "0"));
    EXPECT_EQ(entries[3], entry("b", "1"));
    EXPECT_TRUE(AutoReconnectOff(*entries[2].as_dictionary()));
    // A profile without the key does not count as switched off; that takes a stored value such as
    // the "0" above.
    EXPECT_FALSE(AutoReconnectOff(Dictionary{}));
    EXPECT_FALSE(ClearStoredAutoReconnect(stored, "c"));
}

// Truncations at every length and single bit flips of every good input.
TEST(ProviderFuzzEntries, DamagedInputsAreRefusedOrReadSoundly) {
    set_console_enabled(false);
    struct Entry {
        const char *name;
        fuzz::Seeds seeds;
        fuzz::ProviderOutcome (*one)(const uint8_t *, size_t);
    };
    const std::vector<Entry> entries = {
        {"start options", fuzz::start_options_seeds(), &fuzz::start_options_one_input},
        {"bridge record", fuzz::bridge_record_seeds(), &fuzz::bridge_record_one_input},
    };
    for (const Entry &e : entries) {
        for (const auto &[name, good] : e.seeds) {
            // The undamaged seed must be accepted as well as consistent. Damaged copies are held
            // to consistency alone, since a cut or flipped input may still happen to be valid.
            const fuzz::ProviderOutcome whole = e.one(good.data(), good.size());
            EXPECT_TRUE(whole.accepted && whole.consistent) << e.name << " " << name;
            // Starts at the empty input and stops one byte short of the whole. Each cut gets a
            // vector of its own length, so a read past the end leaves the buffer instead of
            // landing on the rest of the seed.
            for (size_t len = 0; len < good.size(); ++len) {
                std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(len));
                EXPECT_TRUE(e.one(cut.data(), cut.size()).consistent)
                    << e.name << " " << name << " cut at " << len;
            }
            for (size_t bit = 0; bit < good.size() * 8; ++bit) {
                // A fresh copy each time keeps the damage to one bit. Bit 13, for example, flips
                // mask 0x20 in byte 1.
                std::vector<uint8_t> flipped = good;
                flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
                EXPECT_TRUE(e.one(flipped.data(), flipped.size()).consistent)
                    << e.name << " " << name << " bit " << bit;
            }
        }
    }
}

// The list the app's result tables are checked against is the engine's own:
// a login code the engine gains without a row in the app fails here first.
TEST(ProviderRecords, TheLoginResultsAreTheEnginesOwn) {
    const std::vector<uint32_t> engine(std::begin(CAUTH_LOGIN_RESULT_CODES),
                                       std::end(CAUTH_LOGIN_RESULT_CODES));
    std::vector<uint32_t> shared;
    for (const LoginResultRow &row : kLoginResults) {
        if (row.fromEngine) {
            shared.push_back(row.code);
        }
    }
    // Vectors compare by order and count, so the rows marked fromEngine must follow the engine's
    // sequence without gaps or repeats. Other rows are skipped and may stand anywhere in the
    // table.
    EXPECT_EQ(shared, engine);
}

}  // namespace
}  // namespace pelk::ext
