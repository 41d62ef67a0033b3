/*
 * Checks the incremental MD5 functions against fixed RFC 1321 digests, against OpenSSL and, where
 * it is installed, against a vector file. Most of the work goes through one helper that runs Init,
 * an Update for each piece and Final, so a test chooses just the cuts and the expected value. The
 * digest must not depend on where the input is cut. Two further tests drive the context directly:
 * Final has to leave it zeroed until the next Init, and refused calls must not disturb it.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_vectors.h"
#include "sdk/ipsc_base/md5/ipsc_md5.h"

namespace {

using pelk::ipsc::FromHex;
using pelk::ipsc::ToHex;

// The test suite of RFC 1321, appendix A.5.
struct Vector {
    const char *message;
    const char *digest;
};
// The 62-byte row leaves no room for the padding in its first 64-byte block, and the 80-byte row
// spans two blocks by itself.
constexpr Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// Digest of data given in pieces cut at the given positions.
std::string Digest(const std::vector<uint8_t> &data, const std::vector<size_t> &cuts) {
    // The cuts must ascend and stay within the data, or to - from wraps. There is one piece more
    // than there are cuts: 3 bytes cut at {1, 2} go in as 0-1, 1-2 and 2-3. Equal cuts give an
    // empty piece, which Update has to accept.
    IPSC_MD5_CTX ctx;
    EXPECT_EQ(IPSC_MD5Init(&ctx), 0u);
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : data.size();
        EXPECT_EQ(IPSC_MD5Update(&ctx, data.data() + from, static_cast<uint32_t>(to - from)), 0u);
        from = to;
    }
    uint8_t digest[IPSC_MD5_DIGEST_SIZE];
    EXPECT_EQ(IPSC_MD5Final(digest, &ctx), 0u);
    return ToHex(digest, sizeof digest);
}

// Takes the characters without the terminating zero, which is not part of the message.
std::vector<uint8_t> Text(const char *s) {
    return std::vector<uint8_t>(s, s + std::strlen(s));
}

TEST(IpscMd5, Rfc1321SuiteOverEverySplitInTwoAndThree) {
    for (const Vector &v : kRfc1321) {
        const auto data = Text(v.message);
        EXPECT_EQ(Digest(data, {}), v.digest) << '"' << v.message << '"';
        for (size_t a = 0; a <= data.size(); ++a) {
            ASSERT_EQ(Digest(data, {a}), v.digest) << '"' << v.message << "\" cut at " << a;
            // Halves what is left after the first cut. For "abc" and a = 1, b is 2; for a = 3, b
            // is 3 as well and the last two pieces are empty.
            const size_t b = a + (data.size() - a) / 2;
            ASSERT_EQ(Digest(data, {a, b}), v.digest)
                << '"' << v.message << "\" cut " << a << "," << b;
        }
    }
}

// The padding needs one marker byte and eight length bytes: 55 + 9 is exactly 64, while 56 + 9
// spills into another block.
TEST(IpscMd5, BlockBordersAndPadding) {
    // 63 + 1 + 64 bytes in three updates equals one update; 56 buffered bytes
    // at Final take a second padding block; 55 bytes fit the first.
    for (size_t n : {size_t{55}, size_t{56}, size_t{63}, size_t{64}, size_t{128}, size_t{1000}}) {
        std::vector<uint8_t> data(n);
        for (size_t i = 0; i < n; ++i) {
            // Bytes 64 apart differ by 64 (64 * 13 modulo 256), so neighbouring blocks are unlike
            // and a block hashed twice or skipped would change the digest.
            data[i] = static_cast<uint8_t>(i * 13 + 5);
        }
        const std::string whole = Digest(data, {});
        if (n >= 128) {
            // For 128 bytes the second piece completes the buffered block with a single byte and
            // the third is a full block of its own.
            EXPECT_EQ(Digest(data, {63, 64}), whole) << n;
        }
        uint8_t reference[MD5_DIGEST_LENGTH];
        ASSERT_EQ(EVP_Digest(data.data(), data.size(), reference, nullptr, EVP_md5(), nullptr), 1);
        EXPECT_EQ(whole, ToHex(reference, sizeof reference)) << n;
    }
}

TEST(IpscMd5, FinalLeavesOnlyZerosInTheContext) {
    IPSC_MD5_CTX ctx;
    ASSERT_EQ(IPSC_MD5Init(&ctx), 0u);
    // These 55 bytes are less than one block, so they wait in the context's buffer until Final.
    const auto secret = Text("a CHAP secret of some length, held in the partial block");
    ASSERT_EQ(IPSC_MD5Update(&ctx, secret.data(), static_cast<uint32_t>(secret.size())), 0u);
    uint8_t digest[IPSC_MD5_DIGEST_SIZE];
    ASSERT_EQ(IPSC_MD5Final(digest, &ctx), 0u);
    const auto *bytes = reinterpret_cast<const uint8_t *>(&ctx);
    // Looks at the whole object instead of its fields, so leftovers anywhere in it are found.
    for (size_t i = 0; i < sizeof ctx; ++i) {
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
    }
    // Initialised again, the context serves a new digest.
    ASSERT_EQ(IPSC_MD5Init(&ctx), 0u);
    ASSERT_EQ(IPSC_MD5Final(digest, &ctx), 0u);
    EXPECT_EQ(ToHex(digest, sizeof digest), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(IpscMd5, NullArgumentsAreRefused) {
    pelk::ipsc::LogRecorder log;
    IPSC_MD5_CTX ctx;
    uint8_t digest[IPSC_MD5_DIGEST_SIZE];
    EXPECT_EQ(IPSC_MD5Init(nullptr), 1u);
    ASSERT_EQ(IPSC_MD5Init(&ctx), 0u);
    EXPECT_EQ(IPSC_MD5Update(nullptr, digest, 1), 1u);
    EXPECT_EQ(IPSC_MD5Update(&ctx, nullptr, 1), 1u);
    // The one accepted call with a null pointer. It logs nothing, which is why five lines are
    // expected below and not six.
    EXPECT_EQ(IPSC_MD5Update(&ctx, nullptr, 0), 0u) << "nothing to add";
    EXPECT_EQ(IPSC_MD5Final(nullptr, &ctx), 1u);
    EXPECT_EQ(IPSC_MD5Final(digest, nullptr), 1u);
    EXPECT_EQ(
        log.Count(IPSC_LOG_MOD_IPSC, DDM_LOG_ERROR, "failed][reason:invalid parameter][line:"), 5u)
        << log.Dump();
    // The refused calls, Final without a digest buffer among them, must have left the context as
    // Init made it, so the result is the digest of no input.
    ASSERT_EQ(IPSC_MD5Final(digest, &ctx), 0u);
    EXPECT_EQ(ToHex(digest, sizeof digest), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(IpscMd5, VectorFileOfThePackage) {
    const std::string path = pelk::ipsc::VectorFile("hashes/MD5/rfc-1321.txt");
    if (path.empty()) {
        GTEST_SKIP() << "python3-cryptography-vectors is not installed: RFC 1321 file skipped";
    }
    size_t checked = 0;
    for (const auto &r : pelk::ipsc::ReadVectors(path)) {
        if (r.count("Len") == 0 || r.count("MD") == 0) {
            continue;
        }
        auto msg = FromHex(r.at("Msg"));
        // Len counts bits, so it is divided by 8: a Len of 24 keeps 3 bytes.
        msg.resize(std::stoul(r.at("Len")) / 8);  // "Len = 0" comes with "Msg = 00"
        EXPECT_EQ(Digest(msg, {msg.size() / 3}), r.at("MD")) << r.at("Msg");
        ++checked;
    }
    // Guards against a file that parses to few or no records, with which the loop would pass
    // without checking much.
    EXPECT_EQ(checked, 7u);
}

}  // namespace
