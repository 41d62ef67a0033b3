// IKE ciphers against published vectors, IV chaining across messages, clones,
// key-length rules and the refusals that keep a cipher inside its buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdk/ike/crypto/ike_crypto.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsc_base/base/testing/ipsc_vectors.h"

namespace {

using namespace ike;
using pelk::ipsc::FromHex;
using pelk::ipsc::ToHex;

class IkeCipher : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::ipsc::StartMemoryForTest();
        free_before_ = pelk::ipsc::EngineMemoryFree();
    }
    void TearDown() override {
        EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), free_before_) << "a key state was not freed";
    }
    pelk::ipsc::LogRecorder log_;

private:
    uint64_t free_before_ = 0;
};

struct Vector {
    const char *source;
    uint32_t cipher;
    const char *key;
    const char *iv;
    const char *plain;
    const char *cipher_text;
};

constexpr const char *kSp80038aPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

const Vector kVectors[] = {
    {"SP 800-38A F.2.1", IKE_CIPHER_AES_CBC, "2b7e151628aed2a6abf7158809cf4f3c",
     "000102030405060708090a0b0c0d0e0f", kSp80038aPlain,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"SP 800-38A F.2.3", IKE_CIPHER_AES_CBC, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "000102030405060708090a0b0c0d0e0f", kSp80038aPlain,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"SP 800-38A F.2.5", IKE_CIPHER_AES_CBC,
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f", kSp80038aPlain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"RFC 3602 case 1", IKE_CIPHER_AES_CBC, "06a9214036b8a15b512e03d534120006",
     "3dafba429d9eb430b422da802c9fac41", "53696e676c6520626c6f636b206d7367",
     "e353779c1079aeb82708942dbe77181a"},
    {"RFC 3602 case 2", IKE_CIPHER_AES_CBC, "c286696d887c9aa0611bbb3e2025a45a",
     "562e17996d093d28ddb3ba695a2e6f58",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "d296cd94c2cccf8a3a863028b5e1dc0a7586602d253cfff91b8266bea6d61ab1"},
    {"CAVP TCBCMMT3 encrypt 0", IKE_CIPHER_3DES_CBC,
     "b5cb1504802326c73df186e3e352a20de643b0d63ee30e37", "43f791134c5647ba", "dcc153cef81d6f24",
     "92538bd8af18d3ba"},
    {"CAVP TCBCMMT3 encrypt 1", IKE_CIPHER_3DES_CBC,
     "a49d7564199e97cb529d2c9d97bf2f98d35edf57ba1f7358", "c2e999cb6249023c",
     "c689aee38a301bb316da75db36f110b5", "e9afaba5ec75ea1bbe65506655bb4ecb"},
    {"FIPS 81 CBC example", IKE_CIPHER_DES_CBC, "0123456789abcdef", "1234567890abcdef",
     "4e6f77206973207468652074696d6520666f7220616c6c20",
     "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
};

// Encrypts and decrypts one vector through a fresh key state each way.
void CheckVector(uint32_t cipher, const std::vector<uint8_t> &key, const std::vector<uint8_t> &iv,
                 const std::vector<uint8_t> &plain, const std::vector<uint8_t> &expected,
                 const std::string &name) {
    const crypto_xf *xf = crypto_get(cipher);
    ASSERT_NE(xf, nullptr) << name;
    cryptoerr err = ENOCRYPTO;
    keystate *ks = crypto_init(xf, key.data(), static_cast<uint16_t>(key.size()), &err);
    ASSERT_NE(ks, nullptr) << name;
    EXPECT_EQ(err, EOKAY);
    ASSERT_EQ(crypto_init_iv(ks, iv.data(), iv.size()), 0);
    auto buf = plain;
    ASSERT_EQ(crypto_encrypt(ks, buf.data(), static_cast<uint16_t>(buf.size())), 0) << name;
    EXPECT_EQ(ToHex(buf), ToHex(expected)) << name;
    EXPECT_EQ(ToHex(ks->liv, xf->blocksize),
              ToHex(expected.data() + expected.size() - xf->blocksize, xf->blocksize))
        << name << ": the last ciphertext block is kept";
    crypto_free_keystate(ks);

    ks = crypto_init(xf, key.data(), static_cast<uint16_t>(key.size()), &err);
    ASSERT_NE(ks, nullptr);
    ASSERT_EQ(crypto_init_iv(ks, iv.data(), iv.size()), 0);
    ASSERT_EQ(crypto_decrypt(ks, buf.data(), static_cast<uint16_t>(buf.size())), 0) << name;
    EXPECT_EQ(ToHex(buf), ToHex(plain)) << name;
    EXPECT_EQ(ToHex(ks->liv, xf->blocksize),
              ToHex(expected.data() + expected.size() - xf->blocksize, xf->blocksize));
    crypto_free_keystate(ks);
}

TEST_F(IkeCipher, PublishedVectors) {
    for (const Vector &v : kVectors) {
        if (v.cipher == IKE_CIPHER_DES_CBC && !crypto_des_available()) {
            std::printf("skipped %s: single DES needs the legacy provider\n", v.source);
            continue;
        }
        CheckVector(v.cipher, FromHex(v.key), FromHex(v.iv), FromHex(v.plain),
                    FromHex(v.cipher_text), v.source);
    }
}

// The CAVP files of the vector package, where it is installed.
TEST_F(IkeCipher, CavpFilesOfThePackage) {
    struct File {
        const char *path;
        uint32_t cipher;
    };
    const File files[] = {{"ciphers/AES/CBC/CBCMMT128.rsp", IKE_CIPHER_AES_CBC},
                          {"ciphers/AES/CBC/CBCMMT192.rsp", IKE_CIPHER_AES_CBC},
                          {"ciphers/AES/CBC/CBCMMT256.rsp", IKE_CIPHER_AES_CBC},
                          {"ciphers/AES/CBC/CBCGFSbox256.rsp", IKE_CIPHER_AES_CBC},
                          {"ciphers/3DES/CBC/TCBCMMT3.rsp", IKE_CIPHER_3DES_CBC}};
    size_t checked = 0;
    for (const File &f : files) {
        const std::string path = pelk::ipsc::VectorFile(f.path);
        if (path.empty()) {
            GTEST_SKIP() << "python3-cryptography-vectors is not installed: " << f.path
                         << " skipped";
        }
        for (const auto &r : pelk::ipsc::ReadVectors(path)) {
            if (r.count("IV") == 0 || r.count("PLAINTEXT") == 0) {
                continue;
            }
            const std::string key =
                r.count("KEY") != 0 ? r.at("KEY") : r.at("KEY1") + r.at("KEY2") + r.at("KEY3");
            // A DECRYPT record gives the ciphertext first: the same check holds.
            CheckVector(f.cipher, FromHex(key), FromHex(r.at("IV")), FromHex(r.at("PLAINTEXT")),
                        FromHex(r.at("CIPHERTEXT")),
                        std::string(f.path) + " " + r.at("section") + " " + r.at("COUNT"));
            ++checked;
        }
    }
    EXPECT_GT(checked, 50u);
}

TEST_F(IkeCipher, IvChainsAcrossMessages) {
    const auto key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
    const auto iv = FromHex("000102030405060708090a0b0c0d0e0f");
    const auto plain = FromHex(kSp80038aPlain);
    keystate *ks = crypto_init(crypto_get(IKE_CIPHER_AES_CBC), key.data(), 16, nullptr);
    ASSERT_NE(ks, nullptr);
    ASSERT_EQ(crypto_init_iv(ks, iv.data(), 16), 0);
    // Two messages of two blocks: after crypto_update_iv the second message
    // continues the chain, so together they equal the four-block vector.
    std::vector<uint8_t> first(plain.begin(), plain.begin() + 32);
    std::vector<uint8_t> second(plain.begin() + 32, plain.end());
    ASSERT_EQ(crypto_encrypt(ks, first.data(), 32), 0);
    crypto_update_iv(ks);
    EXPECT_EQ(ToHex(ks->riv, 16), ToHex(first.data() + 16, 16));
    ASSERT_EQ(crypto_encrypt(ks, second.data(), 32), 0);
    EXPECT_EQ(ToHex(first) + ToHex(second), ToHex(FromHex(kVectors[0].cipher_text)));

    // The receiver decrypts the same two messages with the same chaining.
    keystate *rx = crypto_init(crypto_get(IKE_CIPHER_AES_CBC), key.data(), 16, nullptr);
    ASSERT_EQ(crypto_init_iv(rx, iv.data(), 16), 0);
    ASSERT_EQ(crypto_decrypt(rx, first.data(), 32), 0);
    crypto_update_iv(rx);
    ASSERT_EQ(crypto_decrypt(rx, second.data(), 32), 0);
    EXPECT_EQ(ToHex(first) + ToHex(second), kSp80038aPlain);
    crypto_free_keystate(ks);
    crypto_free_keystate(rx);
}

TEST_F(IkeCipher, CloneKeepsSwappedIvRolesInsideItself) {
    const auto key = FromHex("c286696d887c9aa0611bbb3e2025a45a");
    keystate *ks = crypto_init(crypto_get(IKE_CIPHER_AES_CBC), key.data(), 16, nullptr);
    ASSERT_NE(ks, nullptr);
    std::vector<uint8_t> msg(32, 0x42);
    ASSERT_EQ(crypto_encrypt(ks, msg.data(), 32), 0);
    crypto_update_iv(ks);
    ASSERT_EQ(ks->riv, ks->iv2) << "roles swapped";
    keystate *clone = crypto_clone_keystate(ks);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->riv, clone->iv2);
    EXPECT_EQ(clone->liv, clone->iv);
    EXPECT_EQ(std::memcmp(clone->riv, ks->riv, 16), 0);
    // Both go on alike, and neither disturbs the other.
    std::vector<uint8_t> a(16, 7);
    std::vector<uint8_t> b(16, 7);
    ASSERT_EQ(crypto_encrypt(ks, a.data(), 16), 0);
    ASSERT_EQ(crypto_encrypt(clone, b.data(), 16), 0);
    EXPECT_EQ(a, b);
    EXPECT_NE(clone->liv, ks->liv);
    EXPECT_EQ(crypto_clone_keystate(nullptr), nullptr);
    crypto_free_keystate(ks);
    crypto_free_keystate(clone);
    crypto_free_keystate(nullptr);
}

