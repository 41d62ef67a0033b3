/*
 * Adds and removes the IPv4 Authentication Header with an HMAC integrity value (ICV). AH_New_Init
 * must first choose the hash and set up the HMAC state in the SA, which AH_New_Zeroize frees.
 * Output flattens the packet, takes a sequence number, computes the ICV and puts the AH between IP
 * header and payload. Input parses, checks for replay, compares the ICV, then updates the window
 * and strips the AH. Both directions share the header masking, ICV and byte accounting helpers. A
 * packet that fails is destroyed here, so the caller must not use it again.
 */
#include "sdk/ipsec/ah/ipsec_ah.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/mbuf/in_cksum.h"
#include "sdk/ipsec/sadb/ipsec_state.h"

// AH_New_Init picks the row by uiId and demands a key of exactly usKeyLen bytes.
const auth_hash stAHNewHash[2] = {
    {ESP_AUTH_HMAC_MD5, "HMAC-MD5-96", 16, 16, 92, 64, "MD5"},
    {ESP_AUTH_HMAC_SHA1, "HMAC-SHA1-96", 20, 20, 96, 64, "SHA1"},
};

namespace {

constexpr uint32_t kAhMid = 0x2010000;
constexpr size_t kIpHeader = 20;
constexpr size_t kMaxHeader = 60;
constexpr uint8_t kProtoAh = 51;

// Option types not listed count as mutable and are zeroed before hashing. Both ends must agree on
// this list, because changing it changes the ICV of packets that carry such options.
bool Immutable(uint8_t type) {
    switch (type) {
        case 0:    // End of Option List
        case 1:    // No Operation
        case 130:  // Security
        case 133:  // Extended Security
        case 134:  // Commercial Security
        case 148:  // Router Alert
        case 149:  // Sender Directed Multi-Destination Delivery
            return true;
        default:
            return false;
    }
}

struct Ipv4 {
    // Header length in bytes with options; 20 to 60 once ReadIpv4 has accepted the packet.
    size_t hl = 0;
    size_t total = 0;
};

// Expects a flattened packet: the IP total must equal both the packet's length and the first
// block's, so trailing bytes or a second block with data cause a refusal. Callers may then index
// the whole packet from pucData.
bool ReadIpv4(const MBUF *m, Ipv4 *v) {
    const MBUF_DataBlockDescriptor &d = m->stDataBlockDescriptor;
    pelk::ByteReader r(d.pucData, d.ulDataLength);
    uint8_t ver_ihl = 0;
    uint8_t tos = 0;
    uint16_t total = 0;
    if (!r.read_u8(ver_ihl) || !r.read_u8(tos) || !r.read_u16be(total)) {
        return false;
    }
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and 0x4F the maximum of
    // 60.
    v->hl = static_cast<size_t>(ver_ihl & 0x0F) * 4;
    v->total = total;
    return (ver_ihl >> 4) == 4 && v->hl >= kIpHeader && d.ulDataLength >= kIpHeader &&
           v->total == m->ulTotalDataLength && v->total == d.ulDataLength && v->hl <= v->total;
}

// Leaves a packet of one block untouched. Compressing gives up the headroom, so a packet that came
// in several blocks later takes the prepend path in AH_New_Output.
bool Flatten(MBUF *m) {
    return m->ulDataBlockNumber <= 1 || MBUF_Compress(m, 1, kAhMid) == 0;
}

// The ICV of a packet whose masked header (with options) is `masked`, whose
// AH header's first 12 bytes are `ah`, followed by the payload.
bool ComputeIcv(const tdb *sa, const uint8_t *masked, size_t hl, const uint8_t *ah,
                const uint8_t *payload, size_t payload_len, uint8_t icv[AH_ICV_LEN]) {
    // The ICV field is hashed as zeros because its value isn't known while it is being computed.
    // Reading just 12 bytes of ah lets input pass the received header as it stands, with its ICV
    // filled in.
    static const uint8_t kZeroIcv[AH_ICV_LEN] = {};
    IPSEC_HMAC_RUN *run = IPSEC_HmacStart(sa);
    const bool ok = IPSEC_HmacUpdate(run, masked, hl) && IPSEC_HmacUpdate(run, ah, 12) &&
                    IPSEC_HmacUpdate(run, kZeroIcv, sizeof kZeroIcv) &&
                    IPSEC_HmacUpdate(run, payload, payload_len);
    // A run that isn't finished has to be aborted; IPSEC_HmacFinish is reached only when all four
    // updates succeeded.
    if (!ok) {
        IPSEC_HmacAbort(run);
        return false;
    }
    return IPSEC_HmacFinish(run, sa, icv, AH_ICV_LEN);
}

void Put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Byte accounting; false when the hard limit is reached.
bool Account(tdb *sa, uint64_t bytes, bool output) {
    // Counted before the check, so a refused packet's bytes stay in the total. The limit itself is
    // already too much: with a hard limit of 1000 and 900 used, a packet of 100 is refused.
    sa->ulCurBytes += bytes;
    if ((sa->ulFlags & TDBF_BYTES) != 0 && sa->ulCurBytes >= sa->ulHardBytes) {
        if (output) {
            DDM_LOG(kIpsec, kError,
                    "[%lu][Output AH New failed][reason:packet for SHARD_BYTES, spi %u]",
                    sa->uiSpi);
        } else {
            DDM_LOG(kIpsec, kError, "[%lu][Input AH New failed][reason:packet HARD_BYTES, spi %u]",
                    sa->uiSpi);
        }
        pfkeyv2_expire(sa, IPSEC_PFKEY_HARD);
        return false;
    }
    // Reaching the soft limit raises an expire notice but lets the packet pass.
    if ((sa->ulFlags & TDBF_SOFT_BYTES) != 0 && sa->ulCurBytes >= sa->ulSoftBytes) {
        if (output) {
            DDM_LOG(kIpsec, kError,
                    "[%lu][Output AH New failed][reason:packet for SOFT_BYTES, spi %u]", sa->uiSpi);
        } else {
            DDM_LOG(kIpsec, kError, "[%lu][Input AH New failed][reason:packet SOFT_BYTES, spi %u]",
                    sa->uiSpi);
        }
        pfkeyv2_expire(sa, IPSEC_PFKEY_SOFT);
        // Clearing the flag keeps later packets from raising the soft expiry again.
        sa->ulFlags &= ~TDBF_SOFT_BYTES;
    }
    return true;
}

// A received AH packet in one flat block, its header checked.
struct AhView {
    Ipv4 ip;
    // data and icv point into the packet's block, so they must not be used after the packet is cut
    // or destroyed.
    uint8_t *data = nullptr;
    uint8_t next_header = 0;
    unsigned spi = 0;  // host order, for the log lines
    uint32_t seq = 0;
    const uint8_t *icv = nullptr;
};

bool ParseAh(MBUF *m, const tdb *sa, AhView *v) {
    // Room for the full AH is required here, so that subtracting the header lengths from the total
    // later can't go below zero. An empty payload is accepted.
    if (!Flatten(m) || !ReadIpv4(m, &v->ip) || v->ip.hl + AH_HEADER_LEN > v->ip.total) {
        DDM_LOG(kIpsec, kError, "[%lu][Input AH New failed][reason:pullup mBuf error]");
        return false;
    }
    v->data = m->stDataBlockDescriptor.pucData;
    pelk::ByteReader r(v->data + v->ip.hl, v->ip.total - v->ip.hl);
    uint8_t payload_len = 0;
    uint16_t reserved = 0;
    uint32_t spi_field = 0;
    std::span<const uint8_t> icv;
    if (!r.read_u8(v->next_header) || !r.read_u8(payload_len) || !r.read_u16be(reserved) ||
        !r.read_bytes(&spi_field, 4) || !r.read_u32be(v->seq) || !r.read_span(AH_ICV_LEN, icv)) {
        DDM_LOG(kIpsec, kError, "[%lu][Input AH New failed][reason:ip head is null]");
        return false;
    }
    v->spi = ntohl(spi_field);
    v->icv = icv.data();
    const bool tunnel = (sa->ulFlags & TDBF_TUNNELING) != 0;
    const bool transport = (sa->ulFlags & TDBF_TRANSPORT) != 0;
    // Tunnel mode accepts an inner IP packet or ESP behind the AH; transport mode refuses an inner
    // IP packet.
    if ((tunnel && v->next_header != IPSEC_PROTO_IPIP && v->next_header != IPSEC_PROTO_ESP) ||
        (transport && v->next_header == IPSEC_PROTO_IPIP)) {
        DDM_LOG(kIpsec, kError, "[%lu][Input AH New failed][reason:transform mode(%c) not match]",
                static_cast<int>(v->next_header));
        return false;
    }
    // The field holds the AH length in 32-bit words less two, so a value of 4 stands for 24 bytes.
    if (static_cast<size_t>(payload_len + 2) * 4 != AH_HEADER_LEN) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Input AH New failed][reason:bad authenticator length, spi %08x]", v->spi);
        return false;
    }
    return true;
}

