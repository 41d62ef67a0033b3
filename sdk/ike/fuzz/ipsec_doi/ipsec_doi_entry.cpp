#include "sdk/ike/fuzz/ipsec_doi/ipsec_doi_entry.h"

#include "sdk/ike/dh/ike_dh.h"
#include "sdk/ike/exchange/ike_doi.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/ipsec_doi/ipsec_doi.h"
#include "sdk/ike/message/ike_field.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/timer/ike_timer.h"

namespace ike {

namespace {

bool start_engine() {
    (void)group_init();
    timer_init();
    exchange_init();
    sa_init();
    doi_init();
    (void)ipsec_doi_init();
    return true;
}

void run_doi(message *msg, int phase) {
    exchange *ex = exchange_create(phase, 1, IPSEC_DOI_ID, phase == 1 ? 2 : 32);
    if (ex == nullptr) {
        return;
    }
    if (sa_create(ex) != 0) {
        exchange_free(ex);
        return;
    }
    sa *s = ex->sa_list.front();
    msg->exchange = ex;
    for (payload &t : msg->payloads[ISAKMP_PAYLOAD_TRANSFORM]) {
        proto *p = nullptr;
        if (phase == 2 && sa_add_transform(s, &t, 0, &p) != 0) {
            p = nullptr;
        }
        (void)ipsec_decode_transform(msg, s, p, &t);
    }
    for (payload &n : msg->payloads[ISAKMP_PAYLOAD_NOTIFY]) {
        (void)ipsec_handle_leftover_payload(msg, ISAKMP_PAYLOAD_NOTIFY, &n);
    }
    for (const payload &id : msg->payloads[ISAKMP_PAYLOAD_ID]) {
        uint32_t len = field_get_num(&isakmp_gen_fld[GEN_LENGTH], id.p);
        (void)ipsec_validate_id_information(id.p[4], id.p + 5, id.p + 8, len - 8u, ex);
    }
    for (const payload &sp : msg->payloads[ISAKMP_PAYLOAD_SA]) {
        uint32_t len = field_get_num(&isakmp_gen_fld[GEN_LENGTH], sp.p);
        size_t sz = 0;
        (void)ipsec_validate_situation(sp.p + 8, &sz, len - 8u);
    }
    msg->exchange = nullptr;
    exchange_free_with_sas(ex);
}

void put16(std::vector<uint8_t> &v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}

void put32(std::vector<uint8_t> &v, uint32_t x) {
    put16(v, static_cast<uint16_t>(x >> 16));
    put16(v, static_cast<uint16_t>(x));
}

void set_len(std::vector<uint8_t> &v, size_t at) {
    uint16_t n = static_cast<uint16_t>(v.size() - at);
    v[at + 2] = static_cast<uint8_t>(n >> 8);
    v[at + 3] = static_cast<uint8_t>(n);
}

std::vector<uint8_t> reply(uint16_t transform_id, uint32_t seconds, bool kb, uint16_t notify) {
    std::vector<uint8_t> m(28, 0);
    for (int i = 0; i < 16; i++) {
        m[static_cast<size_t>(i)] = static_cast<uint8_t>(0x11 * (i / 8 + 1));
    }
    m[16] = ISAKMP_PAYLOAD_SA;
    m[17] = 0x10;
    m[18] = 32;
    m[23] = 7;
    size_t sa_at = m.size();
    m.insert(m.end(), {ISAKMP_PAYLOAD_NOTIFY, 0, 0, 0});
    put32(m, 1);
    put32(m, 1);
    size_t prop_at = m.size();
    m.insert(m.end(), {0, 0, 0, 0, 1, 3, 4, 1, 0xc1, 0xc2, 0xc3, 0xc4});
    size_t xf_at = m.size();
    m.insert(m.end(), {0, 0, 0, 0, 1, static_cast<uint8_t>(transform_id), 0, 0});
    put16(m, 0x8001);
    put16(m, kb ? 2 : 1);
    put16(m, 0x0002);
    put16(m, 4);
    put32(m, seconds);
    put16(m, 0x8004);
    put16(m, 1);
    put16(m, 0x8005);
    put16(m, 2);
    put16(m, 0x8006);
    put16(m, 128);
    put16(m, 0x8003);
    put16(m, 2);
    set_len(m, xf_at);
    set_len(m, prop_at);
    set_len(m, sa_at);
    size_t n_at = m.size();
    m.insert(m.end(), {ISAKMP_PAYLOAD_ID, 0, 0, 0});
    put32(m, 1);
    m.insert(m.end(), {3, 4});
    put16(m, notify);
    m.insert(m.end(), {0xc1, 0xc2, 0xc3, 0xc4});
    put16(m, 0x8001);
    put16(m, 1);
    put16(m, 0x8002);
    put16(m, 1200);
    set_len(m, n_at);
    size_t id_at = m.size();
    m.insert(m.end(), {0, 0, 0, 0, 1, 17, 0x06, 0xa5, 198, 18, 0, 1});
    set_len(m, id_at);
    m[24] = static_cast<uint8_t>(m.size() >> 24);
    m[25] = static_cast<uint8_t>(m.size() >> 16);
    m[26] = static_cast<uint8_t>(m.size() >> 8);
    m[27] = static_cast<uint8_t>(m.size());
    return m;
}

}  // namespace

int ipsec_doi_entry(const uint8_t *data, size_t size) {
    static bool started = start_engine();
    (void)started;
    if (size < ISAKMP_HDR_SZ || size > 0xffff) {
        return -1;
    }
    message *msg = message_alloc(data, static_cast<uint32_t>(size));
    if (msg == nullptr) {
        return -1;
    }
    msg->raw = msg->parts[0].buf;
    msg->raw_length = msg->parts[0].len;
    int rc = message_parse_payloads(msg);
    if (rc == 0) {
        run_doi(msg, 1);
        run_doi(msg, 2);
    }
    message_free(msg);
    return rc;
}

std::vector<std::vector<uint8_t>> ipsec_doi_seed_messages() {
    return {reply(12, 3600, false, 24576), reply(3, 100000, true, 24576),
            reply(2, 28800, false, 24578)};
}

}  // namespace ike
