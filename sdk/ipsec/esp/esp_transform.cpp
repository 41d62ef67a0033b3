// ESP init, zeroize, output and input (RFC 2406, tunnel mode).
#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/ipsc_random.h"
#include "sdk/ipsec/esp/esp_xform.h"
#include "sdk/ipsc_base/mbuf/in_cksum.h"
#include "sdk/ipsec/sadb/ipsec_state.h"

namespace {

// Module id of the blocks the transform allocates.
constexpr uint32_t kEspMid = 0x2010000;
constexpr size_t kMaxHeader = 60;  // IHL 15
constexpr uint8_t kProtoEsp = 50;
constexpr size_t kOffTotal = 2;
constexpr size_t kOffProto = 9;
constexpr size_t kOffCksum = 10;
// Results of output.
constexpr int32_t kTooBig = 40;    // EMSGSIZE
constexpr int32_t kNoBuffer = 55;  // ENOBUFS

unsigned HostSpi(uint32_t spi) {
    return ntohl(spi);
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

// The packet as one block, or false (the packet is left to the caller).
bool Flatten(MBUF *m) {
    return m->ulDataBlockNumber <= 1 || MBUF_Compress(m, 1, kEspMid) == 0;
}

// The IPv4 header of a flat packet: its length, checked against the
// packet. The caller logs a refusal.
struct Ipv4View {
    size_t hl = 0;
    size_t total = 0;
};

bool ReadIpv4(const MBUF *m, Ipv4View *v, const char **why) {
    const MBUF_DataBlockDescriptor &d = m->stDataBlockDescriptor;
    pelk::ByteReader r(d.pucData, d.ulDataLength);
    uint8_t ver_ihl = 0;
    uint8_t tos = 0;
    uint16_t total = 0;
    if (!r.read_u8(ver_ihl) || !r.read_u8(tos) || !r.read_u16be(total) ||
        d.ulDataLength < IPV4_HEADER_LEN) {
        *why = "short IPv4 header";
        return false;
    }
    v->hl = static_cast<size_t>(ver_ihl & 0x0F) * 4;
    v->total = total;
    if ((ver_ihl >> 4) != 4 || v->hl < IPV4_HEADER_LEN) {
        *why = "not an IPv4 header";
        return false;
    }
    if (v->total != m->ulTotalDataLength || v->total != d.ulDataLength || v->hl > v->total) {
        *why = "IPv4 length does not match the packet";
        return false;
    }
    return true;
}

// Room for n bytes in front of the data: in place when the block is ours
// and has the headroom, else a new front block; then the first `contig`
// bytes contiguous.
bool Prepend(MBUF *m, size_t n, size_t contig) {
    MBUF_DataBlockDescriptor &d = m->stDataBlockDescriptor;
    const auto headroom = static_cast<size_t>(d.pucData - d.pucDataBlock);
    if (!MBUF_IsSharedBlock(&d) && headroom >= n) {
        d.pucData -= n;
        d.ulDataLength += n;
        m->ulTotalDataLength += n;
    } else if (MBUF_PrependDataBlock(m, n, kEspMid) != 0) {
        return false;
    }
    return m->stDataBlockDescriptor.ulDataLength >= contig || MBUF_PullUp(m, contig, kEspMid) == 0;
}

// Byte accounting of one packet; false when the hard limit is reached.
bool Account(tdb *sa, uint64_t bytes, bool output) {
    sa->ulCurBytes += bytes;
    if ((sa->ulFlags & TDBF_BYTES) != 0 && sa->ulCurBytes >= sa->ulHardBytes) {
        if (output) {
            DDM_LOG(kIpsec, kError,
                    "[%lu][Output ESP New failed][reason:packet HARD_BYTES, spi %u]", sa->uiSpi);
        } else {
            DDM_LOG(kIpsec, kError, "[%lu][Input ESP New failed][reason:packet HARD_BYTES, spi %u]",
                    sa->uiSpi);
        }
        pfkeyv2_expire(sa, IPSEC_PFKEY_HARD);
        return false;
    }
    if ((sa->ulFlags & TDBF_SOFT_BYTES) != 0 && sa->ulCurBytes >= sa->ulSoftBytes) {
        if (output) {
            DDM_LOG(kIpsec, kError,
                    "[%lu][Output ESP New failed][reason:packet SOFT_BYTES, spi %u]", sa->uiSpi);
        } else {
            DDM_LOG(kIpsec, kError, "[%lu][Input ESP New failed][reason:packet SOFT_BYTES, spi %u]",
                    sa->uiSpi);
        }
        pfkeyv2_expire(sa, IPSEC_PFKEY_SOFT);
        sa->ulFlags &= ~TDBF_SOFT_BYTES;
    }
    return true;
}

int32_t DropOut(MBUF *m, int32_t result) {
    (void)MBUF_Destroy(m);
    return result;
}

MBUF *DropIn(MBUF *m) {
    (void)MBUF_Destroy(m);
    return nullptr;
}

// Writes the trailer behind rlen payload bytes (RFC 2406 section 2.4: pad
// bytes 1, 2, 3 ..., pad length, next header), encrypts payload and trailer
// in place and writes the ICV over ESP header, IV and ciphertext behind
// them. false when the crypto library failed.
bool SealPayload(tdb *sa, uint8_t *payload, size_t rlen, size_t pad, uint8_t next_header,
                 const uint8_t *esp, size_t esp_head, size_t icv) {
    uint8_t *trailer = payload + rlen;
    for (size_t i = 0; i < pad; ++i) {
        trailer[i] = static_cast<uint8_t>(i + 1);
    }
    trailer[pad] = static_cast<uint8_t>(pad);
    trailer[pad + 1] = next_header;
    const size_t enc_len = rlen + pad + ESP_TRAILER_LEN;
    sa->uiCipherLen = static_cast<uint32_t>(enc_len);
    std::memcpy(sa->aucCipherIv, sa->aucIv, sa->usIvLen);
    if (sa->pstEncXform->pfEncrypt(sa, payload) != 0) {
        return false;
    }
    if (icv == 0) {
        return true;
    }
    IPSEC_HMAC_RUN *run = IPSEC_HmacStart(sa);
    if (!IPSEC_HmacUpdate(run, esp, esp_head) || !IPSEC_HmacUpdate(run, payload, enc_len)) {
        IPSEC_HmacAbort(run);
        return false;
    }
    return IPSEC_HmacFinish(run, sa, trailer + pad + ESP_TRAILER_LEN, icv);
}

// A received ESP packet in one flat block, its lengths checked.
struct EspView {
    Ipv4View ip;
    uint8_t *data = nullptr;
    size_t esp_head = 0;
    size_t plen = 0;  // ciphertext: payload, padding and trailer
    size_t icv = 0;
    uint32_t spi_field = 0;
    uint32_t seq = 0;
    const uint8_t *iv = nullptr;
};

bool ParseEsp(MBUF *m, const tdb *sa, EspView *v) {
    const char *why = nullptr;
    if (!ReadIpv4(m, &v->ip, &why)) {
        DDM_LOG(kIpsec, kError, "[%lu][Input ESP New failed][reason:%s]", why);
        return false;
    }
    const size_t bs = sa->pstEncXform->usBlockSize;
    v->data = m->stDataBlockDescriptor.pucData;
    v->esp_head = ESP_HEADER_LEN + sa->usIvLen;
    v->icv = ESP_IcvLength(sa->pstAuthHash);
    pelk::ByteReader r(v->data + v->ip.hl, v->ip.total - v->ip.hl);
    std::span<const uint8_t> iv;
    if (!r.read_bytes(&v->spi_field, 4) || !r.read_u32be(v->seq) || !r.read_span(sa->usIvLen, iv) ||
        v->ip.hl + v->esp_head + v->icv >= v->ip.total) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Input ESP New failed][reason:spi %08x for payload not multiple of %d "
                "octets]",
                HostSpi(sa->uiSpi), static_cast<int>(bs));
        return false;
    }
    v->iv = iv.data();
    v->plen = v->ip.total - v->ip.hl - v->esp_head - v->icv;
    if (v->plen % bs != 0) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Input ESP New failed][reason:spi %08x for payload not multiple of %d "
                "octets]",
                HostSpi(v->spi_field), static_cast<int>(bs));
        return false;
    }
    return true;
}