// Runs before the HMAC, so a repeated packet is dropped without the cost of hashing. The window is
// moved later, in AH_New_Input. A window size of 0 turns the check off.
bool CheckReplay(tdb *sa, const AhView &v) {
    if (sa->ucReplayWindow == 0) {
        return true;
    }
    const uint32_t replay =
        IPSec_CheckReplayWindow32(v.seq, 0, &sa->ulSequence, sa->ucReplayWindow, &sa->ulBitmap);
    if (replay == IPSEC_REPLAY_WRAPPED) {
        DDM_LOG(kIpsec, kError, "[%lu][Input AH New failed][reason:replay counter wrapped, spi %u]",
                v.spi);
        return false;
    }
    if (replay != IPSEC_REPLAY_OK) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Input AH New failed][reason:duplicate packet received, spi %u]", v.spi);
        return false;
    }
    return true;
}

}  // namespace

// Copies the IP header to out and zeroes what routers may change on the way, so sender and
// receiver hash the same bytes. out needs room for hl bytes. On false it may be partly filled and
// must not be hashed.
bool AH_MaskHeader(const uint8_t *header, size_t hl, uint8_t *out) {
    if (hl < kIpHeader || hl > kMaxHeader) {
        return false;
    }
    std::memcpy(out, header, hl);
    out[1] = 0;  // TOS
    out[6] = 0;  // flags and fragment offset
    out[7] = 0;
    out[8] = 0;   // TTL
    out[10] = 0;  // checksum
    out[11] = 0;
    size_t i = kIpHeader;
    while (i < hl) {
        const uint8_t type = out[i];
        if (type == 0) {
            break;  // End of Option List: the rest is padding, hashed as it is
        }
        // No Operation is a single byte without a length field.
        if (type == 1) {
            ++i;
            continue;
        }
        // A length below 2 wouldn't cover the type and length bytes, and 0 would keep the loop
        // from advancing. The option must also end within the header.
        if (i + 1 >= hl || out[i + 1] < 2 || i + out[i + 1] > hl) {
            return false;
        }
        const size_t len = out[i + 1];
        // A mutable option is zeroed whole, type and length included. Type 7 with length 7 at
        // offset 20 clears bytes 20 to 26, and the walk goes on at 27.
        if (!Immutable(type)) {
            std::memset(out + i, 0, len);
        }
        i += len;
    }
    return true;
}

