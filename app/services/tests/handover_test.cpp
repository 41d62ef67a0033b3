// The password hand-over cipher as the app uses it: the text's length and
// layout, fresh IVs, the block cipher against the published AES vectors, and
// the texts against the openssl command both ways, so that the format is
// plain AES-128-CBC with PKCS#7 padding and the IV split around it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "extension/shared/console.h"
#include "extension/shared/tests/console_capture.h"
#include "extension/shared/handover_cipher.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::ext {
namespace {

using Bytes = std::vector<uint8_t>;

// A test key of our own; the install's key is random.
const HandOverKey kTestKey = {0x5c, 0x31, 0x9e, 0x07, 0xa2, 0x44, 0xd8, 0x6b,
                              0x13, 0xf0, 0x7d, 0x29, 0xbe, 0x85, 0x4a, 0xc6};

Bytes fromHex(const std::string &hex) {
    Bytes out(hex.size() / 2);
    size_t n = 0;
    EXPECT_EQ(AscToBin(hex.data(), hex.size(), out.data(), &n), 0) << hex;
    out.resize(n);
    return out;
}

std::string toHex(const Bytes &bytes, bool upper = true) {
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

HandOverKey keyOf(const std::string &hex) {
    const Bytes b = fromHex(hex);
    HandOverKey k{};
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

// An IV from its two halves.
Bytes framedIv(const uint8_t *first, const uint8_t *second) {
    Bytes iv(16);
    std::memcpy(iv.data(), first, 8);
    std::memcpy(iv.data() + 8, second, 8);
    return iv;
}

// The blocks of a text: the IV halves around the ciphertext.
struct Parts {
    Bytes iv;
    Bytes ciphertext;
};

Parts split(const std::string &text) {
    const Bytes all = fromHex(text);
    Parts p;
    if (all.size() < 16) {
        ADD_FAILURE() << "short text " << text;
        return p;
    }
    p.iv = framedIv(all.data(), all.data() + all.size() - 8);
    p.ciphertext = Bytes(all.size() - 16);
    std::memcpy(p.ciphertext.data(), all.data() + 8, p.ciphertext.size());
    return p;
}

// AES-128-CBC decryption without removing any padding, by the library
// directly: what the ciphertext really holds.
Bytes rawDecrypt(const HandOverKey &key, const Bytes &iv, const Bytes &in) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n = 0;
    int m = 0;
    EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, out.data() + n, &m), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

class HandOverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ext::test::ConsoleCapture::clear();
        set_console_writer(&ext::test::ConsoleCapture::write);
    }
    void TearDown() override {
        set_console_writer(nullptr);
        SetHandOverRandomSourceForTest(nullptr);
    }
};

TEST_F(HandOverTest, TheTextLengthFollowsThePaddedPassword) {
    struct Case {
        size_t bytes;
        size_t chars;
    };
    const std::vector<Case> cases = {{1, 64},  {2, 64},   {15, 64},  {16, 96},   {17, 96},
                                     {31, 96}, {32, 128}, {33, 128}, {127, 288}, {128, 320}};
    for (const Case &c : cases) {
        std::string password;
        for (size_t i = 0; i < c.bytes; ++i) {
            password.push_back(static_cast<char>('a' + i % 26));
        }
        const std::optional<std::string> text = EncryptPasswordHex(password, kTestKey);
        ASSERT_TRUE(text) << c.bytes;
        EXPECT_EQ(text->size(), c.chars) << c.bytes;
        EXPECT_EQ(text->find_first_not_of("0123456789ABCDEF"), std::string::npos) << *text;
        // Padding per PKCS#7: p bytes of value p, a whole block when the
        // password fills its blocks.
        const Parts p = split(*text);
        const Bytes plain = rawDecrypt(kTestKey, p.iv, p.ciphertext);
        const size_t pad = 16 - c.bytes % 16;
        ASSERT_EQ(plain.size(), c.bytes + pad);
        EXPECT_EQ(std::string(plain.begin(), plain.begin() + static_cast<long>(c.bytes)), password);
        for (size_t i = c.bytes; i < plain.size(); ++i) {
            EXPECT_EQ(plain[i], pad) << c.bytes << " at " << i;
        }
        EXPECT_EQ(DecryptPasswordHex(*text, kTestKey), password);
    }
}

