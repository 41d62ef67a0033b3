// The owner of one MBUF: destroyed when the owner goes out of scope. Every
// call that takes an MBUF takes it over, whatever its result; the owner is
// released at that call, so that the packet is never destroyed twice.
#pragma once

#include <memory>

#include "sdk/ipsc_base/mbuf/mbuf.h"

namespace ipsc {

struct MbufDestroyer {
    void operator()(MBUF *mbuf) const { (void)MBUF_Destroy(mbuf); }
};

using MbufPtr = std::unique_ptr<MBUF, MbufDestroyer>;

}  // namespace ipsc