int32_t AH_New_Init(tdb *sa, const xformsw *row, const ipsec_init_info *info) {
    if (sa == nullptr || info == nullptr) {
        return IPSEC_EINVAL;
    }
    const auth_hash *hash = nullptr;
    for (const auto &h : stAHNewHash) {
        if (h.uiId == info->ucAuthAlg) {
            hash = &h;
        }
    }
    if (hash == nullptr) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Initial AH New failed][reason:encryption algorithm %d unsupported]",
                static_cast<int>(info->ucAuthAlg));
        return IPSEC_EINVAL;
    }
    if (info->usAuthKeyLen != hash->usKeyLen || info->pucAuthKey == nullptr) {
        DDM_LOG(
            kIpsec, kError,
            "[%lu][Initial AH New failed][reason:key length %d invalid (min %d) for algorithm %u]",
            static_cast<int>(info->usAuthKeyLen), static_cast<int>(hash->usKeyLen),
            static_cast<unsigned>(hash->uiId));
        return IPSEC_EINVAL;
    }
    sa->pstXform = row;
    sa->pstAuthHash = hash;
    sa->ulBitmap = 0;
    // The first packet sent carries sequence number 1; 0 is kept as the sign of a used-up counter
    // in AH_New_Output.
    sa->ulSequence = 1;
    DDM_LOG(kIpsec, kDebug, "[%lu][Initial AH New][SPI %lu(0x%08x)]",
            static_cast<unsigned long>(ntohl(sa->uiSpi)), ntohl(sa->uiSpi));
    if (!IPSEC_HmacSetup(sa, hash, info->pucAuthKey, info->usAuthKeyLen)) {
        DDM_LOG(kIpsec, kError, "[%lu][Initial AH New failed][reason:malloc failed][line:%d]",
                __LINE__);
        return IPSEC_ENOMEM;
    }
    return 0;
}