TEST_F(HandOverTest, TheIvHalvesFrameTheTextAndEveryTextIsFresh) {
    // A random source that the test sees: the IV is what it handed out.
    SetHandOverRandomSourceForTest([](unsigned char *buf, int n) {
        for (int i = 0; i < n; ++i) {
            buf[i] = static_cast<unsigned char>(0xA0 + i);
        }
        return 1;
    });
    const std::string text = *EncryptPasswordHex("secret", kTestKey);
    EXPECT_EQ(text.substr(0, 16), "A0A1A2A3A4A5A6A7");
    EXPECT_EQ(text.substr(text.size() - 16), "A8A9AAABACADAEAF");
    Bytes iv;
    for (int i = 0; i < 16; ++i) {
        iv.push_back(static_cast<uint8_t>(0xA0 + i));
    }
    size_t n = 0;
    Bytes plain(16);
    const Parts p = split(text);
    ASSERT_EQ(p.iv, iv);
    ASSERT_EQ(wb_aes_decrypt_cbc(kTestKey, iv.data(), p.ciphertext.data(), p.ciphertext.size(),
                                 plain.data(), &n),
              kDecryptOk);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + static_cast<long>(n)), "secret");
    SetHandOverRandomSourceForTest(nullptr);

    // With the real generator every text differs, and each reads back.
    std::set<std::string> texts;
    for (int i = 0; i < 16; ++i) {
        const std::string t = *EncryptPasswordHex("secret", kTestKey);
        EXPECT_EQ(DecryptPasswordHex(t, kTestKey), std::optional<std::string>("secret"));
        texts.insert(t);
    }
    EXPECT_EQ(texts.size(), 16u);
}

TEST_F(HandOverTest, NoTextForAnEmptyPasswordOrAFailedGenerator) {
    EXPECT_EQ(EncryptPasswordHex("", kTestKey), std::nullopt);
    EXPECT_TRUE(ext::test::ConsoleCapture::has("get secret lenth fail"));
    size_t n = 7;
    uint8_t out[32];
    const uint8_t iv[16] = {};
    EXPECT_EQ(wb_aes_encrypt_cbc(kTestKey, iv, reinterpret_cast<const uint8_t *>(""), 0, out, &n),
              -1);
    EXPECT_EQ(n, 7u);  // untouched for no length
    // A null IV tells the length without encrypting.
    EXPECT_EQ(wb_aes_encrypt_cbc(kTestKey, nullptr, nullptr, 20, nullptr, &n), -1);
    EXPECT_EQ(n, 32u);

    SetHandOverRandomSourceForTest([](unsigned char *, int) { return 0; });
    EXPECT_EQ(EncryptPasswordHex("secret", kTestKey), std::nullopt);
    EXPECT_TRUE(ext::test::ConsoleCapture::has("secret the password fail"));
    // No log line ever holds the password.
    for (const std::string &l : ext::test::ConsoleCapture::all()) {
        EXPECT_EQ(l.find("secret\""), std::string::npos) << l;
    }
}