TEST_F(IkeCipher, KeyLengthsOfEachRow) {
    struct Case {
        uint32_t cipher;
        uint16_t length;
        cryptoerr err;
    };
    const Case cases[] = {
        {IKE_CIPHER_3DES_CBC, 16, EKEYLEN}, {IKE_CIPHER_3DES_CBC, 24, EOKAY},
        {IKE_CIPHER_3DES_CBC, 32, EKEYLEN}, {IKE_CIPHER_AES_CBC, 15, EKEYLEN},
        {IKE_CIPHER_AES_CBC, 16, EOKAY},    {IKE_CIPHER_AES_CBC, 20, EKEYLEN},
        {IKE_CIPHER_AES_CBC, 24, EOKAY},    {IKE_CIPHER_AES_CBC, 32, EOKAY},
        {IKE_CIPHER_AES_CBC, 33, EKEYLEN},  {IKE_CIPHER_DES_CBC, 7, EKEYLEN},
        {IKE_CIPHER_DES_CBC, 16, EKEYLEN},  {IKE_CIPHER_ZVC_CBC, 15, EKEYLEN},
    };
    const std::vector<uint8_t> key(64, 0x5A);
    for (const Case &c : cases) {
        cryptoerr err = ENOCRYPTO;
        keystate *ks = crypto_init(crypto_get(c.cipher), key.data(), c.length, &err);
        EXPECT_EQ(err, c.err) << c.cipher << "/" << c.length;
        EXPECT_EQ(ks != nullptr, c.err == EOKAY) << c.cipher << "/" << c.length;
        crypto_free_keystate(ks);
    }
    EXPECT_TRUE(log_.Has(IPSC_LOG_MOD_IPSEC, DDM_LOG_ERROR,
                         "[65535][Init crypto failed][reason:invalid key length 16]"))
        << log_.Dump();
    EXPECT_TRUE(log_.Has(IPSC_LOG_MOD_IPSEC, DDM_LOG_ERROR,
                         "[65535][Init crypto failed][reason:invalid key length 33]"));
    EXPECT_TRUE(log_.Has(IPSC_LOG_MOD_IPSEC, DDM_LOG_ERROR,
                         "[Init crypto failed][reason:weak key found for Advanced Encryption "
                         "Standard (CBC-Mode)]"))
        << "a 20-byte AES key";
    for (const auto &line : log_.Lines()) {
        EXPECT_EQ(line.text.find("5a5a"), std::string::npos) << "no key byte in a log line";
    }
}