bool CheckReplay(tdb *sa, uint32_t seq) {
    if (sa->ucReplayWindow == 0) {
        return true;
    }
    const uint32_t replay =
        IPSec_CheckReplayWindow32(seq, 0, &sa->ulSequence, sa->ucReplayWindow, &sa->ulBitmap);
    if (replay == IPSEC_REPLAY_WRAPPED) {
        DDM_LOG(kIpsec, kError, "[%lu][Input ESP New failed][reason:replay counter wrapped]");
        return false;
    }
    if (replay != IPSEC_REPLAY_OK) {
        DDM_LOG(kIpsec, kError, "[%lu][Input ESP New failed][reason:duplicate packet received]");
        return false;
    }
    return true;
}

// The ICV over ESP header, IV and ciphertext, compared in constant time.
bool CheckIcv(const tdb *sa, const EspView &v) {
    if (v.icv == 0) {
        return true;
    }
    uint8_t mine[ESP_MAX_ICV];
    IPSEC_HMAC_RUN *run = IPSEC_HmacStart(sa);
    const bool ok = IPSEC_HmacUpdate(run, v.data + v.ip.hl, v.esp_head + v.plen) &&
                    IPSEC_HmacFinish(run, sa, mine, v.icv);
    if (!ok || CRYPTO_memcmp(mine, v.data + v.ip.total - v.icv, v.icv) != 0) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Input ESP New failed][reason:spi %08x for authentication failure]",
                HostSpi(v.spi_field));
        return false;
    }
    return true;
}

