/*
 * Encrypts a password to hex text and back with AES-128-CBC, under a key kept as a keychain item.
 * EncryptPasswordHex asks wb_aes_encrypt_cbc for the size, draws a random IV, encrypts, and wraps
 * the ciphertext in the two halves of the IV. DecryptPasswordHex undoes these steps in reverse,
 * cuts the text at the first zero byte and accepts only UTF-8. LoadOrCreateHandOverKey provides
 * the key and makes one if none is stored, while LoadHandOverKey only reads it.
 */
#include "extension/shared/handover_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <climits>
#include <memory>
#include <vector>

#include "extension/shared/keychain_manager.h"
#include "extension/shared/write_log.h"
#include "platform/bytes/secret_wipe.h"

namespace pelk::ext {
namespace {

constexpr size_t kBlock = 16;

// The cipher runs over int lengths; far above any password.
constexpr size_t kMaxCipherLength = INT_MAX - kBlock;

// Null stands for RAND_bytes(). A source set here replaces it for both IVs and keys and must
// return 1 on success.
std::atomic<HandOverRandomSource> g_random_source{nullptr};

bool RandomBytes(uint8_t *buffer, size_t count) {
    const HandOverRandomSource source = g_random_source.load();
    const int n = static_cast<int>(count);
    return (source != nullptr ? source(buffer, n) : RAND_bytes(buffer, n)) == 1;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Runs AES-128-CBC without padding over whole blocks.
bool CbcNoPadding(bool encrypt, const HandOverKey &key, const uint8_t *iv, const uint8_t *in,
                  size_t length, uint8_t *out) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv,
                                  encrypt ? 1 : 0) != 1) {
        return false;
    }
    // The callers add and check the padding themselves; with OpenSSL's own left on, encryption
    // would append another block.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int written = 0;
    int final_written = 0;
    return EVP_CipherUpdate(ctx.get(), out, &written, in, static_cast<int>(length)) == 1 &&
           EVP_CipherFinal_ex(ctx.get(), out + written, &final_written) == 1 &&
           static_cast<size_t>(written + final_written) == length;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

bool ValidUtf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<uint8_t>(s[i]);
        // The high bits of the first byte give the length; a stray continuation byte such as 0x80
        // matches none, gets 0 and is refused.
        size_t n = c < 0x80           ? 1
                   : (c >> 5) == 0x6  ? 2
                   : (c >> 4) == 0xE  ? 3
                   : (c >> 3) == 0x1E ? 4
                                      : 0;
        if (n == 0 || i + n > s.size())
            return false;
        // Drops the length bits, then the loop joins six bits from each following byte: E2 82 AC
        // starts as 2, becomes 0x82 and ends as 0x20AC.
        uint32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
        for (size_t k = 1; k < n; ++k) {
            const auto cc = static_cast<uint8_t>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Least code point for each length, indexed by n, to refuse overlong forms: C0 80 decodes
        // to 0, which is below 0x80.
        const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

// Anything but data of the exact key size counts as no key, so LoadOrCreateHandOverKey makes a
// fresh one in its place.
std::optional<HandOverKey> KeyOf(const std::optional<Value> &stored) {
    if (!stored)
        return std::nullopt;
    const ios::Data *data = stored->as_data();
    if (data == nullptr || data->size() != kHandOverKeySize)
        return std::nullopt;
    HandOverKey key{};
    std::copy(data->begin(), data->end(), key.begin());
    return key;
}

}  // namespace

void SetHandOverRandomSourceForTest(HandOverRandomSource source) {
    g_random_source.store(source);
}

void WipeBytes(void *data, size_t size) {
    if (data != nullptr && size > 0)
        pelk::wipe_secret(data, size);
}

void WipeString(std::string &text) {
    // Wiped before clear(), which sets the size to 0 and would leave the wipe nothing to cover.
    WipeBytes(text.data(), text.size());
    text.clear();
}

int wb_aes_encrypt_cbc(const HandOverKey &key, const uint8_t *iv, const uint8_t *in, size_t length,
                       uint8_t *out, size_t *out_length) {
    if (length == 0 || length > kMaxCipherLength || out_length == nullptr)
        return -1;
    // A full last block still gets padding, so that decryption can read the pad length from the
    // last byte: 5 bytes get 11 more, 16 get another 16.
    const size_t pad = kBlock - length % kBlock;
    *out_length = length + pad;
    // Comes after *out_length is set, so a call with null buffers returns -1 but still tells the
    // size needed; EncryptPasswordHex relies on this.
    if (iv == nullptr || in == nullptr || out == nullptr)
        return -1;
    std::vector<uint8_t> padded(in, in + length);
    padded.insert(padded.end(), pad, static_cast<uint8_t>(pad));
    const bool ok = CbcNoPadding(true, key, iv, padded.data(), padded.size(), out);
    WipeBytes(padded.data(), padded.size());
    return ok ? 0 : -1;
}

int wb_aes_decrypt_cbc(const HandOverKey &key, const uint8_t *iv, const uint8_t *in, size_t length,
                       uint8_t *out, size_t *out_length) {
    if (length == 0 || length % kBlock != 0 || length > kMaxCipherLength || in == nullptr)
        return kDecryptBadLength;
    if (iv == nullptr)
        return kDecryptNoIv;
    if (out == nullptr || out_length == nullptr)
        return kDecryptCopyFailed;
    // Decrypted into a buffer of its own, so that out and *out_length are written only once the
    // padding has been found right.
    std::vector<uint8_t> plain(length);
    if (!CbcNoPadding(false, key, iv, in, length, plain.data())) {
        WipeBytes(plain.data(), plain.size());
        return kDecryptChainFailed;
    }
    const uint8_t pad = plain[length - 1];
    int code = kDecryptOk;
    if (pad == 0 || pad > kBlock) {
        code = kDecryptBadPadByte;
    } else {
        // With length 32 and a pad byte of 11, positions 21 to 30 must also hold 11, leaving 21
        // bytes of text. The last byte is the one pad was read from.
        for (size_t i = length - pad; i < length - 1; ++i) {
            if (plain[i] != pad)
                code = kDecryptBadPadding;
        }
    }
    if (code == kDecryptOk) {
        *out_length = length - pad;
        std::copy(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(*out_length), out);
    }
    WipeBytes(plain.data(), plain.size());
    return code;
}

int AscToBin(const char *text, size_t length, uint8_t *out, size_t *out_length) {
    if (text == nullptr || out == nullptr || out_length == nullptr || length % 2 != 0)
        return 1;
    for (size_t i = 0; i < length / 2; ++i) {
        out[i] = static_cast<uint8_t>(HexValue(text[2 * i]) * 16 + HexValue(text[2 * i + 1]));
    }
    *out_length = length / 2;
    return 0;
}

std::optional<std::string> EncryptPasswordHex(std::string_view password, const HandOverKey &key) {
    size_t n = 0;
    // The sizing call returns -1 even when it works, so only n still being 0 means failure, as
    // with an empty password.
    if (wb_aes_encrypt_cbc(key, nullptr, nullptr, password.size(), nullptr, &n) != 0 && n == 0) {
        PELK_WRITE_LOG(kLogLevelErr, "get secret lenth fail");
        return std::nullopt;
    }
    std::vector<uint8_t> buffer(n + kBlock);
    uint8_t iv[kBlock];
    size_t written = 0;
    if (!RandomBytes(iv, sizeof iv) ||
        wb_aes_encrypt_cbc(key, iv, reinterpret_cast<const uint8_t *>(password.data()),
                           password.size(), buffer.data() + 8, &written) != 0) {
        WipeBytes(iv, sizeof iv);
        PELK_WRITE_LOG(kLogLevelErr, "secret the password fail");
        return std::nullopt;
    }
    // The IV is split round the ciphertext, 8 bytes in front and 8 behind, and DecryptPasswordHex
    // depends on this layout. A 5-byte password gives 32 bytes in all, or 64 hex digits.
    std::copy(iv, iv + 8, buffer.begin());
    std::copy(iv + 8, iv + kBlock, buffer.begin() + static_cast<std::ptrdiff_t>(8 + n));
    WipeBytes(iv, sizeof iv);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * buffer.size());
    for (uint8_t b : buffer) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0xF]);
    }
    return text;
}

