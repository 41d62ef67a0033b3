/*
 * Carries the IKE engine's requests about IPsec SAs to the data plane and turns the data plane's
 * notices into new phase-2 negotiations. Going down, a pf_key_v2_ function checks its input, fills
 * one request and passes it to send_request, which calls the data plane and wipes the request.
 * Coming up, an acquire notice builds the L2TP policy and an expire notice renews or deletes the
 * SA, both through exchange_establish when a negotiation is due. The drawn L2TP port and the queue
 * of postponed soft expiries with its timer are shared between calls. ike_pfkey_init installs the
 * hooks, and ike_pfkey_destroy resets the shared state.
 */
#include "sdk/ike/quick/ike_pfkey.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <memory>
#include <new>
#include <vector>

#include "platform/bytes/secret_wipe.h"
#include "platform/compat/vos_kzq.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/base/ike_cfg.h"
#include "sdk/ike/base/ike_log.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/crypto/ike_random.h"
#include "sdk/ike/exchange/ike_cookie.h"
#include "sdk/ike/exchange/ike_establish.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/ipsec_doi/ipsec_doi.h"
#include "sdk/ike/message/ike_field.h"
#include "sdk/ipsc_base/base/ipsc_clock.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/ipsc_owner.h"

namespace ike {

// Only PFKEY_SPI_SIZE_RFC has an effect here; pf_key_v2_spi_size turns any other value into the
// default.
uint32_t g_uiPfkeySpiSize = PFKEY_SPI_SIZE_DEFAULT;
// The L2TP source port of the connection in network order, 0 while none has been drawn. It
// outlives a single SA, so that a replacement gets the same selector.
uint16_t g_usLocalPort = 0;
// 0 when no retry is scheduled.
kzqs_timer_id g_ulPfkeySoftRetryTimer = 0;

namespace {

// RFC 2406 2.1: SPIs 1 to 255 are reserved by IANA, 0 means none.
constexpr uint64_t SPI_FIRST = 256;
// The remainder of a division by this is at most 4294967038, so the highest SPI drawn is
// 4294967294 and 0xffffffff never comes up.
constexpr uint64_t SPI_SPAN = 4294967295ULL - SPI_FIRST;
// Bounds the search in pf_key_v2_get_spi when drawn SPIs keep turning out to be taken.
constexpr int SPI_ATTEMPTS = 50;
// Bounds a storm of SOFT notices while phase 1 renegotiates; the data plane
// holds one SA pair.
constexpr size_t SOFT_RETRY_QUEUE_MAX = 64;
constexpr uint16_t EXT_SA = 1;
// Tells the second SA of a group request from the first, which has EXT_SA.
constexpr uint16_t EXT_SA2 = 19;
constexpr uint16_t EXT_LIFETIME_HARD = 3;
constexpr uint16_t EXT_LIFETIME_SOFT = 4;
constexpr uint16_t EXT_KEY_AUTH = 8;
constexpr uint16_t EXT_KEY_ENCRYPT = 9;
constexpr uint16_t NAT_T_PORT = 4500;
constexpr uint16_t IKE_PORT = 500;

// SAs whose soft expiry came while phase 1 was renegotiating. queue_soft_retry adds an SA once at
// most, and ipsec_sa_softexpire_again empties the queue.
std::vector<IKE_SA_INDEX_S> g_soft_queue;

struct MapReleaseDeleter {
    void operator()(IKE_MAP_S *map) const { map_release(map); }
};
// A reference on a crypto map, dropped when its holder goes.
using MapPtr = std::unique_ptr<IKE_MAP_S, MapReleaseDeleter>;

// Hands the request to the data plane and wipes it: an add carries keys.
uint32_t send_request(IKE_PFKEY_MSG_S *req, IPSEC_PFKEY_POLICY_S **policy = nullptr) {
    // Starts as a failure, so a missing data plane is reported like a refused request.
    uint32_t rc = 1;
    if (g_IKEOuterFunc.pfProcessPFK != nullptr) {
        rc = g_IKEOuterFunc.pfProcessPFK(req);
    } else {
        DDM_LOG(kIke, kError, "[%lu][Pfkeyv2 send failed][reason:no data plane]");
    }
    // The reply's policy pointer has to be read before the wipe, which clears it together with the
    // keys. The caller owns the policy from here on.
    if (policy != nullptr) {
        *policy = req->pstPolicy;
    }
    pelk::wipe_secret(req, sizeof(*req));
    return rc;
}

// Port and address are copied as bytes and so stay in network order on any host.
IKE_PFKEY_ADDR_S to_addr(const ike_sockaddr_in &s) {
    IKE_PFKEY_ADDR_S a{};
    a.ucLen = s.sin_len;
    a.ucFamily = s.sin_family;
    std::memcpy(&a.usPort, s.sin_port, sizeof(a.usPort));
    std::memcpy(&a.uiAddr, s.sin_addr, sizeof(a.uiAddr));
    return a;
}

// The first 4 bytes of the SPI of index i as they lie (network order).
bool spi_of(const proto *p, int i, uint32_t *out) {
    // Index 0 is the outgoing SPI and 1 the incoming one, matching the incoming argument of the
    // callers. An SPI longer than 4 bytes is accepted and its tail ignored.
    if (p->spi[i] == nullptr || p->spi_sz[i] < 4) {
        return false;
    }
    std::memcpy(out, p->spi[i], 4);
    return true;
}

// SA type of a delete, group or fill: 1 AH, 2 ESP, 0 for anything else.
uint8_t plain_satype(uint8_t proto_id) {
    return proto_id == IPSEC_PROTO_IPSEC_AH    ? IPSEC_SATYPE_AH
           : proto_id == IPSEC_PROTO_IPSEC_ESP ? IPSEC_SATYPE_ESP
                                               : 0;
}

IKE_PFKEY_SA_EXT_S sa_ext(uint16_t type, uint32_t spi) {
    IKE_PFKEY_SA_EXT_S e{};
    // Extension lengths are counted in 4-byte units.
    e.usLen = sizeof(IKE_PFKEY_SA_EXT_S) / 4;
    e.usExtType = type;
    e.uiSpi = spi;
    return e;
}

// Stops at 0 instead of wrapping: 1 less 3 gives 0, not a huge unsigned number.
uint64_t sat_sub(uint64_t a, uint64_t b) {
    return a > b ? a - b : 0;
}

// Algorithms and key lengths of an add; false with the reason logged.
struct key_plan {
    // Filled by plan_ah or plan_esp and checked by pf_key_v2_set_spi before a key byte is copied.
    // After a false return the plan may be half filled and must not be used.
    uint8_t satype = 0;
    uint8_t auth_alg = 0;
    uint8_t enc_alg = 0;
    size_t enc_len = 0;
    size_t auth_len = 0;
    size_t auth_at = 0;  // where the integrity key starts in the keying material
};

// AH has no encryption key, so auth_at stays 0 and the integrity key starts the keying material.
// The transform and the authentication attribute have to agree: AH_MD5 goes with 1 or 4, where 4
// also selects the old SA type, and AH_SHA goes with 2 only.
bool plan_ah(const proto *p, const IPSEC_PROTO_S *ip, key_plan *k) {
    k->satype = ip->auth == 4 ? IPSEC_SATYPE_AH_OLD : IPSEC_SATYPE_AH;
    k->auth_len = ipsec_ah_keylength(p);
    switch (p->id) {
        case 2:  // AH_MD5
            if (ip->auth == 1) {
                k->auth_alg = 3;
            } else if (ip->auth == 4) {
                k->auth_alg = 8;
            } else {
                DDM_LOG(kIke, kError,
                        "[%lu][Pfkeyv2 set spi failed][reason:when proto is AH MD5 proto auth %u "
                        "is invalid]",
                        static_cast<unsigned>(ip->auth));
                return false;
            }
            return true;
        case 3:  // AH_SHA
            if (ip->auth != 2) {
                DDM_LOG(kIke, kError,
                        "[%lu][Pfkeyv2 set spi failed][reason:when proto is AH SHA proto auth %u "
                        "is invalid]",
                        static_cast<unsigned>(ip->auth));
                return false;
            }
            k->auth_alg = 4;
            return true;
        default:
            DDM_LOG(kIke, kError,
                    "[%lu][Pfkeyv2 set spi failed][reason:when proto is AH protoid %u is "
                    "invalid]",
                    static_cast<unsigned>(p->id));
            return false;
    }
}

// Takes the cipher from the transform number and the integrity algorithm from the authentication
// attribute, independently of each other. Transforms 1, 9 and 14 select the old ESP SA type but
// share their cipher number with the newer ones.
bool plan_esp(const proto *p, const IPSEC_PROTO_S *ip, key_plan *k) {
    k->satype = p->id == 1 || p->id == 9 || p->id == 14 ? IPSEC_SATYPE_ESP_OLD : IPSEC_SATYPE_ESP;
    k->enc_len = ipsec_esp_enckeylength(p);
    k->auth_len = ipsec_esp_authkeylength(p);
    // The encryption key comes first in the keying material and the integrity key right behind it:
    // with AES-256 the integrity key starts at byte 32.
    k->auth_at = k->enc_len;
    switch (p->id) {
        case 1:
        case 2:
        case 9:
            k->enc_alg = 1;  // DES
            break;
        case 3:
        case 14:
            k->enc_alg = 2;  // 3DES
            break;
        case 11:
            k->enc_alg = 0;  // NULL
            break;
        case 12:
            k->enc_alg = 3;  // AES-CBC: 128, 192 or 256 bits only
            // The length follows from the negotiated attributes, so it is checked here before it
            // can reach the data plane.
            if (k->enc_len != 16 && k->enc_len != 24 && k->enc_len != 32) {
                DDM_LOG(kIke, kError,
                        "[%lu][Pfkeyv2 set spi failed][reason:AES key length %u is invalid]",
                        static_cast<unsigned>(k->enc_len * 8));
                return false;
            }
            break;
        default:
            DDM_LOG(kIke, kError,
                    "[%lu][Pfkeyv2 set spi failed][reason:when proto is ESP protoid %u is "
                    "invalid]",
                    static_cast<unsigned>(p->id));
            return false;
    }
    switch (ip->auth) {
        case 1:
            k->auth_alg = 3;  // HMAC-MD5-96
            break;
        case 2:
            k->auth_alg = 4;  // HMAC-SHA1-96
            break;
        case 5:
            k->auth_alg = 6;  // HMAC-SHA2-256
            break;
        case 7:
            k->auth_alg = 7;  // HMAC-SHA2-512
            break;
        case 3:
        case 4:
            DDM_LOG(kIke, kError,
                    "[%lu][Pfkeyv2 set spi failed][reason:when proto is ESP proto auth %u is "
                    "invalid]",
                    static_cast<unsigned>(ip->auth));
            return false;
        default:
            k->auth_alg = 0;
            // The length is cleared with the algorithm, so that pf_key_v2_set_spi asks the keying
            // material for the encryption key alone.
            k->auth_len = 0;
            break;
    }
    return true;
}

// Covers the extension's head and the key in 4-byte units; the 3 rounds a partial unit up.
uint16_t key_ext_len(size_t key_len) {
    return static_cast<uint16_t>((sizeof(IKE_PFKEY_KEY_S) + key_len + 3) / 4);
}

void to_dotted(const IKE_PFKEY_ADDR_S &a, char *out, size_t n) {
    uint8_t b[4];
    std::memcpy(b, &a.uiAddr, 4);
    std::snprintf(out, n, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// A policy with the identities, local address, name and number of src and
// no proposals: the SA keeps its own map intact when a renegotiation
// starts from it.
IKE_MAP_S *policy_copy(const IKE_MAP_S *src) {
    // The unique_ptr frees a half-built copy when the name cannot be duplicated. On success the
    // caller owns the map and drops it with map_release.
    std::unique_ptr<IKE_MAP_S> m(new (std::nothrow) IKE_MAP_S{});
    if (m == nullptr) {
        return nullptr;
    }
    map_copy_id(m.get(), src);
    m->ulLocalAddr = src->ulLocalAddr;
    m->number = src->number;
    if (src->name != nullptr) {
        m->name = string_dup(src->name);
        if (m->name == nullptr) {
            return nullptr;
        }
    }
    return m.release();
}

// A failed phase-2 renegotiation must not leave the flag set: it holds off
// every phase-1 soft expiry.
void phase2_renegotiation_done(void *, int fail) {
    // Acts on failure alone; after a success the flag stays as it is.
    if (fail != 0 && g_bIsPhase2Renegotiating == 1) {
        DDM_LOG(kIpsec, kInfo, "[%lu][IKE Phase2 renegotiate][failed]");
        g_bIsPhase2Renegotiating = 0;
    }
}

bool queue_soft_retry(const IKE_SA_INDEX_S &index) {
    bool queued = false;
    // The data plane may report the same SA more than once. Address, SPI and type together
    // identify it, and a repeat adds no second entry but still makes sure that a timer is running.
    for (const IKE_SA_INDEX_S &q : g_soft_queue) {
        if (q.ulAddr == index.ulAddr && q.ulSpi == index.ulSpi && q.ulSaType == index.ulSaType) {
            queued = true;
        }
    }
    if (!queued) {
        if (g_soft_queue.size() >= SOFT_RETRY_QUEUE_MAX) {
            DDM_LOG(kIke, kError,
                    "[%lu][Pfkeyv2 expire failed][reason:sa soft expire again queue full]");
            return false;
        }
        try {
            g_soft_queue.push_back(index);
        } catch (const std::bad_alloc &) {
            DDM_LOG(kIke, kError, "[%lu][Pfkeyv2 expire failed][reason:malloc failed][line:%d]",
                    __LINE__);
            return false;
        }
    }
    if (g_ulPfkeySoftRetryTimer != 0 && IPSC_Timer_IsValid(g_ulPfkeySoftRetryTimer) == 0) {
        return true;  // the pending retry takes the new index too
    }
    // An id that is no longer valid is forgotten before a new timer is created.
    g_ulPfkeySoftRetryTimer = 0;
    if (IPSC_Timer_Create(PFKEY_SOFT_RETRY_MS, ipsec_sa_softexpire_again, nullptr,
                          &g_ulPfkeySoftRetryTimer, IPSC_TIMER_ONESHOT) != 0) {
        DDM_LOG(kIke, kError,
                "[%lu][Pfkeyv2 expire failed][reason:sa soft expire again timer create error]");
        g_ulPfkeySoftRetryTimer = 0;
        // Without a timer nothing would come to drain the queue, so it is emptied and the caller
        // gets a failure.
        g_soft_queue.clear();
        return false;
    }
    return true;
}

}  // namespace

uint32_t pf_key_v2_spi_size() {
    return g_uiPfkeySpiSize == PFKEY_SPI_SIZE_RFC ? PFKEY_SPI_SIZE_RFC : PFKEY_SPI_SIZE_DEFAULT;
}

// The request carries only the address and length of buf, so wiping the request afterwards leaves
// the bytes in buf untouched.
int pf_key_v2_random(uint8_t *buf, size_t len) {
    if (buf == nullptr || len == 0) {
        log_invalid_parameter("Pfkeyv2 random", __LINE__);
        return -1;
    }
    if (g_IKEOuterFunc.pfProcessPFK == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Pfkeyv2 random failed][reason:no data plane]");
        return -1;
    }
    IKE_PFKEY_MSG_S req{};
    req.ucMsgType = IPSEC_PFKEY_RANDOM;
    req.ulRandCount = len;
    req.pucRandBuf = buf;
    (void)send_request(&req);
    return 0;
}

// Draws an SPI for our inbound side that no known SA with this local address and protocol uses.
// The caller owns the returned buffer, which holds the SPI in network order. Once the arguments
// are accepted, every failure returns null with the size at 0.
uint8_t *pf_key_v2_get_spi(size_t *sz, uint8_t proto_id, const ike_sockaddr_in *,
                           const ike_sockaddr_in *local) {
    if (sz == nullptr || local == nullptr) {
        log_invalid_parameter("Pfkeyv2 get spi", __LINE__);
        return nullptr;
    }
    *sz = 0;
    if (proto_id != IPSEC_PROTO_IPSEC_AH && proto_id != IPSEC_PROTO_IPSEC_ESP) {
        DDM_LOG(kIke, kError, "[%lu][Pfkeyv2 get spi failed][reason:invalid proto %d]",
                static_cast<int>(proto_id));
        return nullptr;
    }
    uint32_t size = pf_key_v2_spi_size();
    ipsc::VosPtr<uint8_t> buf(static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, size)));
    if (buf == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Pfkeyv2 get spi failed][reason:malloc failed][line:%d]",
                __LINE__);
        return nullptr;
    }
    for (int attempt = 0; attempt < SPI_ATTEMPTS; attempt++) {
        uint8_t raw[8] = {};
        if (pf_key_v2_random(raw, sizeof(raw)) != 0) {
            break;
        }
        uint64_t v = 0;
        std::memcpy(&v, raw, sizeof(v));
        // Maps a 64-bit draw onto the permitted range. A draw equal to SPI_SPAN leaves the
        // remainder 0 and gives 256, the lowest SPI. Drawing 64 bits for a 32-bit result keeps the
        // bias of the remainder negligible.
        v = SPI_FIRST + v % SPI_SPAN;
        uint32_t spi = htonl(static_cast<uint32_t>(v));
        // A taken SPI costs one attempt and a new draw; two SAs sharing one could not be told
        // apart on arrival.
        if (ipsec_sa_lookup(local, spi, proto_id) != nullptr) {
            continue;
        }
        // The configured SPI size may exceed 4 bytes; what lies behind the SPI is then zero.
        std::memset(buf.get(), 0, size);
        std::memcpy(buf.get(), &spi, 4);
        DDM_LOG(kIke, kDebug, "[%lu][Pfkeyv2 get spi][spi:0x%x]", static_cast<unsigned>(v));
        *sz = size;
        return buf.release();
    }
    DDM_LOG(kIke, kError, "[%lu][Pfkeyv2 get spi failed][reason:invalid spi]");
    return nullptr;
}