// Decrypts in place and checks the trailer and the mode; the pad length
// and next header on success.
bool OpenPayload(tdb *sa, const EspView &v, size_t *pad_out, uint8_t *next_out) {
    const unsigned spi = HostSpi(v.spi_field);
    uint8_t *payload = v.data + v.ip.hl + v.esp_head;
    sa->uiCipherLen = static_cast<uint32_t>(v.plen);
    std::memcpy(sa->aucCipherIv, v.iv, sa->usIvLen);
    if (sa->pstEncXform->pfDecrypt(sa, payload) != 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Input ESP New failed][reason:decryption error, spi %08x]",
                spi);
        return false;
    }
    const size_t pad = payload[v.plen - 2];
    const uint8_t next_header = payload[v.plen - 1];
    if (pad + ESP_TRAILER_LEN > v.plen) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Input ESP New failed][reason:invalid type %d,spi %08x, length %d %d]",
                static_cast<int>(sa->pstEncXform->uiId), spi, static_cast<int>(pad),
                static_cast<int>(v.plen));
        return false;
    }
    // Default padding is 1, 2, 3, ... (RFC 2406 section 2.4): anything else
    // means a wrong key or a forged packet.
    const uint8_t *pad_bytes = payload + v.plen - ESP_TRAILER_LEN - pad;
    for (size_t i = 0; i < pad; ++i) {
        if (pad_bytes[i] != static_cast<uint8_t>(i + 1)) {
            DDM_LOG(kIpsec, kError,
                    "[%lu][Input ESP New failed][reason:decryption error, spi %08x]", spi);
            return false;
        }
    }
    const bool tunnel = (sa->ulFlags & TDBF_TUNNELING) != 0;
    const bool mode_ok = tunnel ? (next_header == IPSEC_PROTO_IPIP || next_header == IPSEC_PROTO_AH)
                                : next_header != IPSEC_PROTO_IPIP;
    if (!mode_ok) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Input ESP New failed][reason:transform mode(%c) not match, drop packet]",
                static_cast<int>(next_header));
        return false;
    }
    *pad_out = pad;
    *next_out = next_header;
    return true;
}

// Removes ESP header, IV, trailer and ICV around the plaintext and rewrites
// the outer header in front of it.
bool StripEsp(MBUF *m, const EspView &v, size_t pad, uint8_t next_header) {
    uint8_t header[kMaxHeader];
    std::memcpy(header, v.data, v.ip.hl);
    const size_t new_total = v.ip.hl + v.plen - pad - ESP_TRAILER_LEN;
    if (MBUF_CutTail(m, pad + ESP_TRAILER_LEN + v.icv) != 0) {
        return false;
    }
    MBUF_CutHeadInMultiDataBlock(m, v.esp_head);
    if (m->stDataBlockDescriptor.ulDataLength < v.ip.hl && MBUF_PullUp(m, v.ip.hl, kEspMid) != 0) {
        return false;
    }
    uint8_t *front = m->stDataBlockDescriptor.pucData;
    std::memcpy(front, header, v.ip.hl);
    Put16(front + kOffTotal, static_cast<uint16_t>(new_total));
    front[kOffProto] = next_header;
    front[kOffCksum] = 0;
    front[kOffCksum + 1] = 0;
    const uint16_t sum = IN_Cksum(m, v.ip.hl);
    std::memcpy(front + kOffCksum, &sum, 2);
    return true;
}

}  // namespace