int32_t AH_New_Zeroize(tdb *sa) {
    if (sa == nullptr) {
        return IPSEC_EINVAL;
    }
    IPSEC_HmacFree(sa);
    return 0;
}

// Takes over the packet: on success it is handed back through out, on failure it is destroyed and
// out is not written.
int32_t AH_New_Output(MBUF *m, tdb *sa, MBUF **out) {
    if (m == nullptr || sa == nullptr || out == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][Output AH New failed][reason:invalid in parameter][line:%d]",
                __LINE__);
        if (m != nullptr) {
            (void)MBUF_Destroy(m);
        }
        return 1;
    }
    const unsigned spi = ntohl(sa->uiSpi);
    Ipv4 ip;
    if (!Flatten(m) || !ReadIpv4(m, &ip)) {
        DDM_LOG(kIpsec, kError, "[%lu][Output AH New failed][reason:mBuf pullup error, spi %08x]",
                spi);
        (void)MBUF_Destroy(m);
        return 1;
    }
    // Counts the IP payload without the AH, the same amount the receiving side counts.
    if (!Account(sa, ip.total - ip.hl, true)) {
        (void)MBUF_Destroy(m);
        return 1;
    }
    // The total grows by AH_HEADER_LEN and is then written to a 16-bit field, so its size is
    // capped first.
    if (ip.total > AH_MAX_INPUT_TOTAL) {
        DDM_LOG(kIpsec, kError, "[%lu][Output AH New failed][reason:packet too big, spi %08x]",
                spi);
        (void)MBUF_Destroy(m);
        return 1;
    }
    // After 0xFFFFFFFF the low 32 bits become 0. The counter isn't advanced on this path, so the
    // SA keeps refusing packets instead of reusing numbers.
    if (static_cast<uint32_t>(sa->ulSequence) == 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Output AH New failed][reason:SA should expired, spi %08x]",
                spi);
        (void)MBUF_Destroy(m);
        return 1;
    }
    const auto seq = static_cast<uint32_t>(sa->ulSequence);
    // The number is used up even if a later step fails, so it can't appear in two packets.
    ++sa->ulSequence;

    uint8_t header[kMaxHeader];
    // The new header is prepared in a local copy; the packet itself stays unchanged until the ICV
    // is ready.
    std::memcpy(header, m->stDataBlockDescriptor.pucData, ip.hl);
    const size_t new_total = ip.total + AH_HEADER_LEN;
    uint8_t ah[AH_HEADER_LEN] = {};
    // The original protocol moves into the AH's next header field before byte 9 of the IP header
    // is overwritten below.
    ah[0] = header[9];
    ah[1] = AH_PAYLOAD_LEN;
    // Copied without conversion, because uiSpi is already in network order.
    std::memcpy(ah + 4, &sa->uiSpi, 4);
    Put32(ah + 8, seq);
    // The header as it will travel: new length, protocol AH.
    Put16(header + 2, static_cast<uint16_t>(new_total));
    header[9] = kProtoAh;
    uint8_t masked[kMaxHeader];
    if (!AH_MaskHeader(header, ip.hl, masked) ||
        !ComputeIcv(sa, masked, ip.hl, ah, m->stDataBlockDescriptor.pucData + ip.hl,
                    ip.total - ip.hl, ah + 12)) {
        DDM_LOG(kIpsec, kError, "[%lu][Output AH New failed][reason:bad mBuf chain, spi %08x]",
                spi);
        (void)MBUF_Destroy(m);
        return 1;
    }
    MBUF_DataBlockDescriptor &d = m->stDataBlockDescriptor;
    const auto headroom = static_cast<size_t>(d.pucData - d.pucDataBlock);
    // Growing into the headroom writes to the block, so it is allowed only when no other packet
    // shares it.
    if (!MBUF_IsSharedBlock(&d) && headroom >= AH_HEADER_LEN) {
        d.pucData -= AH_HEADER_LEN;
        d.ulDataLength += AH_HEADER_LEN;
        m->ulTotalDataLength += AH_HEADER_LEN;
    } else if (MBUF_PrependDataBlock(m, AH_HEADER_LEN, kAhMid) != 0) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Output AH New failed][reason:prepend memory space error,spi %08x]", spi);
        (void)MBUF_Destroy(m);
        return 1;
    }
    // A prepended block holds just AH_HEADER_LEN bytes, but the two headers are written in one go
    // and need contiguous space.
    if (m->stDataBlockDescriptor.ulDataLength < ip.hl + AH_HEADER_LEN &&
        MBUF_PullUp(m, ip.hl + AH_HEADER_LEN, kAhMid) != 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Output AH New failed][reason:mbuf pullup error,spi %08x]",
                spi);
        (void)MBUF_Destroy(m);
        return 1;
    }
    uint8_t *front = m->stDataBlockDescriptor.pucData;
    // The headers together cover the added space and the old IP header exactly, so the payload
    // behind them is untouched.
    std::memcpy(front, header, ip.hl);
    std::memcpy(front + ip.hl, ah, AH_HEADER_LEN);
    DDM_LOG(kIpsec, kDebug, "[%lu][Output AH New][Encryption finished, New ESP(RFC2406) SN %lu]",
            static_cast<unsigned long>(seq));
    *out = m;
    return 0;
}