TEST_F(IkeCipher, WeakDesKeyIsAccepted) {
    if (!crypto_des_available()) {
        GTEST_SKIP() << "single DES needs the legacy provider";
    }
    const std::vector<uint8_t> weak(8, 0x01);
    cryptoerr err = ENOCRYPTO;
    keystate *ks = crypto_init(crypto_get(IKE_CIPHER_DES_CBC), weak.data(), 8, &err);
    ASSERT_NE(ks, nullptr);
    EXPECT_EQ(err, EOKAY);
    std::vector<uint8_t> msg(16, 0x33);
    EXPECT_EQ(crypto_encrypt(ks, msg.data(), 16), 0);
    crypto_free_keystate(ks);
}

TEST_F(IkeCipher, WithoutTheLegacyProviderDesFailsCleanly) {
    crypto_des_reload_for_test("no-such-provider");
    EXPECT_FALSE(crypto_des_available());
    const std::vector<uint8_t> key(8, 0x23);
    cryptoerr err = EOKAY;
    EXPECT_EQ(crypto_init(crypto_get(IKE_CIPHER_DES_CBC), key.data(), 8, &err), nullptr);
    EXPECT_EQ(err, ECIPHERUNAVAIL);
    EXPECT_TRUE(log_.Has(IPSC_LOG_MOD_IPSEC, DDM_LOG_ERROR,
                         "[65535][Init crypto failed][reason:cipher Data Encryption Standard "
                         "(CBC-Mode) not available]"))
        << log_.Dump();
    EXPECT_TRUE(log_.Has(IPSC_LOG_MOD_IPSEC, DDM_LOG_ERROR,
                         "[Load DES failed][reason:provider no-such-provider not available]"));
    crypto_des_reload_for_test("legacy");
}

