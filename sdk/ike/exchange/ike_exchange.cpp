/*
 * Runs ISAKMP exchanges as script-driven state machines: a record holds its peer cookies, message
 * ID, step and a pointer into a table of required payloads. Records live in a hash table keyed by
 * cookies and message ID, and a setup or establish path creates one, fills in those keys and only
 * then enters it. exchange_run then alternates between taking a received message and building the
 * reply, calling the DOI's handler for each. The last message leads to exchange_finalize, which
 * readies the SAs, calls the finalizer and frees the record. A death timer and a reference count
 * bound the record's life in every other case.
 */
#include "sdk/ike/exchange/ike_exchange.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>
#include <utility>

#include "platform/bytes/secret_wipe.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/base/ike_cfg.h"
#include "sdk/ike/base/ike_log.h"
#include "sdk/ike/crypto/ike_crypto.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/crypto/ike_random.h"
#include "sdk/ike/exchange/ike_cookie.h"
#include "sdk/ike/exchange/ike_doi.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/message/ike_constants.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/ipsc_owner.h"

namespace ike {

// RFC 2408 section 4 and RFC 2409 section 5: the payloads each message of
// an exchange must carry, message by message.
const int16_t script_base[] = {1, 10, -3, 1, 10, -3, 4, 5, -1, -3, 4, 5, -1, -4};
// Positive entries are payload types, -1 wants a hash or signature, -2 a notify or delete, -3 ends
// one message and passes the turn, -4 ends the exchange. Five -3 entries and the closing -4 make
// six messages here, three from each side.
const int16_t script_identity_protection[] = {1,  -3, 1, -3, 4,  10, -3, 4,
                                              10, -3, 5, -1, -3, 5,  -1, -4};
const int16_t script_authentication_only[] = {1, 10, -3, 1, 10, 5, -1, -3, 5, -1, -4};
// Three messages: the first needs 1, 4, 10 and 5, the second the same plus authentication, the
// third authentication alone.
const int16_t script_aggressive[] = {1, 4, 10, 5, -3, 1, 4, 10, 5, -1, -3, -1, -4};
const int16_t script_informational[] = {-2, -4};
const int16_t script_transaction[] = {-1, 14, -3, -1, 14, -4};
const int16_t script_quick_mode[] = {8, 1, 10, -3, 8, 1, 10, -3, 8, -4};
const int16_t script_new_group_mode[] = {8, 1, -3, 8, 1, -4};
const int16_t script_heartbeat_mode[] = {14, 8, 11, -4};

// Takes over the message it is given, except one flagged MSG_KEEP, which stays with its ISAKMP SA.
void (*exchange_send_hook)(message *msg) = nullptr;
// Only borrows the message: exchange_run still owns it and ends it after the call.
void (*exchange_drop_hook)(const message *msg, int notify) = nullptr;
// A non-null result makes exchange_finalize delete all SAs of the exchange instead of making them
// ready.
sa *(*exchange_duplicate_spi_hook)(sa *s) = nullptr;

namespace {

// Must stay a power of two, since the mask below replaces a modulo.
constexpr uint32_t BUCKETS = 64;
constexpr uint32_t BUCKET_MASK = BUCKETS - 1;
exchange *g_buckets[BUCKETS];

constexpr int NOTIFY_PAYLOAD_MALFORMED = 16;

// XORs the cookies and message ID as little-endian 16-bit words and keeps the low six bits. Cookie
// bytes 0x41 0x02 followed by zeros give 0x0241, so bucket 1. The result depends on the current
// keys, so an entered exchange must be unlinked before its cookies or message ID change.
uint32_t bucket_of(const uint8_t *cookies, const uint8_t *msgid) {
    uint16_t h = 0;
    for (int i = 0; i < 16; i += 2) {
        h ^= static_cast<uint16_t>(cookies[i] | (cookies[i + 1] << 8));
    }
    for (int i = 0; i < 4; i += 2) {
        h ^= static_cast<uint16_t>(msgid[i] | (msgid[i + 1] << 8));
    }
    return h & BUCKET_MASK;
}

// Does nothing for an exchange that was not entered, so exchange_free can call it on any record.
// It uses the stored bucket rather than hashing again, so the right list head is updated even if
// the keys differ by now.
void unlink_exchange(exchange *ex) {
    if (!ex->in_table) {
        return;
    }
    uint32_t b = ex->bucket;
    if (ex->link_prev != nullptr) {
        ex->link_prev->link_next = ex->link_next;
    } else {
        g_buckets[b] = ex->link_next;
    }
    if (ex->link_next != nullptr) {
        ex->link_next->link_prev = ex->link_prev;
    }
    ex->link_prev = ex->link_next = nullptr;
    ex->in_table = false;
}

// The death event: the exchange lasted too long.
void exchange_free_aux(void *arg) {
    auto *ex = static_cast<exchange *>(arg);
    DDM_LOG(kIke, kWarn, "[%lu][Free exchange][exchange %p timed out in phase %d step %d]", arg,
            static_cast<int>(ex->phase), static_cast<int>(ex->step));
    ex->death = nullptr;  // the firing record is freed by the event list
    // The negotiation did not finish, so its SAs go as well. Dropping the last reference calls a
    // pending finalizer with fail set.
    exchange_free_with_sas(ex);
}

// Post-send callback of the last message we send: finalization waits until that message has gone
// out, because it frees the exchange the message points to.
int16_t finalize_after_send(message *msg) {
    int rc = exchange_finalize(msg);
    // A kept message holds a reference, so its exchange record outlives the
    // table entry; any other message has just lost its exchange.
    if ((msg->flags & MSG_KEEP) == 0) {
        msg->exchange = nullptr;
    }
    return static_cast<int16_t>(rc);
}

struct finalize_node {
    finalize_cb first;
    void *first_arg;
    finalize_cb second;
    void *second_arg;
};

// Runs two finalizers in the order they were added. Nodes nest on the left: adding A, B and C
// gives a node whose first is this function with the node for A and B, and whose second is C, so
// they run A, B, C and each level deletes its own node.
void finalize_chain(void *arg, int fail) {
    auto *node = static_cast<finalize_node *>(arg);
    node->first(node->first_arg, fail);
    node->second(node->second_arg, fail);
    delete node;
}

}  // namespace

// Recursive because exchange_run holds it across DOI handlers and finalizers, which may come back
// to it on the same thread. The table functions below take no lock themselves.
std::recursive_mutex &exchange_lock() {
    static std::recursive_mutex lock;
    return lock;
}

// Seconds an exchange may live before the death timer ends it: 50 for quick mode and transaction
// exchanges, 60 for phase 1. exchange_create adds this to the current time.
uint32_t exchange_death_delay(int phase) {
    return phase == 2 || phase == 15 ? 50 : 60;
}

// Only clears the list heads and frees nothing, so exchanges still entered would be lost from the
// table; exchange_tab_free empties it properly.
void exchange_init() {
    for (exchange *&b : g_buckets) {
        b = nullptr;
    }
}

void exchange_tab_free() {
    for (exchange *&b : g_buckets) {
        // exchange_free unlinks the head, which moves this reference on to the next entry, so the
        // loop ends when the bucket is empty. SAs are not freed here, they only lose their owner.
        while (b != nullptr) {
            exchange *ex = b;
            DDM_LOG(kIke, kInfo, "[%lu][Free exchange tab][checking Phase %d...]",
                    static_cast<int>(ex->phase));
            exchange_free(ex);
        }
    }
}

// Types 1 to 6 have fixed scripts, types from 32 up ask the DOI, and the rest get null. A null
// script does not stop creation, but exchange_run refuses to run such an exchange.
const int16_t *exchange_script(const exchange *ex) {
    switch (ex->type) {
        case 1:
            return script_base;
        case 2:
            return script_identity_protection;
        case 3:
            return script_authentication_only;
        case 4:
            return script_aggressive;
        case 5:
            return script_informational;
        case 6:
            return script_transaction;
        default:
            if (ex->type >= 32 && ex->doi != nullptr && ex->doi->exchange_script != nullptr) {
                return ex->doi->exchange_script(ex->type);
            }
            return nullptr;
    }
}

namespace {

// An exchange record under construction: its DOI data goes with it.
struct UnbuiltExchange {
    void operator()(exchange *ex) const {
        if (ex->data != nullptr) {
            (void)VOS_Free(ex->data);
        }
        delete ex;
    }
};

}  // namespace

// Builds a record with one reference and an armed death timer, but does not enter it in the table:
// the caller must set cookies and message ID first. Every failure returns null, and the owner
// frees what was built so far.
exchange *exchange_create(int phase, int initiator, uint32_t doi_id, uint8_t type) {
    std::unique_ptr<exchange, UnbuiltExchange> owned(new (std::nothrow) exchange{});
    exchange *ex = owned.get();
    if (ex == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Create exchange failed][reason:malloc failed][line:%d]",
                __LINE__);
        return nullptr;
    }
    ex->references = 1;
    ex->phase = static_cast<uint8_t>(phase);
    // Reduced to exactly 0 or 1 because exchange_run compares it with the lowest bit of the step.
    ex->initiator = initiator != 0 ? 1 : 0;
    ex->type = type;
    ex->doi = doi_lookup(doi_id);
    if (ex->doi == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Create exchange failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return nullptr;
    }
    // Needs the type and the DOI set above, since a type from 32 up gets its script from the DOI.
    ex->exch_pc = exchange_script(ex);
    if (ex->doi->exchange_size != 0) {
        ex->data = VOS_Malloc(IKE_MEM_MID, ex->doi->exchange_size);
        if (ex->data == nullptr) {
            DDM_LOG(kIke, kError, "[%lu][Create exchange failed][reason:malloc failed][line:%d]",
                    __LINE__);
            return nullptr;
        }
        std::memset(ex->data, 0, ex->doi->exchange_size);
    }
    ke_timeval expiry{};
    (void)ke_gettimeofday(&expiry);
    expiry.tv_sec += exchange_death_delay(phase);
    // Arming the timer is the last step that can fail, so the early returns above have no event to
    // remove that would still point to a freed record.
    ex->death = timer_add_event("exchange error free aux", exchange_free_aux, ex, &expiry);
    if (ex->death == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Create exchange failed][reason:timer add event error]");
        return nullptr;
    }
    DDM_LOG(kIke, kInfo, "[%lu][Create exchange][create(%s) at %lus]", ex->initiator ? "i" : "r",
            static_cast<unsigned long>(expiry.tv_sec));
    // The death timer holds the exchange now.
    return owned.release();
}

