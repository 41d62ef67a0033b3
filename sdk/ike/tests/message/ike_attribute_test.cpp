// Data attributes: writing both forms and walking them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/ike/message/ike_attribute.h"
#include "sdk/ike/message/ike_constants.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_vectors.h"

namespace {

using namespace ike;
using pelk::ipsc::FromHex;
using pelk::ipsc::ToHex;

// The value is stored as hex text, so a result stays readable in a failure message and does not
// depend on the walked buffer.
struct Seen {
    uint16_t type;
    std::string value;
};

// Callback for attribute_map; ctx must point to a std::vector<Seen>. Returning 0 lets the walk go
// on, while a nonzero result ends it.
int Record(uint16_t type, const uint8_t *value, uint16_t len, void *ctx) {
    static_cast<std::vector<Seen> *>(ctx)->push_back({type, ToHex(value, len)});
    return 0;
}

TEST(IkeAttribute, MapWalksBasicAndVariable) {
    // The high bit of 8001 marks the basic form: type 1 with 0007 as the value itself. In 000e
    // that bit is clear, so 0002 is a length and the two bytes 0100 follow as the value.
    std::vector<uint8_t> a = FromHex("80010007000e00020100");
    std::vector<Seen> seen;
    EXPECT_EQ(attribute_map(a.data(), static_cast<uint32_t>(a.size()), Record, &seen), 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].type, 1);
    EXPECT_EQ(seen[0].value, "0007");
    EXPECT_EQ(seen[1].type, 14);
    EXPECT_EQ(seen[1].value, "0100");
}

TEST(IkeAttribute, MapRefusesTruncatedInput) {
    pelk::ipsc::LogRecorder log;
    std::vector<uint8_t> a = FromHex("80010007000e00020100");
    struct Case {
        // Length 9 cuts the second value to one byte of its two, and 6 leaves half of its
        // four-byte header. In both cases the first attribute has already reached the callback,
        // hence one call before the failure.
        uint32_t len;
        size_t calls;
        const char *reason;
    } cases[] = {
        {9, 1, "[Map attribute failed][reason:invalid length]"},     // value past the end
        {6, 1, "[Map attribute failed][reason:invalid parameter]"},  // 2 bytes left
        {3, 0, "[Map attribute failed][reason:invalid parameter]"},
    };
    for (const Case &c : cases) {
        log.Clear();
        std::vector<uint8_t> copy(a.begin(),
                                  a.begin() + c.len);  // exact allocation: ASan sees an overread
        std::vector<Seen> seen;
        EXPECT_EQ(attribute_map(copy.data(), c.len, Record, &seen), -1) << c.len;
        EXPECT_EQ(seen.size(), c.calls) << c.len;
        EXPECT_TRUE(log.Has(IPSC_LOG_MOD_IKE, 3, c.reason)) << log.Dump();
    }
    std::vector<Seen> seen;
    // Zero length is an empty list, which succeeds without a callback, unlike a short remainder.
    EXPECT_EQ(attribute_map(a.data(), 0, Record, &seen), 0);
    EXPECT_TRUE(seen.empty());
}

TEST(IkeAttribute, CallbackRefusalStopsWalk) {
    std::vector<uint8_t> a = FromHex("8001000780020002");
    int calls = 0;
    // The lambda captures nothing, so it converts to the plain function pointer attribute_map
    // takes; the counter travels through ctx.
    auto refuse = [](uint16_t, const uint8_t *, uint16_t, void *ctx) -> int {
        ++*static_cast<int *>(ctx);
        return 1;
    };
    // The callback's 1 comes back as -1, and the second attribute is not visited.
    EXPECT_EQ(attribute_map(a.data(), static_cast<uint32_t>(a.size()), refuse, &calls), -1);
    EXPECT_EQ(calls, 1);
}

TEST(IkeAttribute, SettersRoundTrip) {
    uint8_t buf[32] = {};
    uint8_t *p = attribute_set_basic(buf, 1, 7);
    // Setters return the position just after what they wrote: 4 bytes for the basic form, then 4 +
    // 3 for the variable one, which ends at buf + 11.
    EXPECT_EQ(p, buf + 4);
    const uint8_t v[3] = {9, 8, 7};
    p = attribute_set_var(p, 12, v, 3);
    EXPECT_EQ(p, buf + 11);
    uint8_t *pos = p;
    // A first argument of 0 succeeds but writes nothing and leaves pos alone; with 2 the call
    // appends four bytes and moves pos past them.
    EXPECT_EQ(attribute_set_constant(0, ike_hash_cst, 2, &pos), 0);
    EXPECT_EQ(pos, p);
    EXPECT_EQ(attribute_set_constant(2, ike_hash_cst, 2, &pos), 0);
    EXPECT_EQ(pos, p + 4);
    EXPECT_EQ(ToHex(buf, 15),
              "80010007000c0003090807"
              "80020002");
    std::vector<Seen> seen;
    EXPECT_EQ(attribute_map(buf, 15, Record, &seen), 0);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].type, 12);
    EXPECT_EQ(seen[1].value, "090807");
}

}  // namespace