int FakeZvc(const uint8_t *, const uint8_t *, const uint8_t *in, uint64_t len, uint8_t *out,
            uint64_t *) {
    for (uint64_t i = 0; i < len; ++i) {
        out[i] = static_cast<uint8_t>(in[i] ^ 0xFF);
    }
    return 0;
}

int FailingZvc(const uint8_t *, const uint8_t *, const uint8_t *, uint64_t, uint8_t *, uint64_t *) {
    return 5;
}

TEST_F(IkeCipher, ZvcNeedsItsHooks) {
    const std::vector<uint8_t> key(16, 0x11);
    cryptoerr err = EOKAY;
    EXPECT_EQ(crypto_init(crypto_get(IKE_CIPHER_ZVC_CBC), key.data(), 16, &err), nullptr);
    EXPECT_EQ(err, ECIPHERUNAVAIL) << "unset hooks: no key state, no garbage on the wire";
    uint8_t buf[16] = {};
    EXPECT_EQ(zvc_cbc_encrypt(key.data(), buf, buf, 16, key.data(), 1), 1);

    g_pfnZvcEncrypt = FakeZvc;
    g_pfnZvcDecrypt = FakeZvc;
    keystate *ks = crypto_init(crypto_get(IKE_CIPHER_ZVC_CBC), key.data(), 16, &err);
    ASSERT_NE(ks, nullptr);
    ASSERT_EQ(crypto_encrypt(ks, buf, 16), 0);
    EXPECT_EQ(buf[0], 0xFF);
    g_pfnZvcEncrypt = FailingZvc;
    EXPECT_EQ(crypto_encrypt(ks, buf, 16), 1);
    EXPECT_EQ(g_pfnZvcEncrypt.load(), nullptr) << "a failed call clears both hooks";
    EXPECT_EQ(g_pfnZvcDecrypt.load(), nullptr);
    crypto_free_keystate(ks);
}

TEST_F(IkeCipher, PartialBlocksAndBadArgumentsAreRefused) {
    const std::vector<uint8_t> key(24, 0x77);
    keystate *ks = crypto_init(crypto_get(IKE_CIPHER_3DES_CBC), key.data(), 24, nullptr);
    ASSERT_NE(ks, nullptr);
    std::vector<uint8_t> buf(24, 0xAB);
    const auto before_buf = buf;
    const std::vector<uint8_t> before_iv(ks->iv, ks->iv + MAXBLK);
    for (uint16_t len : {uint16_t{0}, uint16_t{7}, uint16_t{9}, uint16_t{23}}) {
        EXPECT_EQ(crypto_encrypt(ks, buf.data(), len), 1) << len;
        EXPECT_EQ(crypto_decrypt(ks, buf.data(), len), 1) << len;
    }
    EXPECT_EQ(buf, before_buf) << "a refused call touches nothing";
    EXPECT_EQ(std::vector<uint8_t>(ks->iv, ks->iv + MAXBLK), before_iv);
    EXPECT_TRUE(log_.Has(IPSC_LOG_MOD_IPSEC, DDM_LOG_ERROR,
                         "[Encrypt failed][reason:length 7 is not a whole number of 8-byte "
                         "blocks]"))
        << log_.Dump();
    EXPECT_EQ(crypto_encrypt(nullptr, buf.data(), 8), 1);
    EXPECT_EQ(crypto_decrypt(ks, nullptr, 8), 1);
    std::vector<uint8_t> long_iv(MAXBLK + 1, 1);
    EXPECT_EQ(crypto_init_iv(ks, long_iv.data(), long_iv.size()), 1);
    EXPECT_EQ(crypto_init_iv(nullptr, long_iv.data(), 8), 1);
    crypto_update_iv(nullptr);
    crypto_free_keystate(ks);

    EXPECT_EQ(crypto_get(0), nullptr);
    EXPECT_EQ(crypto_get(3), nullptr);
    EXPECT_EQ(crypto_get(129), nullptr);
    cryptoerr err = EOKAY;
    EXPECT_EQ(crypto_init(nullptr, key.data(), 24, &err), nullptr);
    EXPECT_EQ(err, ECIPHERUNAVAIL);
    EXPECT_EQ(crypto_init(crypto_get(IKE_CIPHER_3DES_CBC), nullptr, 24, &err), nullptr);
    EXPECT_EQ(err, EKEYLEN);
}

}  // namespace
