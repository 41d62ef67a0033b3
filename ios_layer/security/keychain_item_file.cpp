/*
 * Turns an item record into the bytes of its file and back, with the value encrypted and the
 * attributes readable but authenticated. seal_item writes the header, derives the associated data
 * from it and appends nonce, length, ciphertext and tag. open_item walks the same layout, checks
 * each length before using it and rebuilds the same associated data from the bytes it has read.
 * Both go through Gcm, so a change to the header or to Aad has to suit both directions, or stored
 * items stop opening.
 */
#include "ios_layer/security/keychain_item_file.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "platform/bytes/byte_io.h"
#include "platform/bytes/secret_wipe.h"

namespace pelk::ios {
namespace {

constexpr std::string_view kMagic = "PKCI";
constexpr uint8_t kFormatVersion = 1;
constexpr std::string_view kAadLabel = "pelk-keychain-item";

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Checks the raw byte before it is cast to the enum: 1 and 2 pass, 0 or 3 is refused.
bool IsAccessible(uint8_t v) {
    return v == static_cast<uint8_t>(Accessible::kAfterFirstUnlock) ||
           v == static_cast<uint8_t>(Accessible::kAfterFirstUnlockThisDeviceOnly);
}

// The length in front of the group fixes where the group ends and the header starts, so two
// different pairs cannot run together into the same bytes. seal_item limits the group to 65535
// bytes, which keeps the cast exact.
std::vector<uint8_t> Aad(std::string_view group, std::span<const uint8_t> header) {
    ByteWriter w;
    w.bytes(kAadLabel.data(), kAadLabel.size());
    w.u16be(static_cast<uint16_t>(group.size()));
    w.bytes(group.data(), group.size());
    w.bytes(header);
    return w.take();
}

// Returns the status so that a caller can set the reason and leave in one statement; error may be
// null.
OSStatus Fail(std::string *error, const char *text) {
    if (error != nullptr) {
        *error = text;
    }
    return errSecDecode;
}

// GCM in one direction. On sealing, tag is written; on opening it is checked.
bool Gcm(bool seal, const ItemKey &key, const uint8_t *nonce, std::span<const uint8_t> aad,
         std::span<const uint8_t> in, uint8_t *out, uint8_t *tag) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce loaded. The -1 keeps the direction set by the first call, and a null output marks
    // the input as associated data.
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, seal ? 1 : 0) !=
            1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kItemNonceBytes, nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce, -1) != 1 ||
        EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
        return false;
    }
    // An empty value has nothing to encrypt; the tag then covers the associated data alone.
    if (!in.empty() &&
        EVP_CipherUpdate(ctx.get(), out, &len, in.data(), static_cast<int>(in.size())) != 1) {
        return false;
    }
    // When opening, the expected tag has to be in place before the final call, which does the
    // comparison.
    if (!seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kItemTagBytes, tag) != 1) {
        return false;
    }
    // GCM adds no padding, so nothing is written at this end pointer. On a mismatch out already
    // holds unverified plaintext, which the caller must discard.
    if (EVP_CipherFinal_ex(ctx.get(), out + in.size(), &len) != 1) {
        return false;
    }
    return !seal || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kItemTagBytes, tag) == 1;
}

bool ReadText(ByteReader &r, std::string *out) {
    uint16_t n = 0;
    std::span<const uint8_t> s;
    // A length of 1024 passes and 1025 is refused, even if the file has that many bytes left.
    if (!r.read_u16be(n) || n > kItemMaxAttributeBytes || !r.read_span(n, s)) {
        return false;
    }
    out->assign(reinterpret_cast<const char *>(s.data()), s.size());
    return true;
}

}  // namespace

ItemKey::ItemKey(std::span<const uint8_t, kItemKeyBytes> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}
// Declaring the copy operations leaves the class without moves, so moving a key copies it and each
// object wipes its own bytes.
ItemKey::ItemKey(const ItemKey &other) : bytes_(other.bytes_) {}
ItemKey &ItemKey::operator=(const ItemKey &other) {
    bytes_ = other.bytes_;
    return *this;
}
ItemKey::~ItemKey() {
    pelk::wipe_secret(bytes_.data(), bytes_.size());
}

