// The IPsec DOI's operation table: dispatch, validators, clean-up,
// finalization, message key state, left-over payloads and the lookup of an
// installed IPsec SA.
#include "sdk/ike/ipsec_doi/ipsec_doi.h"

#include <cstdio>
#include <cstring>

#include "platform/bytes/secret_wipe.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/base/ike_log.h"
#include "sdk/ike/crypto/ike_crypto.h"
#include "sdk/ike/crypto/ike_hash.h"
#include "sdk/ike/dh/ike_dh.h"
#include "sdk/ike/exchange/ike_cookie.h"
#include "sdk/ike/exchange/ike_doi.h"
#include "sdk/ike/exchange/ike_establish.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/message/ike_attribute.h"
#include "sdk/ike/message/ike_constants.h"
#include "sdk/ike/message/ike_field.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ike/transport/ike_transport.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/ipsc_owner.h"

namespace ike {

IPSEC_DOI_HOOKS_S g_stIpsecDoiHooks{};

namespace {

constexpr uint8_t EXCH_ID_PROT = 2;
constexpr uint8_t EXCH_AUTH_ONLY = 3;
constexpr uint8_t EXCH_AGGRESSIVE = 4;
constexpr uint8_t EXCH_INFO = 5;
constexpr uint8_t EXCH_TRANSACTION = 6;
constexpr uint8_t EXCH_QUICK_MODE = 32;
constexpr uint8_t EXCH_NEW_GROUP = 33;
constexpr uint8_t EXCH_HEARTBEAT = 251;

constexpr uint16_t NOTIFY_NO_PROPOSAL_CHOSEN = 14;
constexpr uint16_t NOTIFY_UNSUPPORTED_EXCHANGE_TYPE = 29;
constexpr uint16_t IPSEC_NOTIFY_RESPONDER_LIFETIME = 24576;
constexpr uint16_t IPSEC_NOTIFY_REPLAY_STATUS = 24577;
constexpr uint16_t IPSEC_NOTIFY_INITIAL_CONTACT = 24578;
constexpr uint16_t IPSEC_NOTIFY_DPD_LIKE = 34793;

void drop(message *msg, int notify) {
    if (exchange_drop_hook != nullptr) {
        exchange_drop_hook(msg, notify);
    }
}

// Quick mode's responder steps: this end never answers a quick mode.
int responder_recv_HASH_SA_NONCE(message *) {
    DDM_LOG(kIke, kError,
            "[%lu][Responder receive hash SA nonce failed][reason:Code run to responder, there "
            "must be some errors]");
    return -1;
}
int responder_send_HASH_SA_NONCE(message *) {
    DDM_LOG(kIke, kError,
            "[%lu][Responder send hash SA nonce failed][reason:Code run to responder,there must "
            "be some errors]");
    return -1;
}
int responder_recv_HASH(message *) {
    DDM_LOG(kIke, kError,
            "[%lu][Responder receive hash][reason:Code run to responder, there must be some "
            "errors]");
    return -1;
}
const ipsec_step_fn quick_mode_responder_steps[] = {
    responder_recv_HASH_SA_NONCE, responder_send_HASH_SA_NONCE, responder_recv_HASH};

int run_table(const ipsec_step_table &t, message *msg) {
    uint8_t step = msg->exchange->step;
    if (t.steps == nullptr || step >= t.count || t.steps[step] == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][IPSec dispatch failed][reason:no step %d]",
                static_cast<int>(step));
        return -1;
    }
    return t.steps[step](msg);
}

bool initiator_type_ok(uint8_t phase, uint8_t type) {
    switch (phase) {
        case 1:
            return type == EXCH_ID_PROT || type == EXCH_AGGRESSIVE || type == EXCH_INFO;
        case 2:
            return type == EXCH_QUICK_MODE || type == EXCH_INFO || type == EXCH_HEARTBEAT ||
                   type == EXCH_TRANSACTION;
        case 15:
            return type == EXCH_TRANSACTION;
        default:
            return true;
    }
}

