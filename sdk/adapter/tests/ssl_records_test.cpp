/*
 * Checks how fixed-layout SSL records are read: the length limits of text fields, the site count
 * limit, the byte order of the start word and the offsets of the fields. The tests fill a record
 * directly or copy raw bytes into it, then read it back through the accessors. ssl_record_text and
 * ssl_site_count give an optional, so a refused value is distinct from an empty text or a count of
 * zero.
 */
#include "sdk/core/records/ssl_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(SslRecords, TextFieldsAreReadWithinTheirBounds) {
    struct Case {
        const char *name;
        // Copied without a terminator of its own; the record is zeroed first, so a shorter text
        // ends at the zero byte that follows it.
        std::string fill;  // bytes written from the field's start
        bool readable;
        std::string text;
    };
    // The limit lies between 127 characters, which leave room for the zero, and 128, which do not.
    // The last case passes the length 5 because a plain literal would end at its embedded zero.
    const std::vector<Case> cases = {
        {"empty", "", true, ""},
        {"short", "vpn.example:443", true, "vpn.example:443"},
        {"longest that fits", std::string(127, 'a'), true, std::string(127, 'a')},
        {"no terminator", std::string(128, 'a'), false, ""},
        {"stops at first zero", std::string("ab\0cd", 5), true, "ab"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SslLinkSelConnInfo rec;
        std::memset(&rec, 0, sizeof(rec));
        std::memcpy(rec.serverAddress, c.fill.data(), c.fill.size());
        // The next field holds no zero byte, so a reader running past the
        // field would pick up its bytes.
        rec.serverPort = 0x41414141;
        const auto text = ssl_record_text(rec.serverAddress);
        // ASSERT ends the test on a mismatch, so an empty optional is never dereferenced below.
        ASSERT_EQ(text.has_value(), c.readable);
        if (c.readable) {
            EXPECT_EQ(*text, c.text);
        }
    }
}

TEST(SslRecords, SiteCountAboveSixteenIsRefused) {
    struct Case {
        uint32_t count;
        bool accepted;
    };
    // 16 and 17 sit on both sides of the limit; 0xFFFFFFFF would pass as -1 if the comparison were
    // signed.
    const std::vector<Case> cases = {
        {0, true}, {1, true}, {16, true}, {17, false}, {0xFFFFFFFF, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        FirstConnSiteList list{};
        list.siteCount = c.count;
        const auto count = ssl_site_count(list);
        ASSERT_EQ(count.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(*count, c.count);
        }
    }
}

TEST(SslRecords, StartWordIsNetworkOrder) {
    struct Case {
        uint8_t bytes[4];
        uint32_t mode;
    };
    // The first byte is the most significant: 1, 0, 0, 0 gives 0x01000000, where a little-endian
    // read would give 1.
    const std::vector<Case> cases = {
        {{0, 0, 0, 1}, 1},
        {{0, 0, 0, 2}, 2},
        {{1, 0, 0, 0}, 0x01000000},
        {{0x12, 0x34, 0x56, 0x78}, 0x12345678},
    };
    for (const auto &c : cases) {
        SslStartNemInfo info;
        std::memcpy(&info, c.bytes, sizeof(info));
        EXPECT_EQ(ssl_start_nem_mode(info), c.mode) << c.mode;
    }
}

// The extension writes the first-connect record as bytes; each field must be
// found where it put it.
TEST(SslRecords, FirstConnRecordFieldsSitWhereTheExtensionWritesThem) {
    // Sites start at 264 and take 140 bytes each, so site 2 starts at 544 and its port is at 672.
    // Sixteen sites end at 264 + 2240 = 2504, which is also 260 + 2244, the place of siteCount.
    std::vector<uint8_t> raw(sizeof(SslFirstConnInfo), 0);
    auto put_u32 = [&raw](size_t at, uint32_t v) { std::memcpy(&raw[at], &v, sizeof(v)); };
    std::memcpy(&raw[4], "gw", 2);
    put_u32(260, 1);                                     // listFlag
    std::memcpy(&raw[264 + 140 * 2], "198.18.0.7", 10);  // site 2 address
    put_u32(264 + 140 * 2 + 128, 8443);                  // site 2 port
    put_u32(260 + 2244, 3);                              // siteCount
    put_u32(2508, 1);                                    // isSecurity

    SslFirstConnInfo rec;
    std::memcpy(&rec, raw.data(), sizeof(rec));
    // The fallbacks "?" and 99 differ from the expected values, so a refused field fails the
    // check.
    EXPECT_EQ(ssl_record_text(rec.gatewayAddress).value_or("?"), "gw");
    EXPECT_EQ(rec.siteList.listFlag, 1u);
    EXPECT_EQ(ssl_record_text(rec.siteList.sites[2].address).value_or("?"), "198.18.0.7");
    EXPECT_EQ(rec.siteList.sites[2].port, 8443u);
    EXPECT_EQ(ssl_site_count(rec.siteList).value_or(99), 3u);
    EXPECT_EQ(rec.isSecurity, 1u);
}

TEST(SslRecords, LogInRecordFieldsSitWhereTheExtensionWritesThem) {
    std::vector<uint8_t> raw(sizeof(SslLogInInfo), 0);
    auto put_u32 = [&raw](size_t at, uint32_t v) { std::memcpy(&raw[at], &v, sizeof(v)); };
    put_u32(12, 1);  // loginType
    put_u32(16, 1);  // selectLanguage
    std::memcpy(&raw[1044], "198.18.0.1:443", 14);
    std::memcpy(&raw[1300], "alice", 5);
    std::memcpy(&raw[1684], "pw", 2);

    SslLogInInfo rec;
    std::memcpy(&rec, raw.data(), sizeof(rec));
    EXPECT_EQ(rec.loginType, 1u);
    EXPECT_EQ(rec.selectLanguage, 1u);
    // No bytes were written for this field, so it must read as an empty text, not as a refusal.
    EXPECT_EQ(ssl_record_text(rec.plugInInfo).value_or("?"), "");
    EXPECT_EQ(ssl_record_text(rec.gatewayAddress).value_or("?"), "198.18.0.1:443");
    EXPECT_EQ(ssl_record_text(rec.userName).value_or("?"), "alice");
    EXPECT_EQ(ssl_record_text(rec.password).value_or("?"), "pw");
}

TEST(SslRecords, UnterminatedSecretFieldsAreRefused) {
    SslModifyPwdInfo pwd;
    // Leaves no zero byte in the whole record, so a terminator cannot be found in a neighbouring
    // field either.
    std::memset(&pwd, 'x', sizeof(pwd));
    EXPECT_FALSE(ssl_record_text(pwd.oldPassword).has_value());
    EXPECT_FALSE(ssl_record_text(pwd.newPassword).has_value());
    // A single zero at index 127 makes the field readable again, with 127 characters before it.
    pwd.newPassword[127] = '\0';
    EXPECT_EQ(ssl_record_text(pwd.newPassword).value_or("").size(), 127u);

    SslProxyInfo proxy;
    std::memset(&proxy, 'y', sizeof(proxy));
    EXPECT_FALSE(ssl_record_text(proxy.proxyServer).has_value());
    EXPECT_FALSE(ssl_record_text(proxy.proxyUser).has_value());
    EXPECT_FALSE(ssl_record_text(proxy.proxyPassword).has_value());
}

}  // namespace
