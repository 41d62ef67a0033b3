// MODP Diffie-Hellman: the primes against the crypto library's copies, key
// agreement both ways against the library's own exponentiation, secrets with
// leading zero bytes, the private value's byte order, and refusals of bad
// peer values.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sdk/ike/dh/ike_dh.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_random.h"
#include "sdk/ipsc_base/base/testing/ipsc_vectors.h"

namespace {

using namespace ike;
using pelk::ipsc::FromHex;
using pelk::ipsc::ScopedRandom;
using pelk::ipsc::SeededRandom;
using pelk::ipsc::ToHex;

// Writes the number big-endian into exactly len bytes. mpz_getraw pads a shorter number with zeros
// in front and cuts a longer one to its low bytes, so len must cover the value wherever the full
// number matters.
std::vector<uint8_t> Raw(mpz_srcptr v, uint32_t len) {
    std::vector<uint8_t> out(len);
    mpz_getraw(out.data(), v, len);
    return out;
}

// b^e mod p by the crypto library, len bytes big-endian.
std::vector<uint8_t> LibraryPower(const std::vector<uint8_t> &b, mpz_srcptr e,
                                  const std::vector<uint8_t> &p) {
    // The exponent is dumped at the size of the prime. Leading zeros don't change its value, but
    // an exponent longer than p would lose its high bytes here.
    const auto ebytes = Raw(e, static_cast<uint32_t>(p.size()));
    BIGNUM *bb = BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
    BIGNUM *be = BN_bin2bn(ebytes.data(), static_cast<int>(ebytes.size()), nullptr);
    BIGNUM *bp = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr);
    BIGNUM *r = BN_new();
    BN_CTX *ctx = BN_CTX_new();
    EXPECT_EQ(BN_mod_exp(r, bb, be, bp, ctx), 1);
    std::vector<uint8_t> out(p.size());
    // BN_bn2binpad fills the front with zeros up to the full length. The result is below p, so it
    // fits. A plain BN_bn2bin would shorten a value with a leading zero byte and break the
    // byte-for-byte comparisons.
    EXPECT_EQ(BN_bn2binpad(r, out.data(), static_cast<int>(out.size())),
              static_cast<int>(out.size()));
    BN_free(bb);
    // The exponent and the result are wiped as they are freed; base and modulus are public values
    // and need no wiping.
    BN_clear_free(be);
    BN_free(bp);
    BN_clear_free(r);
    BN_CTX_free(ctx);
    return out;
}

// Every group taken from group_get has to go back through group_free before TearDown compares free
// memory.
class IkeDh : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::ipsc::StartPlatformForTest();
        ASSERT_EQ(group_init(), 0);
        // Read after group_init, so whatever the group tables hold on to is part of the baseline
        // and doesn't count as a leak.
        free_before_ = pelk::ipsc::EngineMemoryFree();
    }
    void TearDown() override { EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), free_before_); }
    pelk::ipsc::LogRecorder log_;

private:
    uint64_t free_before_ = 0;
};

// Compares the prime, byte length, bits value and generator 2 of groups 1, 2 and 5 with fixed
// rows. The lengths follow from the primes: 768 / 8 = 96, 1024 / 8 = 128 and 1536 / 8 = 192 bytes.
TEST_F(IkeDh, PrimesAndLengthsOfTheGroups) {
    struct Row {
        uint32_t id;
        BIGNUM *(*prime)(BIGNUM *);
        uint32_t len;
        uint64_t bits;
    };
    const Row rows[] = {{1, BN_get_rfc2409_prime_768, 96, 72},
                        {2, BN_get_rfc2409_prime_1024, 128, 82},
                        {5, BN_get_rfc3526_prime_1536, 192, 102}};
    for (const Row &r : rows) {
        group *g = group_get(r.id);
        ASSERT_NE(g, nullptr) << r.id;
        EXPECT_EQ(dh_getlen(g), r.len);
        EXPECT_EQ(g->bits, r.bits);
        EXPECT_EQ(mpz_cmp_ui(g->gen, 2), 0);
        // Given null, these functions allocate a new BIGNUM, which the caller has to free.
        BIGNUM *p = r.prime(nullptr);
        std::vector<uint8_t> want(r.len);
        ASSERT_EQ(BN_bn2binpad(p, want.data(), static_cast<int>(r.len)), static_cast<int>(r.len));
        BN_free(p);
        EXPECT_EQ(ToHex(Raw(g->d->p, r.len)), ToHex(want)) << "group " << r.id;
        group_free(g);
    }
    const std::string path = pelk::ipsc::VectorFile("asymmetric/DH/rfc3526.txt");
    // Prints and returns instead of calling GTEST_SKIP, so the comparisons already made above
    // still count as a passed test.
    if (path.empty()) {
        std::printf("skipped the RFC 3526 file: python3-cryptography-vectors is not installed\n");
        return;
    }
    const auto records = pelk::ipsc::ReadVectors(path);
    ASSERT_FALSE(records.empty());
    group *g5 = group_get(5);
    // Group 5 is compared with the first record of the file. The trip through FromHex and ToHex
    // evens out the letter case, because the strings are compared exactly.
    EXPECT_EQ(ToHex(Raw(g5->d->p, 192)), ToHex(FromHex(records[0].at("P"))));
    group_free(g5);
}

