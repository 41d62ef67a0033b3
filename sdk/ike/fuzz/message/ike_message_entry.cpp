#include "sdk/ike/fuzz/message/ike_message_entry.h"

#include "sdk/ike/message/ike_attribute.h"
#include "sdk/ike/message/ike_message.h"

namespace ike {

namespace {

int count_attribute(uint16_t, const uint8_t *value, uint16_t len, void *ctx) {
    // Touch every value byte so that a walk past the end shows under ASan.
    unsigned sum = 0;
    for (uint16_t i = 0; i < len; i++) {
        sum += value[i];
    }
    *static_cast<unsigned *>(ctx) += sum + 1;
    return 0;
}

}  // namespace

int message_parse_entry(const uint8_t *data, size_t size) {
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
        unsigned seen = 0;
        for (const payload &t : msg->payloads[ISAKMP_PAYLOAD_TRANSFORM]) {
            uint32_t len = field_get_num(&isakmp_gen_fld[GEN_LENGTH], t.p);
            (void)attribute_map(t.p + 8, len - 8, count_attribute, &seen);
        }
        for (uint8_t type = 1; type < ISAKMP_PAYLOAD_ROWS; type++) {
            for (const payload &p : msg->payloads[type]) {
                field_dump_payload(payload_fields(type), p.p);
            }
        }
    }
    message_free(msg);
    return rc;
}

}  // namespace ike