// Files the exchange at the head of its bucket, so of two records with equal keys the newer is
// found first. Entering twice is a no-op, which keeps the list links intact.
void exchange_enter(exchange *ex) {
    if (ex == nullptr || ex->in_table) {
        return;
    }
    uint32_t b = bucket_of(ex->cookies, ex->message_id);
    ex->bucket = b;
    ex->link_prev = nullptr;
    ex->link_next = g_buckets[b];
    if (g_buckets[b] != nullptr) {
        g_buckets[b]->link_prev = ex;
    }
    g_buckets[b] = ex;
    ex->in_table = true;
}

// Finds an exchange by the raw ISAKMP header, comparing both cookies and the message ID.
exchange *exchange_lookup(const uint8_t *hdr, int phase2) {
    if (hdr == nullptr) {
        return nullptr;
    }
    // The message ID follows two 8-byte cookies and four single-byte fields: 16 + 4 = 20.
    const uint8_t *msgid = hdr + 20;
    static const uint8_t zero[4] = {};
    // A phase-1 message carries message ID zero, so any other value cannot belong to a phase-1
    // exchange.
    if (phase2 == 0 && std::memcmp(msgid, zero, 4) != 0) {
        return nullptr;
    }
    for (exchange *ex = g_buckets[bucket_of(hdr, msgid)]; ex != nullptr; ex = ex->link_next) {
        if (std::memcmp(ex->cookies, hdr, ISAKMP_HDR_COOKIES_LEN) == 0 &&
            std::memcmp(ex->message_id, msgid, 4) == 0) {
            return ex;
        }
    }
    return nullptr;
}