OSStatus seal_item(const ItemKey &key, std::string_view group, const ItemRecord &record,
                   std::vector<uint8_t> *file) {
    // These limits come before any writing because the lengths are narrowed to 16 and 32 bits
    // below.
    if (record.service.size() > kItemMaxAttributeBytes ||
        record.account.size() > kItemMaxAttributeBytes ||
        record.value.size() > kItemMaxValueBytes || group.size() > UINT16_MAX) {
        return errSecParam;
    }
    ByteWriter w;
    w.bytes(kMagic.data(), kMagic.size());
    w.u8(kFormatVersion);
    w.u8(static_cast<uint8_t>(record.accessible));
    w.u16be(static_cast<uint16_t>(record.service.size()));
    w.bytes(record.service.data(), record.service.size());
    w.u16be(static_cast<uint16_t>(record.account.size()));
    w.bytes(record.account.data(), record.account.size());
    // Taken here, while the writer holds exactly the header up to the account; the nonce and what
    // follows must stay out of it.
    const std::vector<uint8_t> aad = Aad(group, w.data());

    uint8_t nonce[kItemNonceBytes];
    // Each seal needs a fresh nonce, since repeating one under the same key breaks GCM's secrecy
    // and its authentication.
    if (RAND_bytes(nonce, sizeof nonce) != 1) {
        return errSecIO;
    }
    // Ciphertext and tag share one buffer: a 10-byte value takes 26 bytes, with the tag starting
    // at offset 10.
    std::vector<uint8_t> sealed(record.value.size() + kItemTagBytes);
    if (!Gcm(true, key, nonce, aad, record.value, sealed.data(),
             sealed.data() + record.value.size())) {
        return errSecIO;
    }
    w.bytes(nonce, sizeof nonce);
    // Counts the ciphertext without the tag, as open_item expects.
    w.u32be(static_cast<uint32_t>(record.value.size()));
    w.bytes(sealed);
    *file = w.take();
    return errSecSuccess;
}

OSStatus open_item(const ItemKey &key, std::string_view group, std::span<const uint8_t> file,
                   ItemRecord *record, std::string *error) {
    if (file.size() > kItemMaxFileBytes) {
        return Fail(error, "item file larger than any item");
    }
    ByteReader r(file);
    uint8_t magic[4] = {};
    uint8_t version = 0;
    uint8_t accessible = 0;
    if (!r.read_bytes(magic, sizeof magic) ||
        std::string_view(reinterpret_cast<const char *>(magic), sizeof magic) != kMagic) {
        return Fail(error, "not an item file");
    }
    if (!r.read_u8(version) || version != kFormatVersion) {
        return Fail(error, "unknown item format version");
    }
    // Filled locally, so the caller's record changes only once the tag has been verified.
    ItemRecord out;
    if (!r.read_u8(accessible) || !IsAccessible(accessible)) {
        return Fail(error, "unknown accessibility class");
    }
    out.accessible = static_cast<Accessible>(accessible);
    if (!ReadText(r, &out.service) || !ReadText(r, &out.account)) {
        return Fail(error, "item attributes truncated or over their limit");
    }
    // The reader now stands just past the account. With service "identity" and a 64-character
    // account that is 4+1+1+2+8+2+64 = 82 bytes.
    const std::vector<uint8_t> aad = Aad(group, file.first(r.position()));
    std::span<const uint8_t> nonce;
    std::span<const uint8_t> ciphertext;
    std::span<const uint8_t> tag;
    uint32_t len = 0;
    // The length is bounded and its bytes are known to be present before the value is sized from
    // it, so a damaged length cannot cause a huge allocation.
    if (!r.read_span(kItemNonceBytes, nonce) || !r.read_u32be(len) || len > kItemMaxValueBytes ||
        !r.read_span(len, ciphertext) || !r.read_span(kItemTagBytes, tag)) {
        return Fail(error, "item value truncated or over its limit");
    }
    // The tag does not cover anything after itself, so trailing bytes are refused here.
    if (!r.empty()) {
        return Fail(error, "bytes after the item's tag");
    }
    out.value.resize(len);
    // Gcm takes a writable tag because sealing fills it in, so the read-only bytes of the file are
    // copied.
    uint8_t tag_copy[kItemTagBytes];
    std::copy(tag.begin(), tag.end(), tag_copy);
    if (!Gcm(false, key, nonce.data(), aad, ciphertext, out.value.data(), tag_copy)) {
        // Decryption ran before the tag was compared, so the rejected plaintext is cleared.
        pelk::wipe_secret(out.value.data(), out.value.size());
        return Fail(error, "item does not authenticate under the store key");
    }
    *record = std::move(out);
    return errSecSuccess;
}

}  // namespace pelk::ios