// Fills both extensions from scratch, whatever they held. A value of 0 for seconds or kilobytes
// leaves the matching limits at 0.
void pf_key_v2_lifetimes(uint64_t seconds, uint64_t kilobytes, IKE_PFKEY_LIFETIME_S *hard,
                         IKE_PFKEY_LIFETIME_S *soft) {
    *hard = IKE_PFKEY_LIFETIME_S{};
    *soft = IKE_PFKEY_LIFETIME_S{};
    hard->usLen = soft->usLen = sizeof(IKE_PFKEY_LIFETIME_S) / 4;
    hard->usExtType = EXT_LIFETIME_HARD;
    soft->usExtType = EXT_LIFETIME_SOFT;
    // Kilobytes arrive as a 32-bit attribute: the products fit 64 bits.
    hard->ulBytes = kilobytes * 1024;
    // Nine tenths of the hard limit, dividing first: 1000 kilobytes give 921600 bytes against a
    // hard 1024000. The dropped remainder can only make the soft limit come earlier.
    soft->ulBytes = kilobytes / 10 * 1024 * 9;
    hard->ulAddTime = seconds;
    // The soft expiry must come before the hard one and after the add:
    // 9/10 of the hard value less 3 s, at least 1 s, and none at all when
    // no second lies between the add and the hard expiry.
    if (seconds > 1) {
        // Tens and units are scaled apart, so the multiplication by 9 cannot overflow. 3600
        // seconds give 3240 - 3 = 3237; 15 seconds give 9 + 4 - 3 = 10.
        uint64_t s = sat_sub(seconds / 10 * 9 + seconds % 10 * 9 / 10, 3);
        // Short lifetimes end up here: 2 seconds give 1, less 3 is cut off at 0, and the soft
        // expiry is raised to 1 second.
        if (s < 1) {
            s = 1;
        }
        if (s >= seconds) {
            s = seconds - 1;
        }
        soft->ulAddTime = s;
    }
}

