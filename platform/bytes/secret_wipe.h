// The one way a secret is wiped: keys, passwords, shared secrets and the
// buffers that held them. OPENSSL_cleanse is a store the compiler may not
// drop, where a memset of memory about to be freed may be dropped.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>

namespace pelk {

// Overwrites size bytes at data; nothing for a null block.
inline void wipe_secret(void *data, size_t size) {
    if (data != nullptr && size != 0) {
        OPENSSL_cleanse(data, size);
    }
}

}  // namespace pelk