// Two kinds of refusal: ids outside 1 to 5 return null silently, while 3 and 4 are known ids that
// return null with an error line.
TEST_F(IkeDh, UnknownAndEllipticGroupsAreRefused) {
    for (uint32_t id : {0u, 6u, 14u, 0xFFFFFFFFu}) {
        EXPECT_EQ(group_get(id), nullptr) << id;
    }
    EXPECT_TRUE(log_.Lines().empty()) << "ids outside 1..5: null at once";
    EXPECT_EQ(group_get(3), nullptr);
    EXPECT_EQ(group_get(4), nullptr);
    // The count of 2 covers id 3 and id 4. Both produce the same text, so the number in the line
    // is a group type and not the id that was asked for.
    EXPECT_EQ(log_.Count(IPSC_LOG_MOD_IKE, DDM_LOG_ERROR,
                         "[65535][Get group failed][reason:unknown group type 3]"),
              2u)
        << log_.Dump();
    EXPECT_EQ(dh_getlen(nullptr), 0u);
    group_free(nullptr);
    // The text stops at "[line:" so the check doesn't depend on the source line number that
    // follows it.
    EXPECT_TRUE(log_.Has(IPSC_LOG_MOD_IKE, DDM_LOG_ERROR,
                         "[Free group failed][reason:invalid parameter][line:"));
}

// Equal secrets alone could hide an error made on both sides, so the public value and the secret
// are also recomputed by the crypto library with Alice's own exponent. The fixed seed makes a
// failure repeatable.
TEST_F(IkeDh, BothSidesAgreeAndMatchTheLibrary) {
    SeededRandom seeded(1409);
    ScopedRandom scope(&seeded);
    for (uint32_t id : {1u, 2u, 5u}) {
        group *alice = group_get(id);
        group *bob = group_get(id);
        const uint32_t len = dh_getlen(alice);
        std::vector<uint8_t> ga(len), gb(len), sa(len), sb(len);
        // Both exchanges have to run before either shared secret, since each side needs its own
        // private value and the other's public value.
        ASSERT_EQ(dh_create_exchange(alice, ga.data(), len), 0);
        ASSERT_EQ(dh_create_exchange(bob, gb.data(), len), 0);
        EXPECT_NE(ga, gb);
        const auto p = Raw(alice->d->p, len);
        EXPECT_EQ(ga, LibraryPower({2}, alice->c, p)) << "g^a, group " << id;
        ASSERT_EQ(dh_create_shared(alice, sa.data(), len, gb.data(), len), 0);
        ASSERT_EQ(dh_create_shared(bob, sb.data(), len, ga.data(), len), 0);
        EXPECT_EQ(sa, sb) << "(g^b)^a = (g^a)^b, group " << id;
        EXPECT_EQ(sa, LibraryPower(gb, alice->c, p));
        group_free(alice);
        group_free(bob);
    }
}

