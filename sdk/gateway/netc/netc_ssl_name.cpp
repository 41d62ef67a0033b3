// Issuer common name of the gateway's certificate chain, in GBK.
#include <openssl/bio.h>
#include <openssl/objects.h>

#include <cstring>
#include <memory>
#include <vector>

#include "sdk/core/log/ddm_log.h"
#include "sdk/gateway/netc/netc_ssl.h"
#include "sdk/gateway/netc/netc_tls_session.h"
#include "platform/core/vos_compat_mem.h"
#include "platform/gbk/vos_gbk.h"

namespace {

// Pieces written to the memory channel at a time.
constexpr int kPrintPiece = 80;

// Deleter for the lookup's memory channel, so that its early returns release it too.
struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};

// UTF-8 bytes to GBK; false when the text cannot be converted.
bool utf8_to_gbk(const std::vector<uint8_t> &raw, std::vector<uint8_t> &out) {
    // Empty input skips the converter and counts as success with an empty result.
    if (raw.empty()) {
        out.clear();
        return true;
    }
    char *gbk = nullptr;
    uint32_t len = 0;
    if (VOS_Utf8toGBK(reinterpret_cast<const char *>(raw.data()), static_cast<uint32_t>(raw.size()),
                      &gbk, &len) != 0) {
        return false;
    }
    // The converter hands back a buffer and its length; the bytes are copied out before VOS_Free
    // releases it.
    out.assign(gbk, gbk + len);
    (void)VOS_Free(gbk);
    return true;
}

// Big-endian UCS-2 bytes to GBK; false when a character has no GBK code.
bool bmp_to_gbk(std::vector<uint8_t> raw, std::vector<uint8_t> &out) {
    // An odd last byte is dropped: 5 bytes make 2 units. `raw` is a copy, so the swap in place
    // leaves the caller's bytes alone.
    size_t units = raw.size() / 2;
    // The bytes 4E 2D become 2D 4E, which a little-endian host reads as the unit 0x4E2D.
    NETC_ChangeEndianOrder(raw.data(), static_cast<uint32_t>(units * 2));
    std::vector<uint16_t> ucs(units);
    if (units > 0) {
        std::memcpy(ucs.data(), raw.data(), units * 2);
    }
    // At most two GBK bytes per unit.
    out.assign(units * 2 + 1, 0);
    uint32_t len = 0;
    if (VOS_Unicode2GBK(ucs.data(), static_cast<uint32_t>(units * 2), out.data(),
                        static_cast<uint32_t>(out.size()), &len) != 0) {
        return false;
    }
    out.resize(len);
    return true;
}

}  // namespace

// Swaps the bytes of each pair in place. Comparing i + 1 with the length, rather than i with
// length - 1, keeps a length of 0 from wrapping around; an odd last byte stays put, so length 5
// swaps bytes 0-1 and 2-3.
void NETC_ChangeEndianOrder(uint8_t *bytes, uint32_t length) {
    if (bytes == nullptr) {
        return;
    }
    for (uint32_t i = 0; i + 1 < length; i += 2) {
        uint8_t first = bytes[i];
        bytes[i] = bytes[i + 1];
        bytes[i + 1] = first;
    }
}

// Copies the string's raw bytes without looking at its type: 200 bytes go out as 80, 80 and 40. A
// short write counts as failure; an empty string writes nothing and returns 0.
uint32_t NETC_SSL_X509_ASN1_STRING_print(BIO *bio, const ASN1_STRING *str) {
    if (bio == nullptr || str == nullptr) {
        return 1;
    }
    const unsigned char *data = ASN1_STRING_get0_data(str);
    int len = ASN1_STRING_length(str);
    for (int off = 0; off < len; off += kPrintPiece) {
        int piece = len - off < kPrintPiece ? len - off : kPrintPiece;
        if (BIO_write(bio, data + off, piece) != piece) {
            return 1;
        }
    }
    return 0;
}

uint32_t NETC_SSL_X509ExtratTextByNID(const X509_NAME *name, int nid, char *out,
                                      uint32_t out_size) {
    if (name == nullptr || out == nullptr || out_size == 0) {
        return 1;
    }
    // Each search resumes after the previous hit, so the last matching entry wins: with matches at
    // 1 and 4, index goes -1, 1, 4.
    int index = -1;
    for (int next = X509_NAME_get_index_by_NID(name, nid, index); next >= 0;
         next = X509_NAME_get_index_by_NID(name, nid, index)) {
        index = next;
    }
    // A name without such an entry is no error: the result is 0 and `out` keeps what the caller
    // had there.
    if (index < 0) {
        return 0;
    }
    const ASN1_STRING *str = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    if (str == nullptr) {
        return 1;
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || NETC_SSL_X509_ASN1_STRING_print(bio.get(), str) != 0) {
        return 1;
    }
    int len = ASN1_STRING_length(str);
    std::vector<uint8_t> raw(static_cast<size_t>(len) + 1, 0);
    int got = len > 0 ? BIO_read(bio.get(), raw.data(), len) : 0;
    raw.resize(got > 0 ? static_cast<size_t>(got) : 0);

    std::vector<uint8_t> text;
    // The ASN.1 type tells the encoding; types other than these two, such as PrintableString, are
    // copied unconverted.
    switch (ASN1_STRING_type(str)) {
        case V_ASN1_UTF8STRING:
            if (!utf8_to_gbk(raw, text)) {
                return 1;
            }
            break;
        case V_ASN1_BMPSTRING:
            if (!bmp_to_gbk(raw, text)) {
                return 1;
            }
            break;
        default:
            text = raw;
            break;
    }
    // The strict comparison leaves room for the terminator: an out_size of 64 takes at most 63
    // bytes of text.
    if (text.size() < out_size) {
        std::memcpy(out, text.data(), text.size());
        out[text.size()] = '\0';
    } else {
        std::memset(out, 0, out_size - 1);
    }
    return 0;
}

void NETC_Get_SSL_ServiceCertIssuerName(const NetcTlsSession *session, char *out,
                                        uint32_t out_size) {
    if (session == nullptr || out == nullptr || out_size == 0) {
        return;
    }
    int count = session->chain_length();
    if (count <= 0) {
        return;
    }
    DDM_LOG(kNetc, kInfo, "[%lu][Get Certificate chain begin][num is %d]", count);
    // The chain is in the order received, so this is the certificate sent last. The session still
    // owns it; it must not be freed here.
    X509 *last = session->chain_at(count - 1);
    if (last == nullptr) {
        return;
    }
    (void)NETC_SSL_X509ExtratTextByNID(X509_get_issuer_name(last), NID_commonName, out, out_size);
    // strnlen keeps the log within `out_size` even if no terminator is found.
    DDM_LOG(kNetc, kInfo, "[%lu][IssuerName is %.*s]", static_cast<int>(strnlen(out, out_size)),
            out);
}
