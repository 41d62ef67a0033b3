// Control frames to the gateway: built by the codec, sent whole on the TLS
// channel.
#include <vector>

#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_internal.h"
#include "sdk/tunnel/cnem/cnem_tunnel.h"
#include "sdk/tunnel/codec/cnem_frame.h"

// Puts the session id from the tunnel context into a request frame and passes it to the TLS
// channel, returning 0 once the channel accepts it. A null context gives 1 before anything is
// encoded. No sender here touches the tunnel status or waits for a reply; the state machine sets
// the status before it calls for the ACL or the virtual address.
uint32_t CNEM_EncodeVip_Send(CnemCtx *ctx) {
    if (ctx == nullptr) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem send vip request to gateway failed][reason:malloc failed][line:%d]",
                __LINE__);
        return 1;
    }
    const std::vector<uint8_t> frame = CNEM_EncodeVip(ctx->ulSessionId);
    if (CNEM_Tunnel_SendSsl(frame) != 0) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem send vip request to gateway failed][reason:channel send failed]");
        return 1;
    }
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem send vip request to gateway ok]");
    return 0;
}

uint32_t CNEM_EncodeAcl_Send(CnemCtx *ctx) {
    if (ctx == nullptr) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem send acl request to gateway failed][reason:malloc failed][line:%d]",
                __LINE__);
        return 1;
    }
    const std::vector<uint8_t> frame = CNEM_EncodeAcl(ctx->ulSessionId);
    // A failure is only reported upward: on_acl_request leaves it to the channel's reader to
    // decide whether the connection is lost.
    if (CNEM_Tunnel_SendSsl(frame) != 0) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem send acl request to gateway failed][reason:channel send failed]");
        return 1;
    }
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem send acl request to gateway ok]");
    return 0;
}

uint32_t CNEM_EncodeQuit_Send(CnemCtx *ctx) {
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem send quit request begin]");
    if (ctx == nullptr) {
        return 1;
    }
    const std::vector<uint8_t> frame = CNEM_EncodeQuit(ctx->ulSessionId);
    if (CNEM_Tunnel_SendSsl(frame) != 0) {
        // No error is logged here, so a begin line without its ok line marks a quit that failed.
        return 1;
    }
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem send quit request to gateway ok]");
    return 0;
}

uint32_t CNEM_EncodeKeepalive_Send(CnemCtx *ctx) {
    if (ctx == nullptr) {
        return 1;
    }
    const std::vector<uint8_t> frame = CNEM_EncodeKeepalive(ctx->ulSessionId);
    // The channel's result goes back unchanged and unlogged; non-zero means the keepalive was not
    // sent.
    return CNEM_Tunnel_SendSsl(frame);
}
