/*
 * Sets up a small IKE engine for each call, feeds it one datagram through ike_handle_messages and
 * tears it down again. Control comes back through the callbacks of a stub DOI, whose step records
 * what it was handed in g_taken. That record is shared state: the next call clears it, so it has
 * to be read between calls. Outgoing packets are freed instead of sent.
 */
#include "sdk/ike/fuzz/transport/ike_transport_entry.h"

#include <cstring>

#include "platform/bytes/byte_io.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/crypto/ike_crypto.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/exchange/ike_cookie.h"
#include "sdk/ike/exchange/ike_doi.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ike/transport/ike_transport.h"

namespace ike {

namespace {

const uint8_t kCookies[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kKey[24] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
                          0xdd, 0xee, 0xf0, 0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89};

ike_transport_taken g_taken;

// The whole payload (generic header included) that `p` starts, as the
// reception pipeline checked it; empty when its length cannot be read.
pelk::ByteReader whole(const payload &p) {
    // The first reader spans just the generic header: two bytes are skipped and the next two hold
    // the length. That length is used unchecked here, so the payload must already have passed the
    // pipeline's checks.
    pelk::ByteReader head(p.p, ISAKMP_GEN_SZ);
    uint16_t len = 0;
    if (!head.skip(2) || !head.read_u16be(len)) {
        return pelk::ByteReader(p.p, 0);
    }
    return pelk::ByteReader(p.p, len);
}

// Serves as both initiator and responder step, so the record does not depend on the exchange's
// role. It marks all payloads as handled and accepts whatever it gets.
int step(message *msg) {
    g_taken.stepped = true;
    for (auto &list : msg->payloads) {
        for (payload &p : list) {
            p.flags |= PL_MARK;
            ++g_taken.payloads;
        }
    }
    if (!msg->payloads[ISAKMP_PAYLOAD_NONCE].empty()) {
        pelk::ByteReader r = whole(msg->payloads[ISAKMP_PAYLOAD_NONCE].front());
        if (r.skip(ISAKMP_GEN_SZ)) {
            g_taken.nonce.resize(r.remaining());
            (void)r.read_bytes(g_taken.nonce.data(), g_taken.nonce.size());
        }
    }
    if (!msg->payloads[ISAKMP_PAYLOAD_NOTIFY].empty()) {
        // The notify type sits at offset 10, behind the generic header (4), DOI (4), protocol (1)
        // and SPI size (1). A shorter payload leaves notify_type at 0.
        pelk::ByteReader r = whole(msg->payloads[ISAKMP_PAYLOAD_NOTIFY].front());
        (void)(r.skip(10) && r.read_u16be(g_taken.notify_type));
    }
    return 0;
}
int situation(const uint8_t *, size_t *sz, size_t len) {
    *sz = 4;
    return len < 4 ? -1 : 0;
}
int proto(uint8_t p) {
    return p == 3 ? 0 : -1;
}
int transform_id(uint8_t, uint8_t id) {
    return id == 1 || id == 12 ? 0 : -1;
}
int accept16(uint16_t) {
    return 0;
}
int accept8(uint8_t) {
    return 0;
}
int attr(uint16_t, const uint8_t *, uint16_t, void *) {
    return 0;
}
const int16_t *script(uint8_t type) {
    return type == 32 ? script_quick_mode : nullptr;
}
keystate *get_keystate(message *) {
    cryptoerr err = EOKAY;
    return crypto_init(crypto_get(IKE_CIPHER_3DES_CBC), kKey, sizeof(kKey), &err);
}

doi g_entry_doi = [] {
    doi d{};
    d.id = 1;
    d.exchange_script = script;
    d.get_keystate = get_keystate;
    d.validate_exchange = accept8;
    d.validate_notification = accept16;
    d.validate_proto = proto;
    d.validate_situation = situation;
    d.validate_transform_id = transform_id;
    d.validate_attribute = attr;
    d.initiator = step;
    d.responder = step;
    return d;
}();

// The sender owns the datagram's buffer once called, so it is freed here; the IPSC_SendMsg itself
// stays the caller's.
uint32_t discard(IPSC_SendMsg *m, void *) {
    (void)VOS_Free(m->pData);
    return 0;
}

}  // namespace

const ike_transport_taken &ike_transport_entry_taken() {
    return g_taken;
}

int ike_transport_entry(const uint8_t *data, size_t size) {
    g_taken = ike_transport_taken{};
    timer_init();
    exchange_init();
    sa_init();
    doi_init();
    doi_register(&g_entry_doi);
    isakmp_doi_init();
    ike_transport_init();
    g_IKEOuterFunc.pfSendPacket = discard;
    exchange *ex = exchange_create(1, 1, 1, 2);
    if (ex != nullptr) {
        std::memcpy(ex->cookies, kCookies, sizeof(kCookies));
        exchange_enter(ex);
        if (sa_create(ex) == 0) {
            ex->sa_list.front()->flags |= SA_FLAG_READY;
        }
        ex->step = 1;
        ex->exch_pc += 2;  // past the first message's SA and SWITCH
    }
    // Stays 1 when the datagram is empty, too large or cannot be copied, as the pipeline then
    // never runs.
    int rc = 1;
    if (size > 0 && size <= IKE_DATAGRAM_MAX) {
        auto *buf = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, size));
        if (buf != nullptr) {
            std::memcpy(buf, data, size);
            ike_datagram d{buf, static_cast<uint32_t>(size)};
            rc = ike_handle_messages(&d);
        }
    }
    // The discarding sender is unhooked last, so a packet sent during the teardown still has
    // somewhere to go.
    exchange_tab_free();
    sa_tab_free();
    timer_events_free();
    g_IKEOuterFunc.pfSendPacket = nullptr;
    return rc;
}

}  // namespace ike