exchange *exchange_lookup_by_name(const char *name, int phase) {
    if (name == nullptr) {
        return nullptr;
    }
    for (exchange *b : g_buckets) {
        for (exchange *ex = b; ex != nullptr; ex = ex->link_next) {
            if (ex->name != nullptr && ex->phase == phase && strcasecmp(ex->name, name) == 0) {
                return ex;
            }
        }
    }
    return nullptr;
}

// Matches phase 1 on the initiator cookie alone, for a header whose responder cookie the stored
// record does not have yet. The bucket hash covers both cookies, so all buckets have to be
// scanned.
exchange *exchange_lookup_from_icookie(const uint8_t *hdr) {
    if (hdr == nullptr) {
        return nullptr;
    }
    for (exchange *b : g_buckets) {
        for (exchange *ex = b; ex != nullptr; ex = ex->link_next) {
            if (ex->phase == 1 && std::memcmp(ex->cookies, hdr, 8) == 0) {
                return ex;
            }
        }
    }
    return nullptr;
}

// Later-phase exchanges carry the 16 cookie bytes of their ISAKMP SA, so equal cookies mean they
// run under it. Each has its own message ID and may sit in any bucket, hence the full scan.
exchange *exchange_lookup_under(const uint8_t *cookies, const exchange *skip) {
    if (cookies == nullptr) {
        return nullptr;
    }
    for (exchange *b : g_buckets) {
        for (exchange *ex = b; ex != nullptr; ex = ex->link_next) {
            if (ex != skip && ex->phase != 1 &&
                std::memcmp(ex->cookies, cookies, ISAKMP_HDR_COOKIES_LEN) == 0) {
                return ex;
            }
        }
    }
    return nullptr;
}

// Like exchange_lookup_by_name, but passes over exchanges still at step 0, which have not
// completed a message, and keeps looking for a further one of that name.
exchange *exchange_lookup_active(const char *name, int phase) {
    if (name == nullptr) {
        return nullptr;
    }
    for (exchange *b : g_buckets) {
        for (exchange *ex = b; ex != nullptr; ex = ex->link_next) {
            if (ex->name == nullptr || ex->phase != phase || strcasecmp(ex->name, name) != 0) {
                continue;
            }
            if (ex->step > 0) {
                return ex;
            }
            DDM_LOG(kIke, kDebug,
                    "[%lu][Lookup exchange active][avoided early (pre-step 1) exchange %p]",
                    static_cast<void *>(ex));
        }
    }
    return nullptr;
}

// Creates the responder side of a later exchange from its first message. The keys are copied from
// the header before exchange_enter, so the peer's following messages with the same cookies and
// message ID find this record.
exchange *exchange_setup_p2(message *msg, uint32_t doi_id) {
    if (msg == nullptr || msg->parts.empty() || msg->parts[0].len < ISAKMP_HDR_SZ) {
        return nullptr;
    }
    const uint8_t *hdr = msg->parts[0].buf;
    uint8_t type = static_cast<uint8_t>(field_get_num(&isakmp_hdr_fld[HDR_EXCH_TYPE], hdr));
    exchange *ex = exchange_create(2, 0, doi_id, type);
    if (ex == nullptr) {
        return nullptr;
    }
    field_get_raw(&isakmp_hdr_fld[HDR_ICOOKIE], hdr, ex->cookies);
    field_get_raw(&isakmp_hdr_fld[HDR_RCOOKIE], hdr, ex->cookies + 8);
    field_get_raw(&isakmp_hdr_fld[HDR_MESSAGE_ID], hdr, ex->message_id);
    exchange_enter(ex);
    return ex;
}

