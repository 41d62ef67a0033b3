// Every message after phase 1 (informational, transaction, quick mode)
// starts its IV from the last cipher block of phase 1 (RFC 2409 appendix
// B). When phase 1 ends on a received encrypted message, that block must
// be what the ISAKMP SA keeps.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "sdk/ike/crypto/ike_crypto.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/ipsec_doi/ipsec_doi.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/tests/info/ike_info_kit.h"

namespace ike_info_test {
namespace {

namespace world = ike::info_world;

int TakeAll(ike::message *msg) {
    for (auto &list : msg->payloads) {
        for (ike::payload &p : list) {
            p.flags |= ike::PL_MARK;
        }
    }
    return 0;
}
const ike::ipsec_step_fn kTakeAll[] = {TakeAll, TakeAll, TakeAll, TakeAll, TakeAll, TakeAll};

class Phase2Iv : public InfoTest {
protected:
    void TearDown() override {
        ike::ike_main_mode_initiator = ike::ipsec_step_table{};
        InfoTest::TearDown();
    }
};

TEST_F(Phase2Iv, IsakmpSaKeepsTheLastCipherBlockOfTheReceivedLastMessage) {
    ike::ike_main_mode_initiator = ike::ipsec_step_table{kTakeAll, 6};
    // A main mode under fresh cookies, waiting for the responder's ID and
    // HASH (message 6), its key state set up by the earlier messages.
    const uint8_t cookies[16] = {0x61, 1, 2, 3, 4, 5, 6, 7, 0x62, 1, 2, 3, 4, 5, 6, 7};
    const uint8_t iv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    ike::exchange *ex = ike::exchange_create(1, 1, 1, 2);
    ASSERT_NE(ex, nullptr);
    std::memcpy(ex->cookies, cookies, 16);
    ike::exchange_enter(ex);
    ASSERT_EQ(ike::sa_create(ex), 0);
    ike::sa *isakmp = ex->sa_list.front();
    ike::cryptoerr err = ike::EOKAY;
    ex->ks = ike::crypto_init(ike::crypto_get(ike::IKE_CIPHER_AES_CBC), world::kAesKey, 16, &err);
    ASSERT_NE(ex->ks, nullptr);
    ike::crypto_init_iv(ex->ks, iv, 16);
    ex->crypto = ex->ks->xf;
    ex->flags |= ike::EXCHANGE_FLAG_ENCRYPT;
    ex->step = 5;
    ex->exch_pc = ike::exchange_script(ex);
    for (int switches = 0; switches < 5; ex->exch_pc++) {
        switches += *ex->exch_pc == ike::EXCHANGE_SCRIPT_SWITCH ? 1 : 0;
    }

    // Message 6: ID (IPv4 address) and HASH, encrypted under that IV.
    Bytes body = {
        ike::ISAKMP_PAYLOAD_HASH, 0, 0, 12, 1, 17, 0x01, 0xf4, 198, 18, 0, 2, 0, 0, 0, 24};
    body.resize(body.size() + 20, 0x5a);
    body.resize(48, 0);  // whole cipher blocks
    Bytes cipher(body.size() + 16);
    int n = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, world::kAesKey, iv), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, cipher.data(), &n, body.data(), 48), 1);
    EVP_CIPHER_CTX_free(ctx);
    cipher.resize(48);
    const uint8_t rest[12] = {ike::ISAKMP_PAYLOAD_ID, 0x10, 2, 1, 0, 0, 0, 0, 0, 0, 0, 76};
    Bytes msg(76);
    std::memcpy(msg.data(), cookies, 16);
    std::memcpy(msg.data() + 16, rest, 12);
    std::memcpy(msg.data() + 28, cipher.data(), 48);

    EXPECT_EQ(Feed(msg), 0);
    ASSERT_NE(isakmp->flags & ike::SA_FLAG_READY, 0u) << log_.Dump();
    ASSERT_NE(isakmp->ks, nullptr);
    EXPECT_EQ(Bytes(isakmp->ks->riv, isakmp->ks->riv + 16), Bytes(cipher.end() - 16, cipher.end()));
    EXPECT_EQ(ike::sa_delete(isakmp, 0), 0);
}

}  // namespace
}  // namespace ike_info_test