void report_step_failure(uint64_t code, const char *text) {
    if (!exchange_reports_armed()) {
        // Quiesced for teardown: the failure belongs to the stop.
        DDM_LOG(kIke, kError, "[%lu][Establish exchange failed][reason:%s]", text);
        return;
    }
    log_error(code, text);
    exchange_note_failure_reported();
}

}  // namespace

ipsec_step_table ike_main_mode_initiator{};
ipsec_step_table ike_main_mode_responder{};
ipsec_step_table ike_aggressive_initiator{};
ipsec_step_table ike_aggressive_responder{};
ipsec_step_table ike_quick_mode_initiator{};
ipsec_step_table ike_quick_mode_responder{quick_mode_responder_steps, 3};
ipsec_step_table ike_transaction_mode_initiator{};

int ipsec_initiator(message *msg) {
    exchange *ex = msg != nullptr ? msg->exchange : nullptr;
    if (ex == nullptr) {
        log_invalid_parameter("IPSec initiator", __LINE__);
        return -1;
    }
    if (!initiator_type_ok(ex->phase, ex->type)) {
        report_step_failure(IKE_ERR_EXCHANGE_TYPE, "unsupported exchange type in phase");
        return -1;
    }
    const ipsec_step_table *table = nullptr;
    uint64_t code = 0;
    const char *text = nullptr;
    switch (ex->type) {
        case EXCH_ID_PROT:
            table = &ike_main_mode_initiator;
            code = IKE_ERR_MAIN_MODE;
            text = "ike main mode negotiate failed";
            break;
        case EXCH_AUTH_ONLY:
            report_step_failure(IKE_ERR_EXCHANGE_TYPE, "unsupported exchange type 3");
            return -1;
        case EXCH_AGGRESSIVE:
            table = &ike_aggressive_initiator;
            code = IKE_ERR_AGGRESSIVE;
            text = "ike aggressive mode negotiate failed";
            break;
        case EXCH_INFO: {
            int rc = g_stIpsecDoiHooks.send_info != nullptr ? g_stIpsecDoiHooks.send_info(msg) : -1;
            if (rc != 0) {
                DDM_LOG(kIke, kError,
                        "[%lu][IPSec initiator failed][reason:send info message error]");
            }
            return rc;
        }
        case EXCH_TRANSACTION:
            table = &ike_transaction_mode_initiator;
            break;
        case EXCH_QUICK_MODE:
            table = &ike_quick_mode_initiator;
            code = IKE_ERR_QUICK_MODE;
            text = "ike quick mode negotiate failed";
            break;
        case EXCH_HEARTBEAT: {
            int rc = g_stIpsecDoiHooks.send_keepalive != nullptr
                         ? g_stIpsecDoiHooks.send_keepalive(msg)
                         : -1;
            if (rc != 0) {
                DDM_LOG(kIke, kError,
                        "[%lu][IPSec initiator failed][reason:send keepalive message error]");
            }
            return rc;
        }
        default:
            return 0;
    }
    DDM_LOG(kIke, kInfo, "[%lu][IPSec initiator][exchange step %d]", static_cast<int>(ex->step));
    int rc = run_table(*table, msg);
    if (rc != 0 && code != 0) {
        report_step_failure(code, text);
    }
    return rc;
}

