// Known answers for SM3, HMAC-SM3, the SM3 PRF, SM4-CBC and SM2. Every
// expected value came from the openssl command line (OpenSSL 3.0); the
// command is written beside each table. The SM2 cases also go the other way:
// what this code signs and encrypts, the command line verifies and decrypts.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/gateway/gmtls/gmtls_crypto.h"
#include "sdk/gateway/gmtls/gmtls_key_schedule.h"
#include "sdk/gateway/tests/gmtls/test_util.h"

namespace pelk::gmtls {
namespace {

using test::hex;
using test::unhex;

std::span<const uint8_t> text(std::string_view s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

TEST(GmtlsCrypto, Sm3KnownAnswers) {
    // echo -n <input> | openssl dgst -sm3
    struct Case {
        const char *name;
        std::string input;
        const char *digest;
    };
    std::string sixty_four;
    for (int i = 0; i < 16; ++i) {
        sixty_four += "abcd";
    }
    const std::vector<Case> cases = {
        {"abc", "abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {"abcd x16", sixty_four,
         "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
    };
    for (const auto &c : cases) {
        Sm3Digest d{};
        ASSERT_TRUE(sm3(text(c.input), d)) << c.name;
        EXPECT_EQ(hex(d), c.digest) << c.name;

        // The running transcript hash gives the same digest, split anywhere.
        Sm3Hash h;
        auto in = text(c.input);
        ASSERT_TRUE(h.update(in.first(1))) << c.name;
        ASSERT_TRUE(h.update(in.subspan(1))) << c.name;
        Sm3Digest p{};
        ASSERT_TRUE(h.peek(p)) << c.name;
        EXPECT_EQ(hex(p), c.digest) << c.name;
    }
}

TEST(GmtlsCrypto, HmacSm3KnownAnswer) {
    // echo -n "what do ya want for nothing?" | openssl dgst -sm3 -mac HMAC -macopt key:Jefe
    const std::string key = "Jefe";
    const std::string msg = "what do ya want for nothing?";
    // Split the message to check that the parts are joined in order.
    const std::span<const uint8_t> parts[] = {text(msg).first(10), text(msg).subspan(10)};
    Sm3Digest mac{};
    ASSERT_TRUE(hmac_sm3(text(key), parts, mac));
    EXPECT_EQ(hex(mac), "2e87f1d16862e6d964b50a5200bf2b10b764faa9680a296a2405f24bec39f882");
}

TEST(GmtlsCrypto, PrfKnownAnswers) {
    // openssl kdf -keylen <n> -kdfopt digest:SM3 -kdfopt hexsecret:<secret>
    //   -kdfopt hexseed:<hex of label><seed> TLS1-PRF
    struct Case {
        const char *label;
        const char *seed;
        size_t len;
        const char *out;
    };
    const std::vector<Case> cases = {
        {"master secret", "a0a1a2a3a4a5a6a7", 48,
         "fc35dda6a75a32fcede42fa3d68e8a148d5fa340cfe3a9a1c7624cc940f983b2052fa9ea873b5113219855967"
         "3e2b86d"},
        // Longer than three SM3 blocks: checks the A(i) chaining and the cut.
        {"key expansion", "b0b1b2", 100,
         "6f57903fd1496e9b580712ce2571f98be585ccf62581bdf11e603684dedf8d9eafd9f7d099e325f1816929"
         "52d2d5698e77bf84ad0de60c7eede353122652aeea4e1e249cdc9e3bde15a008dc409385ce58b28e61044f"
         "315bf94fac587582dc0615dee573"},
    };
    const auto secret = unhex("0102030405060708090a0b0c0d0e0f10");
    for (const auto &c : cases) {
        std::vector<uint8_t> out(c.len);
        ASSERT_TRUE(prf_sm3(secret, c.label, unhex(c.seed), out)) << c.label;
        EXPECT_EQ(hex(out), c.out) << c.label;
    }
}

// The key schedule pins the order of the randoms in each seed and the cut
// of the key block, which a client and server of this code would agree on
// even if both had them wrong. With R = hex of the label:
//   master:   openssl kdf -keylen 48 -kdfopt digest:SM3 -kdfopt hexsecret:<pms>
//               -kdfopt hexseed:<R("master secret")><client random><server random> TLS1-PRF
//   block:    ... -keylen 96 -kdfopt hexsecret:<master>
//               -kdfopt hexseed:<R("key expansion")><server random><client random> TLS1-PRF
//   finished: ... -keylen 12 -kdfopt hexsecret:<master>
//               -kdfopt hexseed:<R("client finished")><SM3("abc")> TLS1-PRF
TEST(GmtlsCrypto, KeyScheduleKnownAnswers) {
    Random client_random{};
    Random server_random{};
    for (size_t i = 0; i < kRandomLen; ++i) {
        client_random[i] = static_cast<uint8_t>(i);
        server_random[i] = static_cast<uint8_t>(32 + i);
    }
    std::vector<uint8_t> pms = {1, 1};
    for (uint8_t b = 64; b < 110; ++b) {
        pms.push_back(b);
    }
    KeySchedule ks;
    ASSERT_TRUE(derive_key_schedule(pms, client_random, server_random, ks));
    EXPECT_EQ(hex(ks.master.span()),
              "306b196f1aca486eb07e607e4f6c8ad613fd42db24aa2e1ec846172fc06612fedd19ecdfa4d1917442f"
              "4393de9870271");
    const std::string block =
        "7eb0d36d229fae096fbe3d1b8d5313061c49f684d1d59a565de186fb1660bb88"  // client MAC
        "6816e08347202b588965d2f3bcae44b19b32cbeb161f37a8dddcac70d5644c1f"  // server MAC
        "805960b8357dfc198b68ff88f26f9ae0"                                  // client key
        "6a0c9153eded3bd78d0b91f14ececa82";                                 // server key
    EXPECT_EQ(hex(ks.client_mac.span()) + hex(ks.server_mac.span()) + hex(ks.client_key.span()) +
                  hex(ks.server_key.span()),
              block);

    Sm3Digest abc{};
    ASSERT_TRUE(sm3(text("abc"), abc));
    struct Case {
        bool from_client;
        const char *want;
    };
    for (const Case &c : std::vector<Case>{{true, "7baaca42e32b9d012fe99378"},
                                           {false, "4d133c39b2deeb74dbb08155"}}) {
        std::array<uint8_t, kVerifyDataLen> vd{};
        ASSERT_TRUE(finished_verify_data(ks.master.span(), c.from_client, abc, vd));
        EXPECT_EQ(hex(vd), c.want) << (c.from_client ? "client" : "server");
    }
}

TEST(GmtlsCrypto, Sm4CbcKnownAnswers) {
    // openssl enc -sm4-cbc -K <key> -iv <iv> -nopad
    struct Case {
        const char *name;
        const char *iv;
        const char *plain;
        const char *cipher;
    };
    const std::vector<Case> cases = {
        // With a zero IV the first block is the standard's SM4 example.
        {"standard block", "00000000000000000000000000000000", "0123456789abcdeffedcba9876543210",
         "681edf34d206965e86b3e94f536e4246"},
        {"two blocks", "000102030405060708090a0b0c0d0e0f",
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "2677f46b09c122cc975533105bd4a22ad9ee98830e69745c9827f934a19621f8"},
    };
    const auto key = unhex("0123456789abcdeffedcba9876543210");
    for (const auto &c : cases) {
        auto plain = unhex(c.plain);
        std::vector<uint8_t> out(plain.size());
        ASSERT_TRUE(sm4_cbc(true, key, unhex(c.iv), plain, out)) << c.name;
        EXPECT_EQ(hex(out), c.cipher) << c.name;
        // In place, back again.
        ASSERT_TRUE(sm4_cbc(false, key, unhex(c.iv), out, out)) << c.name;
        EXPECT_EQ(hex(out), c.plain) << c.name;
    }
    std::vector<uint8_t> odd(15);
    EXPECT_FALSE(sm4_cbc(true, key, unhex(cases[0].iv), odd, odd)) << "partial block";
}

// openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out sm2.pem
constexpr char kSm2KeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqBHM9VAYItBG0wawIBAQQg6UtG81cKvWUEsR/W\n"
    "BB3Ypj3dxHDdopUNnTwTQrIC1GyhRANCAATe/CiMNHL63riM+7jrNUtGCnDVb4A6\n"
    "fMqnInc2s1T5NVBzxhZdHpM68P5wJVBjSdFTtLV453q5kDmBg23HUpyN\n"
    "-----END PRIVATE KEY-----\n";
constexpr char kSm2Message[] = "message digest";
// openssl pkeyutl -sign -in msg.bin -inkey sm2.pem -rawin -digest sm3
//   -pkeyopt distid:1234567812345678
constexpr char kSm2Signature[] =
    "304402205fc6801352ebdde6504e48abc0cf63dc78ec339bc18bc73b012225de769b647802200c72fd8c72677"
    "96c4c8d9eab1fdad782998b665fc0bd909f4d95919df7a2a27c";
// openssl pkeyutl -encrypt -pubin -inkey sm2pub.pem -in msg.bin
constexpr char kSm2Cipher[] =
    "3077022079307c9d2d67762c8e3afc098ef99c8b11086a84468910e76ba508d96c266d9b022100a7ee30c9481"
    "92d56d1f89f20ab65e32b4325f1ddb6555365faf1ea86eab0049e04204bfa7f7c24d036539c0ac228250b1932"
    "2c5b4485266935b0f970d358718d0397040e1c971669e4dbd072737f0f1ae26e";

PkeyPtr sm2_test_key() {
    BIO *bio = BIO_new_mem_buf(kSm2KeyPem, -1);
    PkeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return key;
}

TEST(GmtlsCrypto, Sm2AcceptsCommandLineOutput) {
    PkeyPtr key = sm2_test_key();
    ASSERT_TRUE(key);
    ASSERT_TRUE(is_sm2_key(key.get()));
    const auto msg = text(kSm2Message);
    auto sig = unhex(kSm2Signature);
    EXPECT_TRUE(sm2_verify(key.get(), msg, sig));

    struct Bad {
        const char *name;
        size_t flip_at;  // byte of the signature to flip
    };
    for (const Bad &b : std::vector<Bad>{{"r flipped", 6}, {"s flipped", 45}, {"der tag", 0}}) {
        auto bad = sig;
        bad[b.flip_at] ^= 0x01;
        EXPECT_FALSE(sm2_verify(key.get(), msg, bad)) << b.name;
    }
    EXPECT_FALSE(sm2_verify(key.get(), text("message digesT"), sig)) << "other message";

    SecretBytes plain;
    ASSERT_TRUE(sm2_decrypt(key.get(), unhex(kSm2Cipher), plain));
    EXPECT_EQ(std::string(plain.data(), plain.data() + plain.size()), kSm2Message);
    auto tampered = unhex(kSm2Cipher);
    tampered.back() ^= 0x80;  // C2 changed: the C3 hash no longer matches
    EXPECT_FALSE(sm2_decrypt(key.get(), tampered, plain));
}

bool have_openssl_cli() {
    return std::system("openssl version >/dev/null 2>&1") == 0;
}

TEST(GmtlsCrypto, Sm2OutputAcceptedByCommandLine) {
    if (!have_openssl_cli()) {
        GTEST_SKIP() << "openssl command line not installed";
    }
    PkeyPtr key = sm2_test_key();
    ASSERT_TRUE(key);
    test::TempDir dir;
    dir.write("key.pem", kSm2KeyPem);
    dir.write("msg.bin", kSm2Message);

    std::vector<uint8_t> sig;
    ASSERT_TRUE(sm2_sign(key.get(), text(kSm2Message), sig));
    dir.write("sig.bin", std::string(sig.begin(), sig.end()));
    const std::string verify = "openssl pkeyutl -verify -in " + dir.path("msg.bin") + " -inkey " +
                               dir.path("key.pem") +
                               " -rawin -digest sm3 -pkeyopt distid:1234567812345678 -sigfile " +
                               dir.path("sig.bin") + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(verify.c_str()), 0) << "signature";

    std::vector<uint8_t> cipher;
    ASSERT_TRUE(sm2_encrypt(key.get(), text(kSm2Message), cipher));
    dir.write("ct.bin", std::string(cipher.begin(), cipher.end()));
    const std::string decrypt = "openssl pkeyutl -decrypt -inkey " + dir.path("key.pem") + " -in " +
                                dir.path("ct.bin") + " -out " + dir.path("pt.bin") + " 2>/dev/null";
    ASSERT_EQ(std::system(decrypt.c_str()), 0) << "ciphertext";
    EXPECT_EQ(dir.read("pt.bin"), kSm2Message);
}

}  // namespace
}  // namespace pelk::gmtls
