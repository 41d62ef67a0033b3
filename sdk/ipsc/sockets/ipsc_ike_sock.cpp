/*
 * Runs the IKE task's two UDP sockets and sorts what arrives on them. For each socket that is
 * switched on, the start creates it, connects it and binds its channel to a receive callback. An
 * event then runs from the callback to the matching handler, and from there through
 * g_stIPSCCOMMSockInterface to the IKE or to the IPsec data plane. The callbacks receive into a
 * stack buffer, so the handlers pass on copies, which belong to the receiver once its entry has
 * been called.
 */
#include "sdk/ipsc/sockets/ipsc_ike_sock.h"

#include <cstring>

#include "platform/bytes/secret_wipe.h"
#include "platform/compat/vos_sock.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/core/cswm/cswm.h"
#include "sdk/core/tskm/tskm.h"
#include "sdk/ike/base/ike_cfg.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/module/ike_module.h"
#include "sdk/ipsc_base/base/ipsc_config.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/mbuf/in_cksum.h"
#include "sdk/ipsc_base/mbuf/mbuf.h"

namespace {

// The receive buffer is one byte longer than the largest datagram so that a
// longer one shows instead of being cut to 2048 bytes.
constexpr uint32_t IKE_RECV_MAX = 2048;  // the IKE's largest datagram
constexpr uint32_t IKE_RECV_BUF = IKE_RECV_MAX + 1;
constexpr uint32_t IKE_NON_ESP_MARKER_LEN = 4;
constexpr uint32_t IPV4_HDR_LEN = 20;
constexpr uint8_t IPV4_TTL = 127;
constexpr uint8_t IPPROTO_ESP_NUM = 50;
constexpr uint64_t ESP_MBUF_HEADROOM = 32;
constexpr uint64_t IP_ID_START = 1000;

// Counts in 64 bits, but only the low 16 bits reach the packet.
uint64_t g_ip_id = IP_ID_START;

// Returns 0 when the message was taken, 1 when there is no receiver or it refused, and 2 when
// memory ran out, so that each handler can log that case in its own words and return 1. The copy
// is freed here only if no entry is set; after the call it is the receiver's.
uint32_t ike_data_up(const uint8_t *data, uint32_t len) {
    auto *buf = static_cast<uint8_t *>(VOS_Malloc(ike::IKE_MEM_MID, len));
    if (buf == nullptr) {
        return 2;
    }
    std::memcpy(buf, data, len);
    if (g_stIPSCCOMMSockInterface.pfIkeDataUp == nullptr) {
        (void)VOS_Free(buf);
        return 1;
    }
    return g_stIPSCCOMMSockInterface.pfIkeDataUp(buf, len) == 0 ? 0 : 1;
}

// RFC 3948 3.1: a UDP-encapsulated ESP packet becomes the IPv4 packet it
// would have been without the UDP head, from the peer to us.
uint32_t esp_data_up(const uint8_t *data, uint32_t len, const IPSC_SockInfo *record) {
    // The handler admits at most 2048 bytes, so the total is at most 2068 and fits the 16-bit
    // length field: 100 bytes of ESP give 120, written as 00 78.
    uint32_t total = IPV4_HDR_LEN + len;
    auto *pkt = static_cast<uint8_t *>(VOS_Malloc(ike::IKE_MEM_MID, total));
    if (pkt == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][IKE_NAT Handler failed][reason:malloc failed][line:%d]",
                __LINE__);
        return 1;
    }
    // Leaves the fragment field zero, and also the checksum field, which must be zero when the sum
    // is taken below.
    std::memset(pkt, 0, IPV4_HDR_LEN);
    pkt[0] = 0x45;
    pkt[2] = static_cast<uint8_t>(total >> 8);
    pkt[3] = static_cast<uint8_t>(total);
    pkt[4] = static_cast<uint8_t>(g_ip_id >> 8);
    pkt[5] = static_cast<uint8_t>(g_ip_id);
    // Skips an identification of 0 when the low 16 bits wrap: after 65535 the counter reaches
    // 65536 and moves on to 65537, which is written as 1.
    g_ip_id++;
    if ((g_ip_id & 0xffff) == 0) {
        g_ip_id++;
    }
    pkt[8] = IPV4_TTL;
    pkt[9] = IPPROTO_ESP_NUM;
    // The record keeps its addresses in network order, so they are copied without conversion: the
    // peer as source, the local address as destination.
    std::memcpy(pkt + 12, &record->stPeer.uiAddr, 4);
    std::memcpy(pkt + 16, &record->stLocal.uiAddr, 4);
    std::memcpy(pkt + IPV4_HDR_LEN, data, len);
    // The mbuf gets its own copy, which is why pkt can be freed before the result is checked.
    MBUF *m = MBUF_CreateByCopyBuffer(ESP_MBUF_HEADROOM, total, pkt, MBUF_TYPE_DATA, IPSC_SOCK_MID);
    (void)VOS_Free(pkt);
    if (m == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][IKE_NAT Handler failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    // Covers the 20-byte head only and is written straight into the first data block at offset 10,
    // the checksum field.
    uint16_t sum = IN_Cksum(m, IPV4_HDR_LEN);
    std::memcpy(m->stDataBlockDescriptor.pucData + 10, &sum, 2);
    // Without a data plane the mbuf is still ours and has to be destroyed; once the entry is
    // called, it no longer is.
    if (g_stIPSCCOMMSockInterface.pfIpsecDataUp == nullptr) {
        DDM_LOG(kIke, kWarn, "[%lu][IKE_NAT Handler][no IPsec data plane, ESP dropped]");
        (void)MBUF_Destroy(m);
        return 1;
    }
    return g_stIPSCCOMMSockInterface.pfIpsecDataUp(m, IPV4_HDR_LEN) == 0 ? 0 : 1;
}