// A secret must fill the full 96 bytes even when the number is shorter. If the zeros in front were
// dropped, the two peers would derive keys from inputs of different length.
TEST_F(IkeDh, SecretWithALeadingZeroByteKeepsItsLength) {
    SeededRandom seeded(77);
    ScopedRandom scope(&seeded);
    group *peer = group_get(1);
    std::vector<uint8_t> gb(96);
    ASSERT_EQ(dh_create_exchange(peer, gb.data(), 96), 0);
    // About one private value in 256 gives a secret below 2^760; a bounded
    // search with a fixed seed finds one.
    bool found = false;
    // One hit is expected in about 256 tries, so 5000 leave a wide margin, and the loop stops at
    // the first.
    for (int attempt = 0; attempt < 5000 && !found; ++attempt) {
        group *g = group_get(1);
        // The 0xEE fill means that a zero first byte must have been written by dh_create_shared
        // rather than left over.
        std::vector<uint8_t> ga(96), secret(96, 0xEE);
        ASSERT_EQ(dh_create_exchange(g, ga.data(), 96), 0);
        ASSERT_EQ(dh_create_shared(g, secret.data(), 96, gb.data(), 96), 0);
        if (secret[0] == 0) {
            found = true;
            EXPECT_EQ(secret, LibraryPower(gb, g->c, Raw(g->d->p, 96)));
            EXPECT_LT(mpz_sizeinoctets(g->a), 96u) << "the number itself is shorter";
        }
        group_free(g);
    }
    EXPECT_TRUE(found);
    group_free(peer);
}

TEST_F(IkeDh, PrivateValueTakesFourBytesPerWordLowByteFirst) {
    pelk::ipsc::ScriptedRandom scripted({0x11, 0x22, 0x33, 0x44});
    ScopedRandom scope(&scripted);
    group *g = group_get(2);
    std::vector<uint8_t> ga(128);
    ASSERT_EQ(dh_create_exchange(g, ga.data(), 128), 0);
    // sysdep_random gives 0x44332211 every time; its bytes go in low first.
    const auto c = Raw(g->c, 128);
    // The big-endian dump starts 11 22 33 44 and repeats: byte 0 is 0x11, byte 3 is 0x44 and byte
    // 4 is 0x11 again. Storing the high byte of each word first would give 44 33 22 11.
    for (size_t i = 0; i < c.size(); ++i) {
        ASSERT_EQ(c[i], 0x11 * (i % 4 + 1)) << "byte " << i;
    }
    // 32 words of 4 bytes fill the 128-byte value, with no further draws from the source.
    EXPECT_EQ(scripted.drawn(), 128u);
    group_free(g);
}

TEST_F(IkeDh, BadPeerValuesAndCallsAreRefused) {
    SeededRandom seeded(5);
    ScopedRandom scope(&seeded);
    group *g = group_get(2);
    // One byte longer than the group needs, so the call with length 129 below still describes real
    // memory.
    std::vector<uint8_t> ga(128), secret(128), peer(129, 0x42);
    // Before an exchange there is no private value to use.
    EXPECT_EQ(dh_create_shared(g, secret.data(), 128, peer.data(), 128), -1);
    ASSERT_EQ(dh_create_exchange(g, ga.data(), 128), 0);
    for (uint32_t len : {0u, 96u, 127u, 129u}) {
        EXPECT_EQ(dh_create_shared(g, secret.data(), 128, peer.data(), len), -1) << len;
    }
    EXPECT_TRUE(log_.Has(IPSC_LOG_MOD_IKE, DDM_LOG_ERROR,
                         "[Create DH shared failed][reason:peer value of 127 bytes, 128 expected]"))
        << log_.Dump();
    const auto p = Raw(g->d->p, 128);
    std::vector<uint8_t> p_minus_1 = p;
    // No borrow is needed: p is an odd prime, so its last byte is at least 1.
    p_minus_1.back() -= 1;
    // The values are 0, 1, p - 1, p and a number above p. With the first three the secret could
    // only be 0, 1 or p - 1 whatever the private value is; the last two lie outside the range of
    // residues. All have the right length, so the value check has to catch them.
    const std::vector<std::vector<uint8_t>> weak = {std::vector<uint8_t>(128, 0),
                                                    FromHex(std::string(254, '0') + "01"),
                                                    p_minus_1, p, std::vector<uint8_t>(128, 0xFF)};
    for (const auto &value : weak) {
        EXPECT_EQ(dh_create_shared(g, secret.data(), 128, value.data(), 128), -1)
            << ToHex(value).substr(240);
    }
    EXPECT_EQ(log_.Count(IPSC_LOG_MOD_IKE, DDM_LOG_ERROR,
                         "[Create DH shared failed][reason:invalid peer value]"),
              weak.size());
    // The peer value has its proper length here, so the output buffer, one byte short, is the
    // cause of the refusal.
    EXPECT_EQ(dh_create_shared(g, secret.data(), 127, peer.data(), 128), -1) << "short secret";
    EXPECT_EQ(dh_create_exchange(g, ga.data(), 127), -1) << "short buffer";
    EXPECT_EQ(dh_create_exchange(nullptr, ga.data(), 128), -1);
    EXPECT_EQ(dh_create_shared(nullptr, secret.data(), 128, peer.data(), 128), -1);
    group_free(g);
}

