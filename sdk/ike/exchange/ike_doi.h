// Domains of interpretation: the registry and the operation table every DOI
// fills. The ISAKMP DOI (id 0) registers here; the IPsec DOI (id 1) fills
// the same table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ike {

struct exchange;
struct message;
struct payload;
struct sa;
struct proto;
struct keystate;

struct doi {
    doi *next;
    uint8_t id;
    size_t exchange_size;
    size_t sa_size;
    size_t proto_size;
    int (*debug_attribute)(uint16_t type, const uint8_t *value, uint16_t len, void *ctx);
    int (*delete_spi)(sa *s, proto *p, int incoming);
    const int16_t *(*exchange_script)(uint8_t type);
    void (*finalize_exchange)(message *msg);
    void (*free_exchange_data)(void *data);
    void (*free_proto_data)(void *data);
    void (*free_sa_data)(void *data);
    keystate *(*get_keystate)(message *msg);
    uint8_t *(*get_spi)(size_t *len, uint8_t proto, message *msg);
    int (*leftover_payload)(message *msg, uint8_t type, payload *p);
    int (*informational_post_hook)(message *msg);
    int (*informational_pre_hook)(message *msg);
    int (*is_attribute_incompatible)(uint16_t type, const uint8_t *value, uint16_t len, void *ctx);
    void (*proto_init)(proto *p, const char *section);
    void (*setup_situation)(uint8_t *buf);
    size_t (*situation_size)();
    uint8_t (*spi_size)(uint8_t proto);
    int (*validate_attribute)(uint16_t type, const uint8_t *value, uint16_t len, void *ctx);
    int (*validate_exchange)(uint8_t type);
    int (*validate_id_information)(uint8_t type, const uint8_t *extra, const uint8_t *buf,
                                   size_t sz, exchange *ex);
    int (*validate_key_information)(const uint8_t *buf, size_t sz);
    int (*validate_notification)(uint16_t type);
    int (*validate_proto)(uint8_t proto);
    int (*validate_situation)(const uint8_t *buf, size_t *sz, size_t len);
    int (*validate_transform_id)(uint8_t proto, uint8_t transform_id);
    int (*initiator)(message *msg);
    int (*responder)(message *msg);
};

void doi_init();
void doi_register(doi *d);
// The first registered DOI whose id equals the low 8 bits of id.
doi *doi_lookup(uint32_t id);

// The ISAKMP DOI (id 0). Its initiator refuses every exchange type but
// INFO, which it hands to isakmp_doi_info_sender when one is set.
void isakmp_doi_init();
extern int (*isakmp_doi_info_sender)(message *msg);

}  // namespace ike
