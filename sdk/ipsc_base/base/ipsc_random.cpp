/*
 * Fills buffers with random bytes from the source currently installed, which is the RAND_bytes
 * generator until SetRandom swaps in another. IPSC_RandBytes reads the source pointer atomically
 * and then calls it without a lock, so a replaced source must outlive calls already running in it.
 */
#include "sdk/ipsc_base/base/ipsc_random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <climits>

#include "sdk/ipsc_base/base/ipsc_log.h"

namespace pelk::ipsc {
namespace {

class SystemRandomImpl final : public Random {
public:
    bool Fill(uint8_t *buffer, size_t length) override {
        // RAND_bytes takes an int count; larger requests go in pieces.
        while (length > 0) {
            // 3000000000 bytes go as 2147483647 and then 852516353.
            const size_t part = length > INT_MAX ? INT_MAX : length;
            if (RAND_bytes(buffer, static_cast<int>(part)) != 1) {
                return false;
            }
            buffer += part;
            length -= part;
        }
        return true;
    }
};

SystemRandomImpl g_system_random;
// Not owned and never null, because SetRandom turns null into the system generator.
std::atomic<Random *> g_random{&g_system_random};

}  // namespace

Random &SystemRandom() {
    return g_system_random;
}

Random *SetRandom(Random *random) {
    return g_random.exchange(random != nullptr ? random : &g_system_random,
                             std::memory_order_acq_rel);
}

}  // namespace pelk::ipsc

uint32_t IPSC_RandBytes(uint8_t *buffer, size_t length) {
    // Checked before the null test, so a null buffer of length zero succeeds without touching the
    // source.
    if (length == 0) {
        return 0;
    }
    if (buffer == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Get random bytes failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    if (!pelk::ipsc::g_random.load(std::memory_order_acquire)->Fill(buffer, length)) {
        // Half-random output must never be taken for key material or an IV.
        OPENSSL_cleanse(buffer, length);
        DDM_LOG(kIpsc, kError, "[%lu][Get random bytes failed][reason:random source error]");
        return 1;
    }
    return 0;
}