// Installs one direction of a negotiated SA. The algorithms are planned first, then the SPI, the
// key lengths and the keying material are checked, and only then is the request filled, so a
// refused SA never reaches the data plane. The incoming argument also serves as the index of the
// SPI and the keying material, hence the strict check for 0 or 1.
int pf_key_v2_set_spi(sa *s, proto *p, int incoming) {
    if (incoming != 0 && incoming != 1) {
        DDM_LOG(kIke, kError, "[%lu][Pfkeyv2 set spi failed][reason:input incoming %d is invalid]",
                incoming);
        return -1;
    }
    auto *ip = p != nullptr ? static_cast<IPSEC_PROTO_S *>(p->data) : nullptr;
    if (s == nullptr || ip == nullptr) {
        log_invalid_parameter("Pfkeyv2 set spi", __LINE__);
        return -1;
    }
    key_plan k;
    if (p->proto == IPSEC_PROTO_IPSEC_AH) {
        if (!plan_ah(p, ip, &k)) {
            return -1;
        }
    } else if (p->proto == IPSEC_PROTO_IPSEC_ESP) {
        if (!plan_esp(p, ip, &k)) {
            return -1;
        }
    } else {
        DDM_LOG(kIke, kError, "[%lu][Pfkeyv2 set spi failed][reason:invalid proto %d]",
                static_cast<int>(p->proto));
        return -1;
    }
    uint32_t spi = 0;
    if (!spi_of(p, incoming, &spi)) {
        log_invalid_parameter("Pfkeyv2 set spi", __LINE__);
        return -1;
    }
    // Keys are copied only as far as the request's fields and the keying
    // material of the direction reach.
    size_t need = k.auth_at + (k.auth_alg != 0 ? k.auth_len : 0);
    // The upper limits protect the fixed key fields of the request. A chosen algorithm with a key
    // length of 0 is refused as well, as the SA would otherwise be installed without its key.
    if (k.enc_len > IPSEC_PFKEY_ENC_KEY_MAX || k.auth_len > IPSEC_PFKEY_AUTH_KEY_MAX ||
        (k.enc_alg != 0 && k.enc_len == 0) || (k.auth_alg != 0 && k.auth_len == 0)) {
        DDM_LOG(kIke, kError, "[%lu][Pfkeyv2 set spi failed][reason:key length %u/%u out of range]",
                static_cast<unsigned>(k.enc_len), static_cast<unsigned>(k.auth_len));
        return -1;
    }
    const uint8_t *keymat = ip->keymat[incoming];
    // AES-256 with HMAC-SHA1 needs 32 + 20 = 52 bytes. A need of 0, for NULL encryption without
    // integrity, passes without any keying material.
    if (need != 0 && (keymat == nullptr || ip->keymat_len[incoming] < need)) {
        DDM_LOG(kIke, kError, "[%lu][Pfkeyv2 set spi failed][reason:no keying material]");
        return -1;
    }
    IKE_PFKEY_MSG_S req{};
    req.ucMsgType = IPSEC_PFKEY_ADD;
    req.ucSaType = k.satype;
    req.stSa = sa_ext(EXT_SA, spi);
    req.stSa.ucReplay = static_cast<uint8_t>(ip->replay_window);
    req.stSa.ucState = IPSEC_PFKEY_SASTATE_MATURE;
    req.stSa.ucAuth = k.auth_alg;
    req.stSa.ucEncrypt = k.enc_alg;
    // 3 and 4 are the UDP encapsulation modes of RFC 3947, and 0xF003 and 0xF004 their numbers in
    // the earlier drafts, so peers of either kind end up with the same flags.
    switch (ip->encap_mode) {
        case 3:
        case 0xF003:
            req.stSa.ulFlags = IPSEC_PFKEY_FLAG_UDP_TUNNEL;
            break;
        case 4:
        case 0xF004:
            req.stSa.ulFlags = IPSEC_PFKEY_FLAG_UDP_TRANSPORT;
            break;
        case 1:
            req.stSa.ulFlags = IPSEC_PFKEY_FLAG_TUNNEL;
            break;
        default:
            req.stSa.ulFlags = 0x100;  // transport
            break;
    }
    // One limit is enough to send both lifetime extensions; without any limit they stay zeroed.
    if (s->seconds != 0 || s->kilobytes != 0) {
        pf_key_v2_lifetimes(s->seconds, s->kilobytes, &req.stHard, &req.stSoft);
    }
    // g_src is our end and g_dst the gateway, so the two swap places for an incoming SA.
    req.stSrc = to_addr(incoming != 0 ? g_dst : g_src);
    req.stDst = to_addr(incoming != 0 ? g_src : g_dst);
    if (k.auth_alg != 0) {
        req.stAuthKey = IKE_PFKEY_KEY_S{key_ext_len(k.auth_len), EXT_KEY_AUTH,
                                        static_cast<uint16_t>(k.auth_len * 8), 0};
        // An offset of enc_len for ESP and 0 for AH; the check on need above guarantees that these
        // bytes exist.
        std::memcpy(req.aucAuthKey, keymat + k.auth_at, k.auth_len);
    }
    // NULL encryption has the algorithm number 0, so no key extension is sent for it.
    if (k.enc_alg != 0) {
        req.stEncKey = IKE_PFKEY_KEY_S{key_ext_len(k.enc_len), EXT_KEY_ENCRYPT,
                                       static_cast<uint16_t>(k.enc_len * 8), 0};
        std::memcpy(req.aucEncKey, keymat, k.enc_len);
    }
    DDM_LOG(kIke, kDebug, "[%lu][Pfkeyv2 set spi][SA type %d, SPI 0x%x]",
            static_cast<int>(k.satype), static_cast<unsigned>(ntohl(spi)));
    // The request is wiped when this returns, whatever the result, so nothing may be read from it
    // afterwards.
    if (send_request(&req) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Pfkeyv2 set spi failed][reason:invalid incoming %d]",
                incoming);
        return -1;
    }
    DDM_LOG(kIke, kDebug, "[%lu][Pfkeyv2 set spi][done]");
    return 0;
}