// Takes over the packet and returns it without its AH, or destroys it and returns null.
MBUF *AH_New_Input(MBUF *m, tdb *sa) {
    if (m == nullptr || sa == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][Input AH New failed][reason:invalid para]");
        if (m != nullptr) {
            (void)MBUF_Destroy(m);
        }
        return nullptr;
    }
    AhView v;
    if (!ParseAh(m, sa, &v) || !CheckReplay(sa, v)) {
        (void)MBUF_Destroy(m);
        return nullptr;
    }
    uint8_t masked[kMaxHeader];
    uint8_t mine[AH_ICV_LEN];
    if (!AH_MaskHeader(v.data, v.ip.hl, masked) ||
        !ComputeIcv(sa, masked, v.ip.hl, v.data + v.ip.hl, v.data + v.ip.hl + AH_HEADER_LEN,
                    v.ip.total - v.ip.hl - AH_HEADER_LEN, mine) ||
        CRYPTO_memcmp(mine, v.icv, AH_ICV_LEN) != 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Input AH New failed][reason:authentication failure, spi %u]",
                v.spi);
        (void)MBUF_Destroy(m);
        return nullptr;
    }
    // The window moves after the ICV has matched; otherwise a forged packet with a high sequence
    // number could push genuine ones out of it.
    if (sa->ucReplayWindow != 0) {
        (void)IPSec_UpdateReplayWindow32(v.seq, 0, &sa->ulSequence, sa->ucReplayWindow,
                                         &sa->ulBitmap);
    }
    // Only authenticated packets count towards the SA's limits.
    if (!Account(sa, v.ip.total - v.ip.hl - AH_HEADER_LEN, false)) {
        (void)MBUF_Destroy(m);
        return nullptr;
    }
    uint8_t header[kMaxHeader];
    // The cut below takes bytes from the very front, where the IP header lies, so the header is
    // saved first and written back right before the payload.
    std::memcpy(header, v.data, v.ip.hl);
    MBUF_CutHeadInMultiDataBlock(m, AH_HEADER_LEN);
    uint8_t *front = m->stDataBlockDescriptor.pucData;
    std::memcpy(front, header, v.ip.hl);
    Put16(front + 2, static_cast<uint16_t>(v.ip.total - AH_HEADER_LEN));
    front[9] = v.next_header;
    // The checksum field must be zero while the sum is taken. It is computed last because the
    // length and protocol have changed.
    front[10] = 0;
    front[11] = 0;
    const uint16_t sum = IN_Cksum(m, v.ip.hl);
    std::memcpy(front + 10, &sum, 2);
    return m;
}
