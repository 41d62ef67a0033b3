// Test memory for the allocators: an 8-byte aligned buffer that the test owns.
#pragma once

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/base/vos_types.h"

class Arena {
public:
    // The size is rounded up to whole 8-byte words and one spare word follows: 1097 bytes give 139
    // words, of which size() reports 138, or 1104 bytes.
    explicit Arena(size_t bytes) : words_((bytes + 7) / 8 + 1, 0) {}
    void *data() { return words_.data(); }
    uint8_t *bytes() { return reinterpret_cast<uint8_t *>(words_.data()); }
    size_t size() const { return (words_.size() - 1) * 8; }
    // The spare word counts as inside, so this range is 8 bytes longer than size().
    bool contains(const void *p) const {
        auto a = reinterpret_cast<uintptr_t>(p);
        auto b = reinterpret_cast<uintptr_t>(words_.data());
        return a >= b && a < b + words_.size() * 8;
    }

private:
    std::vector<uint64_t> words_;
};

inline vos_errcode last_error() {
    return static_cast<vos_errcode>(errno);
}
inline void clear_error() {
    errno = 0;
}

// Copying with memcpy allows any alignment; a negative offset reaches the head words in front of a
// block.
inline uint64_t word_at(const void *p, ptrdiff_t off) {
    uint64_t v;
    __builtin_memcpy(&v, static_cast<const char *>(p) + off, 8);
    return v;
}
inline void put_word(void *p, ptrdiff_t off, uint64_t v) {
    __builtin_memcpy(static_cast<char *>(p) + off, &v, 8);
}
