// 32-bit atomic operations on plain, aligned words that several threads share.
#pragma once

#include <cstdint>

// Adds 1; returns the value before the addition.
uint32_t VOS_AtomicInc(uint32_t *word);
// Subtracts 1; returns the value before the subtraction.
uint32_t VOS_AtomicDec(uint32_t *word);
// Reads the word (a single 32-bit load).
uint32_t VOS_AtomicGet(const uint32_t *word);
// Stores value; returns the value it replaced.
uint32_t VOS_AtomicSet(uint32_t *word, uint32_t value);
// Replaces the word with desired when it equals expected: 1 when it did, else 0.
uint32_t VOS_AtomicCas(uint32_t *word, uint32_t expected, uint32_t desired);

inline uint32_t VOS_AtomicInc(uint32_t &word) {
    return VOS_AtomicInc(&word);
}
inline uint32_t VOS_AtomicDec(uint32_t &word) {
    return VOS_AtomicDec(&word);
}
inline uint32_t VOS_AtomicGet(const uint32_t &word) {
    return VOS_AtomicGet(&word);
}
inline uint32_t VOS_AtomicSet(uint32_t &word, uint32_t value) {
    return VOS_AtomicSet(&word, value);
}
inline uint32_t VOS_AtomicCas(uint32_t &word, uint32_t expected, uint32_t desired) {
    return VOS_AtomicCas(&word, expected, desired);
}