// Binds the socket's channel for receive events; the descriptor and the
// error for the log line when it fails.
uint32_t bind_channel(IPSC_SockInfo *record, cswm_channel_cb cb, int32_t *fd, int32_t *err) {
    const IPSC_NETC_OPS_S &ops = IPSC_COMM_GetNetcOps();
    *fd = -1;
    *err = 0;
    // Refused here, the caller logs descriptor -1 and error 0, which tells a missing socket or
    // operation from a bind that failed.
    if (record->pstSock == nullptr || ops.pfChannel == nullptr || ops.pfGetFd == nullptr) {
        return 1;
    }
    *fd = ops.pfGetFd(record->pstSock);
    // The record is the callback's user data and comes back with every event, so it must outlive
    // the binding; the callers pass globals.
    if (g_pfIPSCChannelBind(ops.pfChannel(record->pstSock), CSWM_EV_READ, CSWM_DELIVER_LOOP, cb,
                            record) < 0) {
        *err = VOS_GetSocketError();
        return 1;
    }
    return 0;
}

}  // namespace

void IKE_NATSock_ResetIpId() {
    g_ip_id = IP_ID_START;
}

// Needs the socket that IPSC_COMM_InitUDP put into the record; without it the bind is refused.
uint32_t IKE_Sock_RecvCbInit() {
    int32_t fd = 0;
    int32_t err = 0;
    if (bind_channel(&g_stIKESockinfo, IKE_Sock_RecvCB, &fd, &err) != 0) {
        DDM_LOG(kIke, kError,
                "[%lu][Init receive IKE Cb failed][reason: task %u, channel(%d) bind error %d]",
                static_cast<unsigned>(SADP_Task_Self()), static_cast<int>(fd),
                static_cast<int>(err));
        return 1;
    }
    return 0;
}

uint32_t IKE_NATSock_RecvCbInit() {
    int32_t fd = 0;
    int32_t err = 0;
    if (bind_channel(&g_stIKENATSockinfo, IKE_NATSock_RecvCB, &fd, &err) != 0) {
        DDM_LOG(kIke, kError,
                "[%lu][Init receive IKE_NAT Cb failed][reason: task %u,channel(%d) bind error %d]",
                static_cast<unsigned>(SADP_Task_Self()), static_cast<int>(fd),
                static_cast<int>(err));
        return 1;
    }
    return 0;
}