// Names the SA by type, SPI and the two addresses, turned round for the incoming direction just as
// when it was added. No keys are needed.
int pf_key_v2_delete_spi(sa *s, proto *p, int incoming) {
    if (s == nullptr || p == nullptr || (incoming != 0 && incoming != 1)) {
        log_invalid_parameter("Pfkeyv2 delete spi", __LINE__);
        return -1;
    }
    uint8_t satype = plain_satype(p->proto);
    if (satype == 0) {
        DDM_LOG(kIke, kError, "[%lu][Pfkeyv2 delete spi failed][reason:invalid proto %d]",
                static_cast<int>(p->proto));
        return -1;
    }
    uint32_t spi = 0;
    if (!spi_of(p, incoming, &spi)) {
        log_invalid_parameter("Pfkeyv2 delete spi", __LINE__);
        return -1;
    }
    IKE_PFKEY_MSG_S req{};
    req.ucMsgType = IPSEC_PFKEY_DELETE;
    req.ucSaType = satype;
    req.stSa = sa_ext(EXT_SA, spi);
    req.stSrc = to_addr(incoming != 0 ? g_dst : g_src);
    req.stDst = to_addr(incoming != 0 ? g_src : g_dst);
    char dst[16];
    to_dotted(req.stDst, dst, sizeof(dst));
    DDM_LOG(kIke, kDebug, "[%lu][Pfkeyv2 delete spi][SA type %d, dst %s, SPI 0x%x]",
            static_cast<int>(satype), dst, static_cast<unsigned>(ntohl(spi)));
    if (send_request(&req) != 0) {
        return -1;
    }
    DDM_LOG(kIke, kDebug, "[%lu][Pfkeyv2 delete spi][done]");
    return 0;
}