std::optional<std::string> DecryptPasswordHex(std::string_view text, const HandOverKey &key) {
    PELK_WRITE_LOG(kLogLevelNotice, "decryptWithPassword---");
    std::vector<uint8_t> decoded(text.size() / 2 + 1);
    size_t m = 0;
    if (AscToBin(text.data() == nullptr ? "" : text.data(), text.size(), decoded.data(), &m) != 0) {
        PELK_WRITE_LOG(kLogLevelErr, "asc to bin failed");
        return std::nullopt;
    }
    // The shortest valid input is 16 bytes of IV and one cipher block. The first test also keeps
    // the unsigned subtraction from wrapping.
    if (m < 2 * kBlock || (m - kBlock) % kBlock != 0) {
        PELK_WRITE_LOG(kLogLevelErr, "wb aes decrypt failed");
        return std::nullopt;
    }
    uint8_t iv[kBlock];
    std::copy(decoded.begin(), decoded.begin() + 8, iv);
    std::copy(decoded.begin() + static_cast<std::ptrdiff_t>(m - 8),
              decoded.begin() + static_cast<std::ptrdiff_t>(m), iv + 8);
    std::vector<uint8_t> plain(m - kBlock + 1, 0);
    size_t length = 0;
    const int code =
        wb_aes_decrypt_cbc(key, iv, decoded.data() + 8, m - kBlock, plain.data(), &length);
    WipeBytes(decoded.data(), decoded.size());
    if (code != kDecryptOk) {
        WipeBytes(plain.data(), plain.size());
        PELK_WRITE_LOG(kLogLevelErr, "wb aes decrypt failed");
        return std::nullopt;
    }
    // Up to the first zero byte, as the plaintext buffer is read as a C string.
    size_t end = 0;
    while (end < length && plain[end] != 0)
        ++end;
    std::string password(reinterpret_cast<const char *>(plain.data()), end);
    WipeBytes(plain.data(), plain.size());
    // A wrong key can by chance leave valid padding, such as a last byte of 1; this check turns
    // away such results when they are not text.
    if (!ValidUtf8(password)) {
        WipeString(password);
        PELK_WRITE_LOG(kLogLevelErr, "decrypted password is no UTF-8 text");
        return std::nullopt;
    }
    return password;
}

