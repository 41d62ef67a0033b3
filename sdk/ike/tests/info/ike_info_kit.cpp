/*
 * Turns datagrams the engine sent back into header, payload list and plain body, and runs each
 * test inside a freshly started world. Decryption and HMAC go through OpenSSL with the world's
 * keys, so an engine crypto error cannot hide itself. Feed pushes a datagram into the reception
 * pipeline, Tick drives its timers, and TearDown checks that SAs and engine memory are all gone.
 */
#include "sdk/ike/tests/info/ike_info_kit.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ike/transport/ike_transport.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"

namespace ike_info_test {

namespace world = ike::info_world;

namespace {

uint16_t get16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace

// Returns the first match only; the pointer refers into payloads, so it lasts no longer than this
// Wire.
const Payload *Wire::Find(uint8_t type) const {
    for (const Payload &p : payloads) {
        if (p.type == type) {
            return &p;
        }
    }
    return nullptr;
}

uint32_t Wire::MsgId() const {
    return static_cast<uint32_t>(header[20]) << 24 | static_cast<uint32_t>(header[21]) << 16 |
           static_cast<uint32_t>(header[22]) << 8 | header[23];
}

Bytes Be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

Bytes HmacSha1(const uint8_t *key, size_t key_len, const Bytes &data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    // The buffer holds the largest digest; len then cuts it to SHA-1's 20 bytes.
    HMAC(EVP_sha1(), key, static_cast<int>(key_len), data.data(), data.size(), out.data(), &len);
    out.resize(len);
    return out;
}

Wire Read(const Bytes &dgram) {
    Wire w;
    Bytes m = dgram;
    // On UDP 4500 the message follows the four-byte non-ESP marker.
    if (m.size() >= 4 && m[0] == 0 && m[1] == 0 && m[2] == 0 && m[3] == 0) {
        m.erase(m.begin(), m.begin() + 4);
    }
    if (m.size() < 28) {
        ADD_FAILURE() << "short datagram of " << m.size() << " bytes";
        return w;
    }
    w.header.assign(m.begin(), m.begin() + 28);
    Bytes body(m.begin() + 28, m.end());
    if ((w.Flags() & 1) != 0) {
        // RFC 2409 appendix B: the IV of a new message id is the hash of the
        // last phase-1 IV and the message id.
        Bytes seed(world::kIv, world::kIv + sizeof(world::kIv));
        Bytes id(w.header.begin() + 20, w.header.begin() + 24);
        seed.insert(seed.end(), id.begin(), id.end());
        // SHA-1 gives 20 bytes, of which AES-CBC takes the first 16 as its IV.
        uint8_t iv[SHA_DIGEST_LENGTH];
        SHA1(seed.data(), seed.size(), iv);
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        Bytes plain(body.size() + 16);
        int n = 0;
        int fin = 0;
        EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, world::kAesKey, iv), 1);
        // ISAKMP padding is not PKCS#7, so OpenSSL must leave it in place; the payload walk below
        // drops it. A body that is not whole blocks fails the final step.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EXPECT_EQ(
            EVP_DecryptUpdate(ctx, plain.data(), &n, body.data(), static_cast<int>(body.size())),
            1);
        EXPECT_EQ(EVP_DecryptFinal_ex(ctx, plain.data() + n, &fin), 1);
        EVP_CIPHER_CTX_free(ctx);
        plain.resize(static_cast<size_t>(n + fin));
        body = plain;
    }
    size_t at = 0;
    uint8_t type = w.header[16];
    while (type != 0) {
        // The length check below keeps at within body.size(), so this subtraction cannot wrap.
        if (body.size() - at < 4) {
            ADD_FAILURE() << "payload chain runs past the message";
            break;
        }
        uint16_t len = get16(&body[at + 2]);
        if (len < 4 || len > body.size() - at) {
            ADD_FAILURE() << "payload length " << len << " out of range";
            break;
        }
        w.payloads.push_back(Payload{type, Bytes(body.begin() + at + 4, body.begin() + at + len)});
        // Each payload's first byte names the type of the next one, so it is read before at moves
        // on.
        type = body[at];
        at += len;
    }
    // For example, a 24-byte HASH and a 16-byte DELETE end at 40, so 8 padding bytes of a 48-byte
    // plaintext are cut.
    w.body.assign(body.begin(), body.begin() + at);
    return w;
}

void InfoTest::SetUp() {
    pelk::ipsc::StartMemoryForTest();
    // Taken before the world starts, so whatever Stop fails to give back shows in TearDown.
    free_before_ = pelk::ipsc::EngineMemoryFree();
    world::Start(true);
    ASSERT_NE(world::IsakmpSa(), nullptr);
    ASSERT_NE(world::EspSa(), nullptr);
    ASSERT_NE(world::IsakmpSa()->ks, nullptr);
}

void InfoTest::TearDown() {
    world::Stop();
    EXPECT_EQ(ike::sa_count(), 0u);
    EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), free_before_) << "memory leaked";
}

int InfoTest::Feed(const Bytes &dgram) {
    // Comes from the engine's allocator and is not freed here; a buffer left behind would upset
    // the balance in TearDown.
    auto *buf = static_cast<uint8_t *>(VOS_Malloc(ike::IKE_MEM_MID, dgram.size()));
    std::memcpy(buf, dgram.data(), dgram.size());
    ike::ike_datagram d{buf, static_cast<uint32_t>(dgram.size())};
    return ike::ike_handle_messages(&d);
}

void InfoTest::Tick(uint32_t seconds) {
    // One-second steps let an event armed by an earlier one fire within the same call.
    for (uint32_t i = 0; i < seconds; i++) {
        clock_.Advance(1000);
        ike::timer_handle_expirations();
    }
}

}  // namespace ike_info_test
