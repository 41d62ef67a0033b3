/*
 * Encrypts and decrypts bytes in place by XOR with a stream drawn from three keys, which the
 * password sets up and each plain byte moves on. Both directions must therefore take the same
 * bytes in the same order. One Keys object, fresh from the password, handles the 12-byte header
 * first and then the entry's data.
 */
#include "app/services/zip_crypto.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <zlib.h>

#include "platform/bytes/secret_wipe.h"

namespace pelk::app::zipcrypto {
namespace {

// The initial keys and the multiplier of the second key (application note
// 6.1.5, 6.1.6).
constexpr uint32_t kKey0 = 305419896u;
constexpr uint32_t kKey1 = 591751049u;
constexpr uint32_t kKey2 = 878082192u;
constexpr uint32_t kKey1Multiplier = 134775813u;

uint32_t Crc32Step(uint32_t crc, uint8_t b) {
    const z_crc_t *table = get_crc_table();
    return static_cast<uint32_t>(table[(crc ^ b) & 0xff]) ^ (crc >> 8);
}

}  // namespace

Keys::Keys(std::string_view password) : k_{kKey0, kKey1, kKey2} {
    for (char c : password) {
        update(static_cast<uint8_t>(c));
    }
}

Keys::~Keys() {
    pelk::wipe_secret(k_.data(), sizeof k_);
}

uint8_t Keys::stream() const {
    // With k_[2] = 0x34567890, temp is 0x7892, the product with 0x7893 ends in 0xABD6, and the
    // stream byte is 0xAB.
    const uint32_t temp = (k_[2] & 0xffff) | 2;
    return static_cast<uint8_t>(((temp * (temp ^ 1)) >> 8) & 0xff);
}

void Keys::update(uint8_t plain) {
    k_[0] = Crc32Step(k_[0], plain);
    k_[1] = (k_[1] + (k_[0] & 0xff)) * kKey1Multiplier + 1;
    k_[2] = Crc32Step(k_[2], static_cast<uint8_t>(k_[1] >> 24));
}

uint8_t Keys::encrypt(uint8_t plain) {
    const uint8_t out = plain ^ stream();
    update(plain);
    return out;
}

uint8_t Keys::decrypt(uint8_t cipher) {
    const uint8_t plain = cipher ^ stream();
    // Steps with the recovered plain byte, as encrypt does; stepping with the cipher byte would
    // put the two key sequences apart.
    update(plain);
    return plain;
}

void Keys::encrypt(uint8_t *bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = encrypt(bytes[i]);
    }
}

void Keys::decrypt(uint8_t *bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = decrypt(bytes[i]);
    }
}

bool make_header(Keys &keys, uint8_t check_byte, std::array<uint8_t, kHeaderBytes> *header) {
    if (RAND_bytes(header->data(), static_cast<int>(kHeaderBytes - 1)) != 1) {
        return false;
    }
    (*header)[kHeaderBytes - 1] = check_byte;
    keys.encrypt(header->data(), header->size());
    return true;
}

// The header is a copy, so the caller's stays encrypted, but keys move on by 12 bytes. A wrong
// password still passes about once in 256 tries.
bool check_header(Keys &keys, std::array<uint8_t, kHeaderBytes> header, uint8_t check_byte) {
    keys.decrypt(header.data(), header.size());
    return header[kHeaderBytes - 1] == check_byte;
}

}  // namespace pelk::app::zipcrypto
