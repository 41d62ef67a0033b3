#pragma once

// A write BIO that keeps what the library writes in its owner's buffer
// (a std::vector<uint8_t> set with BIO_set_data): sealed records pile up
// there and leave in one send, instead of one send per record through the
// socket BIO. Used by the client's TLS session and the test gateway's.

#include <openssl/bio.h>

#include <cstdint>
#include <vector>

namespace pelk::netc {

inline int record_sink_write(BIO *bio, const char *data, int size) {
    auto *out = static_cast<std::vector<uint8_t> *>(BIO_get_data(bio));
    if (out == nullptr || size < 0) {
        return -1;
    }
    // Bytes of the buffer's own type: the library copies them as one block,
    // where characters of another type would be converted one at a time.
    const auto *bytes = reinterpret_cast<const uint8_t *>(data);
    out->insert(out->end(), bytes, bytes + size);
    return size;
}

inline long record_sink_ctrl(BIO *, int cmd, long, void *) {
    // The library flushes after handshake flights and alerts; the owner
    // sends on its own schedule, so a flush has nothing to do here.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

inline int record_sink_create(BIO *bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// The method, made once per process; null when the library could not.
inline const BIO_METHOD *record_sink_method() {
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "record sink");
        if (m != nullptr) {
            BIO_meth_set_write(m, record_sink_write);
            BIO_meth_set_ctrl(m, record_sink_ctrl);
            BIO_meth_set_create(m, record_sink_create);
        }
        return m;
    }();
    return method;
}

}  // namespace pelk::netc