// When the random source fails, the exchange must return -1 and not go on with a partly filled
// exponent. The failure shows up in the log as an invalid exponent.
TEST_F(IkeDh, FailedRandomSourceGivesNoPrivateValue) {
    SeededRandom seeded(9);
    seeded.set_fail(true);
    ScopedRandom scope(&seeded);
    group *g = group_get(1);
    std::vector<uint8_t> ga(96, 0xEE);
    EXPECT_EQ(dh_create_exchange(g, ga.data(), 96), -1);
    EXPECT_TRUE(log_.Has(IPSC_LOG_MOD_IKE, DDM_LOG_ERROR,
                         "[Operation modp failed][reason:invalid exponent]"));
    group_free(g);
}

// Exchanges on their own records, on several threads at once, through the
// one SMMA semaphore: each still agrees with its partner.
TEST_F(IkeDh, ConcurrentExchangesKeepTheirOwnValues) {
    SeededRandom seeded(31);
    ScopedRandom scope(&seeded);
    std::atomic<int> agreed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&agreed] {
            for (int i = 0; i < 5; ++i) {
                group *a = group_get(2);
                group *b = group_get(2);
                std::vector<uint8_t> ga(128), gb(128), sa(128), sb(128);
                // The chain keeps the needed order, both public values before both secrets, and
                // stops at the first failure. Failures are not asserted inside the thread: they
                // lower the count checked after the join.
                if (dh_create_exchange(a, ga.data(), 128) == 0 &&
                    dh_create_exchange(b, gb.data(), 128) == 0 &&
                    dh_create_shared(a, sa.data(), 128, gb.data(), 128) == 0 &&
                    dh_create_shared(b, sb.data(), 128, ga.data(), 128) == 0 && sa == sb) {
                    ++agreed;
                }
                // Freed on success and on failure alike, so the memory balance holds whatever the
                // chain returned.
                group_free(a);
                group_free(b);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    // 4 threads with 5 rounds each give 20 agreements; one corrupted value in any round makes the
    // sum smaller.
    EXPECT_EQ(agreed.load(), 20);
}

TEST(IkeDhGlue, RawConversions) {
    mpz_t v;
    // Base 0 lets the 0x prefix select hexadecimal.
    mpz_init_set_str(v, "0x0102030405", 0);
    EXPECT_EQ(mpz_sizeinoctets(v), 5u);
    std::vector<uint8_t> out(8, 0xEE);
    // A 5-byte number in 8 bytes gets three zeros in front, which is the padding that public
    // values and secrets rely on.
    mpz_getraw(out.data(), v, 8);
    EXPECT_EQ(ToHex(out), "0000000102030405");
    mpz_getraw(out.data(), v, 3);
    EXPECT_EQ(ToHex(out.data(), 3), "030405") << "cut to the low bytes";
    const auto bytes = FromHex("00ff10");
    // The zero byte in front adds nothing to the value, so 00ff10 reads back as 0xff10.
    mpz_setraw(v, bytes.data(), 3);
    EXPECT_EQ(mpz_get_ui(v), 0xff10u);
    // Length zero sets the number to 0 and must not leave the earlier 0xff10 in place.
    mpz_setraw(v, nullptr, 0);
    EXPECT_EQ(mpz_sgn(v), 0);
    mpz_clear(v);
}

}  // namespace