int ipsec_responder(message *msg) {
    exchange *ex = msg != nullptr ? msg->exchange : nullptr;
    if (ex == nullptr) {
        log_invalid_parameter("IPSec responder", __LINE__);
        return -1;
    }
    uint8_t t = ex->type;
    if (ex->step == 0) {
        bool refuse =
            (ex->phase == 1 && t != EXCH_ID_PROT && t != EXCH_AGGRESSIVE && t != EXCH_INFO) ||
            (ex->phase == 2 && t == EXCH_ID_PROT) || (ex->phase == 15 && t != EXCH_TRANSACTION);
        if (refuse) {
            drop(msg, NOTIFY_UNSUPPORTED_EXCHANGE_TYPE);
            return -1;
        }
    }
    DDM_LOG(kIke, kInfo, "[%lu][IPSec responder][phase %d exchange %d step %d]",
            static_cast<int>(ex->phase), static_cast<int>(t), static_cast<int>(ex->step));
    const ipsec_step_table *table = nullptr;
    switch (t) {
        case 1:
        case EXCH_AUTH_ONLY:
            drop(msg, NOTIFY_UNSUPPORTED_EXCHANGE_TYPE);
            return -1;
        case EXCH_ID_PROT:
            table = &ike_main_mode_responder;
            break;
        case EXCH_AGGRESSIVE:
            table = &ike_aggressive_responder;
            break;
        case EXCH_INFO:
            if (g_stIpsecDoiHooks.recv_info != nullptr) {
                (void)g_stIpsecDoiHooks.recv_info(msg);
            }
            return 0;
        case EXCH_QUICK_MODE:
            table = &ike_quick_mode_responder;
            break;
        case EXCH_HEARTBEAT:
            if (g_stIpsecDoiHooks.recv_keepalive != nullptr) {
                (void)g_stIpsecDoiHooks.recv_keepalive(msg);
            }
            return 0;
        default:
            break;
    }
    if (table != nullptr) {
        return run_table(*table, msg);
    }
    if (!msg->payloads[ISAKMP_PAYLOAD_SA].empty()) {
        drop(msg, NOTIFY_NO_PROPOSAL_CHOSEN);
        return -1;
    }
    return 0;
}

