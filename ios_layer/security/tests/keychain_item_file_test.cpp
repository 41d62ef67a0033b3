/*
 * Tests the sealed file format of one keychain item by sealing records in memory and opening them
 * again, with no store on disk. Good records must come back unchanged, while damaged ones must
 * fail with a reason that names the check that caught them. The key and the group come from the
 * fuzz support code, because the last test hands its files to the fuzz entry point, which takes
 * only the bytes.
 */
#include "ios_layer/security/keychain_item_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ios_layer/fuzz/fuzz_entries.h"

namespace pelk::ios {
namespace {

const std::string kGroup(fuzz::kFuzzGroup);

// The \"other key\" case needs this to differ from the fuzz key.
ItemKey OtherKey() {
    std::array<uint8_t, kItemKeyBytes> bytes{};
    bytes.fill(0x5A);
    return ItemKey(bytes);
}

std::vector<uint8_t> Bytes(const std::string &s) {
    return {s.begin(), s.end()};
}

std::vector<uint8_t> Seal(const ItemRecord &r, const std::string &group = kGroup) {
    std::vector<uint8_t> file;
    // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
    // that returns a value.
    EXPECT_EQ(seal_item(fuzz::fuzz_item_key(), group, r, &file), errSecSuccess);
    return file;
}

ItemRecord Record(std::string value) {
    return ItemRecord{"vpnInfo", "vpnInfo", Accessible::kAfterFirstUnlock, Bytes(value)};
}

TEST(KeychainItemFile, RecordsRoundTrip) {
    // The edges of the format: an empty value, an empty service, every field exactly at its limit,
    // multi-byte UTF-8, and an account with a NUL inside. The last is built with an explicit
    // length of 3, as the string would otherwise end at \"a\".
    const std::vector<ItemRecord> cases = {
        Record(""),
        Record("value"),
        {"", "AcessGroupPrefix", Accessible::kAfterFirstUnlockThisDeviceOnly, Bytes("x")},
        {std::string(kItemMaxAttributeBytes, 's'), std::string(kItemMaxAttributeBytes, 'a'),
         Accessible::kAfterFirstUnlock, std::vector<uint8_t>(kItemMaxValueBytes, 0xA5)},
        {"\xe6\x9c\x8d\xe5\x8a\xa1", std::string("a\0b", 3), Accessible::kAfterFirstUnlock,
         Bytes("v")},
    };
    for (const ItemRecord &r : cases) {
        SCOPED_TRACE(r.account.substr(0, 20));
        std::vector<uint8_t> file = Seal(r);
        ItemRecord back;
        std::string error;
        ASSERT_EQ(open_item(fuzz::fuzz_item_key(), kGroup, file, &back, &error), errSecSuccess)
            << error;
        EXPECT_EQ(back.service, r.service);
        EXPECT_EQ(back.account, r.account);
        EXPECT_EQ(back.accessible, r.accessible);
        EXPECT_EQ(back.value, r.value);
    }
}

TEST(KeychainItemFile, SealRefusesWhatIsOverTheLimits) {
    std::vector<uint8_t> file;
    // The record is built anew before each step, so just one field is over its limit, by a single
    // byte. With the round trip of a record exactly at the limits, this pins both sides of each
    // boundary.
    ItemRecord r = Record("v");
    r.service.assign(kItemMaxAttributeBytes + 1, 's');
    EXPECT_EQ(seal_item(fuzz::fuzz_item_key(), kGroup, r, &file), errSecParam);
    r = Record("v");
    r.account.assign(kItemMaxAttributeBytes + 1, 'a');
    EXPECT_EQ(seal_item(fuzz::fuzz_item_key(), kGroup, r, &file), errSecParam);
    r = Record("");
    r.value.assign(kItemMaxValueBytes + 1, 0);
    EXPECT_EQ(seal_item(fuzz::fuzz_item_key(), kGroup, r, &file), errSecParam);
}

// The value is a secret: no copy of it is in the file, and two writes of the
// same value differ (fresh nonce).
TEST(KeychainItemFile, ValueIsNotInTheFile) {
    const std::string canary = "canary-Pa55w0rd-7f3c";
    const std::vector<uint8_t> a = Seal(Record(canary));
    const std::vector<uint8_t> b = Seal(Record(canary));
    EXPECT_EQ(std::search(a.begin(), a.end(), canary.begin(), canary.end()), a.end());
    EXPECT_NE(a, b);
}

TEST(KeychainItemFile, RefusesDamagedOrForeignFilesWithAReason) {
    const std::vector<uint8_t> good = Seal(Record("value"));
    // Header: magic 4, version 1, accessible 1, service len 2 + 7, account len 2 + 7.
    constexpr size_t kVersionAt = 4;
    constexpr size_t kAccessibleAt = 5;
    constexpr size_t kServiceLenAt = 6;
    // Adds up to 24, the first byte after the account. The offsets hold only for the service and
    // account that Record() uses, both seven bytes long.
    constexpr size_t kNonceAt = 4 + 1 + 1 + 2 + 7 + 2 + 7;
    auto with = [&](size_t at, uint8_t v) {
        std::vector<uint8_t> f = good;
        f[at] = v;
        return f;
    };
    std::vector<uint8_t> trailing = good;
    trailing.push_back(0);
    std::vector<uint8_t> long_attr = good;
    // The length is big-endian and was 00 07, so changing its first byte gives 04 07, which is
    // 1031.
    long_attr[kServiceLenAt] = 0x04;  // 0x0407 > 1024
    struct Case {
        const char *name;
        std::vector<uint8_t> file;
        const ItemKey *key;
        std::string group;
        const char *reason;
    };
    const ItemKey other = OtherKey();
    // The first cases break the layout and are refused by the parser with its own reason. The
    // later ones parse well and fail only at authentication, which shows that the key, the group,
    // the nonce and the header are all bound to the tag. Accessibility shows both: 9 is no known
    // value, while 2 is a valid one that was not sealed.
    const std::vector<Case> cases = {
        {"empty", {}, &fuzz::fuzz_item_key(), kGroup, "not an item file"},
        {"magic", with(0, 'X'), &fuzz::fuzz_item_key(), kGroup, "not an item file"},
        {"version", with(kVersionAt, 2), &fuzz::fuzz_item_key(), kGroup, "version"},
        {"accessibility", with(kAccessibleAt, 9), &fuzz::fuzz_item_key(), kGroup, "accessibility"},
        {"attribute over limit", long_attr, &fuzz::fuzz_item_key(), kGroup, "attributes"},
        {"trailing byte", trailing, &fuzz::fuzz_item_key(), kGroup, "after the item's tag"},
        {"other key", good, &other, kGroup, "authenticate"},
        {"other group", good, &fuzz::fuzz_item_key(), "FUZZ000001.other", "authenticate"},
        {"nonce", with(kNonceAt, good[kNonceAt] ^ 1), &fuzz::fuzz_item_key(), kGroup,
         "authenticate"},
        {"accessibility swapped", with(kAccessibleAt, 2), &fuzz::fuzz_item_key(), kGroup,
         "authenticate"},
        {"tag", with(good.size() - 1, good.back() ^ 0x80), &fuzz::fuzz_item_key(), kGroup,
         "authenticate"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ItemRecord r;
        std::string error;
        EXPECT_EQ(open_item(*c.key, c.group, c.file, &r, &error), errSecDecode);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

// Every cut and every bit flip through the fuzz entry point: refused with a
// reason (the entry checks that), only the whole file accepted.
TEST(KeychainItemFile, EveryCutAndBitFlipIsRefused) {
    for (const ItemRecord &r : {Record(""), Record("profile list")}) {
        const std::vector<uint8_t> good = Seal(r);
        // The bound is inclusive: the last round passes the whole file, the one length that must
        // be accepted.
        for (size_t len = 0; len <= good.size(); ++len) {
            const auto o = fuzz::keychain_item_one_input(good.data(), len);
            EXPECT_TRUE(o.consistent) << "cut at " << len;
            EXPECT_EQ(o.accepted, len == good.size()) << "cut at " << len;
        }
        for (size_t bit = 0; bit < good.size() * 8; ++bit) {
            std::vector<uint8_t> damaged = good;
            // Flips one bit per round: bit 13 is byte 1 with mask 0x20.
            damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            const auto o = fuzz::keychain_item_one_input(damaged.data(), damaged.size());
            EXPECT_TRUE(o.consistent) << "bit " << bit;
            EXPECT_FALSE(o.accepted) << "bit " << bit;
        }
    }
}

}  // namespace
}  // namespace pelk::ios
