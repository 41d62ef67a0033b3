// The zip format's traditional encryption (the PKWARE application note,
// section 6.1): three keys stepped by each plain byte, a 12-byte header
// whose last byte lets a reader check the password. Written here because
// the system's minizip cannot: Debian builds it without decryption, and its
// encryption reads zlib's CRC table with the wrong width on 64-bit systems,
// so that nothing reads what it writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pelk::app::zipcrypto {

inline constexpr size_t kHeaderBytes = 12;

class Keys {
public:
    explicit Keys(std::string_view password);
    ~Keys();
    Keys(const Keys &) = delete;
    Keys &operator=(const Keys &) = delete;

    uint8_t encrypt(uint8_t plain);
    uint8_t decrypt(uint8_t cipher);
    void encrypt(uint8_t *bytes, size_t n);
    void decrypt(uint8_t *bytes, size_t n);

private:
    uint8_t stream() const;
    void update(uint8_t plain);

    std::array<uint32_t, 3> k_{};
};

// The encryption header of an entry: 11 random bytes and check_byte,
// encrypted with keys (fresh from the password). false when no random
// bytes could be drawn.
bool make_header(Keys &keys, uint8_t check_byte, std::array<uint8_t, kHeaderBytes> *header);

// Decrypts header with keys; true when its last byte is check_byte (the
// password is then very likely right).
bool check_header(Keys &keys, std::array<uint8_t, kHeaderBytes> header, uint8_t check_byte);

}  // namespace pelk::app::zipcrypto