int32_t ESP_New_Init(tdb *sa, const xformsw *row, const ipsec_init_info *info) {
    if (sa == nullptr || info == nullptr) {
        return IPSEC_EINVAL;
    }
    const enc_xform *cipher = ESP_FindCipher(info->ucEncAlg);
    if (cipher == nullptr) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Initial ESP New failed][reason:encryption algorithm %d unsupported]",
                static_cast<int>(info->ucEncAlg));
        return IPSEC_EINVAL;
    }
    if (info->usEncKeyLen < cipher->usMinKey) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Initial ESP New failed][reason:key length %d invalid (min %d) for "
                "algorithm %s]",
                static_cast<int>(info->usEncKeyLen), static_cast<int>(cipher->usMinKey),
                cipher->pcName);
        return IPSEC_EINVAL;
    }
    if (info->usEncKeyLen > cipher->usMaxKey) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Initial ESP New failed][reason:keylength %d invalid (max %d) for "
                "algorithm %s]",
                static_cast<int>(info->usEncKeyLen), static_cast<int>(cipher->usMaxKey),
                cipher->pcName);
        return IPSEC_EINVAL;
    }
    // AES takes 128, 192 or 256-bit keys only (RFC 3602 section 2.5).
    if (cipher->uiId == ESP_ENC_AES && info->usEncKeyLen % 8 != 0) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Initial ESP New failed][reason:key length %d invalid for algorithm %s]",
                static_cast<int>(info->usEncKeyLen), cipher->pcName);
        return IPSEC_EINVAL;
    }
    if (cipher->usMinKey != 0 && info->pucEncKey == nullptr) {
        return IPSEC_EINVAL;
    }
    if (!ESP_CipherAvailable(cipher->uiId)) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Initial ESP New failed][reason:algorithm %s not available here]",
                cipher->pcName);
        return IPSEC_EINVAL;
    }
    const auth_hash *hash = nullptr;
    if (info->ucAuthAlg != 0) {
        hash = ESP_FindHash(info->ucAuthAlg);
        if (hash == nullptr) {
            DDM_LOG(kIpsec, kError,
                    "[%lu][Initial ESP New failed][reason:authentication algorithm %d "
                    "unsupported]",
                    static_cast<int>(info->ucAuthAlg));
            return IPSEC_EINVAL;
        }
        if (info->usAuthKeyLen != hash->usKeyLen || info->pucAuthKey == nullptr) {
            DDM_LOG(kIpsec, kError,
                    "[%lu][Initial ESP New failed][reason:key length %d vs algorithm %s key size "
                    "(%d) not match]",
                    static_cast<int>(info->usAuthKeyLen), hash->pcName,
                    static_cast<int>(hash->usKeyLen));
            return IPSEC_EINVAL;
        }
    }
    sa->pstXform = row;
    sa->pstEncXform = cipher;
    sa->pstAuthHash = hash;
    sa->ulBitmap = 0;
    sa->ulSequence = 1;
    sa->usIvLen = cipher->usIvLen;
    if (sa->usIvLen != 0 && IPSec_GetRandomBytes(sa->aucIv, sa->usIvLen) != 0) {
        return IPSEC_EINVAL;
    }
    if (cipher->uiId != ESP_ENC_NULL) {
        std::memcpy(sa->aucEncKey, info->pucEncKey, info->usEncKeyLen);
        sa->usEncKeyLen = info->usEncKeyLen;
    }
    if (hash != nullptr && !IPSEC_HmacSetup(sa, hash, info->pucAuthKey, info->usAuthKeyLen)) {
        DDM_LOG(kIpsec, kError, "[%lu][Initial ESP New failed][reason:malloc failed][line:%d]",
                __LINE__);
        return IPSEC_ENOMEM;
    }
    return 0;
}

int32_t ESP_New_Zeroize(tdb *sa) {
    if (sa == nullptr) {
        return IPSEC_EINVAL;
    }
    OPENSSL_cleanse(sa->aucEncKey, sizeof sa->aucEncKey);
    OPENSSL_cleanse(sa->aucIv, sizeof sa->aucIv);
    OPENSSL_cleanse(sa->aucCipherIv, sizeof sa->aucCipherIv);
    IPSEC_HmacFree(sa);
    return 0;
}

