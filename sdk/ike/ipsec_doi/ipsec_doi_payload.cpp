// The payload helpers of the IPsec DOI: SA attributes and transforms, the
// KE payload, keying-material lengths, ID payloads and HASH payloads.
#include <cstring>

#include "platform/bytes/secret_wipe.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/base/ike_log.h"
#include "sdk/ike/crypto/ike_crypto.h"
#include "sdk/ike/crypto/ike_hash.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/dh/ike_dh.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/ipsec_doi/ipsec_doi.h"
#include "sdk/ike/message/ike_attribute.h"
#include "sdk/ike/message/ike_field.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/transport/ike_transport.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/ipsc_owner.h"

namespace ike {

namespace {

// Phase-1 attribute classes (RFC 2409 appendix A).
enum : uint16_t {
    IKE_ATTR_ENCRYPTION_ALGORITHM = 1,
    IKE_ATTR_HASH_ALGORITHM = 2,
    IKE_ATTR_AUTHENTICATION_METHOD = 3,
    IKE_ATTR_GROUP_DESCRIPTION = 4,
    IKE_ATTR_LIFE_TYPE = 11,
    IKE_ATTR_LIFE_DURATION = 12,
    IKE_ATTR_KEY_LENGTH = 14,
};
// IPsec attribute classes (RFC 2407 4.5).
enum : uint16_t {
    IPSEC_ATTR_SA_LIFE_TYPE = 1,
    IPSEC_ATTR_SA_LIFE_DURATION = 2,
    IPSEC_ATTR_GROUP_DESCRIPTION = 3,
    IPSEC_ATTR_ENCAPSULATION_MODE = 4,
    IPSEC_ATTR_AUTHENTICATION_ALGORITHM = 5,
    IPSEC_ATTR_KEY_LENGTH = 6,
    IPSEC_ATTR_KEY_ROUNDS = 7,
};
constexpr uint32_t LIFE_SECONDS = 1;
constexpr uint32_t LIFE_KILOBYTES = 2;
// An ISAKMP SA's lifetime unless its transform says otherwise (RFC 2407
// 4.5: 28800 s when no life attribute is given).
constexpr uint64_t IKE_DEFAULT_LIFETIME = 28800;
constexpr uint32_t TRANSFORM_HDR_SZ = 8;

uint32_t g_life_type = 0;

void set_duration(sa *s, const uint8_t *value, uint16_t len) {
    uint64_t v = 0;
    if (len == 2) {
        v = decode_16(value);
    } else if (len == 4) {
        v = decode_32(value);
    } else {
        return;
    }
    if (g_life_type == LIFE_SECONDS) {
        s->seconds = v;
    } else if (g_life_type == LIFE_KILOBYTES) {
        s->kilobytes = v;
    }
}

uint32_t hash_id_of(uint16_t value) {
    switch (value) {
        case 1:
            return HASH_MD5;
        case 2:
            return HASH_SHA1;
        case 4:
            return HASH_SHA2_256;
        case 6:
            return HASH_SHA2_512;
        default:
            return 0;
    }
}

int decode_phase1(uint16_t type, uint16_t value, exchange *ex, IPSEC_EXCH_S *ie) {
    switch (type) {
        case IKE_ATTR_ENCRYPTION_ALGORITHM:
            ex->crypto = crypto_get(value);
            break;
        case IKE_ATTR_HASH_ALGORITHM: {
            uint32_t id = hash_id_of(value);
            ie->hash_xf = id != 0 ? hash_get(id) : nullptr;
            break;
        }
        case IKE_ATTR_AUTHENTICATION_METHOD:
            ie->auth =
                g_stIpsecDoiHooks.auth_get != nullptr ? g_stIpsecDoiHooks.auth_get(value) : nullptr;
            break;
        case IKE_ATTR_GROUP_DESCRIPTION:
            if (ie->grp == nullptr) {
                ie->grp = group_get(value);
                if (ie->grp == nullptr) {
                    DDM_LOG(kIke, kError, "[%lu][Decode attribute failed][reason:get group error]");
                    return -1;
                }
            }
            break;
        case IKE_ATTR_KEY_LENGTH:
            ex->key_length = static_cast<uint16_t>(value / 8);
            break;
        default:
            break;
    }
    return 0;
}

int decode_ipsec(uint16_t type, uint16_t value, const IPSEC_DECODE_ARG_S *arg) {
    if (type == IPSEC_ATTR_GROUP_DESCRIPTION) {
        auto *isa = static_cast<IPSEC_SA_S *>(arg->sa_rec->data);
        if (isa == nullptr) {
            log_invalid_parameter("Decode attribute", __LINE__);
            return -1;
        }
        isa->group_desc = value;
        return 0;
    }
    if (type < IPSEC_ATTR_ENCAPSULATION_MODE || type > IPSEC_ATTR_KEY_ROUNDS) {
        return 0;
    }
    IPSEC_PROTO_S *ip =
        arg->proto_rec != nullptr ? static_cast<IPSEC_PROTO_S *>(arg->proto_rec->data) : nullptr;
    if (ip == nullptr) {
        log_invalid_parameter("Decode attribute", __LINE__);
        return -1;
    }
    switch (type) {
        case IPSEC_ATTR_ENCAPSULATION_MODE:
            ip->encap_mode = value;
            break;
        case IPSEC_ATTR_AUTHENTICATION_ALGORITHM:
            ip->auth = value;
            break;
        case IPSEC_ATTR_KEY_LENGTH:
            ip->keylen = value;
            break;
        default:
            ip->keyrounds = value;
            break;
    }
    return 0;
}

}  // namespace

uint32_t ipsec_decode_life_type() {
    return g_life_type;
}

int ipsec_decode_attribute(uint16_t type, const uint8_t *value, uint16_t len, void *argp) {
    DDM_LOG(kIke, kDebug, "[%lu][Decode attribute][start, type %d]", static_cast<int>(type));
    auto *arg = static_cast<IPSEC_DECODE_ARG_S *>(argp);
    if (arg == nullptr || arg->msg == nullptr || arg->sa_rec == nullptr ||
        arg->msg->exchange == nullptr || value == nullptr) {
        log_invalid_parameter("Decode attribute", __LINE__);
        return -1;
    }
    exchange *ex = arg->msg->exchange;
    DDM_LOG(kIke, kDebug, "[%lu][Decode attribute][start, phase%d]", static_cast<int>(ex->phase));
    bool life_type = ex->phase == 1 ? type == IKE_ATTR_LIFE_TYPE : type == IPSEC_ATTR_SA_LIFE_TYPE;
    bool duration =
        ex->phase == 1 ? type == IKE_ATTR_LIFE_DURATION : type == IPSEC_ATTR_SA_LIFE_DURATION;
    if (duration) {
        set_duration(arg->sa_rec, value, len);
        g_life_type = 0;
        return 0;
    }
    bool read =
        ex->phase == 1
            ? (type >= IKE_ATTR_ENCRYPTION_ALGORITHM && type <= IKE_ATTR_GROUP_DESCRIPTION) ||
                  type == IKE_ATTR_LIFE_TYPE || type == IKE_ATTR_KEY_LENGTH
            : type == IPSEC_ATTR_SA_LIFE_TYPE ||
                  (type >= IPSEC_ATTR_GROUP_DESCRIPTION && type <= IPSEC_ATTR_KEY_ROUNDS);
    if (!read) {
        g_life_type = 0;
        return 0;
    }
    // The classes read here carry a 16-bit value: a variable attribute of
    // another length is refused rather than read past its end.
    if (len != 2) {
        g_life_type = 0;
        log_invalid_parameter("Decode attribute", __LINE__);
        return -1;
    }
    uint16_t v = decode_16(value);
    if (life_type) {
        g_life_type = v;
        return 0;
    }
    g_life_type = 0;
    int rc = 0;
    if (ex->phase == 1) {
        auto *ie = static_cast<IPSEC_EXCH_S *>(ex->data);
        if (ie == nullptr) {
            log_invalid_parameter("Decode attribute", __LINE__);
            return -1;
        }
        rc = decode_phase1(type, v, ex, ie);
    } else {
        rc = decode_ipsec(type, v, arg);
    }
    if (rc != 0) {
        return rc;
    }
    DDM_LOG(kIke, kDebug, "[%lu][Decode attribute][End, type %d]", static_cast<int>(type));
    return 0;
}

int ipsec_decode_transform(message *msg, sa *s, proto *p, payload *xf) {
    if (msg == nullptr || msg->exchange == nullptr || msg->exchange->data == nullptr ||
        s == nullptr || xf == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Decode transform failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    DDM_LOG(kIke, kDebug, "[%lu][Decode transform][begin]");
    DDM_LOG(kIke, kDebug, "[%lu][Decode transform][chosen %d]",
            static_cast<int>(field_get_num(&isakmp_transform_fld[0], xf->p)));
    if (s->phase == 1) {
        s->seconds = IKE_DEFAULT_LIFETIME;
    }
    uint32_t len = field_get_num(&isakmp_gen_fld[GEN_LENGTH], xf->p);
    if (len == 0 || len < TRANSFORM_HDR_SZ) {
        DDM_LOG(kIke, kError, "[%lu][Decode transform failed][reason:len error][line:%d]",
                __LINE__);
        return -1;
    }
    IPSEC_DECODE_ARG_S arg{msg, s, p};
    g_life_type = 0;
    if (attribute_map(xf->p + TRANSFORM_HDR_SZ, len - TRANSFORM_HDR_SZ, ipsec_decode_attribute,
                      &arg) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Decode transform failed][reason:deal attribute map error]");
        return -1;
    }
    DDM_LOG(kIke, kDebug, "[%lu][Decode transform][deal attribute map success]");
    return 0;
}

int ipsec_gen_g_x(message *msg) {
    exchange *ex = msg != nullptr ? msg->exchange : nullptr;
    auto *ie = ex != nullptr ? static_cast<IPSEC_EXCH_S *>(ex->data) : nullptr;
    if (ie == nullptr || ie->grp == nullptr || ie->g_x_len == 0) {
        DDM_LOG(kIke, kError, "[%lu][Generate gx failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    uint32_t size = ie->g_x_len + ISAKMP_GEN_SZ;
    ipsc::VosPtr<uint8_t> buf_owner(message_buffer_alloc(size));
    uint8_t *buf = buf_owner.get();
    if (buf == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Generate gx failed][reason:malloc failed][line:%d]", __LINE__);
        return -1;
    }
    if (message_add_payload(msg, ISAKMP_PAYLOAD_KEY_EXCH, buf, size, true) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Generate gx failed][reason:add payload error]");
        return -1;
    }
    (void)buf_owner.release();  // the message's payload now
    if (dh_create_exchange(ie->grp, buf + ISAKMP_GEN_SZ, ie->g_x_len) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Generate g^x failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    uint8_t *&own = ex->initiator ? ie->g_xi : ie->g_xr;
    auto *copy = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, ie->g_x_len));
    if (copy == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Generate g^x failed][reason:malloc failed][line:%d]",
                __LINE__);
        return -1;
    }
    std::memcpy(copy, buf + ISAKMP_GEN_SZ, ie->g_x_len);
    if (own != nullptr) {
        (void)VOS_Free(own);
    }
    own = copy;
    log_debug("generate g^x%c", ex->initiator ? 'i' : 'r');
    return 0;
}

