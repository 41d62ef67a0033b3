// IKE hashes, HMAC over the shared row contexts, and the PRF objects.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdk/ike/crypto/ike_hash.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsc_base/base/testing/ipsc_vectors.h"

namespace {

using namespace ike;
using pelk::ipsc::FromHex;
using pelk::ipsc::ToHex;

std::vector<uint8_t> Text(const char *s) {
    return std::vector<uint8_t>(s, s + std::strlen(s));
}

// Runs one MAC through the shared row that hash_get returns. hmac_init must come first to key the
// working context, and hmac_final ends the run. The row belongs to the table, so nothing is freed
// here, and a second computation on the same type must wait until this one has finished. The type
// has to be one hash_get knows.
std::string Hmac(uint32_t type, const std::vector<uint8_t> &key, const std::vector<uint8_t> &msg) {
    hash *h = hash_get(type);
    EXPECT_NE(h, nullptr);
    hmac_init(h, key.data(), static_cast<uint32_t>(key.size()));
    // Fed in two pieces: the working context keeps state between Updates.
    const size_t half = msg.size() / 2;
    // Half is rounded down and the second call takes the rest: the 19-byte message below splits
    // into 9 and 10 bytes, and a one-byte message into 0 and 1, so an Update of length zero must
    // be harmless.
    h->Update(h->ctx, msg.data(), static_cast<uint32_t>(half));
    h->Update(h->ctx, msg.data() + half, static_cast<uint32_t>(msg.size() - half));
    uint8_t digest[HASH_MAX];
    hmac_final(digest, h);
    return ToHex(digest, h->hashsize);
}

// Init runs on each call, so one object can serve any number of messages in turn. blocksize is
// used here as the number of output bytes: callers compare the result with a whole MAC, which
// makes it 16 for MD5, not the 64-byte block of the hash.
std::string Prf(prf *p, const std::vector<uint8_t> &msg) {
    uint8_t digest[HASH_MAX];
    EXPECT_EQ(p->Init(p->prfctx), 0);
    EXPECT_EQ(p->Update(p->prfctx, msg.data(), static_cast<uint32_t>(msg.size())), 0);
    EXPECT_EQ(p->Final(digest, p->prfctx), 0);
    return ToHex(digest, p->blocksize);
}

// Checks the engine's memory balance around every test: a prf object that a test forgets to free
// shows up as a difference in TearDown, even if the test's own checks pass.
class IkeHash : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::ipsc::StartMemoryForTest();
        // Read after the memory start, so the baseline covers just what the test body allocates
        // and releases.
        free_before_ = pelk::ipsc::EngineMemoryFree();
    }
    void TearDown() override { EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), free_before_); }
    pelk::ipsc::LogRecorder log_;

private:
    uint64_t free_before_ = 0;
};

