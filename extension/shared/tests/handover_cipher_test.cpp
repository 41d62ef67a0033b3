#include "extension/shared/handover_cipher.h"

#include <gtest/gtest.h>

#include <string>

namespace pelk::ext {
namespace {

// FIPS-197 appendix C.1 key.
const HandOverKey kKey = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                          0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

TEST(HandOverCipherTest, TextLengthFollowsThePaddedPassword) {
    const struct {
        std::string password;
        size_t text_length;
    } cases[] = {{"a", 64},
                 {std::string(15, 'x'), 64},
                 {std::string(16, 'x'), 96},
                 {"\xe5\xaf\x86\xe7\xa0\x81", 64}};
    for (const auto &c : cases) {
        const std::optional<std::string> text = EncryptPasswordHex(c.password, kKey);
        ASSERT_TRUE(text) << c.password;
        EXPECT_EQ(text->size(), c.text_length);
        EXPECT_EQ(text->find_first_not_of("0123456789ABCDEF"), std::string::npos);
        EXPECT_EQ(DecryptPasswordHex(*text, kKey), c.password);
    }
    EXPECT_FALSE(EncryptPasswordHex("", kKey));
}

TEST(HandOverCipherTest, RefusesMalformedTexts) {
    const std::string good = *EncryptPasswordHex("secret", kKey);
    EXPECT_FALSE(DecryptPasswordHex(good.substr(0, 63), kKey));  // odd length
    EXPECT_FALSE(DecryptPasswordHex(good.substr(0, 62), kKey));  // no whole block
    EXPECT_FALSE(DecryptPasswordHex("", kKey));
    HandOverKey other = kKey;
    other[0] ^= 1;
    // A wrong key almost always breaks the padding; it never yields the password.
    EXPECT_NE(DecryptPasswordHex(good, other), std::optional<std::string>("secret"));
}

}  // namespace
}  // namespace pelk::ext
