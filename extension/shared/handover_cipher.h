// The password hand-over cipher of the app and the extension.
//
// A password crosses from the app to the extension, and rests in the shared
// keychain, only as an EncryptedPasswordHex: the upper-case hexadecimal of
//
//   IV[0..8) | AES-128-CBC(key, IV, password | PKCS#7 padding) | IV[8..16)
//
// The 16-byte key is made per install: random bytes in the shared keychain
// item kHandOverKeyItem, created by the app when absent and only read by the
// extension. No key is built into either program.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelk::ext {

inline constexpr size_t kHandOverKeySize = 16;
using HandOverKey = std::array<uint8_t, kHandOverKeySize>;

// Codes of wb_aes_decrypt_cbc.
enum : int {
    kDecryptOk = 0,
    kDecryptBadLength = 1,  // zero or not a multiple of 16
    kDecryptNoIv = 2,
    kDecryptBadPadByte = 3,   // last byte outside 1..16
    kDecryptBadPadding = 4,   // a padding byte differs from the pad byte
    kDecryptCopyFailed = 5,   // the last block cannot be written out
    kDecryptChainFailed = 6,  // the cipher failed
};

// Encrypts length bytes of in with PKCS#7 padding into out (room for
// length + 16 bytes). *out_length is set to the padded length first
// whenever length > 0, so a call with a null iv learns the size. 0 on
// success; -1 for length 0, a null iv or a cipher failure.
int wb_aes_encrypt_cbc(const HandOverKey &key, const uint8_t *iv, const uint8_t *in, size_t length,
                       uint8_t *out, size_t *out_length);

// Decrypts length bytes of in (a multiple of 16) into out (room for length
// bytes) and checks the padding; *out_length is the plaintext length. A code
// of the table above.
int wb_aes_decrypt_cbc(const HandOverKey &key, const uint8_t *iv, const uint8_t *in, size_t length,
                       uint8_t *out, size_t *out_length);

// Hexadecimal to bytes: length / 2 bytes to out. Digits are 0-9, A-F, a-f;
// any other character counts as 0. 0, or 1 for an odd length or a null
// argument.
int AscToBin(const char *text, size_t length, uint8_t *out, size_t *out_length);

// The EncryptedPasswordHex of password with a fresh random IV; nothing for
// an empty password or a failure (logged: "get secret lenth fail",
// "secret the password fail").
std::optional<std::string> EncryptPasswordHex(std::string_view password, const HandOverKey &key);

// The password an EncryptedPasswordHex holds, read up to its first zero
// byte; nothing (logged) for an odd length ("asc to bin failed"), a text
// without a whole block between the IV halves or a bad padding ("wb aes
// decrypt failed"), or bytes that are no UTF-8.
std::optional<std::string> DecryptPasswordHex(std::string_view text, const HandOverKey &key);

// The keychain item holding the key (in the credentials group).
inline constexpr std::string_view kHandOverKeyItem = "passwordHandOverKey";

// The install's key; nothing when the item is absent or not 16 bytes of
// data (a stored password then reads as absent).
std::optional<HandOverKey> LoadHandOverKey();

// The app's side: the stored key, or a new random one stored now.
// *created tells which; nothing when no key can be made or stored.
std::optional<HandOverKey> LoadOrCreateHandOverKey(bool *created);

// Where the IVs and new keys come from: RAND_bytes, or for a test a source
// of its own (nullptr restores RAND_bytes). Returns 1 on success like
// RAND_bytes; anything else counts as a failure.
using HandOverRandomSource = int (*)(unsigned char *buffer, int count);
void SetHandOverRandomSourceForTest(HandOverRandomSource source);

// Overwrites bytes in a way the compiler keeps.
void WipeBytes(void *data, size_t size);
void WipeString(std::string &text);

}  // namespace pelk::ext