int ipsec_save_g_x(message *msg) {
    exchange *ex = msg != nullptr ? msg->exchange : nullptr;
    auto *ie = ex != nullptr ? static_cast<IPSEC_EXCH_S *>(ex->data) : nullptr;
    if (ie == nullptr || ie->grp == nullptr) {
        log_invalid_parameter("Save gx", __LINE__);
        return -1;
    }
    if (msg->payloads[ISAKMP_PAYLOAD_KEY_EXCH].empty()) {
        if (exchange_drop_hook != nullptr) {
            exchange_drop_hook(msg, ISAKMP_NOTIFY_INVALID_KEY_INFORMATION);
        }
        return -1;
    }
    payload &ke = msg->payloads[ISAKMP_PAYLOAD_KEY_EXCH].front();
    ke.flags |= PL_MARK;
    uint32_t len = field_get_num(&isakmp_gen_fld[GEN_LENGTH], ke.p);
    if (len == 0) {
        DDM_LOG(kIke, kError, "[%lu][Save gx failed][reason:len error]");
        return -1;
    }
    uint32_t gx_len = len > ISAKMP_GEN_SZ ? len - ISAKMP_GEN_SZ : 0;
    if (gx_len != dh_getlen(ie->grp)) {
        DDM_LOG(kIke, kError, "[%lu][Save gx failed][reason:get gx len error]");
        if (exchange_drop_hook != nullptr) {
            exchange_drop_hook(msg, ISAKMP_NOTIFY_PAYLOAD_MALFORMED);
        }
        return -1;
    }
    auto *copy = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, gx_len));
    if (copy == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Save gx failed][reason:malloc failed][line:%d]", __LINE__);
        return -1;
    }
    std::memcpy(copy, ke.p + ISAKMP_GEN_SZ, gx_len);
    ie->g_x_len = gx_len;
    uint8_t *&peer = ex->initiator ? ie->g_xr : ie->g_xi;
    if (peer != nullptr) {
        (void)VOS_Free(peer);
    }
    peer = copy;
    return 0;
}

