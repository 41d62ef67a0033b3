/*
 * Turns hard-coded field values into three complete ISAKMP messages, returned as byte vectors.
 * Each public function makes a local exchange, opens a message with a header on it, adds its
 * payloads in wire order and flattens the result. The order of the adds matters, because
 * message_add_payload links a payload to the one before it and raises the length in the header.
 * Flattening also frees the message, so it has to be the last step. The message points at the
 * exchange, which therefore has to live until then.
 */
#include "sdk/ike/tests/message/ike_golden.h"

#include <cstring>

#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/message/ike_attribute.h"
#include "sdk/ike/message/ike_message.h"

namespace ike_test {

using namespace ike;

namespace {

// Joins the parts in order, the ISAKMP header first and then the payloads as they were added. It
// consumes msg: the bytes are copied out before message_free releases the buffers, and the pointer
// is dead afterwards.
std::vector<uint8_t> Flatten(message *msg) {
    std::vector<uint8_t> out;
    for (const part &p : msg->parts) {
        out.insert(out.end(), p.buf, p.buf + p.len);
    }
    message_free(msg);
    return out;
}

message *NewMessage(exchange &ex, uint8_t type) {
    for (int i = 0; i < 16; i++) {
        // The initiator cookie becomes a0 to a7. The responder half stays zero, as in a first
        // message sent before the peer has chosen its cookie.
        ex.cookies[i] = static_cast<uint8_t>(i < 8 ? 0xa0 + i : 0);
    }
    message *msg = message_alloc(nullptr, ISAKMP_HDR_SZ);
    // The exchange has to be set before message_setup_header, which takes the cookies from it and
    // refuses a message without one.
    msg->exchange = &ex;
    const uint8_t msgid[4] = {0, 0, 0, 0};
    (void)message_setup_header(msg, type, 0, msgid);
    return msg;
}

// size counts the four-byte generic header and must be at least 4, since size - 4 is unsigned and
// would wrap. The fill starts after that header, which message_add_payload writes itself.
void AddFilled(message *msg, uint8_t type, uint32_t size, uint8_t fill) {
    uint8_t *buf = message_buffer_alloc(size);
    std::memset(buf + 4, fill, size - 4);
    (void)message_add_payload(msg, type, buf, size, true);
}

void AddSa(message *msg) {
    // SA header 8 + situation 4, proposal 8, transform 8 + 5 basic attributes.
    const uint32_t tlen = 8 + 5 * 4;
    // The lengths nest: the transform is 8 + 20 = 28 bytes, the proposal 8 + 28 = 36 and the whole
    // SA payload 12 + 36 = 48.
    const uint32_t plen = 8 + tlen;
    const uint32_t size = 12 + plen;
    uint8_t *sa = message_buffer_alloc(size);
    field_set_num(&isakmp_sa_fld[0], sa, 1);
    encode_32(sa + 8, 1);  // SIT_IDENTITY_ONLY
    uint8_t *prop = sa + 12;
    // The inner proposal and transform lengths are written by hand, because message_add_payload
    // fills in the generic header of the outer payload alone. They must change together with the
    // number of attributes.
    encode_16(prop + 2, static_cast<uint16_t>(plen));
    field_set_num(&isakmp_prop_fld[0], prop, 1);
    field_set_num(&isakmp_prop_fld[1], prop, 1);
    field_set_num(&isakmp_prop_fld[3], prop, 1);
    uint8_t *t = prop + 8;
    encode_16(t + 2, static_cast<uint16_t>(tlen));
    field_set_num(&isakmp_transform_fld[0], t, 1);
    field_set_num(&isakmp_transform_fld[1], t, 1);  // KEY_IKE
    uint8_t *a = t + 8;
    // Each call returns where the next attribute goes. Five basic attributes of 4 bytes fill the
    // 20 bytes reserved in tlen exactly; a sixth would run past the buffer.
    a = attribute_set_basic(a, 1, 7);  // AES-CBC
    a = attribute_set_basic(a, 14, 128);
    a = attribute_set_basic(a, 2, 2);    // SHA
    a = attribute_set_basic(a, 3, 1);    // pre-shared key
    (void)attribute_set_basic(a, 4, 2);  // MODP 1024
    (void)message_add_payload(msg, ISAKMP_PAYLOAD_SA, sa, size, true);
}

}  // namespace

std::vector<uint8_t> GoldenMainModeFirst() {
    exchange ex{};
    message *msg = NewMessage(ex, 2);
    AddSa(msg);
    AddFilled(msg, ISAKMP_PAYLOAD_VENDOR, 4 + 16, 0x4f);
    return Flatten(msg);
}

std::vector<uint8_t> GoldenInformational() {
    exchange ex{};
    message *msg = NewMessage(ex, 5);
    // 12 bytes of fixed fields, generic header included, then the 16-byte SPI. The SPI size field
    // below and the memset must agree with that 16.
    uint8_t *n = message_buffer_alloc(12 + 16);
    field_set_num(&isakmp_notify_fld[0], n, 1);
    field_set_num(&isakmp_notify_fld[1], n, 1);
    field_set_num(&isakmp_notify_fld[2], n, 16);
    field_set_num(&isakmp_notify_fld[3], n, 24578);
    std::memset(n + 12, 0x11, 16);
    (void)message_add_payload(msg, ISAKMP_PAYLOAD_NOTIFY, n, 12 + 16, true);
    uint8_t *d = message_buffer_alloc(12 + 4);
    field_set_num(&isakmp_delete_fld[0], d, 1);
    field_set_num(&isakmp_delete_fld[1], d, 3);
    // An SPI size of 4 and a count of 1 match the 4 bytes allocated after the 12-byte fixed part;
    // a second SPI would need a larger buffer as well as a new count.
    field_set_num(&isakmp_delete_fld[2], d, 4);
    field_set_num(&isakmp_delete_fld[3], d, 1);
    encode_32(d + 12, 0x12345678);
    (void)message_add_payload(msg, ISAKMP_PAYLOAD_DELETE, d, 12 + 4, true);
    return Flatten(msg);
}

std::vector<uint8_t> GoldenAggressive() {
    exchange ex{};
    message *msg = NewMessage(ex, 4);
    AddSa(msg);
    // 128 bytes is the size of a public value in the 1024-bit group that the SA proposes.
    AddFilled(msg, ISAKMP_PAYLOAD_KEY_EXCH, 4 + 128, 0x5a);
    AddFilled(msg, ISAKMP_PAYLOAD_NONCE, 4 + 16, 0x6b);
    uint8_t *id = message_buffer_alloc(8 + 4);
    // Identification type 1 is an IPv4 address, so four bytes follow the 8-byte fixed part; here
    // they spell 198.18.0.1.
    field_set_num(&isakmp_id_fld[0], id, 1);
    encode_32(id + 8, 0xc6120001);
    (void)message_add_payload(msg, ISAKMP_PAYLOAD_ID, id, 12, true);
    // The 20-byte body has the length of a SHA-1 digest, in line with the hash proposed in the SA.
    AddFilled(msg, ISAKMP_PAYLOAD_NAT_D_DRAFT, 4 + 20, 0x7c);
    return Flatten(msg);
}

}  // namespace ike_test
