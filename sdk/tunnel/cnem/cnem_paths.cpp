// The UDP tunnel (TransMode 3). The state machine and the read callback
// enter it here; until it exists a tunnel that needs it fails its start, and
// frames that only it would ask for are dropped.
#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_internal.h"

uint32_t CNEM_UdpPath_Run(CnemCtx *ctx, uint32_t msg) {
    CNEM_LOG(DDM_LOG_ERROR,
             "[%lu][Cnem run failed][reason:UDP tunnel not available, status msg %u]", msg);
    return cnem_fail(ctx, CNEM_ERR_START_FAILED);
}

void CNEM_UdpPath_Reply(CnemCtx * /*ctx*/, uint16_t cmd_type,
                        std::span<const uint8_t> /*payload*/) {
    CNEM_LOG(DDM_LOG_WARN,
             "[%lu][Cnem handle packet from gateway][CMDType %u not requested, dropped]",
             unsigned{cmd_type});
}

void CNEM_UdpPath_SendPacket(std::span<const uint8_t> /*packet*/) {
    CNEM_LOG(DDM_LOG_ERROR,
             "[%lu][Cnem handle packet from vnic failed][reason:UDP tunnel not available]");
}