// A failing step returns at once and leaves what was opened before it. IKE_TaskRun_UnInit does the
// cleanup and copes with sockets that were never made.
uint32_t IKE_TaskRun_Init() {
    if (ike::IKE_AddrInterfaceInit() != 0) {
        DDM_LOG(kIke, kError,
                "[%lu][IKE Address interface init failed][reason:send running  notify error]");
        DDM_LOG(kIke, kError, "[%lu][Init IKE task failed][reason:init interface address error]");
        return 1;
    }
    // Only the value 1 turns a socket on. With both switches off the start succeeds without any
    // socket.
    if (g_pstSocketCfg->uiIkeSwitch == 1) {
        if (IPSC_COMM_InitUDP(&g_stIKESockinfo, IPSC_SOCK_IKE) != 0) {
            DDM_LOG(kIke, kError, "[%lu][Init IKE task failed][reason:IKE init UDP error]");
            return 1;
        }
        // Looks the socket up by its flag, in the record the previous step filled, so the two
        // cannot change places.
        if (IPSC_COMM_ConnSetopt(IPSC_SOCK_IKE) != 0) {
            DDM_LOG(kIke, kError, "[%lu][Init IKE task failed][reason:IKE conect set opt error]");
            return 1;
        }
        if (IKE_Sock_RecvCbInit() != 0) {
            DDM_LOG(kIke, kError, "[%lu][Init IKE task failed][reason:init receive IKE Cb error]");
            return 1;
        }
    }
    if (g_pstSocketCfg->uiIkeNatSwitch == 1) {
        if (IPSC_COMM_InitUDP(&g_stIKENATSockinfo, IPSC_SOCK_IKE_NAT) != 0) {
            DDM_LOG(kIke, kError, "[%lu][Init IKE task failed][reason:init IKE_NAT UDP error]");
            return 1;
        }
        if (IPSC_COMM_ConnSetopt(IPSC_SOCK_IKE_NAT) != 0) {
            DDM_LOG(kIke, kError,
                    "[%lu][Init IKE task failed][reason:IKE_NAT conect set opt error]");
            return 1;
        }
        if (IKE_NATSock_RecvCbInit() != 0) {
            DDM_LOG(kIke, kError,
                    "[%lu][Init IKE task failed][reason:init receive IKE_NAT Cb error]");
            return 1;
        }
    }
    return 0;
}

// The sockets are closed before the IKE behind them is released, and the configuration is wiped
// last, when the release no longer needs it.
void IKE_TaskRun_UnInit() {
    DDM_LOG(kIpsc, kInfo, "[%lu][Uninit IKE task][start]");
    IPSC_COMM_CloseSock(&g_stIKENATSockinfo);
    IPSC_COMM_CloseSock(&g_stIKESockinfo);
    (void)ike::IKE_Release();
    pelk::wipe_secret(&ike::g_stIKECfg, sizeof(ike::g_stIKECfg));
}