// Ties two SAs of the same direction into one bundle, for instance AH and ESP negotiated together.
// Both SPIs are taken with the same incoming index.
int pf_key_v2_group_spis(sa *s, proto *p1, proto *p2, int incoming) {
    if (s == nullptr || p1 == nullptr || p2 == nullptr || (incoming != 0 && incoming != 1)) {
        log_invalid_parameter("Pfkeyv2 group spis", __LINE__);
        return -1;
    }
    uint8_t t1 = plain_satype(p1->proto);
    if (t1 == 0) {
        DDM_LOG(kIke, kError, "[%lu][Pfkeyv2 group spis failed][reason:invalid proto1 %d]",
                static_cast<int>(p1->proto));
        return -1;
    }
    uint8_t t2 = plain_satype(p2->proto);
    if (t2 == 0) {
        DDM_LOG(kIke, kError, "[%lu][Pfkeyv2 group spis failed][reason:invalid proto2 %d]",
                static_cast<int>(p2->proto));
        return -1;
    }
    uint32_t spi1 = 0;
    uint32_t spi2 = 0;
    if (!spi_of(p1, incoming, &spi1) || !spi_of(p2, incoming, &spi2)) {
        log_invalid_parameter("Pfkeyv2 group spis", __LINE__);
        return -1;
    }
    IKE_PFKEY_MSG_S req{};
    req.ucMsgType = IPSEC_PFKEY_GROUP;
    req.ucSaType = t1;
    req.ucSaType2 = t2;
    req.stSa = sa_ext(EXT_SA, spi1);
    req.stSa2 = sa_ext(EXT_SA2, spi2);
    req.stDst = to_addr(incoming != 0 ? g_src : g_dst);
    // Both SAs of a bundle end at the same host, so one destination serves for both.
    req.stDst2 = req.stDst;
    uint32_t rc = send_request(&req);
    if (rc != 0) {
        DDM_LOG(kIke, kError, "[%lu][Pfkeyv2 group spis failed][reason:error code %d]",
                static_cast<int>(rc));
        return -1;
    }
    DDM_LOG(kIke, kDebug, "[%lu][Pfkeyv2 group spis][SA bundle done]");
    return 0;
}

// Completes an SA in the data plane with its direction and the UDP ports it runs over. The map
// argument is not used.
int pf_key_v2_cryptomap_fill(IKE_MAP_S *, sa *s, proto *p, int incoming) {
    if (s == nullptr || p == nullptr || (incoming != 0 && incoming != 1)) {
        log_invalid_parameter("Pfkeyv2 cryptomap fill", __LINE__);
        return -1;
    }
    uint8_t satype = plain_satype(p->proto);
    uint32_t spi = 0;
    if (satype == 0 || !spi_of(p, incoming, &spi)) {
        log_invalid_parameter("Pfkeyv2 cryptomap fill", __LINE__);
        return -1;
    }
    IKE_PFKEY_MSG_S req{};
    req.ucMsgType = IPSEC_PFKEY_FILL;
    req.ucSaType = satype;
    req.stSa = sa_ext(EXT_SA, spi);
    req.stSa.ulFlags = incoming != 0 ? IPSEC_PFKEY_FLAG_INBOUND : 0;
    req.stDst = to_addr(incoming != 0 ? g_src : g_dst);
    // A NAT on either side moves the traffic to port 4500; without one the port stays 500.
    bool nat_t = (s->nat_t_flags & (EXCHANGE_NAT_T_BEHIND_US | EXCHANGE_NAT_T_BEHIND_PEER)) != 0;
    req.usPort1 = req.usPort2 = htons(nat_t ? NAT_T_PORT : IKE_PORT);
    uint32_t rc = send_request(&req);
    if (rc != 0) {
        DDM_LOG(kIke, kError, "[%lu][Pfkeyv2 cryptomap fill failed]reason:error code %d]",
                static_cast<int>(rc));
        return -1;
    }
    DDM_LOG(kIke, kDebug, "[%lu][Pfkeyv2 cryptomap fill][done]");
    return 0;
}