size_t ipsec_esp_enckeylength(const proto *p) {
    auto *ip = p != nullptr ? static_cast<const IPSEC_PROTO_S *>(p->data) : nullptr;
    if (ip == nullptr) {
        log_invalid_parameter("ESP Encrypt key length", __LINE__);
        return 0;
    }
    switch (p->id) {
        case 1:
        case 2:
        case 9:
            return 8;
        case 3:
        case 14:
            return 24;
        case 6:
        case 12:
            return ip->keylen != 0 ? ip->keylen / 8u : 16;
        case 11:
            return 0;
        case 15:
        case 249:
            return 16;
        default:
            return ip->keylen / 8u;
    }
}

size_t ipsec_esp_authkeylength(const proto *p) {
    auto *ip = p != nullptr ? static_cast<const IPSEC_PROTO_S *>(p->data) : nullptr;
    if (ip == nullptr) {
        log_invalid_parameter("ESP Auth key length", __LINE__);
        return 0;
    }
    switch (ip->auth) {
        case 1:
            return 16;
        case 2:
            return 20;
        case 5:
            return 32;
        case 7:
            return 64;
        default:
            return 0;
    }
}

size_t ipsec_ah_keylength(const proto *p) {
    if (p == nullptr) {
        log_invalid_parameter("AH Auth key length", __LINE__);
        return 0;
    }
    return p->id == 2 ? 16 : p->id == 3 ? 20 : 0;
}

