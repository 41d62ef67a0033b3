// Shared state of the channel manager's source files.
#pragma once

#include <atomic>
#include <mutex>

#include "sdk/core/cswm/cswm.h"
#include "sdk/core/log/ddm_log.h"

extern std::atomic<cswm_ctx *> g_cswmctx;

namespace cswm_detail {

// Guards both maps: owner tasks grow them (which moves the array) while VNET
// and other tasks read them.
std::mutex &map_lock();

constexpr uint32_t maptype_of(cswm_chid chid) {
    return chid >> CSWM_CHID_MAPTYPE_SHIFT;
}
constexpr uint32_t index_of(cswm_chid chid) {
    return chid & CSWM_CHID_INDEX_MASK;
}

// The channel in the id's slot, or null; caller holds map_lock().
cswm_channel *slot_get(cswm_ctx *ctx, cswm_chid chid);

// Empties the id's slot when it still holds channel.
void slot_clear_if(cswm_ctx *ctx, cswm_chid chid, const cswm_channel *channel);

}  // namespace cswm_detail
