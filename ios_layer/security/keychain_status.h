// Result codes of the keychain calls. The numbers are the ones the callers
// test for and print ("save status : %d"), kept as the system gives them.
#pragma once

#include <cstdint>

namespace pelk::ios {

using OSStatus = int32_t;

inline constexpr OSStatus errSecSuccess = 0;
// An I/O error on the store.
inline constexpr OSStatus errSecIO = -36;
// A malformed query or a value over the size limit.
inline constexpr OSStatus errSecParam = -50;
// No usable store: no state folder, or a store folder that others may write.
inline constexpr OSStatus errSecNotAvailable = -25291;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
// A stored item that cannot be read back (damaged, or sealed with another key).
inline constexpr OSStatus errSecDecode = -26275;
// The access group is not among the process's entitlements.
inline constexpr OSStatus errSecMissingEntitlement = -34018;

}  // namespace pelk::ios