int32_t ESP_New_Output(MBUF *m, tdb *sa, MBUF **out) {
    if (m == nullptr || sa == nullptr || out == nullptr || sa->pstEncXform == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][Output ESP New failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return m == nullptr ? 1 : DropOut(m, 1);
    }
    if (!Flatten(m)) {
        DDM_LOG(kIpsec, kError, "[%lu][Output ESP New failed][reason:compress mBuf error]");
        return DropOut(m, 1);
    }
    const unsigned spi = HostSpi(sa->uiSpi);
    Ipv4View ip;
    const char *why = nullptr;
    if (!ReadIpv4(m, &ip, &why)) {
        DDM_LOG(kIpsec, kError, "[%lu][Output ESP New failed][reason:%s, spi %08x]", why, spi);
        return DropOut(m, kNoBuffer);
    }
    const size_t icv = ESP_IcvLength(sa->pstAuthHash);
    if (static_cast<uint32_t>(sa->ulSequence) == 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Output ESP New failed][reason:SA should expired, spi %08x]",
                spi);
        return DropOut(m, IPSEC_EINVAL);
    }
    const auto seq = static_cast<uint32_t>(sa->ulSequence);
    ++sa->ulSequence;

    const size_t rlen = ip.total - ip.hl;
    if (!Account(sa, rlen, true)) {
        return DropOut(m, IPSEC_EINVAL);
    }
    uint8_t header[kMaxHeader];
    std::memcpy(header, m->stDataBlockDescriptor.pucData, ip.hl);
    const uint8_t next_header = header[kOffProto];

    const size_t bs = sa->pstEncXform->usBlockSize;
    const size_t ivlen = sa->usIvLen;
    const size_t pad = (bs - (rlen + ESP_TRAILER_LEN) % bs) % bs;
    const size_t esp_head = ESP_HEADER_LEN + ivlen;
    const size_t new_total = ip.hl + esp_head + rlen + pad + ESP_TRAILER_LEN + icv;
    if (new_total > IPV4_MAX_TOTAL) {
        DDM_LOG(kIpsec, kError, "[%lu][Output ESP New failed][reason:packet too big, spi %08x]",
                spi);
        return DropOut(m, kTooBig);
    }
    // A fresh IV for every packet: equal plaintext prefixes never show.
    if (ivlen != 0 && IPSC_RandBytes(sa->aucIv, ivlen) != 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Output ESP New failed][reason:random IV error, spi %08x]",
                spi);
        return DropOut(m, 1);
    }
    if (MBUF_AppendMemorySpace(m, pad + ESP_TRAILER_LEN + icv, kEspMid) == nullptr || !Flatten(m)) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Output ESP New failed][reason:append memory space error, spi %08x]", spi);
        return DropOut(m, kNoBuffer);
    }
    uint8_t esp[ESP_HEADER_LEN + TDB_IV_MAX];
    std::memcpy(esp, &sa->uiSpi, 4);
    Put32(esp + 4, seq);
    std::memcpy(esp + ESP_HEADER_LEN, sa->aucIv, ivlen);
    if (!SealPayload(sa, m->stDataBlockDescriptor.pucData + ip.hl, rlen, pad, next_header, esp,
                     esp_head, icv)) {
        DDM_LOG(kIpsec, kError, "[%lu][Output ESP New failed][reason:crypto error, spi %08x]", spi);
        return DropOut(m, 1);
    }
    if (!Prepend(m, esp_head, ip.hl + esp_head)) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Output ESP New failed][reason:prepend memory space error,spi %08x]", spi);
        return DropOut(m, kNoBuffer);
    }
    uint8_t *front = m->stDataBlockDescriptor.pucData;
    std::memcpy(front, header, ip.hl);
    Put16(front + kOffTotal, static_cast<uint16_t>(new_total));
    front[kOffProto] = kProtoEsp;
    std::memcpy(front + ip.hl, esp, esp_head);
    *out = m;
    return 0;
}

MBUF *ESP_New_Input(MBUF *m, tdb *sa) {
    if (m == nullptr || sa == nullptr || sa->pstEncXform == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][Input ESP New failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return m == nullptr ? nullptr : DropIn(m);
    }
    if (!Flatten(m)) {
        DDM_LOG(kIpsec, kError, "[%lu][Input ESP New failed][reason:compress mBuf error]");
        return DropIn(m);
    }
    EspView v;
    if (!ParseEsp(m, sa, &v) || !CheckReplay(sa, v.seq) || !CheckIcv(sa, v)) {
        return DropIn(m);
    }
    size_t pad = 0;
    uint8_t next_header = 0;
    if (!OpenPayload(sa, v, &pad, &next_header)) {
        return DropIn(m);
    }
    if (sa->ucReplayWindow != 0) {
        (void)IPSec_UpdateReplayWindow32(v.seq, 0, &sa->ulSequence, sa->ucReplayWindow,
                                         &sa->ulBitmap);
    }
    // Only packets that passed the replay and integrity checks count
    // towards the SA's limits.
    if (!Account(sa, v.plen, false)) {
        return DropIn(m);
    }
    if (!StripEsp(m, v, pad, next_header)) {
        DDM_LOG(kIpsec, kError,
                "[%lu][Input ESP New failed][reason:spi %08x for mBuf pullup error]",
                HostSpi(v.spi_field));
        return DropIn(m);
    }
    return m;
}