// Replaces the caller's map with a copy that holds the proposals of the data plane's policy. Up to
// and including the copy, a failure leaves the old map in place. After that the caller holds the
// new map even when -1 is returned, and it may then contain only part of the proposals.
int pf_key_v2_cryptomap_get(const ike_sockaddr_in *local, const ike_sockaddr_in *, IKE_MAP_S **map,
                            int) {
    if (local == nullptr || map == nullptr || *map == nullptr) {
        DDM_LOG(kIke, kError,
                "[%lu][Pfkeyv2 get cryptomap failed][reason:get IPsec policy failed]");
        return -1;
    }
    IKE_MAP_S *old = *map;
    uint32_t addr = 0;
    std::memcpy(&addr, local->sin_addr, 4);
    // Set on the old map before policy_copy runs, because the copy takes its local address from
    // there.
    old->ulLocalAddr = addr;
    IKE_PFKEY_MSG_S req{};
    req.ucMsgType = IPSEC_PFKEY_CRYPTOMAP;
    IPSEC_PFKEY_POLICY_S *policy = nullptr;
    uint32_t rc = send_request(&req, &policy);
    // Taken over before the result is checked, so the reply is freed on each path, also when the
    // request failed but left a policy behind.
    const ipsc::VosPtr<IPSEC_PFKEY_POLICY_S> policy_owner(policy);
    if (rc != 0 || policy == nullptr) {
        DDM_LOG(kIke, kError,
                "[%lu][Pfkeyv2 get cryptomap failed][reason:get IPsec policy failed]");
        return -1;
    }
    IKE_MAP_S *fresh = policy_copy(old);
    if (fresh == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Pfkeyv2 get cryptomap failed][reason:malloc failed][line:%d]",
                __LINE__);
        return -1;
    }
    // The old map goes only after the copy has succeeded, as the copy reads its identities and
    // name.
    map_release(old);
    *map = fresh;
    // The reply is a run of blocks (12-byte head, 104-byte transforms); its
    // first head gives the whole length in 8-byte units, rounded down.
    const auto *base = reinterpret_cast<const uint8_t *>(policy);
    size_t total = static_cast<size_t>(policy->stHead.usTotalLen) * 8;
    // Rounding down can hide up to 7 bytes of the last block. One transform makes a reply of 12 +
    // 104 = 116 bytes, reported as 14 units or 112 bytes; the limit of 119 lets the block through,
    // and the next offset of 116 ends the loop.
    size_t limit = total + 7;
    size_t at = 0;
    int result = 0;
    while (at < total) {
        IPSEC_PFKEY_POLICY_HEAD_S head{};
        // The head is checked before it is copied, and the transforms it announces are checked
        // after that, so neither read goes beyond the limit.
        if (at + sizeof(head) > limit) {
            result = -1;
            break;
        }
        std::memcpy(&head, base + at, sizeof(head));
        size_t block = sizeof(head) + static_cast<size_t>(head.usTransforms) * IKE_MAP_XFORM_LEN;
        // A block without transforms offers nothing to negotiate and is treated as malformed.
        if (head.usTransforms == 0 || at + block > limit) {
            DDM_LOG(kIke, kError,
                    "[%lu][Pfkeyv2 get cryptomap failed][reason:reply block at %u malformed]",
                    static_cast<unsigned>(at));
            result = -1;
            break;
        }
        IKE_MAP_PROP_S *prop = map_add_proposal(fresh, base + at);
        if (prop == nullptr) {
            DDM_LOG(kIke, kError,
                    "[%lu][Pfkeyv2 get cryptomap failed][reason:malloc failed][line:%d]", __LINE__);
            result = -1;
            break;
        }
        // Transforms follow the head back to back, the one with index t starting at 12 + 104 * t
        // bytes into the block.
        for (size_t t = 0; t < head.usTransforms && result == 0; t++) {
            if (map_push_transform(prop, base + at + sizeof(head) + t * IKE_MAP_XFORM_LEN) != 0) {
                DDM_LOG(kIke, kError,
                        "[%lu][Pfkeyv2 get cryptomap failed][reason:malloc failed][line:%d]",
                        __LINE__);
                result = -1;
            }
        }
        if (result != 0) {
            break;
        }
        at += block;
    }
    // A reply with a total length of 0 never enters the loop; a policy without proposals is a
    // failure.
    if (result == 0 && fresh->prop_head == nullptr) {
        DDM_LOG(kIke, kError,
                "[%lu][Pfkeyv2 get cryptomap failed][reason:get IPsec policy failed]");
        result = -1;
    }
    if (result == 0) {
        DDM_LOG(kIke, kDebug, "[%lu][Pfkeyv2 get cryptomap][get IPsec policy done]");
    }
    return result;
}