void exchange_upgrade_p1(message *msg) {
    if (msg == nullptr || msg->exchange == nullptr || msg->parts.empty() ||
        msg->parts[0].len < ISAKMP_HDR_SZ) {
        return;
    }
    exchange *ex = msg->exchange;
    // The responder cookie is part of the hash, so the record leaves its old bucket before the
    // cookie changes and is entered again afterwards. Without that, lookups by the full header
    // would search the wrong bucket.
    unlink_exchange(ex);
    field_get_raw(&isakmp_hdr_fld[HDR_RCOOKIE], msg->parts[0].buf, ex->cookies + 8);
    exchange_enter(ex);
    if (!ex->sa_list.empty()) {
        (void)sa_isakmp_upgrade(msg);
    }
}

// Checks one message, received or built by us, against the script from the current position.
// Returns 0 when the turn passes on, 1 when the exchange ends with this message, and -1 when a
// required payload is missing. The script position does not move; advance does that.
int exchange_validate(message *msg) {
    exchange *ex = msg->exchange;
    if (ex == nullptr || ex->exch_pc == nullptr) {
        return -1;
    }
    for (const int16_t *pc = ex->exch_pc;; pc++) {
        if (*pc == EXCHANGE_SCRIPT_SWITCH) {
            return 0;
        }
        if (*pc == EXCHANGE_SCRIPT_END) {
            return 1;
        }
        const char *what = *pc > 0
                               ? constant_name(isakmp_payload_cst, static_cast<uint64_t>(*pc))
                               : constant_name(exchange_script_cst,
                                               static_cast<uint64_t>(static_cast<int64_t>(*pc)));
        DDM_LOG(kIke, kDebug, "[%lu][Validate exchange][checking for required %s]", what);
        bool present = false;
        // Either payload satisfies the authentication entry, so one script serves hash-based and
        // signature-based methods.
        if (*pc == EXCHANGE_SCRIPT_AUTH) {
            present = !msg->payloads[ISAKMP_PAYLOAD_HASH].empty() ||
                      !msg->payloads[ISAKMP_PAYLOAD_SIG].empty();
        } else if (*pc == EXCHANGE_SCRIPT_INFO) {
            present = !msg->payloads[ISAKMP_PAYLOAD_NOTIFY].empty() ||
                      !msg->payloads[ISAKMP_PAYLOAD_DELETE].empty();
        } else if (*pc > 0 && *pc < static_cast<int16_t>(ISAKMP_PAYLOAD_ROWS)) {
            present = !msg->payloads[*pc].empty();
        }
        if (!present) {
            DDM_LOG(kIke, kError, "[%lu][Validate exchange][message %p requires missing %s]",
                    static_cast<void *>(msg), what);
            return -1;
        }
    }
}

namespace {

// Moves to the next message's part of the script. In aggressive mode the first message starts at
// index 0, the scan stops at the -3 at index 4, and the position becomes 5. It does not step past
// the end entry, so the pointer stays inside the table.
void advance(exchange *ex) {
    ex->step++;
    while (*ex->exch_pc != EXCHANGE_SCRIPT_SWITCH && *ex->exch_pc != EXCHANGE_SCRIPT_END) {
        ex->exch_pc++;
    }
    if (*ex->exch_pc == EXCHANGE_SCRIPT_SWITCH) {
        ex->exch_pc++;
    }
}

// Hands a built message to the sending layer. Without one the message has
// nowhere to go and ends here, unless its ISAKMP SA keeps it.
void send_message(MessagePtr msg) {
    // The ISAKMP SA holds the message, so ownership is given up here without freeing it.
    if ((msg->flags & MSG_KEEP) != 0) {
        message *kept = msg.release();
        if (exchange_send_hook != nullptr) {
            exchange_send_hook(kept);
        }
        return;
    }
    if (exchange_send_hook != nullptr) {
        exchange_send_hook(msg.release());
    }
}

// The exchange takes a received message a step has seen; the one it held
// before ends.
void keep_received(exchange *ex, MessagePtr msg) {
    // The new message is stored before the old one is freed at the end of the block. The
    // comparison stops a message the exchange already holds from being freed while still in use.
    if (ex->last_received != msg.get()) {
        MessagePtr previous(ex->last_received);
        ex->last_received = msg.release();
    } else {
        (void)msg.release();  // already the exchange's
    }
}

// Our turn: a step fills a new message (the caller's first message at
// step 0), which is sent; after the last step it is kept or finalized.
void run_sending_step(exchange *ex, int (*handler)(message *), const char *role, MessagePtr msg) {
    (void)message_setup_header(msg.get(), ex->type, 0, ex->message_id);
    // On failure the unsent message ends here, but the exchange stays as it is until its death
    // timer or another event ends it.
    if (handler(msg.get()) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Run exchange failed][reason:%s (%p) failed]", role,
                reinterpret_cast<void *>(handler));
        return;
    }
    int rc = exchange_validate(msg.get());
    if (rc == 0) {
        // The step moves on before sending, so whatever the send hook triggers already sees the
        // exchange waiting for the peer.
        advance(ex);
        send_message(std::move(msg));
        return;
    }
    if (rc < 0) {
        DDM_LOG(kIke, kError, "[%lu][Run exchange failed][reason:DOI error]");
        msg.reset();  // the message goes before the exchange it points to
        exchange_free(ex);
        return;
    }
    msg->flags |= MSG_LAST;
    // Registered before the SA keeps the message: a failure here leaves it
    // with this owner alone.
    if (message_register_post_send(msg.get(), finalize_after_send) != 0) {
        return;
    }
    // Kept by its ISAKMP SA, which releases this reference when it replaces
    // or frees the message. A phase-1 informational message is no part of a
    // negotiation: it goes once sent.
    if (ex->phase == 1 && ex->type != 5) {
        msg->flags |= MSG_KEEP;
        // The count goes from 1 to 2 here. Finalization after the send drops it to 1, so the
        // record stays valid for the kept message until the SA lets that go.
        exchange_reference(ex);
        sa *isakmp = msg->isakmp_sa != nullptr ? msg->isakmp_sa
                     : ex->sa_list.empty()     ? nullptr
                                               : ex->sa_list.front();
        sa_keep_message(isakmp, msg.get());
    }
    send_message(std::move(msg));
}

}  // namespace