std::optional<HandOverKey> LoadHandOverKey() {
    return KeyOf(KeyChainManager::getInstance().load(kHandOverKeyItem));
}

std::optional<HandOverKey> LoadOrCreateHandOverKey(bool *created) {
    if (created != nullptr)
        *created = false;
    std::optional<HandOverKey> key;
    bool made = false;
    // Looking for a key and making one happen in one update() call. The lambda returns true only
    // with a fresh key in stored; a usable existing one is taken as it is.
    const OSStatus status =
        KeyChainManager::getInstance().update(kHandOverKeyItem, [&](std::optional<Value> &stored) {
            key = KeyOf(stored);
            if (key)
                return false;
            HandOverKey fresh{};
            if (!RandomBytes(fresh.data(), fresh.size()))
                return false;
            stored = Value(ios::Data(fresh.begin(), fresh.end()));
            key = fresh;
            WipeBytes(fresh.data(), fresh.size());
            made = true;
            return true;
        });
    // A fresh key that was not stored is dropped, as LoadHandOverKey could not give it back later
    // for decryption.
    if (made && status != ios::errSecSuccess) {
        PELK_WRITE_LOG(kLogLevelErr, "store of the hand-over key failed: %d",
                       static_cast<int>(status));
        WipeBytes(key->data(), key->size());
        return std::nullopt;
    }
    if (!key) {
        PELK_WRITE_LOG(kLogLevelErr, "no hand-over key could be made");
        return std::nullopt;
    }
    if (created != nullptr)
        *created = made;
    return key;
}

}  // namespace pelk::ext