namespace {

// A random L2TP source port outside the well-known range, network order.
uint16_t draw_l2tp_port() {
    uint8_t port[2];
    getrandom(port, sizeof(port));
    auto number = static_cast<uint16_t>(port[0] << 8 | port[1]);
    // Ports below 1024 are moved up by 1024, so 80 becomes 1104. The result is never 0, which
    // leaves 0 free to mean that no port has been drawn.
    if (number < 1024) {
        number = static_cast<uint16_t>(number + 1024);
    }
    return htons(number);
}

// The finalizer of a phase 2 that replaces a lost SA while the connection
// is up: the stay-alive mark, then its outcome reported.
void lost_sa_replaced(void *arg, int fail) {
    // Frees the name behind arg, so only the fail value may be used after this call.
    pf_key_v2_stay_alive(arg, fail);
    exchange_lost_sa_end(fail);
}

// Starts a phase 2 for the named connection unless it already has a phase-2 SA. With lost set, the
// start and the outcome are reported as well, through a finalizer of its own.
void connection_check(const char *name, IKE_MAP_S *map, bool lost) {
    if (name == nullptr) {
        log_invalid_parameter("Pfkeyv2 connection check", __LINE__);
        return;
    }
    if (sa_lookup_by_name(name, 2) != nullptr) {
        DDM_LOG(kIke, kDebug, "[%lu][Pfkeyv2 connection check][check connection SA for %s exists]",
                name);
        return;
    }
    DDM_LOG(kIke, kDebug, "[%lu][Pfkeyv2 connection check][check connection SA for %s missing]",
            name);
    // The finalizer owns its copy of the name until it has run.
    if (!lost) {
        exchange_establish(2, name, map, pf_key_v2_stay_alive, string_dup(name));
        return;
    }
    // Paired with the exchange_lost_sa_end in lost_sa_replaced. It is reached only when a
    // negotiation is really started, so the check above can return without undoing anything.
    exchange_lost_sa_begin();
    exchange_establish(2, name, map, lost_sa_replaced, string_dup(name));
}

// The L2TP policy of the connection over the port in g_usLocalPort, and
// its connection check.
int acquire_policy(bool lost) {
    MapPtr map(new (std::nothrow) IKE_MAP_S{});
    if (map == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Pfkeyv2 acquire failed][reason:malloc failed][line:%d]",
                __LINE__);
        return -1;
    }
    map->name = string_dup(PFKEY_POLICY_NAME);
    if (map->name == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Pfkeyv2 acquire failed][reason:malloc failed][line:%d]",
                __LINE__);
        return -1;
    }
    map->number = PFKEY_POLICY_NUMBER;
    map->ucLocalIdType = IPSEC_ID_IPV4_ADDR;
    map->ucRemoteIdType = IPSEC_ID_IPV4_ADDR;
    map->ulLocalAddr = static_cast<uint32_t>(ike_peer_S.ulLocalAddr);
    // Protocol 17 is UDP. g_usLocalPort is already in network order and goes in as it is, while
    // the remote port still needs htons.
    map->stLocal =
        IKE_MAP_SEL_S{static_cast<uint32_t>(ike_peer_S.ulLocalAddr), 0, 17, g_usLocalPort};
    map->stRemote = IKE_MAP_SEL_S{static_cast<uint32_t>(ike_peer_S.ulServerAddr), 0, 17,
                                  htons(PFKEY_L2TP_PORT)};
    StringPtr name(exchange_build_name(static_cast<uint32_t>(ike_peer_S.ulPeerAddr),
                                       PFKEY_POLICY_NAME, PFKEY_POLICY_NUMBER));
    if (name == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Pfkeyv2 acquire failed][reason:build name error]");
        return -1;
    }
    connection_check(name.get(), map.get(), lost);
    return 0;
}

}  // namespace

int pf_key_v2_acquire() {
    // A connection's first negotiation: its L2TP tunnel will run on a port
    // of its own.
    g_usLocalPort = draw_l2tp_port();
    // A first negotiation replaces nothing, so it is not reported as a lost SA.
    return acquire_policy(false);
}

void pf_key_v2_connection_check(const char *name, IKE_MAP_S *map) {
    connection_check(name, map, false);
}

// Takes ownership of the name and frees it. The outcome is not looked at: whether a phase-2 SA is
// found under the name decides. The flag it sets is what pf_key_v2_expire requires before it
// renews an SA.
void pf_key_v2_stay_alive(void *arg, int) {
    auto *name = static_cast<char *>(arg);
    if (name == nullptr) {
        log_invalid_parameter("Pfkeyv2 stay alive", __LINE__);
        return;
    }
    sa *s = sa_lookup_by_name(name, 2);
    if (s != nullptr) {
        s->flags |= SA_FLAG_STAYALIVE;
    }
    string_free(name);
}

// Handles one lifetime notice. A hard expiry deletes the SA. A soft one marks it as fading and
// starts a phase 2 for its replacement, provided that it is to be kept alive, has not been
// replaced and has no negotiation running. Cases that need no action return 0; -1 is kept for bad
// input, lack of memory and a retry that could not be queued.
int pf_key_v2_expire(const IKE_SA_INDEX_S *index, uint32_t kind) {
    if (index == nullptr) {
        log_invalid_parameter("Pfkeyv2 expire", __LINE__);
        return -1;
    }
    if (kind != IPSEC_PFKEY_HARD && kind != IPSEC_PFKEY_SOFT) {
        DDM_LOG(kIke, kError,
                "[%lu][Pfkeyv2 expire failed][reason:input lifetime type %u is invalid]",
                static_cast<unsigned>(kind));
        return -1;
    }
    auto spi = static_cast<uint32_t>(index->ulSpi);
    DDM_LOG(kIke, kDebug, "[%lu][Pfkeyv2 expire][SA expire: %s, SPI 0x%x, Protocol %d]",
            kind == IPSEC_PFKEY_SOFT ? "SOFT" : "HARD", static_cast<unsigned>(ntohl(spi)),
            static_cast<int>(index->ulSaType));
    // Both ESP SA types (2, and 8 for the older transforms) are ESP.
    uint8_t proto_id =
        index->ulSaType == IPSEC_SATYPE_ESP || index->ulSaType == IPSEC_SATYPE_ESP_OLD
            ? IPSEC_PROTO_IPSEC_ESP
            : IPSEC_PROTO_IPSEC_AH;
    // Starts from g_dst for the family, length and port, and puts the address of the notice in.
    ike_sockaddr_in addr = g_dst;
    auto a = static_cast<uint32_t>(index->ulAddr);
    std::memcpy(addr.sin_addr, &a, 4);
    sa *s = ipsec_sa_lookup(&addr, spi, proto_id);
    // The SA may be gone by the time the notice or a queued retry arrives, so this is not an
    // error.
    if (s == nullptr) {
        return 0;
    }
    // Without a connection neither kind of expiry is acted on.
    if (g_bConnStatus == 0) {
        DDM_LOG(kIke, kError, "[%lu][Pfkeyv2 expire failed][reason:invalid Phase2 renegotiate]");
        return 0;
    }
    if (kind == IPSEC_PFKEY_HARD) {
        (void)sa_delete(s, 0);
        return 0;
    }
    // An SA that already has a successor is not marked as fading, and the next check ends its
    // handling.
    if ((s->flags & SA_FLAG_REPLACED) == 0) {
        s->flags |= SA_FLAG_FADING;
    }
    if ((s->flags & SA_FLAG_STAYALIVE) == 0 || (s->flags & SA_FLAG_REPLACED) != 0) {
        return 0;
    }
    // A phase 2 under this name is already under way, and a second soft notice must not start
    // another.
    if (exchange_lookup_by_name(s->name, 2) != nullptr) {
        return 0;
    }
    if (s->map == nullptr) {
        DDM_LOG(kIke, kError,
                "[%lu][Pfkeyv2 expire failed][reason:not found IPSec policy(s) for negotiation]");
        return 0;
    }
    // Phase 2 runs under the protection of phase 1, so the renewal waits until that has settled.
    // The retry passes through all the checks above again.
    if (g_bIsPhase1Renegotiating == 1) {
        return queue_soft_retry(*index) ? 0 : -1;
    }
    IKE_MAP_S *policy = policy_copy(s->map);
    if (policy == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Pfkeyv2 expire failed][reason:malloc failed][line:%d]",
                __LINE__);
        return -1;
    }
    DDM_LOG(kIpsec, kInfo, "[%lu][IKE Phase2 renegotiate][start]");
    // Set before the exchange starts, because phase2_renegotiation_done clears it on failure and
    // setting it later could undo that.
    g_bIsPhase2Renegotiating = 1;
    exchange_establish(2, s->name, policy, phase2_renegotiation_done, nullptr);
    map_release(policy);
    return 0;
}

