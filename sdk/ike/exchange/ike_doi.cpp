/*
 * Keeps the registered DOIs in a list linked through the records themselves and supplies the
 * operation table of DOI 0. Many of that table's operations are fixed answers; the work is in the
 * initiator, which passes type 5 exchanges on, and the responder, which marks or refuses payloads.
 * doi_init empties the list, so it has to come before the registrations.
 */
#include "sdk/ike/exchange/ike_doi.h"

#include <mutex>

#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/message/ike_constants.h"
#include "sdk/ike/message/ike_field.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ipsc_base/base/ipsc_log.h"

namespace ike {

namespace {

doi *g_doi_head = nullptr;

int isakmp_debug_attribute(uint16_t, const uint8_t *, uint16_t, void *) {
    return 0;
}
void isakmp_finalize_exchange(message *) {}
keystate *isakmp_get_keystate(message *) {
    return nullptr;
}
void isakmp_setup_situation(uint8_t *) {}
size_t isakmp_situation_size() {
    return 0;
}
uint8_t isakmp_spi_size(uint8_t) {
    return 0;
}
int isakmp_validate_attribute(uint16_t, const uint8_t *, uint16_t, void *) {
    return -1;
}
int isakmp_validate_exchange(uint8_t) {
    return -1;
}
int isakmp_validate_id_information(uint8_t, const uint8_t *extra, const uint8_t *, size_t,
                                   exchange *) {
    return zero_test(extra, 3);
}
int isakmp_validate_key_information(const uint8_t *, size_t) {
    return 0;
}
int isakmp_validate_notification(uint16_t) {
    return -1;
}
int isakmp_validate_proto(uint8_t) {
    return -1;
}
// Accepts a situation of zero bytes: *sz tells the caller that nothing was consumed.
int isakmp_validate_situation(const uint8_t *, size_t *sz, size_t) {
    *sz = 0;
    return 0;
}
int isakmp_validate_transform_id(uint8_t, uint8_t) {
    return -1;
}

int isakmp_initiator(message *msg) {
    exchange *ex = msg->exchange;
    // Type 5 with no sender set falls through to the same error as an unsupported type.
    if (ex->type == 5 && isakmp_doi_info_sender != nullptr) {
        return isakmp_doi_info_sender(msg);
    }
    DDM_LOG(kIke, kError,
            "[%lu][isakmp initiator failed][reason:unsupported exchange type %d in phase %d]",
            static_cast<int>(ex->type), static_cast<int>(ex->phase));
    return -1;
}

int isakmp_responder(message *msg) {
    exchange *ex = msg->exchange;
    if (ex->type == 5) {
        // PL_MARK is set on each notify and delete payload although its content is not acted on.
        for (payload &p : msg->payloads[ISAKMP_PAYLOAD_NOTIFY]) {
            DDM_LOG(kIke, kWarn, "[%lu][isakmp responder][got NOTIFY of type %s, ignoring]",
                    constant_name(isakmp_notify_cst, field_get_num(&isakmp_notify_fld[3], p.p)));
            p.flags |= PL_MARK;
        }
        for (payload &p : msg->payloads[ISAKMP_PAYLOAD_DELETE]) {
            DDM_LOG(kIke, kWarn, "[%lu][isakmp responder][got DELETE, ignoring]");
            p.flags |= PL_MARK;
        }
        return 0;
    }
    // Outside type 5, an SA payload gives -1 whether or not a hook is set; a message without one
    // gives 0.
    if (!msg->payloads[ISAKMP_PAYLOAD_SA].empty()) {
        // Answered NO_PROPOSAL_CHOSEN by the reception path, which keeps
        // the message.
        if (exchange_drop_hook != nullptr) {
            exchange_drop_hook(msg, 14);
        }
        return -1;
    }
    return 0;
}

// d{} starts every pointer at null, so operations not assigned here, such as delete_spi or
// exchange_script, stay null and a caller must test them before the call.
doi isakmp_doi = [] {
    doi d{};
    d.id = 0;
    d.debug_attribute = isakmp_debug_attribute;
    d.finalize_exchange = isakmp_finalize_exchange;
    d.get_keystate = isakmp_get_keystate;
    d.setup_situation = isakmp_setup_situation;
    d.situation_size = isakmp_situation_size;
    d.spi_size = isakmp_spi_size;
    d.validate_attribute = isakmp_validate_attribute;
    d.validate_exchange = isakmp_validate_exchange;
    d.validate_id_information = isakmp_validate_id_information;
    d.validate_key_information = isakmp_validate_key_information;
    d.validate_notification = isakmp_validate_notification;
    d.validate_proto = isakmp_validate_proto;
    d.validate_situation = isakmp_validate_situation;
    d.validate_transform_id = isakmp_validate_transform_id;
    d.initiator = isakmp_initiator;
    d.responder = isakmp_responder;
    return d;
}();

}  // namespace

int (*isakmp_doi_info_sender)(message *msg) = nullptr;

void doi_init() {
    g_doi_head = nullptr;
}

// New records go to the front, so of two with the same id the later one is found. The record is
// linked, not copied: it must outlive the list and may be registered once per doi_init, because
// adding the head again would point it at itself.
void doi_register(doi *d) {
    if (d == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Register doi failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    d->next = g_doi_head;
    g_doi_head = d;
}

doi *doi_lookup(uint32_t id) {
    for (doi *d = g_doi_head; d != nullptr; d = d->next) {
        // An id of 257 has the low byte 1 and so finds the DOI with id 1.
        if (d->id == static_cast<uint8_t>(id)) {
            return d;
        }
    }
    return nullptr;
}

void isakmp_doi_init() {
    doi_register(&isakmp_doi);
}

}  // namespace ike