// Pins each row's id, digest size and digest of "abc", fed as "a" and then "bc" so the context has
// to carry state from one Update to the next. The digest goes into the row's own buffer.
TEST_F(IkeHash, TableRows) {
    struct Row {
        uint32_t type, id, size;
        const char *abc;  // digest of "abc"
    };
    const Row rows[] = {
        {HASH_MD5, 5, 16, "900150983cd24fb0d6963f7d28e17f72"},
        {HASH_SHA1, 6, 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {HASH_SHA2_256, 8, 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {HASH_SHA2_512, 10, 64,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const Row &r : rows) {
        hash *h = hash_get(r.type);
        ASSERT_NE(h, nullptr) << r.type;
        EXPECT_EQ(h->id, r.id);
        EXPECT_EQ(h->hashsize, r.size);
        h->Init(h->ctx);
        h->Update(h->ctx, reinterpret_cast<const uint8_t *>("a"), 1);
        h->Update(h->ctx, reinterpret_cast<const uint8_t *>("bc"), 2);
        h->Final(h->digest, h->ctx);
        EXPECT_EQ(ToHex(h->digest, h->hashsize), r.abc) << r.type;
    }
    // HMAC pads or hashes its key to this length, so a wrong block size would still give right
    // plain digests but wrong MACs.
    EXPECT_EQ(hash_blocksize(hash_get(HASH_SHA2_256)), 64u);
    EXPECT_EQ(hash_blocksize(hash_get(HASH_SHA2_512)), 128u);
    // 5 is the id of the MD5 row, yet hash_get(5) must be null: the lookup goes by type, not by
    // id.
    for (uint32_t unknown : {0u, 3u, 5u, 7u}) {
        EXPECT_EQ(hash_get(unknown), nullptr) << unknown;
    }
}

// Sends each case down both paths, the shared hash row and a separate prf object, against the same
// constant. The 131-byte keys exceed the 64-byte block of SHA-256 and also the 128-byte block of
// SHA-512, so both must hash the key before using it.
TEST_F(IkeHash, RfcVectorsInTheTree) {
    struct Case {
        const char *rfc;
        uint32_t type;
        std::vector<uint8_t> key;
        std::vector<uint8_t> msg;
        const char *mac;
    };
    const std::vector<Case> cases = {
        {"RFC 2202 2.1", HASH_MD5, std::vector<uint8_t>(16, 0x0b), Text("Hi There"),
         "9294727a3638bb1c13f48ef8158bfc9d"},
        {"RFC 2202 3.1", HASH_SHA1, std::vector<uint8_t>(20, 0x0b), Text("Hi There"),
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"RFC 4231 4.2", HASH_SHA2_256, std::vector<uint8_t>(20, 0x0b), Text("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"RFC 4231 4.2", HASH_SHA2_512, std::vector<uint8_t>(20, 0x0b), Text("Hi There"),
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
         "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {"RFC 4231 4.7", HASH_SHA2_256, std::vector<uint8_t>(131, 0xaa),
         Text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"RFC 4231 4.7", HASH_SHA2_512, std::vector<uint8_t>(131, 0xaa),
         Text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
         "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Hmac(c.type, c.key, c.msg), c.mac) << c.rfc << " hash " << c.type;
        prf *p = prf_alloc(PRF_HMAC, c.type, c.key.data(), static_cast<uint32_t>(c.key.size()));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(Prf(p, c.msg), c.mac) << c.rfc << " as a PRF";
        // Released inside the loop, since the fixture compares free memory at the end.
        prf_free(p);
    }
}

// Every RFC 2202 and RFC 4231 case of the vector package, where installed.
TEST_F(IkeHash, RfcVectorFilesOfThePackage) {
    struct File {
        const char *path;
        uint32_t type;
    };
    const File files[] = {{"HMAC/rfc-2202-md5.txt", HASH_MD5},
                          {"HMAC/rfc-2202-sha1.txt", HASH_SHA1},
                          {"HMAC/rfc-4231-sha256.txt", HASH_SHA2_256},
                          {"HMAC/rfc-4231-sha512.txt", HASH_SHA2_512}};
    size_t checked = 0;
    for (const File &f : files) {
        const std::string path = pelk::ipsc::VectorFile(f.path);
        // A skip returns from the test body at once, so one absent file also leaves out the files
        // after it and the final count check.
        if (path.empty()) {
            GTEST_SKIP() << "python3-cryptography-vectors is not installed: " << f.path
                         << " skipped";
        }
        for (const auto &r : pelk::ipsc::ReadVectors(path)) {
            // Records without a key or a MAC are not test cases. One that has both must also have
            // Msg, because at() throws on a missing field.
            if (r.count("Key") == 0 || r.count("MD") == 0) {
                continue;
            }
            const auto key = FromHex(r.at("Key"));
            const auto msg = FromHex(r.at("Msg"));
            // Hex text, so its size counts digits: a MAC cut to 16 bytes makes the checks below
            // compare the first 32 digits.
            const std::string &md = r.at("MD");
            // RFC 4231 case 5 lists a truncated MAC: compare its prefix.
            EXPECT_EQ(Hmac(f.type, key, msg).substr(0, md.size()), md) << f.path;
            prf *p = prf_alloc(PRF_HMAC, f.type, key.data(), static_cast<uint32_t>(key.size()));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(Prf(p, msg).substr(0, md.size()), md) << f.path;
            prf_free(p);
            ++checked;
        }
    }
    // Guards against a parser that returns few or no records, which would otherwise let the loops
    // pass without checking anything. The floor is 24 cases over the four files.
    EXPECT_GE(checked, 4u * 6u);
}

// Keys shorter than, equal to and longer than each hash's block, against the
// library's one-shot HMAC.
TEST_F(IkeHash, KeysAroundTheBlockLength) {
    struct Row {
        uint32_t type;
        const EVP_MD *(*md)();
    };
    const Row rows[] = {{HASH_MD5, EVP_md5},
                        {HASH_SHA1, EVP_sha1},
                        {HASH_SHA2_256, EVP_sha256},
                        {HASH_SHA2_512, EVP_sha512}};
    const auto msg = Text("IKE SKEYID material");
    for (const Row &r : rows) {
        // 63, 64 and 65 surround the block of MD5, SHA-1 and SHA-256; 127, 128 and 129 surround
        // that of SHA-512. 0 is the empty key, and 300 is longer than either block.
        for (size_t len : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{127},
                           size_t{128}, size_t{129}, size_t{300}}) {
            std::vector<uint8_t> key(len);
            for (size_t i = 0; i < len; ++i) {
                // The cast keeps the value modulo 256: bytes 0, 1 and 9 become 3, 32 and 8 (264 -
                // 256). 29 is odd, so no value repeats within 256 bytes and a shifted or dropped
                // key byte changes the MAC.
                key[i] = static_cast<uint8_t>(i * 29 + 3);
            }
            uint8_t want[EVP_MAX_MD_SIZE];
            unsigned int n = 0;
            // An empty vector's data() may be null. This byte gives the library a real pointer,
            // while length 0 still means an empty key.
            static const uint8_t kEmpty[1] = {0};
            ASSERT_NE(HMAC(r.md(), len != 0 ? key.data() : kEmpty, static_cast<int>(len),
                           msg.data(), msg.size(), want, &n),
                      nullptr);
            // The engine gets key.data() as it is, so for length 0 both hmac_init and prf_alloc
            // must cope with a pointer that may be null.
            EXPECT_EQ(Hmac(r.type, key, msg), ToHex(want, n)) << r.type << "/" << len;
            prf *p = prf_alloc(PRF_HMAC, r.type, key.data(), static_cast<uint32_t>(len));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(Prf(p, msg), ToHex(want, n)) << r.type << "/" << len;
            prf_free(p);
        }
    }
}

// Two objects of the same hash type must not share working state. The test first alternates whole
// computations, then repeats them on a separate object and on the hash row, and last mixes the
// calls of two unfinished computations.
TEST_F(IkeHash, PrfObjectsUsedAlternatelyGiveTheirOwnResults) {
    const auto k1 = Text("first key");
    // 200 hex digits make 100 bytes of 0xcc, above SHA-1's 64-byte block, so this object takes the
    // hashed-key path while the first one uses its short key directly.
    const auto k2 = FromHex(std::string(200, 'c'));  // longer than the block
    const auto m1 = Text("message one");
    const auto m2 = Text("message two");
    prf *a = prf_alloc(PRF_HMAC, HASH_SHA1, k1.data(), static_cast<uint32_t>(k1.size()));
    prf *b = prf_alloc(PRF_HMAC, HASH_SHA1, k2.data(), static_cast<uint32_t>(k2.size()));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const std::string a1 = Prf(a, m1);
    const std::string b1 = Prf(b, m1);
    const std::string a2 = Prf(a, m2);
    const std::string b2 = Prf(b, m2);
    // Apart: each object on its own, twice over.
    prf *solo = prf_alloc(PRF_HMAC, HASH_SHA1, k1.data(), static_cast<uint32_t>(k1.size()));
    EXPECT_EQ(Prf(solo, m1), a1);
    EXPECT_EQ(Prf(solo, m2), a2);
    EXPECT_EQ(Prf(solo, m1), a1) << "Init restores the keyed state every time";
    prf_free(solo);
    EXPECT_EQ(Hmac(HASH_SHA1, k2, m1), b1);
    EXPECT_EQ(Hmac(HASH_SHA1, k2, m2), b2);
    // Interleaved inside one computation, too.
    uint8_t da[HASH_MAX];
    uint8_t db[HASH_MAX];
    // Both computations are open at the same time: a takes 5 of its 11 bytes, b takes its whole
    // message, then a takes the other 6. b also finishes first, so a shared context would spoil
    // a's result.
    ASSERT_EQ(a->Init(a->prfctx), 0);
    ASSERT_EQ(b->Init(b->prfctx), 0);
    ASSERT_EQ(a->Update(a->prfctx, m1.data(), 5), 0);
    ASSERT_EQ(b->Update(b->prfctx, m2.data(), static_cast<uint32_t>(m2.size())), 0);
    ASSERT_EQ(a->Update(a->prfctx, m1.data() + 5, static_cast<uint32_t>(m1.size() - 5)), 0);
    ASSERT_EQ(b->Final(db, b->prfctx), 0);
    ASSERT_EQ(a->Final(da, a->prfctx), 0);
    EXPECT_EQ(ToHex(da, 20), a1);
    // b was given m2 in this round, so its partner is b2, while a is compared with a1.
    EXPECT_EQ(ToHex(db, 20), b2);
    prf_free(a);
    prf_free(b);
    prf_free(nullptr);
}

// Keeps the refusals apart: an unknown PRF type gives null and an error line, an unknown hash
// gives null silently, and a null key with a nonzero length gives null.
TEST_F(IkeHash, UnknownPrfAndHashTypes) {
    const auto key = Text("k");
    EXPECT_EQ(prf_alloc(1, HASH_SHA1, key.data(), 1), nullptr);
    EXPECT_TRUE(log_.Has(IPSC_LOG_MOD_IKE, DDM_LOG_ERROR,
                         "[65535][Alloc prf failed][reason:unknown PRF type 1]"))
        << log_.Dump();
    // Drops the line from the unknown PRF type, so the check for an empty log below sees just the
    // two calls after it.
    log_.Clear();
    EXPECT_EQ(prf_alloc(PRF_HMAC, 3, key.data(), 1), nullptr);
    EXPECT_EQ(prf_alloc(PRF_HMAC, 0, key.data(), 1), nullptr);
    EXPECT_TRUE(log_.Lines().empty()) << "an unknown hash gives null without a line";
    EXPECT_EQ(prf_alloc(PRF_HMAC, HASH_SHA1, nullptr, 4), nullptr);
    // A finished PRF computation without Init writes zeros and says so.
    prf *p = prf_alloc(PRF_HMAC, HASH_MD5, key.data(), 1);
    uint8_t digest[HASH_MAX];
    // The fill shows that Final itself wrote the zeros. The result 1 separates this case from the
    // 0 of a finished computation.
    std::memset(digest, 0xEE, sizeof digest);
    EXPECT_EQ(p->Final(digest, p->prfctx), 1);
    EXPECT_EQ(ToHex(digest, 16), std::string(32, '0'));
    prf_free(p);
}

}  // namespace