// Takes ownership of the message and drives the exchange as far as it can go without further
// input. Refused messages end here, while accepted ones pass to the exchange or the sending layer.
void exchange_run(message *raw) {
    // The message handed over; a refusal below ends it with this owner.
    MessagePtr owned(raw);
    if (owned == nullptr || owned->exchange == nullptr || owned->exchange->doi == nullptr ||
        owned->exchange->exch_pc == nullptr) {
        // An exchange without a script (a type its DOI has none for) cannot
        // take the message.
        DDM_LOG(kIke, kError, "[%lu][Run exchange failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(exchange_lock());
    exchange *ex = owned->exchange;
    int (*handler)(message *) = ex->initiator ? ex->doi->initiator : ex->doi->responder;
    const char *role = ex->initiator ? "initiator" : "responder";
    if (handler == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Run exchange failed][reason:%s (%p) failed]", role, nullptr);
        return;
    }
    // The message the next reply is made from: the one handed over, or the
    // received one once the exchange holds it.
    message *msg = owned.get();
    // Runs at most twice: a received message raises the step, which flips the turn, and the
    // sending branch returns.
    for (;;) {
        // The initiator sends at even steps and the responder at odd ones. At step 0 an
        // initiator's bit is 0 against a role of 1, so it sends, while a responder has 0 against 0
        // and receives.
        if ((ex->step & 1) != ex->initiator) {
            MessagePtr out;
            if (ex->step > 0) {
                out.reset(message_alloc_reply(msg));
                if (out == nullptr) {
                    DDM_LOG(kIke, kError,
                            "[%lu][Run exchange failed][reason:alloc reply message error]");
                    return;
                }
            } else {
                // At step 0 there is nothing to reply to, so the initiator's handed-in message is
                // itself the first one to fill.
                out = std::move(owned);
            }
            run_sending_step(ex, handler, role, std::move(out));
            return;
        }
        // Required payloads are checked before the handler, so a handler may count on those its
        // script demands being present.
        int rc = exchange_validate(msg);
        if (rc < 0) {
            DDM_LOG(kIke, kError, "[%lu][Run exchange failed][reason:exchange validate error]");
            if (exchange_drop_hook != nullptr) {
                exchange_drop_hook(msg, NOTIFY_PAYLOAD_MALFORMED);
            }
            return;
        }
        if (handler(msg) != 0) {
            DDM_LOG(kIke, kError, "[%lu][Run exchange failed][reason:%s (%p) failed]", role,
                    reinterpret_cast<void *>(handler));
            // The step, script position and last sent message stay unchanged, so a later correct
            // answer to the same step can still be taken.
            keep_received(ex, std::move(owned));
            return;
        }
        for (uint8_t type = 1; type < ISAKMP_PAYLOAD_ROWS; type++) {
            // Proposals and transforms are parts of an SA payload and are not judged on their own.
            if (type == ISAKMP_PAYLOAD_PROPOSAL || type == ISAKMP_PAYLOAD_TRANSFORM) {
                continue;
            }
            for (payload &p : msg->payloads[type]) {
                // A handler marks the payloads it has used, as exchange_save_nonce does. The
                // others are offered to the DOI, and one it does not take only causes a warning.
                if ((p.flags & PL_MARK) != 0) {
                    continue;
                }
                if (ex->doi->leftover_payload == nullptr ||
                    ex->doi->leftover_payload(msg, type, &p) != 0) {
                    DDM_LOG(kIke, kWarn, "[%lu][Run exchange][unexpected payload %s]",
                            constant_name(isakmp_payload_cst, type));
                }
            }
        }
        // The peer answered and a step took the answer: only now does our
        // pending retransmission stop (a garbled reply leaves it running).
        MessagePtr(std::exchange(ex->last_sent, nullptr)).reset();
        // The exchange owns the message from here, which keeps the raw pointer valid for
        // finalization or for building the reply on the next pass.
        keep_received(ex, std::move(owned));
        // The IV moves on only after the handler accepted the message; the refusals above return
        // before this.
        if ((ex->flags & EXCHANGE_FLAG_ENCRYPT) != 0 && ex->ks != nullptr) {
            crypto_update_iv(ex->ks);
        }
        if (rc == 1) {
            (void)exchange_finalize(msg);
            // Finalization has freed the exchange along with the received message it held, so
            // neither may be touched any more.
            return;
        }
        advance(ex);
    }
}

namespace {

// For a subnet, the same address and port with masks of 24 and 16 bits are different traffic; for
// another type the mask is ignored.
bool same_selector(uint8_t type, const IKE_MAP_SEL_S &a, const IKE_MAP_SEL_S &b) {
    if (a.ulAddr != b.ulAddr || a.ucProto != b.ucProto || a.usPort != b.usPort) {
        return false;
    }
    return type != 4 || a.ulMask == b.ulMask;  // IPV4_ADDR_SUBNET compares the mask too
}

// Two policies cover the same traffic: the same local address and the same
// first source and destination identities.
bool maps_equivalent(const IKE_MAP_S *a, const IKE_MAP_S *b) {
    // A missing policy matches nothing, not even another missing one, so a later-phase SA without
    // a map neither replaces an SA nor is replaced.
    if (a == nullptr || b == nullptr || a->ulLocalAddr != b->ulLocalAddr ||
        a->ucLocalIdType != b->ucLocalIdType || a->ucRemoteIdType != b->ucRemoteIdType) {
        return false;
    }
    return same_selector(a->ucLocalIdType, a->stLocal, b->stLocal) &&
           same_selector(a->ucRemoteIdType, a->stRemote, b->stRemote);
}

// What finalization gives each SA of the exchange: its name, NAT-T state and
// peer, the ready flag; the SA it replaces is marked replaced. The phase-1
// key state passes to the ISAKMP SA.
void finalize_sas(exchange *ex) {
    for (sa *s : ex->sa_list) {
        if (ex->name != nullptr && s->name == nullptr) {
            // A copy, because the exchange frees its own name while the SA lives on.
            s->name = string_dup(ex->name);
        }
        s->nat_t_flags = ex->nat_t_flags;
        s->nat_t = ex->phase == 1 ? ex->nat_t_version : ex->encapsulation;
        s->peer = ex->peer;
        // A later phase compares policies: the exchange's crypto map stands
        // in for the SA's own until finalization hands it a copy.
        bool borrowed = (s->phase == 2 || s->phase == 15) && s->map == nullptr;
        if (borrowed) {
            s->map = ex->map;
        }
        // sa_find yields one match at a time. The loop relies on sa_mark_replaced making the old
        // SA fail exchange_check_old_sa, which refuses SAs flagged as replaced; otherwise the same
        // SA would be found again and again.
        for (;;) {
            sa *old = sa_find(
                [](sa *cand, void *arg) {
                    return static_cast<int>(exchange_check_old_sa(cand, static_cast<sa *>(arg)));
                },
                s);
            if (old == nullptr) {
                break;
            }
            sa_mark_replaced(old);
        }
        if (borrowed) {
            // The map still belongs to the exchange, which releases it. Leaving the pointer in the
            // SA would let two owners release it.
            s->map = nullptr;
        }
        s->flags |= SA_FLAG_READY;
        if (ex->initiator) {
            s->flags |= SA_FLAG_STAYALIVE;
        }
        s->exch_type = ex->type;
    }
    if (ex->phase == 1 && !ex->sa_list.empty() && ex->ks != nullptr) {
        sa *isakmp = ex->sa_list.front();
        crypto_free_keystate(isakmp->ks);
        isakmp->ks = ex->ks;
        // Cleared so that exchange_release does not free the key state the SA now owns.
        ex->ks = nullptr;
    }
}

}  // namespace

// True when the new SA supersedes the old one: a different, ready, not yet replaced SA of the same
// phase and name, compared without case. In phase 1 that is enough; phases 2 and 15 must also
// cover the same traffic, so SAs for different selectors can exist side by side.
bool exchange_check_old_sa(const sa *old_sa, const sa *new_sa) {
    if (old_sa == nullptr || new_sa == nullptr || old_sa == new_sa || old_sa->name == nullptr ||
        new_sa->name == nullptr) {
        return false;
    }
    if ((old_sa->flags & SA_FLAG_READY) == 0 || (old_sa->flags & SA_FLAG_REPLACED) != 0) {
        return false;
    }
    if (old_sa->phase != new_sa->phase || strcasecmp(old_sa->name, new_sa->name) != 0) {
        return false;
    }
    if (new_sa->phase != 2 && new_sa->phase != 15) {
        return true;
    }
    return maps_equivalent(old_sa->map, new_sa->map);
}

void exchange_free_with_sas(exchange *ex) {
    if (ex == nullptr) {
        return;
    }
    while (!ex->sa_list.empty()) {
        sa_free(ex->sa_list.front());  // leaves the list as it goes
    }
    exchange_free(ex);
}

// Creates the responder side of a phase-1 exchange, named by the peer's dotted address. Returns
// null when a negotiation with that peer should win, or when the DOI or type is not accepted.
exchange *exchange_setup_p1(message *msg, uint32_t doi_id) {
    if (msg == nullptr || msg->parts.empty() || msg->parts[0].len < ISAKMP_HDR_SZ) {
        return nullptr;
    }
    const uint8_t *hdr = msg->parts[0].buf;
    uint8_t type = static_cast<uint8_t>(field_get_num(&isakmp_hdr_fld[HDR_EXCH_TYPE], hdr));
    // The longest dotted address has 15 characters, plus the terminator.
    char peer_name[16];
    const uint8_t *a = g_dst.sin_addr;
    std::snprintf(peer_name, sizeof(peer_name), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    // Informational messages are no negotiation, so they skip the collision and type checks and
    // get no name, which also keeps them out of lookups by name.
    if (type != 5) {
        exchange *same = exchange_lookup_by_name(peer_name, 1);
        // Past step 1 our exchange with this peer is well under way, so a new one from the peer is
        // refused.
        if (same != nullptr && same->step > 1) {
            return nullptr;
        }
        // Both ends may have started at once. The addresses are compared as numbers, and the lower
        // local one refuses the peer's attempt. The peer sees the two swapped, so under the same
        // rule it decides the other way and one negotiation goes on.
        if (same != nullptr && same->step == 1) {
            // Reads the bytes lowest first, so the last one weighs most: 1, 0, 0, 2 becomes
            // 0x02000001.
            auto word = [](const uint8_t *p) {
                return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                       static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
            };
            uint32_t src = word(g_src.sin_addr);
            uint32_t dst = word(g_dst.sin_addr);
            if (src < dst) {
                DDM_LOG(kIke, kDebug,
                        "[%lu][Setup exchange phase1][avoided early: Src %08x, Dst %08x]", src,
                        dst);
                return nullptr;
            }
        }
        if (doi_id != 1) {
            log_error(0x80015, "exchange setup phase1: expected IPSEC DOI");
            return nullptr;
        }
        // Only identity protection (2) and aggressive mode (4) are accepted as negotiations.
        if (type != 2 && type != 4) {
            log_error(0x80015, "exchange setup phase1: unexpected exchange type");
            return nullptr;
        }
    }
    exchange *ex = exchange_create(1, 0, doi_id, type);
    if (ex == nullptr) {
        return nullptr;
    }
    if (type == 2) {
        ex->peer = &ike_peer_S;
    }
    if (type != 5) {
        ex->name = string_dup(peer_name);
    }
    field_get_raw(&isakmp_hdr_fld[HDR_ICOOKIE], hdr, ex->cookies);
    // We are the responder, so the second cookie is ours to generate. It must exist before
    // exchange_enter, which hashes both.
    cookie_gen(ex, ex->cookies + 8, 8);
    exchange_enter(ex);
    return ex;
}

// Completes a successful exchange: SAs first, then the DOI, then the finalizer, so a finalizer
// that starts the next phase finds the SAs ready. The exchange is freed on success and also when a
// duplicate SPI is found, so callers must not use it after either result.
int exchange_finalize(message *msg) {
    exchange *ex = msg != nullptr ? msg->exchange : nullptr;
    if (ex == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Finalize exchange failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    // An SA whose peer SPI an installed SA already uses would shadow it in
    // the data plane: the whole exchange goes instead.
    for (sa *s : ex->sa_list) {
        if (exchange_duplicate_spi_hook != nullptr && exchange_duplicate_spi_hook(s) != nullptr) {
            DDM_LOG(kIke, kError,
                    "[%lu][Finalize exchange failed][reason:find same spi/dst/proto old SA]");
            // Counts on sa_delete taking the SA out of the list. The function returns after this,
            // so the outer loop does not go on over the emptied list.
            while (!ex->sa_list.empty()) {
                (void)sa_delete(ex->sa_list.front(), 1);
            }
            exchange_free(ex);
            return -1;
        }
    }
    finalize_sas(ex);
    if (ex->doi != nullptr && ex->doi->finalize_exchange != nullptr) {
        ex->doi->finalize_exchange(msg);
    }
    if (ex->finalize != nullptr) {
        finalize_cb cb = ex->finalize;
        void *arg = ex->finalize_arg;
        // Cleared before the call, otherwise exchange_release would call the same finalizer again
        // with fail set.
        ex->finalize = nullptr;
        ex->finalize_arg = nullptr;
        cb(arg, 0);
    }
    exchange_free(ex);
    return 0;
}

void exchange_reference(exchange *ex) {
    if (ex != nullptr) {
        ex->references++;
    }
}

// Drops one reference and destroys the record with the last one. It does not unlink the record, so
// the creation reference should be given up through exchange_free, which does.
void exchange_release(exchange *ex) {
    if (ex == nullptr || --ex->references != 0) {
        return;
    }
    DDM_LOG(kIke, kInfo, "[%lu][Release exchange][freeing exchange %p]", static_cast<void *>(ex));
    timer_delete_by_exchange(ex);
    if (ex->death != nullptr) {
        timer_remove_event(ex->death);
        ex->death = nullptr;
    }
    ipsc::free_secret(ex->nonce_i, ex->nonce_i_len);
    ipsc::free_secret(ex->nonce_r, ex->nonce_r_len);
    ipsc::free_secret(ex->id_i, ex->id_i_len);
    ipsc::free_secret(ex->id_r, ex->id_r_len);
    crypto_free_keystate(ex->ks);
    ex->ks = nullptr;
    if (ex->data != nullptr) {
        // The DOI frees what its data points to first; the block itself is freed here.
        if (ex->doi != nullptr && ex->doi->free_exchange_data != nullptr) {
            ex->doi->free_exchange_data(ex->data);
        }
        (void)VOS_Free(ex->data);
    }
    string_free(ex->name);
    map_release(ex->map);
    ex->map = nullptr;
    // SAs outlive the exchange, so their back pointers are cleared before the record goes.
    for (sa *s : ex->sa_list) {
        s->owner = nullptr;
    }
    ex->sa_list.clear();
    // A finalizer still set means the exchange did not reach a successful finalization, so it is
    // told of the failure. It runs once everything else is released, and is cleared first so that
    // it runs a single time.
    if (ex->finalize != nullptr) {
        finalize_cb cb = ex->finalize;
        ex->finalize = nullptr;
        cb(ex->finalize_arg, 1);
    }
    delete ex;
}

// Takes the exchange out of use: timer, messages and table entry go, then the creation reference
// is dropped. If a kept message holds another reference, the record remains in memory but can no
// longer be found or time out.
void exchange_free(exchange *ex) {
    if (ex == nullptr) {
        return;
    }
    if (ex->death != nullptr) {
        timer_remove_event(ex->death);
        ex->death = nullptr;
    }
    // Messages point back to the exchange, so they are freed while it still exists.
    if (ex->last_received != nullptr) {
        message_free(ex->last_received);
        ex->last_received = nullptr;
    }
    if (ex->last_sent != nullptr) {
        message_free(ex->last_sent);
        ex->last_sent = nullptr;
    }
    unlink_exchange(ex);
    exchange_release(ex);
}

// Adds a finalizer behind those already set. The exchange has a single callback slot, so from the
// second one on the slot holds finalize_chain and a node pairing the old content with the new
// callback.
void exchange_add_finalization(exchange *ex, finalize_cb cb, void *arg) {
    if (ex == nullptr || cb == nullptr) {
        return;
    }
    if (ex->finalize == nullptr) {
        ex->finalize = cb;
        ex->finalize_arg = arg;
        return;
    }
    auto *node = new (std::nothrow) finalize_node{ex->finalize, ex->finalize_arg, cb, arg};
    if (node == nullptr) {
        DDM_LOG(kIke, kError,
                "[%lu][Add exchange finalizations failed][reason:malloc failed][line:%d]",
                __LINE__);
        return;
    }
    ex->finalize = finalize_chain;
    ex->finalize_arg = node;
}

// Adds a random nonce payload to the message and keeps a copy of the nonce in the slot of our own
// role. The copy is needed because the payload belongs to the message, which may end before the
// exchange does.
int exchange_gen_nonce(message *msg, size_t nonce_sz) {
    // The payload length field has 16 bits and counts the generic header, so the nonce must leave
    // room for it.
    if (msg == nullptr || msg->exchange == nullptr || nonce_sz == 0 ||
        nonce_sz > 0xffff - ISAKMP_GEN_SZ) {
        return -1;
    }
    exchange *ex = msg->exchange;
    ipsc::VosPtr<uint8_t> buf_owner(
        message_buffer_alloc(static_cast<uint32_t>(ISAKMP_GEN_SZ + nonce_sz)));
    // Allocated before the payload is added, so that running out of memory cannot leave a nonce in
    // the message that the exchange does not know.
    ipsc::VosPtr<uint8_t> copy_owner(static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, nonce_sz)));
    if (buf_owner == nullptr || copy_owner == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Nonce exchange failed][reason:malloc failed][line:%d]",
                __LINE__);
        return -1;
    }
    uint8_t *buf = buf_owner.get();
    getrandom(buf + ISAKMP_GEN_SZ, nonce_sz);
    if (message_add_payload(msg, ISAKMP_PAYLOAD_NONCE, buf,
                            static_cast<uint32_t>(ISAKMP_GEN_SZ + nonce_sz), true) != 0) {
        return -1;
    }
    (void)buf_owner.release();  // the message's payload now
    uint8_t *copy = copy_owner.release();
    std::memcpy(copy, buf + ISAKMP_GEN_SZ, nonce_sz);
    uint8_t *&slot = ex->initiator ? ex->nonce_i : ex->nonce_r;
    size_t &slot_len = ex->initiator ? ex->nonce_i_len : ex->nonce_r_len;
    // A nonce from an earlier call is released before the slot takes the new one.
    ipsc::free_secret(slot, slot_len);
    slot = copy;
    slot_len = nonce_sz;
    return 0;
}

