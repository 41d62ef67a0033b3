// Mode configuration: the transaction exchange's request as the gateway
// sees it (decrypted, its HASH checked with the crypto library), and the
// answers: the routes they yield, the refusals and what a refusal leaves of
// the route list, the forged HASH answered with INVALID-HASH-INFORMATION.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/exchange/ike_establish.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/info/ike_info.h"
#include "sdk/ike/info/ike_modecfg.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/tests/info/ike_info_kit.h"

namespace ike_info_test {
namespace {

namespace world = ike::info_world;
using ike::ISAKMP_PAYLOAD_ATTRIBUTE;
using ike::ISAKMP_PAYLOAD_HASH;

// Dotted text of a route's network and mask (network order words).
std::string Route(const ike::IKE_MODECFG_ROUTE_S &r) {
    auto dotted = [](uint32_t v) {
        uint8_t b[4];
        std::memcpy(b, &v, 4);
        return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) +
               "." + std::to_string(b[3]);
    };
    return dotted(r.ulNetwork) + "/" + dotted(r.ulMask);
}

std::vector<std::string> Routes() {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < ike::g_ulModeCfgRouteNum; i++) {
        out.push_back(Route(ike::g_stModeCfgRouteInfo[i]));
    }
    return out;
}

// A list from an earlier answer, to see what a refusal leaves of it.
void SeedRoutes() {
    uint8_t entry[14] = {172, 16, 0, 1, 255, 240, 0, 0};
    ASSERT_EQ(ike::IKE_ModeCfg_Attribute_Process(0x7004, entry, sizeof(entry)), 0);
    ASSERT_EQ(Routes(), (std::vector<std::string>{"172.16.0.0/255.240.0.0"}));
}

int g_done = -1;
void Done(void *, int fail) {
    g_done = fail;
}

class ModeCfg : public InfoTest {
protected:
    // The answer to the world's waiting transaction exchange.
    Bytes Answer(uint8_t type, const Bytes &attributes, bool sign = true) {
        Bytes msg = world::Message(
            6, world::kTransactionMsgId,
            {{ISAKMP_PAYLOAD_HASH, world::HashBody()},
             {ISAKMP_PAYLOAD_ATTRIBUTE, world::AttributeBody(type, 0x2a, attributes)}});
        if (sign) {
            EXPECT_TRUE(world::Sign(msg));
        }
        return msg;
    }
    // The IPsec DOI logs a finished transaction exchange under module 9.
    bool Finished() const { return log_.Has(9, 1, "[Mode Config negotiate][finished]"); }
};

TEST_F(ModeCfg, RequestAsksForTheRouteAttributeUnderAnHmacOfTheMessageId) {
    g_done = -1;
    ike::exchange_establish_p15(world::IsakmpSa(), 6, "198.18.0.1,IpsecPolicy-1", nullptr, nullptr,
                                Done, nullptr);
    ASSERT_EQ(Sent(), 1u);
    Wire w = SentAt(0);
    EXPECT_EQ(w.ExchType(), 6);
    EXPECT_EQ(w.Flags() & 1, 1) << "sent encrypted";
    ASSERT_EQ(w.payloads.size(), 2u);
    ASSERT_EQ(w.payloads[0].type, ISAKMP_PAYLOAD_HASH);
    ASSERT_EQ(w.payloads[1].type, ISAKMP_PAYLOAD_ATTRIBUTE);
    const Bytes &a = w.payloads[1].body;
    ASSERT_EQ(a.size() + 4, ike::MODECFG_REQUEST_LEN);
    EXPECT_EQ(a[0], 1) << "REQUEST";
    EXPECT_EQ(a[1], 0);
    uint16_t id = static_cast<uint16_t>(a[2] | a[3] << 8);  // low byte first
    EXPECT_LE(id, 0x3fff);
    EXPECT_EQ(Bytes(a.begin() + 4, a.end()), (Bytes{0x70, 0x04, 0x00, 0x00}));
    // HASH = prf(SKEYID_a, M-ID | ATTRIBUTE payload, its header included).
    Bytes data(w.header.begin() + 20, w.header.begin() + 24);
    Bytes attr_payload(w.body.end() - 12, w.body.end());
    data.insert(data.end(), attr_payload.begin(), attr_payload.end());
    EXPECT_EQ(w.payloads[0].body, HmacSha1(world::kSkeyidA, sizeof(world::kSkeyidA), data));
    EXPECT_EQ(g_done, -1) << "the exchange waits for the answer";
}