namespace {

int ipsec_debug_attribute(uint16_t, const uint8_t *, uint16_t, void *ctx) {
    if (ctx == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Debug attribute failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    return 0;
}

int ipsec_delete_spi(sa *s, proto *p, int incoming) {
    if (s == nullptr || s->phase == 1) {
        log_invalid_parameter("Delete spi", __LINE__);
        return -1;
    }
    return g_stIpsecDoiHooks.delete_spi != nullptr ? g_stIpsecDoiHooks.delete_spi(s, p, incoming)
                                                   : 0;
}

const int16_t *ipsec_exchange_script(uint8_t type) {
    switch (type) {
        case EXCH_QUICK_MODE:
            return script_quick_mode;
        case EXCH_NEW_GROUP:
            return script_new_group_mode;
        case EXCH_HEARTBEAT:
            return script_heartbeat_mode;
        default:
            return nullptr;
    }
}

void ipsec_free_exchange_data(void *data) {
    auto *ie = static_cast<IPSEC_EXCH_S *>(data);
    if (ie == nullptr) {
        return;
    }
    size_t hs = ie->hash_xf != nullptr ? ie->hash_xf->hashsize : HASH_MAX;
    ipsc::free_secret(ie->sa_i_b, ie->sa_i_b_len);
    ipsc::free_secret(ie->g_xi, ie->g_x_len);
    ipsc::free_secret(ie->g_xr, ie->g_x_len);
    ipsc::free_secret(ie->g_xy, ie->g_x_len);
    ipsc::free_secret(ie->skeyid, ie->skeyid_len);
    ipsc::free_secret(ie->skeyid_d, ie->skeyid_len);
    ipsc::free_secret(ie->skeyid_a, ie->skeyid_len);
    ipsc::free_secret(ie->skeyid_e, ie->skeyid_len);
    // The received hashes are as long as the negotiated hash; without one
    // nothing could have stored them.
    if (ie->hash_xf != nullptr) {
        ipsc::free_secret(ie->hash_i, hs);
        ipsc::free_secret(ie->hash_r, hs);
    }
    ipsc::free_secret(ie->id_ci, ie->id_ci_sz);
    ipsc::free_secret(ie->id_cr, ie->id_cr_sz);
    if (ie->grp != nullptr) {
        group_free(ie->grp);
        ie->grp = nullptr;
    }
}

void ipsec_free_proto_data(void *data) {
    auto *ip = static_cast<IPSEC_PROTO_S *>(data);
    if (ip == nullptr) {
        return;
    }
    for (int i = 0; i < 2; i++) {
        ipsc::free_secret(ip->keymat[i], ip->keymat_len[i]);
        ip->keymat_len[i] = 0;
    }
}

void ipsec_free_sa_data(void *data) {
    auto *isa = static_cast<IPSEC_SA_S *>(data);
    if (isa == nullptr) {
        return;
    }
    ipsc::free_secret(isa->skeyid_a, isa->skeyid_len);
    ipsc::free_secret(isa->skeyid_d, isa->skeyid_len);
}

uint8_t *ipsec_get_spi(size_t *sz, uint8_t proto_id, message *msg) {
    if (sz == nullptr) {
        return nullptr;
    }
    *sz = 0;
    if (msg == nullptr || msg->exchange == nullptr || msg->exchange->phase == 1) {
        DDM_LOG(kIke, kError, "[%lu][Get spi failed][reason:invalid exchange phase]");
        return nullptr;
    }
    if (g_stIpsecDoiHooks.get_spi == nullptr) {
        return nullptr;
    }
    return g_stIpsecDoiHooks.get_spi(sz, proto_id, &g_dst, &g_src);
}

int ipsec_informational_post_hook(message *msg) {
    if (msg == nullptr || msg->isakmp_sa == nullptr) {
        log_invalid_parameter("Informational post hook", __LINE__);
        return 0;
    }
    return ipsec_fill_in_hash(msg);
}

int ipsec_informational_pre_hook(message *msg) {
    if (msg == nullptr || msg->isakmp_sa == nullptr || msg->isakmp_sa->data == nullptr) {
        log_invalid_parameter("Fill in hash", __LINE__);
        return 0;
    }
    hash *h = hash_get(static_cast<IPSEC_SA_S *>(msg->isakmp_sa->data)->hash);
    if (h == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Fill in hash failed][reason:get hash error]");
        return 0;
    }
    return ipsec_add_hash_payload(msg, h->hashsize) == nullptr ? 1 : 0;
}

int ipsec_is_attribute_incompatible(uint16_t, const uint8_t *, uint16_t, void *) {
    DDM_LOG(kIke, kError,
            "[%lu][Attribute incompatible failed][reason:run to responder, there must be some "
            "errors]");
    return 0;
}

void ipsec_proto_init(proto *p, const char *) {
    if (p == nullptr || p->owner == nullptr) {
        log_invalid_parameter("Init proto", __LINE__);
        return;
    }
    if (p->owner->phase == 2 && p->data != nullptr) {
        static_cast<IPSEC_PROTO_S *>(p->data)->replay_window = IPSEC_REPLAY_WINDOW;
    }
}

void ipsec_setup_situation(uint8_t *buf) {
    if (buf != nullptr) {
        encode_32(buf, IPSEC_SIT_IDENTITY_ONLY);
    }
}

size_t ipsec_situation_size() {
    return 4;
}

uint8_t ipsec_spi_size(uint8_t) {
    return 4;
}

int ipsec_validate_attribute(uint16_t type, const uint8_t *, uint16_t, void *ctx) {
    auto *ex = static_cast<exchange *>(ctx);
    bool ok = ex != nullptr && (ex->phase == 1   ? type >= 1 && type <= 16
                                : ex->phase == 2 ? type >= 1 && type <= 9
                                                 : true);
    if (!ok) {
        log_invalid_parameter("Validate attribute", __LINE__);
        return -1;
    }
    return 0;
}

int ipsec_validate_exchange(uint8_t type) {
    return type == EXCH_QUICK_MODE || type == EXCH_NEW_GROUP || type == EXCH_HEARTBEAT ? 0 : 1;
}

int ipsec_validate_key_information(const uint8_t *, size_t) {
    return 0;
}

int ipsec_validate_notification(uint16_t type) {
    return type == IPSEC_NOTIFY_RESPONDER_LIFETIME || type == IPSEC_NOTIFY_REPLAY_STATUS ||
                   type == IPSEC_NOTIFY_INITIAL_CONTACT || type == IPSEC_NOTIFY_DPD_LIKE
               ? 0
               : -1;
}

int ipsec_validate_proto(uint8_t proto_id) {
    return proto_id == IPSEC_PROTO_IPSEC_AH || proto_id == IPSEC_PROTO_IPSEC_ESP ||
                   proto_id == IPSEC_PROTO_IPCOMP
               ? 0
               : -1;
}

doi ipsec_doi = [] {
    doi d{};
    d.id = IPSEC_DOI_ID;
    d.exchange_size = sizeof(IPSEC_EXCH_S);
    d.sa_size = sizeof(IPSEC_SA_S);
    d.proto_size = sizeof(IPSEC_PROTO_S);
    d.debug_attribute = ipsec_debug_attribute;
    d.delete_spi = ipsec_delete_spi;
    d.exchange_script = ipsec_exchange_script;
    d.finalize_exchange = ipsec_finalize_exchange;
    d.free_exchange_data = ipsec_free_exchange_data;
    d.free_proto_data = ipsec_free_proto_data;
    d.free_sa_data = ipsec_free_sa_data;
    d.get_keystate = ipsec_get_keystate;
    d.get_spi = ipsec_get_spi;
    d.leftover_payload = ipsec_handle_leftover_payload;
    d.informational_post_hook = ipsec_informational_post_hook;
    d.informational_pre_hook = ipsec_informational_pre_hook;
    d.is_attribute_incompatible = ipsec_is_attribute_incompatible;
    d.proto_init = ipsec_proto_init;
    d.setup_situation = ipsec_setup_situation;
    d.situation_size = ipsec_situation_size;
    d.spi_size = ipsec_spi_size;
    d.validate_attribute = ipsec_validate_attribute;
    d.validate_exchange = ipsec_validate_exchange;
    d.validate_id_information = ipsec_validate_id_information;
    d.validate_key_information = ipsec_validate_key_information;
    d.validate_notification = ipsec_validate_notification;
    d.validate_proto = ipsec_validate_proto;
    d.validate_situation = ipsec_validate_situation;
    d.validate_transform_id = ipsec_validate_transform_id;
    d.initiator = ipsec_initiator;
    d.responder = ipsec_responder;
    return d;
}();

}  // namespace