size_t ipsec_keymat_length(const proto *p) {
    if (p == nullptr) {
        log_invalid_parameter("Key mat length", __LINE__);
        return 0;
    }
    if (p->proto == IPSEC_PROTO_IPSEC_AH) {
        return ipsec_ah_keylength(p);
    }
    if (p->proto == IPSEC_PROTO_IPSEC_ESP) {
        return ipsec_esp_enckeylength(p) + ipsec_esp_authkeylength(p);
    }
    return 0;
}

uint8_t *ipsec_build_id(uint8_t id_type, const IKE_MAP_SEL_S *sel, size_t *sz) {
    if (sel == nullptr || sz == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Build id failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return nullptr;
    }
    size_t size = 8;
    if (id_type == IPSEC_ID_IPV4_ADDR) {
        size += 4;
    } else if (id_type == IPSEC_ID_IPV4_ADDR_SUBNET) {
        size += 8;
    }
    uint8_t *buf = message_buffer_alloc(static_cast<uint32_t>(size));
    if (buf == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Build id failed][reason:malloc failed][line:%d]", __LINE__);
        return nullptr;
    }
    std::memset(buf, 0, size);
    buf[4] = id_type;
    buf[5] = sel->ucProto;
    std::memcpy(buf + 6, &sel->usPort, 2);  // already network order
    // The selector keeps addresses in network order: their bytes go out as
    // they lie.
    auto put_addr = [](uint8_t *at, uint64_t v) {
        auto a = static_cast<uint32_t>(v);
        std::memcpy(at, &a, 4);
    };
    if (id_type == IPSEC_ID_IPV4_ADDR || id_type == IPSEC_ID_IPV4_ADDR_SUBNET) {
        put_addr(buf + 8, sel->ulAddr);
    }
    if (id_type == IPSEC_ID_IPV4_ADDR_SUBNET) {
        put_addr(buf + 12, sel->ulMask);
    }
    *sz = size;
    return buf;
}

