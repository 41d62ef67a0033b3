// The reader of the kernel's rule dump, on the committed seeds of its fuzz
// target: each rule reads as "ip rule" shows it, and no cut or flipped
// message is read beyond its end.
#include <gtest/gtest.h>
#include <linux/netlink.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ios_layer/network_extension/service/tunnel_table.h"

namespace pelk::ios::ne {
namespace {

// Feeds stored netlink messages to decode_host_rule, first whole and then damaged. This helper
// loads a seed by name, decode() lays its bytes out as a kernel message, and kCases pairs each
// seed with the fields it must give. One test compares those fields; the other reuses the same
// seeds, cut at each length past the netlink header and with single bits flipped.
std::vector<uint8_t> seed(const std::string &name) {
    std::ifstream in(std::string(PELK_NE_CORPUS_DIR) + "/ios_ne_host_rule_fuzzer/" + name,
                     std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// bytes as one whole message of a receive buffer.
std::optional<HostRule> decode(const std::vector<uint8_t> &bytes) {
    // Words rather than bytes give the header its 4-byte alignment. The size is rounded up with
    // one word to spare: 45 bytes take 12 + 1 words.
    std::vector<uint32_t> buf((bytes.size() + 3) / 4 + 1);
    std::memcpy(buf.data(), bytes.data(), bytes.size());
    auto *h = reinterpret_cast<nlmsghdr *>(buf.data());
    // The stored length is replaced by the real one, otherwise a cut message would still claim its
    // full size. Callers must pass at least a whole nlmsghdr, since this writes into it.
    h->nlmsg_len = static_cast<uint32_t>(bytes.size());
    return decode_host_rule(h);
}

struct Case {
    const char *seed;
    const char *text;
    unsigned family;
    int destination_length;
    int suppress_prefixlength;
    bool inverted;
};

// A suppress_prefixlength of -1 stands for a rule without one, which differs from the 0 of
// main_suppressed. The /64 in the inverted rule is its source, so its destination length stays 0.
const Case kCases[] = {
    {"to_another_table", "100: from all to 198.18.0.0/15 lookup 100", kRuleIpv4, 15, -1, false},
    {"main_suppressed", "1000: from all lookup main suppress_prefixlength 0", kRuleIpv4, 0, 0,
     false},
    {"unreachable", "98: from all to 198.19.77.0/24 unreachable", kRuleIpv4, 24, -1, false},
    {"inverted_mark_ipv6",
     "5000: not from fd00:4::/64 fwmark 0xca6c/0xffffffff iif lan0 uidrange 1000-1999 lookup "
     "51820",
     kRuleIpv6, 0, -1, true},
    {"goto_ports", "10: from all oif mb0 ipproto 6 sport 443 dport 1000-2000 goto 30000", kRuleIpv4,
     0, -1, false},
    {"tunnel_rule", "20555: from all lookup 20555", kRuleIpv4, 0, -1, false},
};

TEST(HostRuleReader, ReadsEachRuleAsIpRuleShowsIt) {
    for (const Case &c : kCases) {
        const std::vector<uint8_t> bytes = seed(c.seed);
        ASSERT_GT(bytes.size(), sizeof(nlmsghdr)) << c.seed;
        const std::optional<HostRule> rule = decode(bytes);
        ASSERT_TRUE(rule) << c.seed;
        EXPECT_EQ(rule->text, c.text) << c.seed;
        EXPECT_EQ(rule->family, c.family) << c.seed;
        EXPECT_EQ(rule->destination.length, c.destination_length) << c.seed;
        EXPECT_EQ(rule->suppress_prefixlength, c.suppress_prefixlength) << c.seed;
        EXPECT_EQ(rule->inverted, c.inverted) << c.seed;
    }
}

TEST(HostRuleReader, ACutOrFlippedMessageIsReadWithinItsBytesOrNotAtAll) {
    for (const Case &c : kCases) {
        const std::vector<uint8_t> bytes = seed(c.seed);
        for (size_t length = sizeof(nlmsghdr); length < bytes.size(); ++length) {
            const std::optional<HostRule> rule =
                decode(std::vector<uint8_t>(bytes.begin(), bytes.begin() + length));
            // A cut inside the rule's header is no rule.
            if (length < NLMSG_LENGTH(12)) {
                // NLMSG_LENGTH(12) is 16 + 12 = 28, so cuts of 16 to 27 bytes must give nothing.
                // Longer cuts fall among the attributes, where either outcome is accepted.
                EXPECT_FALSE(rule) << c.seed << " cut at " << length;
            }
        }
        // Flipping starts behind the netlink header, at bit 128, which is the lowest bit of byte
        // 16.
        for (size_t bit = sizeof(nlmsghdr) * 8; bit < bytes.size() * 8; ++bit) {
            std::vector<uint8_t> flipped = bytes;
            flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            // A flipped bit may still leave a valid rule, so decoding is allowed to succeed, but
            // then the rule must have some text.
            if (const std::optional<HostRule> rule = decode(flipped)) {
                EXPECT_FALSE(rule->text.empty()) << c.seed << " bit " << bit;
            }
        }
    }
}

}  // namespace
}  // namespace pelk::ios::ne
