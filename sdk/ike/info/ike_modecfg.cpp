#include "sdk/ike/info/ike_modecfg.h"

#include <cstring>
#include <span>

#include "platform/bytes/secret_wipe.h"
#include "platform/bytes/byte_io.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/crypto/ike_hash.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/crypto/ike_random.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/info/ike_info.h"
#include "sdk/ike/ipsec_doi/ipsec_doi.h"
#include "sdk/ike/message/ike_attribute.h"
#include "sdk/ike/message/ike_field.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/ipsc_owner.h"

namespace ike {

IKE_MODECFG_ROUTE_S *g_stModeCfgRouteInfo = nullptr;
uint32_t g_ulModeCfgRouteNum = 0;
IKE_MODECFG_BUFF_S g_stIKEModeCfgBuff{nullptr, 0};

namespace {

constexpr uint16_t ATTR_AF = 0x8000;
constexpr uint32_t ATTR_PAYLOAD_HEAD = 8;  // generic header, TYPE, reserved, IDENTIFIER
constexpr uint32_t IDENTIFIER_MASK = 0x3fff;

// The identifier of our request. Its type is always REQUEST: this end
// only ever asks.
uint16_t g_request_id = 0;

const ipsec_step_fn kTransactionSteps[] = {initiator_send_HASH_ATTR, initiator_recv_HASH_ATTR};

IPSEC_SA_S *auth_of(const message *msg) {
    return msg != nullptr && msg->isakmp_sa != nullptr
               ? static_cast<IPSEC_SA_S *>(msg->isakmp_sa->data)
               : nullptr;
}

uint32_t payload_len(const uint8_t *p) {
    return field_get_num(&isakmp_gen_fld[GEN_LENGTH], p);
}

// prf(SKEYID_a, M-ID | ATTRIBUTE payload) into out (hashsize bytes).
int transaction_hash(const message *msg, const hash *h, const uint8_t *attr, uint8_t *out) {
    IPSEC_SA_S *isa = auth_of(msg);
    prf *p =
        prf_alloc(isa->prf_type, isa->hash, isa->skeyid_a, static_cast<uint32_t>(isa->skeyid_len));
    if (p == nullptr) {
        return -1;
    }
    uint8_t digest[HASH_MAX];
    p->Init(p->prfctx);
    p->Update(p->prfctx, msg->exchange->message_id, 4);
    p->Update(p->prfctx, attr, payload_len(attr));
    p->Final(digest, p->prfctx);
    prf_free(p);
    std::memcpy(out, digest, h->hashsize);
    pelk::wipe_secret(digest, sizeof(digest));
    return 0;
}

int accept_any(uint16_t, const uint8_t *, uint16_t, void *) {
    return 0;
}

void free_work_buffer() {
    if (g_stIKEModeCfgBuff.pucBuf != nullptr) {
        std::memset(g_stIKEModeCfgBuff.pucBuf, 0, MODECFG_BUFF_LEN);
        (void)VOS_Free(g_stIKEModeCfgBuff.pucBuf);
    }
    g_stIKEModeCfgBuff.pucBuf = nullptr;
    g_stIKEModeCfgBuff.ulLen = 0;
}

}  // namespace

int IKE_ModeCfg_Request(message *msg) {
    DDM_LOG(kIke, kInfo, "[%lu][Request mode config][start]");
    ipsc::VosPtr<uint8_t> owned(message_buffer_alloc(MODECFG_REQUEST_LEN));
    uint8_t *buf = owned.get();
    if (buf == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Request mode config failed][reason:malloc failed][line:%d]",
                __LINE__);
        return 1;
    }
    std::memset(buf, 0, MODECFG_REQUEST_LEN);
    buf[4] = MODECFG_TYPE_REQUEST;
    // The identifier goes out low byte first.
    buf[6] = static_cast<uint8_t>(g_request_id);
    buf[7] = static_cast<uint8_t>(g_request_id >> 8);
    // The one attribute: 0x7004 in variable form, empty.
    encode_16(buf + 8, MODECFG_ATTR_ROUTES);
    if (message_add_payload(msg, ISAKMP_PAYLOAD_ATTRIBUTE, buf, MODECFG_REQUEST_LEN, true) != 0) {
        DDM_LOG(kIke, kError,
                "[%lu][Request mode config failed][reason:add attribute payload error]");
        return 1;
    }
    (void)owned.release();  // the message's payload now
    DDM_LOG(kIke, kInfo, "[%lu][Request mode config][end]");
    return 0;
}

