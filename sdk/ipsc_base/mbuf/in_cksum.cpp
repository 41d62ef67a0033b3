#include "sdk/ipsc_base/mbuf/in_cksum.h"

#include <cstring>

#include "sdk/ipsc_base/mbuf/mbuf_internal.h"

namespace {

// Running RFC 1071 sum in network byte order. `odd` says that the next byte
// is the low half of a 16-bit word whose high half is already in the sum.
struct Sum {
    uint64_t acc = 0;
    bool odd = false;

    void Add(const uint8_t *p, uint64_t n) {
        if (n > 0 && odd) {
            acc += p[0];
            ++p;
            --n;
            odd = false;
        }
        // Whole words; a wide accumulator leaves the carries for the fold.
        while (n >= 2) {
            acc += (uint32_t{p[0]} << 8) | p[1];
            p += 2;
            n -= 2;
        }
        if (n == 1) {
            acc += uint32_t{p[0]} << 8;
            odd = true;
        }
    }

    // Folds the carries end-around and returns the complement, in memory order.
    uint16_t Result() const {
        uint64_t s = acc;
        while ((s >> 16) != 0) {
            s = (s & 0xFFFF) + (s >> 16);
        }
        const auto wire = static_cast<uint16_t>(~s & 0xFFFF);
        const uint8_t bytes[2] = {static_cast<uint8_t>(wire >> 8), static_cast<uint8_t>(wire)};
        uint16_t memory_order = 0;
        std::memcpy(&memory_order, bytes, sizeof memory_order);
        return memory_order;
    }
};

}  // namespace

uint16_t IN_Cksum(const MBUF *m, uint64_t len) {
    if (m == nullptr || len > m->ulTotalDataLength) {
        DDM_LOG(kIpsc, kError, "[%lu][Compute checksum failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 0;
    }
    Sum sum;
    for (const MBUF_DataBlockDescriptor *d = &m->stDataBlockDescriptor; d != nullptr && len > 0;
         d = d->pstNextDataBlockDescriptor) {
        const uint64_t n = pelk::mbuf::Min(len, d->ulDataLength);
        sum.Add(d->pucData, n);
        len -= n;
    }
    return sum.Result();
}

uint16_t IN_CksumBuffer(const uint8_t *data, uint64_t len) {
    if (data == nullptr && len > 0) {
        DDM_LOG(kIpsc, kError, "[%lu][Compute checksum failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 0;
    }
    Sum sum;
    sum.Add(data, len);
    return sum.Result();
}
