/*
 * Supplies repeatable bytes for tests, each source drawing under its own mutex and refusing when
 * told to fail.
 */
#include "sdk/ipsc_base/base/testing/ipsc_test_random.h"

namespace pelk::ipsc {

bool SeededRandom::Fill(uint8_t *buffer, size_t length) {
    const std::lock_guard lock(mutex_);
    if (fail_) {
        return false;
    }
    size_t i = 0;
    while (i < length) {
        // Unused bytes of a word are dropped: a 10-byte request takes two words and discards six
        // bytes.
        uint64_t word = engine_();
        for (int k = 0; k < 8 && i < length; ++k, ++i) {
            buffer[i] = static_cast<uint8_t>(word);
            word >>= 8;
        }
    }
    return true;
}

bool ScriptedRandom::Fill(uint8_t *buffer, size_t length) {
    const std::lock_guard lock(mutex_);
    if (fail_ || pattern_.empty()) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        buffer[i] = pattern_[next_];
        // The position carries over between calls: after 4 bytes of a 3-byte pattern, the next
        // call starts at its second byte.
        next_ = (next_ + 1) % pattern_.size();
    }
    drawn_ += length;
    return true;
}

}  // namespace pelk::ipsc