// Timer callback that replays the postponed soft expiries. It runs inside the engine's section,
// since it changes SAs and the shared queue.
void ipsec_sa_softexpire_again(void *) {
    uint32_t level = 0;
    (void)VOS_SplImp(&level);
    g_ulPfkeySoftRetryTimer = 0;  // a one-shot timer's id is stale once it fired
    std::vector<IKE_SA_INDEX_S> due;
    // The entries are moved out first, because pf_key_v2_expire may queue the same SA again while
    // the loop runs, and growing the vector being walked would invalidate its iterators. With the
    // timer id already cleared, such an entry gets a new timer.
    due.swap(g_soft_queue);
    for (const IKE_SA_INDEX_S &index : due) {
        (void)pf_key_v2_expire(&index, IPSEC_PFKEY_SOFT);
    }
    (void)VOS_SplX(level);
}

size_t pf_key_v2_soft_retry_pending() {
    return g_soft_queue.size();
}

int pf_key_v2_notice_acquire(const IPSEC_PFKEY_NOTIFY_S *) {
    // The data plane asks when its outbound SA is gone (deleted by the
    // gateway, or expired without a replacement). The L2TP tunnel keeps
    // sending from the port it started on, and the gateway answers that
    // port: the new SA's selector carries the same one. Only a connection
    // without a port yet draws one.
    if (g_usLocalPort == 0) {
        g_usLocalPort = draw_l2tp_port();
    }
    // With the connection up, a missing SA is one that was lost, so its replacement is reported as
    // such; otherwise this is handled like a first negotiation.
    return acquire_policy(g_bConnStatus != 0);
}

int pf_key_v2_notice_expire(const IPSEC_PFKEY_NOTIFY_S *notice) {
    if (notice == nullptr) {
        log_invalid_parameter("Pfkeyv2 expire", __LINE__);
        return -1;
    }
    // The destination address, SPI and type of the notice identify the SA, in the member order of
    // the index. The kind is checked in pf_key_v2_expire.
    IKE_SA_INDEX_S index{notice->ulDst, notice->ulSpi, notice->ulSaType};
    return pf_key_v2_expire(&index, static_cast<uint32_t>(notice->ulKind));
}

// This and the sysdep functions below only pass their arguments on, giving the hooks the
// signatures they need.
uint8_t *sysdep_ipsec_get_spi(size_t *sz, uint8_t proto_id, const ike_sockaddr_in *peer,
                              const ike_sockaddr_in *local) {
    return pf_key_v2_get_spi(sz, proto_id, peer, local);
}

int sysdep_ipsec_set_spi(sa *s, proto *p, int incoming) {
    return pf_key_v2_set_spi(s, p, incoming);
}

int sysdep_ipsec_delete_spi(sa *s, proto *p, int incoming) {
    return pf_key_v2_delete_spi(s, p, incoming);
}

int sysdep_ipsec_group_spis(sa *s, proto *p1, proto *p2, int incoming) {
    return pf_key_v2_group_spis(s, p1, p2, incoming);
}

int sysdep_cryptomap_fill(IKE_MAP_S *map, sa *s, proto *p, int incoming) {
    return pf_key_v2_cryptomap_fill(map, s, p, incoming);
}

int sysdep_cryptomap_get(const ike_sockaddr_in *local, const ike_sockaddr_in *peer, IKE_MAP_S **map,
                         int flag) {
    return pf_key_v2_cryptomap_get(local, peer, map, flag);
}

// Has to run before the IPsec DOI code uses these hooks, as they lead its SA requests to the
// functions above.
void ike_pfkey_init() {
    g_stIpsecDoiHooks.get_spi = sysdep_ipsec_get_spi;
    g_stIpsecDoiHooks.set_spi = sysdep_ipsec_set_spi;
    g_stIpsecDoiHooks.delete_spi = sysdep_ipsec_delete_spi;
    g_stIpsecDoiHooks.group_spis = sysdep_ipsec_group_spis;
    g_stIpsecDoiHooks.cryptomap_fill = sysdep_cryptomap_fill;
}

// Can be called repeatedly: a timer id of 0 and an empty queue leave nothing to do.
void ike_pfkey_destroy() {
    // Inside the engine's section: the retry's callback takes it too.
    uint32_t level = 0;
    (void)VOS_SplImp(&level);
    if (g_ulPfkeySoftRetryTimer != 0) {
        (void)IPSC_Timer_Delete(g_ulPfkeySoftRetryTimer);
        g_ulPfkeySoftRetryTimer = 0;
    }
    // Entries left over would refer to SAs of the connection that is ending, so none may survive
    // into the next one.
    g_soft_queue.clear();
    // The next connection's tunnel draws its own port.
    g_usLocalPort = 0;
    (void)VOS_SplX(level);
}

}  // namespace ike