uint8_t *ipsec_add_hash_payload(message *msg, size_t hashsize) {
    if (msg == nullptr || hashsize == 0 || hashsize > HASH_MAX) {
        DDM_LOG(kIke, kError, "[%lu][Add hash payload failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return nullptr;
    }
    auto size = static_cast<uint32_t>(hashsize + ISAKMP_GEN_SZ);
    ipsc::VosPtr<uint8_t> buf_owner(message_buffer_alloc(size));
    uint8_t *buf = buf_owner.get();
    if (buf != nullptr) {
        std::memset(buf, 0, size);
    }
    if (buf == nullptr || message_add_payload(msg, ISAKMP_PAYLOAD_HASH, buf, size, true) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Add hash payload failed][reason:malloc failed][line:%d]",
                __LINE__);
        return nullptr;
    }
    (void)buf_owner.release();  // the message's payload now
    return buf;
}

namespace {

// prf(SKEYID_a, [M-ID |] parts from first on) into the first HASH payload.
int fill_hash(message *msg, bool with_msgid, uint32_t first, const char *what) {
    sa *isakmp = msg != nullptr ? msg->isakmp_sa : nullptr;
    auto *isa = isakmp != nullptr ? static_cast<IPSEC_SA_S *>(isakmp->data) : nullptr;
    if (isa == nullptr || msg->exchange == nullptr || msg->payloads[ISAKMP_PAYLOAD_HASH].empty()) {
        DDM_LOG(kIke, kError, "[%lu][%s failed][reason:invalid parameter][line:%d]", what,
                __LINE__);
        return -1;
    }
    hash *h = hash_get(isa->hash);
    if (h == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][%s failed][reason:hash get failed][line:%d]", what, __LINE__);
        return -1;
    }
    // Without SKEYID_a no HASH can be computed: such a message must not go
    // out with an all-zero HASH.
    if (isa->skeyid_a == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][%s failed][reason:no SKEYID_a]", what);
        return -1;
    }
    payload &hp = msg->payloads[ISAKMP_PAYLOAD_HASH].front();
    uint32_t hlen = field_get_num(&isakmp_gen_fld[GEN_LENGTH], hp.p);
    if (hlen != h->hashsize + ISAKMP_GEN_SZ) {
        DDM_LOG(kIke, kError, "[%lu][%s failed][reason:invalid parameter][line:%d]", what,
                __LINE__);
        return -1;
    }
    prf *p =
        prf_alloc(isa->prf_type, isa->hash, isa->skeyid_a, static_cast<uint32_t>(isa->skeyid_len));
    if (p == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][%s failed][reason:malloc failed][line:%d]", what, __LINE__);
        return -1;
    }
    p->Init(p->prfctx);
    if (with_msgid) {
        p->Update(p->prfctx, msg->exchange->message_id, 4);
    }
    for (uint32_t i = first; i < msg->part_count(); i++) {
        p->Update(p->prfctx, msg->parts[i].buf, msg->parts[i].len);
    }
    uint8_t out[HASH_MAX];
    p->Final(out, p->prfctx);
    prf_free(p);
    std::memcpy(hp.p + ISAKMP_GEN_SZ, out, h->hashsize);
    pelk::wipe_secret(out, sizeof(out));
    return 0;
}

}  // namespace

int ipsec_fill_in_hash(message *msg) {
    return fill_hash(msg, true, 2, "Fill in hash");
}

int ipsec_fill_in_heartbeat_hash(message *msg) {
    return fill_hash(msg, false, 0, "Fill in heartbeat hash");
}

}  // namespace ike