uint32_t IKE_Sock_Handler(const uint8_t *data, int32_t len, IPSC_SockInfo *record) {
    if (data == nullptr || len <= 0 || record == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][IKE Handler failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    // The cast is sound because lengths of 0 and below have already been turned away.
    if (static_cast<uint32_t>(len) > IKE_RECV_MAX) {
        DDM_LOG(kIke, kError, "[%lu][IKE Handler failed][reason:datagram over %u bytes]",
                IKE_RECV_MAX);
        return 1;
    }
    uint32_t rc = ike_data_up(data, static_cast<uint32_t>(len));
    if (rc == 2) {
        DDM_LOG(kIke, kError, "[%lu][IKE Handler failed][reason:malloc failed][line:%d]", __LINE__);
        return 1;
    }
    return rc;
}

// Chooses by the first four bytes. Four zero bytes followed by 28 more send those 28 to the IKE;
// anything else at the front is taken as an ESP SPI, and the whole datagram goes to esp_data_up.
uint32_t IKE_NATSock_Handler(const uint8_t *data, int32_t len, IPSC_SockInfo *record) {
    if (data == nullptr || len <= 0 || record == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][IKE_NAT Handler failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    if (static_cast<uint32_t>(len) > IKE_RECV_MAX) {
        DDM_LOG(kIke, kError, "[%lu][IKE_NAT Handler failed][reason:datagram over %u bytes]",
                IKE_RECV_MAX);
        return 1;
    }
    // A datagram shorter than the marker reads its missing bytes as zero.
    uint8_t word[IKE_NON_ESP_MARKER_LEN] = {};
    // Copies no more than was received, so three zero bytes also compare equal to the marker and
    // are then refused by the length check.
    std::memcpy(word, data, static_cast<uint32_t>(len) < sizeof(word) ? len : sizeof(word));
    static const uint8_t marker[IKE_NON_ESP_MARKER_LEN] = {};
    if (std::memcmp(word, marker, sizeof(word)) == 0) {
        if (static_cast<uint32_t>(len) <= IKE_NON_ESP_MARKER_LEN) {
            return 1;  // the marker alone carries no IKE message
        }
        uint32_t rc = ike_data_up(data + IKE_NON_ESP_MARKER_LEN,
                                  static_cast<uint32_t>(len) - IKE_NON_ESP_MARKER_LEN);
        if (rc == 2) {
            DDM_LOG(kIke, kError, "[%lu][IKE_NAT Handler failed][reason:malloc failed][line:%d]",
                    __LINE__);
            return 1;
        }
        return rc;
    }
    return esp_data_up(data, static_cast<uint32_t>(len), record);
}

// Returns 0 whatever happens; a datagram the handler refused shows up only in the log.
int32_t IKE_Sock_RecvCB(uint32_t chid, uint32_t events, void *record) {
    (void)events;
    uint8_t buf[IKE_RECV_BUF];
    // Asking for one byte more than the limit lets a 2049-byte result reach the handler's size
    // check.
    int32_t n = g_pfIPSCChannelRecv(chid, buf, sizeof(buf));
    if (n <= 0) {
        return 0;  // an empty datagram carries no IKE message
    }
    if (IKE_Sock_Handler(buf, n, static_cast<IPSC_SockInfo *>(record)) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Receive IKE CB failed][reason:sock handler error]");
    }
    return 0;
}

int32_t IKE_NATSock_RecvCB(uint32_t chid, uint32_t events, void *record) {
    (void)events;
    uint8_t buf[IKE_RECV_BUF];
    std::memset(buf, 0, sizeof(buf));
    int32_t n = g_pfIPSCChannelRecv(chid, buf, sizeof(buf));
    if (n < 0) {
        DDM_LOG(kIke, kError, "[%lu][Receive IKE_NAT CB failed][error: %d]",
                static_cast<int>(VOS_GetSocketError()));
        return 0;
    }
    // Kept apart from the error case above, so an empty datagram leaves no log line.
    if (n == 0) {
        return 0;  // an empty datagram carries neither IKE nor ESP
    }
    if (IKE_NATSock_Handler(buf, n, static_cast<IPSC_SockInfo *>(record)) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Receive IKE_NAT CB failed][reason:sock handler error]");
    }
    return 0;
}

namespace {

uint32_t ike_data_up_entry(uint8_t *data, uint32_t len) {
    return ike::IKE_ProcessDataUp(data, len);
}

}  // namespace

// Sets a single entry of the dispatch table. IPSC_COMM_SockRecvInterfaceInit replaces the whole
// table, so calling it afterwards with an empty IKE entry would undo this.
void IPSC_COMM_RegisterIke() {
    ike::IKE_SetOuterEntries(IPSC_SendPacket, nullptr);
    g_stIPSCCOMMSockInterface.pfIkeDataUp = ike_data_up_entry;
}