// Copies the first nonce payload of a received message into the exchange. Fails when there is
// none, when it is empty or when memory runs out, and leaves the stored nonce untouched then.
int exchange_save_nonce(message *msg) {
    if (msg == nullptr || msg->exchange == nullptr || msg->payloads[ISAKMP_PAYLOAD_NONCE].empty()) {
        return -1;
    }
    exchange *ex = msg->exchange;
    payload &p = msg->payloads[ISAKMP_PAYLOAD_NONCE].front();
    uint32_t len = field_get_num(&isakmp_gen_fld[GEN_LENGTH], p.p);
    // The length includes the generic header of 4 bytes: 20 means a nonce of 16 bytes, and 4 or
    // less means there is no nonce.
    if (len <= ISAKMP_GEN_SZ) {
        return -1;
    }
    size_t sz = len - ISAKMP_GEN_SZ;
    auto *copy = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, sz));
    if (copy == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Nonce exchange failed][reason:malloc failed][line:%d]",
                __LINE__);
        return -1;
    }
    std::memcpy(copy, p.p + ISAKMP_GEN_SZ, sz);
    // Marked as used, so the leftover check in exchange_run does not report it as unexpected.
    p.flags |= PL_MARK;
    // The peer's nonce lands in the slot of the peer's role.
    uint8_t *&slot = ex->initiator ? ex->nonce_r : ex->nonce_i;
    size_t &slot_len = ex->initiator ? ex->nonce_r_len : ex->nonce_i_len;
    ipsc::free_secret(slot, slot_len);
    slot = copy;
    slot_len = sz;
    return 0;
}

}  // namespace ike