sa *ipsec_duplicate_spi(sa *s) {
    if (s == nullptr || (s->phase != 2 && s->phase != 15)) {
        return nullptr;
    }
    for (proto *p = s->proto_head; p != nullptr; p = p->link_next) {
        if (p->spi[0] == nullptr || p->spi_sz[0] < 4) {
            continue;
        }
        uint32_t spi = 0;
        std::memcpy(&spi, p->spi[0], 4);
        sa *old = ipsec_sa_lookup(&g_dst, spi, p->proto);
        if (old != nullptr && old != s) {
            return old;
        }
    }
    return nullptr;
}

int ipsec_doi_init() {
    doi_register(&ipsec_doi);
    exchange_duplicate_spi_hook = ipsec_duplicate_spi;
    return 0;
}

doi *ipsec_doi_table() {
    return &ipsec_doi;
}

int ipsec_validate_id_information(uint8_t type, const uint8_t *extra, const uint8_t *buf, size_t sz,
                                  exchange *ex) {
    if (type < 1 || type > IPSEC_ID_MAX || extra == nullptr) {
        return -1;
    }
    uint8_t proto_id = extra[0];
    uint16_t port = decode_16(extra + 1);
    DDM_LOG(kIke, kDebug, "[%lu][Validate id information][type %d proto %d port %d]",
            static_cast<int>(type), static_cast<int>(proto_id), static_cast<int>(port));
    char a[16];
    char m[16];
    if (type == IPSEC_ID_IPV4_ADDR && buf != nullptr && sz >= 4) {
        std::snprintf(a, sizeof(a), "%u.%u.%u.%u", buf[0], buf[1], buf[2], buf[3]);
        DDM_LOG(kIke, kDebug, "[%lu][Validate id information][IPv4 address %s]", a);
    } else if (type == IPSEC_ID_IPV4_ADDR_SUBNET && buf != nullptr && sz >= 8) {
        std::snprintf(a, sizeof(a), "%u.%u.%u.%u", buf[0], buf[1], buf[2], buf[3]);
        std::snprintf(m, sizeof(m), "%u.%u.%u.%u", buf[4], buf[5], buf[6], buf[7]);
        DDM_LOG(kIke, kDebug, "[%lu][Validate id information][IPv4 network %s/%s]", a, m);
    }
    if (ex != nullptr && ex->phase == 1 && !(proto_id == 0 && port == 0) &&
        !(proto_id == 17 && port == 500)) {
        DDM_LOG(kIke, kWarn, "[%lu][Validate id information][dubious ID information accepted]");
    }
    return 0;
}

