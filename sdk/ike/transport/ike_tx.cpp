#include <cstring>
#include <utility>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/crypto/ike_crypto.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/exchange/ike_doi.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ike/transport/ike_transport.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/ipsc_owner.h"

namespace ike {

IPSC_SendMsg g_ulIkeSendMsg{};
void (*transaction_giveup_hook)(void *isakmp_sa, const char *name, void *map) = nullptr;

namespace {

constexpr uint8_t EXCH_TRANSACTION = 6;

void resend_event(void *arg) {
    message_send(static_cast<message *>(arg));
}

// The sender's hold on msg: its owner, or none while its ISAKMP SA keeps it
// (MSG_KEEP). A message waiting for its next copy is its exchange's last
// sent one: the sender takes it back while it works and returns it only
// when it schedules the next copy.
MessagePtr take_for_send(message *msg) {
    if (msg->exchange != nullptr && msg->exchange->last_sent == msg) {
        msg->exchange->last_sent = nullptr;
    }
    return MessagePtr((msg->flags & MSG_KEEP) != 0 ? nullptr : msg);
}

// Gives the exchange up after its last copy: a transaction exchange hands
// over to quick mode first; the message, the exchange's SAs and the
// exchange go.
void give_up(message *msg, MessagePtr held) {
    exchange *ex = msg->exchange;
    DDM_LOG(kIke, kError, "[%lu][Send messages failed][reason:giving up on message %p]",
            static_cast<void *>(msg));
    if (ex->type == EXCH_TRANSACTION) {
        DDM_LOG(kIke, kWarn, "[%lu][Send messages][giving up transaction exchange]");
        if (transaction_giveup_hook != nullptr) {
            transaction_giveup_hook(msg->isakmp_sa, ex->name, nullptr);
        }
    }
    msg->exchange = nullptr;
    held.reset();  // the message goes before the exchange it pointed to
    exchange_free_with_sas(ex);
}

// Sends one copy of msg and decides its fate; held is the sender's hold
// (take_for_send), and every refusal ends the message through it.
void send_copy(message *msg, MessagePtr held) {
    msg->flags &= ~MSG_IN_TRANSIT;
    exchange *ex = msg->exchange;
    if (ex == nullptr || msg->parts.empty()) {
        DDM_LOG(kIke, kError, "[%lu][Send messages failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    bool nat_t = (ex->nat_t_flags & (EXCHANGE_NAT_T_BEHIND_US | EXCHANGE_NAT_T_BEHIND_PEER)) != 0;
    uint32_t marker = nat_t ? IKE_NAT_T_MARKER_LEN : 0;
    uint64_t total = 0;
    for (const part &p : msg->parts) {
        total += p.len;
    }
    // Summed before copying: a message that does not fit in one datagram
    // is refused whole, never cut.
    if (total + marker > IKE_DATAGRAM_MAX) {
        DDM_LOG(kIke, kError, "[%lu][Send messages failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    ipsc::VosPtr<uint8_t> buf(static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, IKE_DATAGRAM_MAX)));
    if (buf == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send messages failed][reason:malloc failed][line:%d]",
                __LINE__);
        return;
    }
    std::memset(buf.get(), 0, IKE_DATAGRAM_MAX);
    uint32_t at = marker;  // the non-ESP marker: four zero bytes (RFC 3948 2.2)
    for (const part &p : msg->parts) {
        std::memcpy(buf.get() + at, p.buf, p.len);
        at += p.len;
    }
    if (g_IKEOuterFunc.pfSendPacket != nullptr) {
        // The send call takes the buffer.
        g_ulIkeSendMsg =
            IPSC_SendMsg{buf.release(), at, nat_t ? IKE_NAT_SOCK_FLAG : IKE_SOCK_FLAG, 0};
        (void)g_IKEOuterFunc.pfSendPacket(&g_ulIkeSendMsg, nullptr);
    } else {
        DDM_LOG(kIke, kError, "[%lu][Send messages failed][reason:no send call]");
    }
    g_ulIkeSendMsg = IPSC_SendMsg{};
    if (msg->send_count == 0) {
        (void)message_post_send(msg);
    }
    if (msg->exchange == nullptr) {
        // An after-send hook freed the exchange: the usual end of the last
        // message of an exchange, anything else is a fault.
        if ((msg->flags & MSG_LAST) == 0) {
            DDM_LOG(kIke, kError, "[%lu][Send messages failed][reason:invalid parameter][line:%d]",
                    __LINE__);
        }
        return;
    }
    msg->send_count++;
    if ((msg->flags & MSG_LAST) != 0) {
        return;  // never retransmitted on a timer; a kept one stays with its SA
    }
    ex = msg->exchange;
    if (msg->send_count > IKE_SEND_MAX_COUNT) {
        give_up(msg, std::move(held));
        return;
    }
    uint32_t delay;
    if (ex->type == EXCH_TRANSACTION) {
        delay = IKE_RESEND_TRANSACTION_SECONDS;
        msg->send_count *= 2;
    } else {
        delay = IKE_RESEND_BASE_SECONDS + 2 * msg->send_count;
    }
    DDM_LOG(kIke, kDebug,
            "[%lu][Send messages][message %p scheduled for retranslate %d in %d seconds]",
            static_cast<void *>(msg), static_cast<int>(msg->send_count), static_cast<int>(delay));
    ke_timeval expiry{};
    (void)ke_gettimeofday(&expiry);
    expiry.tv_sec += delay;
    msg->resend_event = timer_add_event(TIMER_MESSAGE_SEND, resend_event, msg, &expiry);
    if (msg->resend_event == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send messages failed][reason:add event falied]");
        return;
    }
    // The exchange holds the message until the answer, its next copy or its
    // own end; a message it held before ends here.
    MessagePtr previous(ex->last_sent);
    ex->last_sent = held.release();
}

}  // namespace

int message_encrypt(message *msg) {
    if (msg->part_count() <= 1) {
        return 0;
    }
    exchange *ex = msg->exchange;
    if (ex == nullptr || ex->crypto == nullptr || ex->ks == nullptr || ex->crypto->blocksize == 0) {
        DDM_LOG(kIke, kError, "[%lu][Encrypt message failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    uint64_t total = 0;
    for (uint32_t i = 1; i < msg->part_count(); i++) {
        total += msg->parts[i].len;
    }
    uint32_t bs = ex->crypto->blocksize;
    uint64_t padded = (total + bs - 1) / bs * bs;
    // Lengths are summed before anything is copied: a body that cannot
    // travel in one datagram is refused here.
    if (padded == 0 || padded > IKE_DATAGRAM_MAX - ISAKMP_HDR_SZ) {
        DDM_LOG(kIke, kError, "[%lu][Encrypt message failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    uint8_t *buf = message_buffer_alloc(static_cast<uint32_t>(padded));
    if (buf == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Encrypt message failed][reason:malloc failed][line:%d]",
                __LINE__);
        return -1;
    }
    uint32_t at = 0;
    for (uint32_t i = 1; i < msg->part_count(); i++) {
        std::memcpy(buf + at, msg->parts[i].buf, msg->parts[i].len);
        at += msg->parts[i].len;
        (void)VOS_Free(msg->parts[i].buf);
    }
    msg->parts.resize(2);
    msg->parts[1] = part{buf, static_cast<uint32_t>(padded)};
    // The payload records pointed into the freed parts: nothing reads them
    // after encryption, so they go.
    for (auto &list : msg->payloads) {
        list.clear();
    }
    msg->nat_d_payloads.clear();
    msg->nat_oa_payloads.clear();
    msg->next_type_slot = msg->parts[0].buf + isakmp_hdr_fld[HDR_NEXT_PAYLOAD].offset;
    uint8_t *h = msg->parts[0].buf;
    field_set_num(&isakmp_hdr_fld[HDR_FLAGS], h,
                  field_get_num(&isakmp_hdr_fld[HDR_FLAGS], h) | ISAKMP_FLAGS_ENC);
    field_set_num(&isakmp_hdr_fld[HDR_LENGTH], h, ISAKMP_HDR_SZ + static_cast<uint32_t>(padded));
    if (crypto_encrypt(ex->ks, buf, static_cast<uint16_t>(padded)) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Encrypt message failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return -1;
    }
    msg->flags |= MSG_ENCRYPTED;
    crypto_update_iv(ex->ks);
    return 0;
}

void message_send(message *msg) {
    if (msg == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send message failed][reason:invalid message info]");
        return;
    }
    // Every refusal below returns and ends the message through this hold.
    MessagePtr held = take_for_send(msg);
    exchange *ex = msg->exchange;
    if (ex == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Send message failed][reason:invalid exchange info]");
        return;
    }
    if ((msg->flags & MSG_IN_TRANSIT) != 0) {
        return;
    }
    // A retransmission event calls this: that event is being fired.
    msg->resend_event = nullptr;
    if ((msg->flags & MSG_ENCRYPTED) == 0 && (ex->flags & EXCHANGE_FLAG_ENCRYPT) != 0) {
        const char *why = nullptr;
        if (ex->ks == nullptr) {
            if (ex->doi == nullptr || ex->doi->get_keystate == nullptr) {
                why = "invalid doi info";
            } else {
                ex->ks = ex->doi->get_keystate(msg);
                if (ex->ks == nullptr) {
                    why = "invalid key state";
                } else {
                    ex->crypto = ex->ks->xf;
                    ex->flags |= EXCHANGE_FLAG_ENCRYPT;
                }
            }
        }
        if (why == nullptr && message_encrypt(msg) != 0) {
            why = "encrypt message error";
        }
        if (why != nullptr) {
            DDM_LOG(kIke, kError, "[%lu][Send message failed][reason:%s]", why);
            return;
        }
    }
    if ((ex->flags & (EXCHANGE_FLAG_I_COMMITTED | EXCHANGE_FLAG_HE_COMMITTED)) != 0) {
        uint8_t *h = msg->parts[0].buf;
        field_set_num(&isakmp_hdr_fld[HDR_FLAGS], h,
                      field_get_num(&isakmp_hdr_fld[HDR_FLAGS], h) | ISAKMP_FLAGS_COMMIT);
    }
    if (DDM_Log_IsEnable(IPSC_LOG_MOD_IKE, DDM_LOG_DEBUG) != 0) {
        // Before the hand-over: the message may be freed by it.
        DDM_LOG(kIke, kDebug, "[%lu][Send an IKE message packet][begin]");
        message_dump_raw("sent", msg);
        DDM_LOG(kIke, kDebug, "[%lu][Send an IKE message packet][end]");
    }
    msg->flags |= MSG_IN_TRANSIT;
    send_copy(msg, std::move(held));
}

void ike_send_messages(message *msg) {
    send_copy(msg, take_for_send(msg));
}

int ike_handle_messages(ike_datagram *dgram) {
    if (dgram == nullptr || dgram->data == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Handle messages failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    // The datagram's buffer passed to this call: it ends here either way.
    ipsc::VosPtr<uint8_t> data(std::exchange(dgram->data, nullptr));
    if (dgram->len == 1 && data.get()[0] == 0xff) {
        DDM_LOG(kIke, kDebug, "[%lu][Handle messages][free keep alive message]");
        return 0;
    }
    message *msg = dgram->len != 0 ? message_alloc(data.get(), dgram->len) : nullptr;
    data.reset();
    if (msg == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Handle messages failed][reason:malloc failed][line:%d]",
                __LINE__);
        return 1;
    }
    return message_handle(msg) != 0 ? 1 : 0;
}

namespace {

void drop_from_engine(const message *msg, int notify) {
    message_drop(msg, notify, nullptr);
}

}  // namespace

void ike_transport_init() {
    exchange_send_hook = message_send;
    exchange_drop_hook = drop_from_engine;
}

}  // namespace ike
