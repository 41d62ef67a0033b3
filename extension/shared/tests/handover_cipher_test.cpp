#include "extension/shared/handover_cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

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

// One ciphertext block whose plaintext is exactly block (no padding added):
// the first block of the padded encryption of a whole block.
std::vector<uint8_t> BlockFor(const std::array<uint8_t, 16> &block, const uint8_t *iv) {
    std::vector<uint8_t> out(32);
    size_t n = 0;
    EXPECT_EQ(wb_aes_encrypt_cbc(kKey, iv, block.data(), block.size(), out.data(), &n), 0);
    out.resize(16);
    return out;
}

std::string Hex(const std::vector<uint8_t> &bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

TEST(HandOverCipherTest, DecryptionCodesFollowThePadding) {
    const uint8_t iv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    auto block = [](uint8_t fill, std::initializer_list<std::pair<size_t, uint8_t>> at) {
        std::array<uint8_t, 16> b;
        b.fill(fill);
        for (auto [i, v] : at) {
            b[i] = v;
        }
        return b;
    };
    struct Case {
        const char *name;
        std::array<uint8_t, 16> plain;
        int code;
        size_t length;
    };
    const std::vector<Case> cases = {
        {"pad 2", block('a', {{14, 2}, {15, 2}}), kDecryptOk, 14},
        {"pad 16", block(16, {}), kDecryptOk, 0},
        {"pad 1", block('a', {{15, 1}}), kDecryptOk, 15},
        {"pad byte 0", block('a', {{15, 0}}), kDecryptBadPadByte, 0},
        {"pad byte 17", block(17, {}), kDecryptBadPadByte, 0},
        {"pad 2 over a", block('a', {{15, 2}}), kDecryptBadPadding, 0},
        {"pad 16 with one other byte", block(16, {{0, 15}}), kDecryptBadPadding, 0},
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> ct = BlockFor(c.plain, iv);
        std::vector<uint8_t> out(16, 0xEE);
        size_t n = 99;
        EXPECT_EQ(wb_aes_decrypt_cbc(kKey, iv, ct.data(), ct.size(), out.data(), &n), c.code)
            << c.name;
        if (c.code == kDecryptOk) {
            EXPECT_EQ(n, c.length) << c.name;
            EXPECT_TRUE(
                std::equal(out.begin(), out.begin() + static_cast<long>(n), c.plain.begin()))
                << c.name;
        }
        // The texts the extension reads: the IV around the block.
        std::vector<uint8_t> framed(32);
        std::memcpy(framed.data(), iv, 8);
        std::memcpy(framed.data() + 8, ct.data(), 16);
        std::memcpy(framed.data() + 24, iv + 8, 8);
        const std::optional<std::string> password = DecryptPasswordHex(Hex(framed), kKey);
        EXPECT_EQ(password.has_value(), c.code == kDecryptOk) << c.name;
        if (password) {
            EXPECT_EQ(password->size(), c.length) << c.name;
        }
    }
    std::vector<uint8_t> out(32);
    size_t n = 0;
    const std::vector<uint8_t> ct = BlockFor(block('a', {{15, 1}}), iv);
    EXPECT_EQ(wb_aes_decrypt_cbc(kKey, iv, ct.data(), 0, out.data(), &n), kDecryptBadLength);
    EXPECT_EQ(wb_aes_decrypt_cbc(kKey, iv, ct.data(), 15, out.data(), &n), kDecryptBadLength);
    EXPECT_EQ(wb_aes_decrypt_cbc(kKey, nullptr, ct.data(), 16, out.data(), &n), kDecryptNoIv);
}

TEST(HandOverCipherTest, TextsReadInEitherCaseUpToAZeroAndOnlyAsUtf8) {
    const std::string upper = *EncryptPasswordHex("Secret-1", kKey);
    std::string lower = upper;
    for (char &ch : lower) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    EXPECT_EQ(DecryptPasswordHex(lower, kKey), std::optional<std::string>("Secret-1"));
    // A zero byte ends the password, as the buffer is read as a C string.
    EXPECT_EQ(DecryptPasswordHex(*EncryptPasswordHex(std::string("ab\0cd", 5), kKey), kKey),
              std::optional<std::string>("ab"));
    // Bytes that are no UTF-8 give no password.
    EXPECT_EQ(DecryptPasswordHex(*EncryptPasswordHex("\xff\xfe", kKey), kKey), std::nullopt);
    // Characters that are no digits count as 0 and never read past the text.
    std::string odd = upper;
    odd[20] = 'Z';
    odd[21] = '%';
    EXPECT_NE(DecryptPasswordHex(odd, kKey), std::optional<std::string>("Secret-1"));
    // Too short for a block between the IV halves, or odd.
    for (size_t len : {0, 2, 30, 32, 48, 62, 63, 65, 80}) {
        EXPECT_EQ(DecryptPasswordHex(std::string(len, 'A'), kKey), std::nullopt) << len;
    }
}

}  // namespace
}  // namespace pelk::ext
