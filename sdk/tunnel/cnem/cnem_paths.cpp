// The data paths that join the tunnel later: the UDP tunnel (TransMode 3)
// and DHCP inside the tunnel. The state machine and the read callback enter
// them here; until they exist a tunnel that needs one fails its start, and
// frames that only they would ask for are dropped.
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

uint32_t CNEM_DhcpPath_Run(CnemCtx *ctx, uint32_t msg) {
    if (msg == CNEM_MSG_DHCP_REPLY) {
        // A server message nobody asked for changes nothing.
        CNEM_LOG(DDM_LOG_WARN,
                 "[%lu][Cnem handle packet from gateway failed][reason:parse dhcp packet failed]");
        return 0;
    }
    if (msg == CNEM_MSG_DHCP_START) {
        CNEM_LOG(DDM_LOG_INFO, "[%lu][Cnem run][get vip form dhcp server]");
        CNEM_LOG(DDM_LOG_ERROR,
                 "[%lu][Cnem handle packet from gateway failed][reason:get vip from dhcp server "
                 "failed]");
        return cnem_fail(ctx, CNEM_ERR_START_FAILED);
    }
    CNEM_LOG(DDM_LOG_ERROR, "[%lu][Cnem run failed][reason:dhcp request send to gateway failed]");
    return cnem_fail(ctx, CNEM_ERR_START_FAILED);
}