TEST_F(HandOverTest, TheBlockCipherMeetsThePublishedVectors) {
    struct Vector {
        const char *name;
        const char *key;
        const char *iv;
        const char *plain;
        const char *cipher;
    };
    const std::vector<Vector> vectors = {
        // FIPS-197 appendix C.1 (one block; a zero IV leaves it plain ECB).
        {"FIPS-197 C.1", "000102030405060708090a0b0c0d0e0f", "00000000000000000000000000000000",
         "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        // SP 800-38A F.2.1 CBC-AES128.Encrypt.
        {"SP 800-38A F.2.1", "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
         "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    };
    for (const Vector &v : vectors) {
        const HandOverKey key = keyOf(v.key);
        const Bytes iv = fromHex(v.iv);
        const Bytes plain = fromHex(v.plain);
        const Bytes cipher = fromHex(v.cipher);
        Bytes out(plain.size() + 16);
        size_t n = 0;
        ASSERT_EQ(wb_aes_encrypt_cbc(key, iv.data(), plain.data(), plain.size(), out.data(), &n), 0)
            << v.name;
        ASSERT_EQ(n, plain.size() + 16) << v.name;  // whole blocks: one block of padding
        EXPECT_EQ(toHex(Bytes(out.begin(), out.begin() + static_cast<long>(plain.size())), false),
                  v.cipher)
            << v.name;
        // The padding block chains on from the last ciphertext block.
        const Bytes last(cipher.end() - 16, cipher.end());
        EXPECT_EQ(
            rawDecrypt(key, last, Bytes(out.begin() + static_cast<long>(plain.size()), out.end())),
            Bytes(16, 16))
            << v.name;

        Bytes back(out.size());
        size_t m = 0;
        ASSERT_EQ(wb_aes_decrypt_cbc(key, iv.data(), out.data(), n, back.data(), &m), kDecryptOk)
            << v.name;
        EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<long>(m)), plain) << v.name;
        // The vector's ciphertext alone ends in a plaintext block that is no
        // valid padding: the decryption sees it.
        EXPECT_NE(wb_aes_decrypt_cbc(key, iv.data(), cipher.data(), cipher.size(), back.data(), &m),
                  kDecryptOk)
            << v.name;
    }
}

// Runs argv (argv[0] absolute) and waits; its exit status, or -1.
int run(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

const char *kOpenssl = "/usr/bin/openssl";

TEST_F(HandOverTest, TextsTravelToAndFromTheOpensslCommand) {
    if (access(kOpenssl, X_OK) != 0) {
        GTEST_SKIP() << "no " << kOpenssl;
    }
    pelk_test::TempDir dir("pelk-handover");
    ASSERT_FALSE(dir.path().empty());
    const std::string keyHex = toHex(Bytes(kTestKey.begin(), kTestKey.end()));
    const std::vector<std::string> passwords = {"p", "Pa55w0rd!", std::string(16, 'x'),
                                                "\xe5\xaf\x86\xe7\xa0\x81-42",
                                                std::string(40, 'z')};
    for (const std::string &password : passwords) {
        // Made here, read by the command.
        const std::string text = *EncryptPasswordHex(password, kTestKey);
        const Parts p = split(text);
        writeFile(dir.file("ct"), std::string(p.ciphertext.begin(), p.ciphertext.end()));
        ASSERT_EQ(run({kOpenssl, "enc", "-d", "-aes-128-cbc", "-K", keyHex, "-iv", toHex(p.iv),
                       "-in", dir.file("ct"), "-out", dir.file("pt")}),
                  0)
            << password;
        EXPECT_EQ(readFile(dir.file("pt")), password);

        // Made by the command, read here, in either case of digits.
        const Bytes iv = fromHex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
        writeFile(dir.file("in"), password);
        ASSERT_EQ(run({kOpenssl, "enc", "-aes-128-cbc", "-K", keyHex, "-iv", toHex(iv), "-in",
                       dir.file("in"), "-out", dir.file("out")}),
                  0)
            << password;
        const std::string ct = readFile(dir.file("out"));
        Bytes framed(ct.size() + 16);
        std::memcpy(framed.data(), iv.data(), 8);
        std::memcpy(framed.data() + 8, ct.data(), ct.size());
        std::memcpy(framed.data() + 8 + ct.size(), iv.data() + 8, 8);
        EXPECT_EQ(DecryptPasswordHex(toHex(framed), kTestKey), password);
        EXPECT_EQ(DecryptPasswordHex(toHex(framed, false), kTestKey), password);
    }
}

}  // namespace
}  // namespace pelk::ext
