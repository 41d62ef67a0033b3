// Owners for the C-style blocks of the L2TP-over-IPsec path: a block from
// VOS_Malloc (or malloc) is freed when its owner goes out of scope, so that an
// error branch needs no free of its own. A block handed to a callee that takes
// it over is released from its owner at the hand-over.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

#include "platform/bytes/secret_wipe.h"
#include "platform/core/vos_compat_mem.h"

namespace ipsc {

struct VosFreeDeleter {
    void operator()(void *block) const { (void)VOS_Free(block); }
};

// A block from VOS_Malloc.
template <typename T>
using VosPtr = std::unique_ptr<T, VosFreeDeleter>;

struct CFreeDeleter {
    void operator()(void *block) const { std::free(block); }
};

// A block from malloc (OpenSSL's and GMP's exporters hand these out).
template <typename T>
using CPtr = std::unique_ptr<T, CFreeDeleter>;

// A block from VOS_Malloc that holds a secret: wiped over its size, then freed.
class VosSecret {
public:
    VosSecret(void *block, size_t size) : block_(block), size_(size) {}
    VosSecret(const VosSecret &) = delete;
    VosSecret &operator=(const VosSecret &) = delete;
    ~VosSecret() { reset(nullptr, 0); }
    void *get() const { return block_; }
    // Wipes and frees the block held so far, then holds this one.
    void reset(void *block, size_t size) {
        if (block_ != nullptr) {
            pelk::wipe_secret(block_, size_);
            (void)VOS_Free(block_);
        }
        block_ = block;
        size_ = size;
    }
    // Hands the block over: the owner frees nothing any more.
    void *release() {
        void *block = block_;
        block_ = nullptr;
        return block;
    }

private:
    void *block_;
    size_t size_;
};

// Wipes a VOS_Malloc block that holds a secret over size bytes, frees it and
// clears the holder's pointer: for blocks that records keep (nonces, keys,
// keying material), which no owner above holds. Nothing for a null block.
template <typename T>
void free_secret(T *&block, size_t size) {
    if (block != nullptr) {
        pelk::wipe_secret(block, size);
        (void)VOS_Free(block);
        block = nullptr;
    }
}

}  // namespace ipsc