int ipsec_validate_situation(const uint8_t *buf, size_t *sz, size_t len) {
    if (buf == nullptr || sz == nullptr || len < 4) {
        log_invalid_parameter("Validate situation", __LINE__);
        return -1;
    }
    uint32_t sit = decode_32(buf);
    *sz = 4;
    return sit == IPSEC_SIT_IDENTITY_ONLY ? 0 : 1;
}

int ipsec_validate_transform_id(uint8_t proto_id, uint8_t id) {
    switch (proto_id) {
        case IPSEC_PROTO_IPSEC_AH:
            return id >= 2 && id <= 4 ? 0 : 1;
        case IPSEC_PROTO_IPSEC_ESP:
            return (id >= 1 && id <= 15) || id == 249 ? 0 : 1;
        case IPSEC_PROTO_IPCOMP:
            return id >= 1 && id <= 4 ? 0 : 1;
        default:
            return id == 1 ? 0 : 1;
    }
}

namespace {

struct sa_check_arg {
    const ike_sockaddr_in *addr;
    uint32_t spi;  // network order, as the SPI bytes lie
    uint8_t proto;
};

int ipsec_sa_check(sa *s, void *argp) {
    auto *arg = static_cast<sa_check_arg *>(argp);
    if (s == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Sa check failed][reason:invalid sa]");
        return 0;
    }
    if (arg == nullptr || arg->addr == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Sa check failed][reason:invalid arg]");
        return 0;
    }
    if (s->phase != 2 || (s->flags & SA_FLAG_READY) == 0) {
        return 0;
    }
    int dir = -1;
    if (std::memcmp(arg->addr->sin_addr, g_dst.sin_addr, 4) == 0) {
        dir = 0;
    } else if (std::memcmp(arg->addr->sin_addr, g_src.sin_addr, 4) == 0) {
        dir = 1;
    } else {
        return 0;
    }
    for (proto *p = s->proto_head; p != nullptr; p = p->link_next) {
        if (p->proto == arg->proto && p->spi[dir] != nullptr && p->spi_sz[dir] >= 4 &&
            std::memcmp(p->spi[dir], &arg->spi, 4) == 0) {
            return 1;
        }
    }
    return 0;
}

}  // namespace

sa *ipsec_sa_lookup(const ike_sockaddr_in *addr, uint32_t spi, uint8_t proto_id) {
    sa_check_arg arg{addr, spi, proto_id};
    return sa_find(ipsec_sa_check, &arg);
}

}  // namespace ike