TEST_F(ModeCfg, AnswersYieldTheirRoutesOrAreRefusedLeavingTheListAlone) {
    std::vector<std::pair<uint32_t, uint32_t>> seventy;
    for (uint32_t i = 0; i < 70; i++) {
        seventy.emplace_back(0x0a000000 | i << 8 | 7, 0xffffff00);
    }
    std::vector<std::string> first64;
    for (uint32_t i = 0; i < 64; i++) {
        first64.push_back("10.0." + std::to_string(i) + ".0/255.255.255.0");
    }
    const std::vector<std::string> earlier{"172.16.0.0/255.240.0.0"};
    const Bytes two = world::RouteEntries({{0x0a010203, 0xffff0000}, {0xc0a80181, 0xffffff80}});
    const Bytes other = world::VarAttribute(1, {198, 18, 7, 7});  // INTERNAL_IP4_ADDRESS
    Bytes basic{0x80, 0x07, 0x00, 0x01};                          // a basic attribute
    struct Case {
        const char *what;
        uint8_t type;
        Bytes attributes;
        bool finished;
        std::vector<std::string> routes;
        const char *line;
    };
    const Case cases[] = {
        {"28-byte 0x7004: two routes",
         2,
         world::VarAttribute(0x7004, two),
         true,
         {"10.1.0.0/255.255.0.0", "192.168.1.128/255.255.255.128"},
         nullptr},
        {"70 entries: the first 64", 2, world::VarAttribute(0x7004, world::RouteEntries(seventy)),
         true, first64, nullptr},
        {"other attributes only", 2,
         [&] {
             Bytes b = other;
             b.insert(b.end(), basic.begin(), basic.end());
             return b;
         }(),
         true, earlier, "[Save reply attribute][invalid attribute type]"},
        {"routes behind other attributes",
         2,
         [&] {
             Bytes b = other;
             Bytes r = world::VarAttribute(0x7004, two);
             b.insert(b.end(), r.begin(), r.end());
             return b;
         }(),
         true,
         {"10.1.0.0/255.255.0.0", "192.168.1.128/255.255.255.128"},
         nullptr},
        {"no attributes", 2, {}, true, earlier, "[received from the peer no attributes]"},
        {"an empty 0x7004", 2, world::VarAttribute(0x7004, {}), true, earlier,
         "[received attributes value is null]"},
        {"30-byte 0x7004", 2, world::VarAttribute(0x7004, Bytes(30, 1)), false, earlier,
         "[reason:invalid ACL attribute length]"},
        {"a REQUEST instead of a REPLY", 1, world::VarAttribute(0x7004, two), false, earlier,
         "[reason:invalid attribute type or malformed packet received form peer]"},
        {"an attribute running past the payload", 2,
         [&] {
             Bytes b = world::VarAttribute(0x7004, two);
             b[3] = static_cast<uint8_t>(b[3] + 2);  // two bytes more than there are
             return b;
         }(),
         false, earlier, "[reason:received payload is malformed]"},
        {"1040 attribute bytes", 2, world::VarAttribute(0x7004, Bytes(1036, 0)), false, earlier,
         "[reason:received payload length is greater than global buffer length]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        world::Stop();
        world::Start(true);
        log_.Clear();
        SeedRoutes();
        EXPECT_EQ(Feed(Answer(c.type, c.attributes)), 0);
        EXPECT_EQ(Finished(), c.finished) << log_.Dump();
        EXPECT_EQ(Routes(), c.routes);
        if (c.line != nullptr) {
            EXPECT_TRUE(log_.Has(22, c.finished ? 2 : 3, c.line)) << log_.Dump();
        }
        EXPECT_EQ(ike::g_stIKEModeCfgBuff.pucBuf, nullptr) << "the working buffer went";
        EXPECT_EQ(Sent(), 0u);
    }
}

TEST_F(ModeCfg, ForgedAnswerIsDroppedWithInvalidHashAndChangesNothing) {
    SeedRoutes();
    Bytes answer = Answer(2, world::VarAttribute(0x7004, world::RouteEntries({{0x0a000001, ~0u}})));
    answer[ike::ISAKMP_HDR_SZ + 4] ^= 0x01;  // one bit of the HASH
    EXPECT_EQ(Feed(answer), 0);
    EXPECT_FALSE(Finished());
    EXPECT_EQ(Routes(), std::vector<std::string>{"172.16.0.0/255.240.0.0"});
    EXPECT_TRUE(Logged(3, "[reason:get HASH from responder doesn't match]")) << log_.Dump();
    // The refusal goes to the gateway under the ISAKMP SA.
    ASSERT_EQ(Sent(), 1u);
    Wire w = SentAt(0);
    EXPECT_EQ(w.ExchType(), ike::EXCH_INFO);
    ASSERT_EQ(w.payloads.size(), 2u);
    const Bytes &n = w.payloads[1].body;
    EXPECT_EQ(n[6] << 8 | n[7], ike::NOTIFY_INVALID_HASH_INFORMATION);
    // The genuine answer still completes the exchange afterwards.
    EXPECT_EQ(
        Feed(Answer(2, world::VarAttribute(0x7004, world::RouteEntries({{0x0a000001, ~0u}})))), 0);
    EXPECT_TRUE(Finished()) << log_.Dump();
    EXPECT_EQ(Routes(), std::vector<std::string>{"10.0.0.1/255.255.255.255"});
}

TEST_F(ModeCfg, AttributeWalkerRefusesCutAttributes) {
    struct Case {
        const char *what;
        Bytes bytes;
        int rc;
        const char *line;
    };
    const Case cases[] = {
        {"basic attribute", {0x80, 0x01, 0x00, 0x05}, 0, nullptr},
        {"three bytes left",
         {0x80, 0x01, 0x00, 0x05, 0x70, 0x04, 0x00},
         1,
         "[Get attribute failed][reason:invalid attribute size]"},
        {"value past the end",
         {0x70, 0x04, 0x00, 0x0e, 1, 2, 3},
         1,
         "[Get attribute failed][reason:invalid attribute length]"},
        {"0x7004 in basic form",
         {0xf0, 0x04, 0x00, 0x0e},
         1,
         "[Save reply attribute failed][reason:invalid ACL attribute length]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_.Clear();
        EXPECT_EQ(
            ike::IKE_ModeCfg_Attribute_Map(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())),
            c.rc);
        if (c.line != nullptr) {
            EXPECT_TRUE(Logged(3, c.line)) << log_.Dump();
        }
        EXPECT_EQ(ike::g_ulModeCfgRouteNum, 0u);
    }
}

}  // namespace
}  // namespace ike_info_test