int IKE_Fill_In_Trasaction_Hash(message *msg) {
    DDM_LOG(kIke, kInfo, "[%lu][Fill in trasaction hash][start]");
    IPSEC_SA_S *isa = auth_of(msg);
    if (isa == nullptr || isa->skeyid_a == nullptr || msg->exchange == nullptr ||
        msg->payloads[ISAKMP_PAYLOAD_HASH].empty() ||
        msg->payloads[ISAKMP_PAYLOAD_ATTRIBUTE].empty()) {
        DDM_LOG(kIke, kError,
                "[%lu][Fill in trasaction hash failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    hash *h = hash_get(isa->hash);
    if (h == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Fill in trasaction hash failed][reason:get hash error]");
        return 1;
    }
    uint8_t *hp = msg->payloads[ISAKMP_PAYLOAD_HASH].front().p;
    if (payload_len(hp) != ISAKMP_GEN_SZ + h->hashsize) {
        DDM_LOG(kIke, kError,
                "[%lu][Fill in trasaction hash failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    if (transaction_hash(msg, h, msg->payloads[ISAKMP_PAYLOAD_ATTRIBUTE].front().p,
                         hp + ISAKMP_GEN_SZ) != 0) {
        DDM_LOG(kIke, kError,
                "[%lu][Fill in trasaction hash failed][reason:malloc failed][line:%d]", __LINE__);
        return 1;
    }
    DDM_LOG(kIke, kInfo, "[%lu][Fill in trasaction hash][end]");
    return 0;
}

int initiator_send_HASH_ATTR(message *msg) {
    DDM_LOG(kIke, kInfo, "[%lu][Send hash and attribute][start]");
    IPSEC_SA_S *isa = auth_of(msg);
    if (isa == nullptr || msg->exchange == nullptr) {
        DDM_LOG(kIke, kError,
                "[%lu][Send hash or attribute failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    g_request_id = static_cast<uint16_t>(sysdep_random() & IDENTIFIER_MASK);
    msg->exchange->flags |= EXCHANGE_FLAG_ENCRYPT;
    hash *h = hash_get(isa->hash);
    if (h == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send hash or attribute failed][reason:get hash error]");
        return -1;
    }
    if (ipsec_add_hash_payload(msg, h->hashsize) == nullptr) {
        DDM_LOG(kIke, kError,
                "[%lu][Send hash or attribute failed][reason:add hash payload error]");
        return -1;
    }
    if (IKE_ModeCfg_Request(msg) != 0) {
        DDM_LOG(kIke, kError,
                "[%lu][Send hash or attribute failed][reason:prepare request mode config error]");
        return -1;
    }
    if (IKE_Fill_In_Trasaction_Hash(msg) != 0) {
        DDM_LOG(kIke, kError,
                "[%lu][Send hash or attribute failed][reason:fill in trasaction hash error]");
        return -1;
    }
    DDM_LOG(kIke, kInfo, "[%lu][Send hash and attribute][end]");
    return 0;
}

int initiator_recv_HASH_ATTR(message *msg) {
    DDM_LOG(kIke, kInfo, "[%lu][Receive hash and attribute][start]");
    IPSEC_SA_S *isa = auth_of(msg);
    if (isa == nullptr || isa->skeyid_a == nullptr || msg->exchange == nullptr ||
        msg->payloads[ISAKMP_PAYLOAD_HASH].empty() ||
        msg->payloads[ISAKMP_PAYLOAD_ATTRIBUTE].empty()) {
        DDM_LOG(kIke, kError,
                "[%lu][Receive hash or attribute failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    hash *h = hash_get(isa->hash);
    if (h == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Receive hash or attribute failed][reason:get hash error]");
        return -1;
    }
    payload &hp = msg->payloads[ISAKMP_PAYLOAD_HASH].front();
    payload &ap = msg->payloads[ISAKMP_PAYLOAD_ATTRIBUTE].front();
    hp.flags |= PL_MARK;
    ap.flags |= PL_MARK;
    // Nothing of the answer is read before its HASH is proven.
    if (payload_len(hp.p) < ISAKMP_GEN_SZ + h->hashsize) {
        DDM_LOG(kIke, kError,
                "[%lu][Receive hash or attribute failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    uint8_t expect[HASH_MAX];
    if (transaction_hash(msg, h, ap.p, expect) != 0) {
        DDM_LOG(kIke, kError,
                "[%lu][Receive hash or attribute failed][reason:malloc failed][line:%d]", __LINE__);
        return -1;
    }
    uint8_t diff = 0;
    for (uint32_t i = 0; i < h->hashsize; i++) {
        diff |= static_cast<uint8_t>(expect[i] ^ hp.p[ISAKMP_GEN_SZ + i]);
    }
    pelk::wipe_secret(expect, sizeof(expect));
    if (diff != 0) {
        DDM_LOG(kIke, kError,
                "[%lu][Receive hash or attribute failed][reason:get HASH from responder doesn't "
                "match]");
        if (exchange_drop_hook != nullptr) {
            exchange_drop_hook(msg, NOTIFY_INVALID_HASH_INFORMATION);
        }
        return -1;
    }
    // We asked (REQUEST): the answer must be a REPLY.
    uint32_t type = field_get_num(&isakmp_attribute_fld[0], ap.p);
    if (type != MODECFG_TYPE_REPLY) {
        DDM_LOG(kIke, kError,
                "[%lu][Receive hash or attribute failed][reason:invalid attribute type or "
                "malformed packet received form peer]");
        return -1;
    }
    if (IKE_ModeCfg_Parse(msg) != 0) {
        DDM_LOG(kIke, kError,
                "[%lu][Receive hash or attribute failed][reason:prepare reply mode config error]");
        return -1;
    }
    DDM_LOG(kIke, kInfo, "[%lu][Receive hash and attribute][end]");
    return 0;
}

int IKE_ModeCfg_Parse(message *msg) {
    DDM_LOG(kIke, kInfo, "[%lu][Reply mode config][start]");
    if (msg == nullptr || msg->payloads[ISAKMP_PAYLOAD_ATTRIBUTE].empty()) {
        DDM_LOG(kIke, kError, "[%lu][Reply mode config failed][reason:invalid len][line:%d]",
                __LINE__);
        return 1;
    }
    const uint8_t *ap = msg->payloads[ISAKMP_PAYLOAD_ATTRIBUTE].front().p;
    uint32_t len = payload_len(ap);
    if (len < ATTR_PAYLOAD_HEAD) {
        DDM_LOG(kIke, kError, "[%lu][Reply mode config failed][reason:invalid len][line:%d]",
                __LINE__);
        return 1;
    }
    if (len == ATTR_PAYLOAD_HEAD + 4) {
        DDM_LOG(kIke, kWarn, "[%lu][Reply mode config][received attributes value is null]");
        return 0;
    }
    if (len == ATTR_PAYLOAD_HEAD) {
        DDM_LOG(kIke, kWarn, "[%lu][Reply mode config][received from the peer no attributes]");
        return 0;
    }
    uint32_t attr_len = len - ATTR_PAYLOAD_HEAD;
    if (attr_len > MODECFG_BUFF_LEN) {
        DDM_LOG(kIke, kError,
                "[%lu][Reply mode config failed][reason:received payload length is greater than "
                "global buffer length]");
        return 1;
    }
    if (g_stIKEModeCfgBuff.pucBuf == nullptr) {
        g_stIKEModeCfgBuff.pucBuf =
            static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, MODECFG_BUFF_LEN));
        if (g_stIKEModeCfgBuff.pucBuf == nullptr) {
            DDM_LOG(kIke, kError, "[%lu][Reply mode config failed][reason:malloc failed][line:%d]",
                    __LINE__);
            return 1;
        }
    }
    std::memset(g_stIKEModeCfgBuff.pucBuf, 0, MODECFG_BUFF_LEN);
    std::memcpy(g_stIKEModeCfgBuff.pucBuf, ap + ATTR_PAYLOAD_HEAD, attr_len);
    g_stIKEModeCfgBuff.ulLen = attr_len;
    int rc = 0;
    if (attribute_map(g_stIKEModeCfgBuff.pucBuf, attr_len, accept_any, nullptr) != 0) {
        DDM_LOG(kIke, kError,
                "[%lu][Reply mode config failed][reason:received payload is malformed]");
        rc = 1;
    } else if (IKE_ModeCfg_Attribute_Map(g_stIKEModeCfgBuff.pucBuf, attr_len) != 0) {
        DDM_LOG(kIke, kError,
                "[%lu][Reply mode config failed][reason:received malformed attribute payload]");
        rc = 1;
    } else {
        DDM_LOG(kIke, kInfo, "[%lu][Reply mode config][end]");
    }
    free_work_buffer();
    return rc;
}

int IKE_ModeCfg_Attribute_Map(const uint8_t *attributes, uint32_t length) {
    pelk::ByteReader r(attributes, length);
    while (!r.empty()) {
        uint16_t type = 0;
        if (r.remaining() < 4 || !r.read_u16be(type)) {
            DDM_LOG(kIke, kError, "[%lu][Get attribute failed][reason:invalid attribute size]");
            return 1;
        }
        std::span<const uint8_t> value;
        if ((type & ATTR_AF) != 0) {
            // Basic form: the value sits where a length would.
            if (!r.read_span(2, value)) {
                return 1;  // cannot happen: 4 bytes were left
            }
        } else {
            uint16_t vlen = 0;
            if (!r.read_u16be(vlen) || !r.read_span(vlen, value)) {
                DDM_LOG(kIke, kError,
                        "[%lu][Get attribute failed][reason:invalid attribute length]");
                return 1;
            }
        }
        if (IKE_ModeCfg_Attribute_Process(static_cast<uint16_t>(type & ~ATTR_AF), value.data(),
                                          static_cast<uint32_t>(value.size())) != 0) {
            DDM_LOG(kIke, kError, "[%lu][Get attribute failed][reason:save reply attribute error]");
            return 1;
        }
    }
    return 0;
}

int IKE_ModeCfg_Attribute_Process(uint16_t type, const uint8_t *value, uint32_t length) {
    if (type != MODECFG_ATTR_ROUTES) {
        DDM_LOG(kIke, kWarn, "[%lu][Save reply attribute][invalid attribute type]");
        return 0;
    }
    if (length == 0) {
        return 0;
    }
    if (length % MODECFG_ROUTE_ENTRY_LEN != 0 || value == nullptr) {
        DDM_LOG(kIke, kError,
                "[%lu][Save reply attribute failed][reason:invalid ACL attribute length]");
        return 1;
    }
    uint32_t count = length / MODECFG_ROUTE_ENTRY_LEN;
    if (count > MODECFG_ROUTE_MAX) {
        count = MODECFG_ROUTE_MAX;
    }
    ipsc::VosPtr<IKE_MODECFG_ROUTE_S> owned(static_cast<IKE_MODECFG_ROUTE_S *>(
        VOS_Malloc(IKE_MEM_MID, count * sizeof(IKE_MODECFG_ROUTE_S))));
    IKE_MODECFG_ROUTE_S *routes = owned.get();
    if (routes == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Save reply attribute failed][reason:malloc failed][line:%d]",
                __LINE__);
        return 1;
    }
    pelk::ByteReader r(value, length);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t addr = 0;
        uint32_t mask = 0;
        // Address and mask stay in network order, as they lie.
        if (!r.read_bytes(&addr, 4) || !r.read_bytes(&mask, 4) || !r.skip(6)) {
            return 1;  // cannot happen: the entries were counted from the length
        }
        routes[i] = IKE_MODECFG_ROUTE_S{addr & mask, mask};
    }
    IKE_ModeCfg_FreeRoutes();
    g_stModeCfgRouteInfo = owned.release();
    g_ulModeCfgRouteNum = count;
    return 0;
}

void IKE_ModeCfg_FreeRoutes() {
    if (g_stModeCfgRouteInfo != nullptr) {
        (void)VOS_Free(g_stModeCfgRouteInfo);
    }
    g_stModeCfgRouteInfo = nullptr;
    g_ulModeCfgRouteNum = 0;
}

void modecfg_init() {
    ike_transaction_mode_initiator = ipsec_step_table{kTransactionSteps, 2};
}

}  // namespace ike
