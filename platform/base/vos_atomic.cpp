#include "platform/base/vos_atomic.h"

// Sequentially consistent read-modify-write operations: callers use these
// words as flags and counters between threads without further locking. The
// read is relaxed: it is only ever a snapshot of the word.

uint32_t VOS_AtomicInc(uint32_t *word) {
    return __atomic_fetch_add(word, 1u, __ATOMIC_SEQ_CST);
}

uint32_t VOS_AtomicDec(uint32_t *word) {
    return __atomic_fetch_sub(word, 1u, __ATOMIC_SEQ_CST);
}

uint32_t VOS_AtomicGet(const uint32_t *word) {
    return __atomic_load_n(word, __ATOMIC_RELAXED);
}

uint32_t VOS_AtomicSet(uint32_t *word, uint32_t value) {
    return __atomic_exchange_n(word, value, __ATOMIC_SEQ_CST);
}

uint32_t VOS_AtomicCas(uint32_t *word, uint32_t expected, uint32_t desired) {
    return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)
               ? 1u
               : 0u;
}
