// Certificate requests (RFC 2408 3.10): ours names the issuer of the local
// certificate; the peer's are read for their encoding and authority.
#include <cstdlib>
#include <cstring>

#include "platform/bytes/byte_io.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/cert/ike_cert.h"
#include "sdk/ike/message/ike_field.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ipsc_base/base/ipsc_log.h"

namespace ike {

namespace {
constexpr uint32_t kCertReqHdr = ISAKMP_GEN_SZ + 1;
}  // namespace

int exchange_add_certreq(message *msg) {
    if (msg == nullptr) {
        return -1;
    }
    uint8_t *issuer = nullptr;
    int n = x509_cert_issuer_encode(IKE_LOCAL_CERT_FILE, &issuer);
    if (n < 0 || static_cast<uint32_t>(n) > 0xffff - kCertReqHdr) {
        free(issuer);
        return -1;
    }
    uint32_t size = kCertReqHdr + static_cast<uint32_t>(n);
    uint8_t *buf = message_buffer_alloc(size);
    if (buf == nullptr) {
        free(issuer);
        return -1;
    }
    buf[ISAKMP_GEN_SZ] = ISAKMP_CERTENC_X509_SIG;
    std::memcpy(buf + kCertReqHdr, issuer, static_cast<size_t>(n));
    free(issuer);
    if (message_add_payload(msg, ISAKMP_PAYLOAD_CERT_REQ, buf, size, true) != 0) {
        (void)VOS_Free(buf);
        return -1;
    }
    return 0;
}

int exchange_save_certreq(message *msg) {
    if (msg == nullptr) {
        return -1;
    }
    for (payload &p : msg->payloads[ISAKMP_PAYLOAD_CERT_REQ]) {
        uint32_t len = field_get_num(&isakmp_gen_fld[GEN_LENGTH], p.p);
        pelk::ByteReader r(p.p, len);
        uint8_t type = 0;
        if (!r.skip(ISAKMP_GEN_SZ) || !r.read_u8(type)) {
            DDM_LOG(kIke, kError, "[%lu][Save request cert failed][reason:length %u]", len);
            return -1;
        }
        cert_aca *aca = certreq_decode(type, r.cursor(), static_cast<uint32_t>(r.remaining()));
        if (aca == nullptr) {
            DDM_LOG(kIke, kError,
                    "[%lu][Save request cert failed][reason:encoding %d not accepted]",
                    static_cast<int>(type));
            return -1;
        }
        // We answer with our one certificate whatever the authority; the
        // record only proves the request was understood.
        free(aca);
        p.flags |= PL_MARK;
    }
    return 0;
}

}  // namespace ike
