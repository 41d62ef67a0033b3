/*
 * Packs the first-connect request and takes its reply apart in two steps. The request is built in
 * a byte writer and copied out in one piece. On the way back, the head is checked first and yields
 * the length of the body, which is then parsed separately. Integers are big-endian on the wire,
 * and no state is kept between calls.
 */
#include "sdk/gateway/pref/pref_wire.h"

#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/core/log/ddm_log.h"

uint32_t SITE_FirstConn_RequestPack(const FirstConnRequest *fields, uint8_t *packet,
                                    uint32_t *length) {
    if (fields == nullptr || packet == nullptr || length == nullptr) {
        DDM_LOG(kSite, kError, "[%lu][Park RequestPack Failed][Reason:Invalid Param]");
        return 1;
    }
    pelk::ByteWriter w;
    w.bytes(NEM_CMD_MARK1, sizeof(NEM_CMD_MARK1));
    w.bytes(NEM_CMD_MARK2, sizeof(NEM_CMD_MARK2));
    w.u32be(NEM_SESSION_FIRSTCONN);
    w.u16be(NEM_CMD_FIRSTCONN);
    // The length counts only what follows the 16-byte head: 64 + 256 + 4 = 324, which brings the
    // whole packet to 340.
    w.u16be(static_cast<uint16_t>(FIRSTCONN_PAYLOAD_SIZE));
    // Both texts go out zero-filled to their fixed widths, never past their
    // terminator: the last byte of each field is always zero.
    char os[FIRSTCONN_OSTYPE_SIZE] = {};
    char domain[FIRSTCONN_DOMAIN_SIZE] = {};
    std::memcpy(os, fields->aucOSType, sizeof(os) - 1);
    std::memcpy(domain, fields->aucDomainName, sizeof(domain) - 1);
    w.bytes(os, sizeof(os));
    w.bytes(domain, sizeof(domain));
    w.u16be(1);
    // With the 16-bit 1 before them, these two zero bytes fill the 4-byte tail counted in the
    // payload size.
    w.zeros(2);
    const std::vector<uint8_t> &bytes = w.data();
    std::memcpy(packet, bytes.data(), bytes.size());
    *length = static_cast<uint32_t>(bytes.size());
    return 0;
}

NemHeadCheck pref_parse_head(std::span<const uint8_t> head, uint16_t &cmd_type,
                             uint32_t &body_len) {
    if (head.size() != NEM_HEAD_SIZE) {
        return NemHeadCheck::kShort;
    }
    pelk::ByteReader r(head);
    uint8_t mark1[4];
    uint8_t mark2[4];
    uint32_t session = 0;
    uint16_t type = 0;
    uint16_t len = 0;
    // The session word is read only to step over it; its value is not compared.
    if (!r.read_bytes(mark1, 4) || !r.read_bytes(mark2, 4) || !r.read_u32be(session) ||
        !r.read_u16be(type) || !r.read_u16be(len)) {
        return NemHeadCheck::kShort;
    }
    if (std::memcmp(mark1, NEM_CMD_MARK1, 4) != 0 || std::memcmp(mark2, NEM_CMD_MARK2, 4) != 0) {
        return NemHeadCheck::kBadMarks;
    }
    // Stored before the type check, so that after kBadType the caller can still see which command
    // arrived. body_len is written only for kOk.
    cmd_type = type;
    if (type != NEM_CMD_FIRSTCONN) {
        return NemHeadCheck::kBadType;
    }
    body_len = len;
    return NemHeadCheck::kOk;
}

bool pref_parse_body(std::span<const uint8_t> body, FirstConnReply &out) {
    if (body.size() != FIRSTCONN_BODY_SHORT && body.size() != FIRSTCONN_BODY_LONG) {
        return false;
    }
    // Cleared only after the length check, so a body of the wrong length leaves the caller's
    // struct untouched.
    std::memset(&out, 0, sizeof(out));
    pelk::ByteReader r(body);
    bool ok = r.read_u32be(out.uiCauthType) && r.read_u32be(out.uiVerification) &&
              r.read_u32be(out.uiLinkBackup);
    for (PrefLink &link : out.astLinks) {
        // Once a read fails, ok stays false and the reads after it are skipped.
        ok = ok && r.read_u32be(link.uiIP) && r.read_u32be(link.uiPort);
    }
    CertFilterInfo &filter = out.stCertFilter;
    ok = ok && r.read_u32be(out.uiVersionMS) && r.read_u32be(out.uiVersionLS) &&
         r.read_bytes(filter.szStartTime, sizeof(filter.szStartTime)) &&
         r.read_bytes(filter.szEndTime, sizeof(filter.szEndTime)) &&
         r.read_bytes(filter.szIssuer, sizeof(filter.szIssuer)) &&
         r.read_u32be(filter.uiReserved) && r.read_u32be(filter.uiKeyUsage);
    // For the short body szClientName keeps the zeros from the memset.
    if (ok && body.size() == FIRSTCONN_BODY_LONG) {
        ok = r.read_bytes(out.szClientName, sizeof(out.szClientName));
    }
    // Leftover bytes count as failure too, and out may then be partly filled.
    return ok && r.empty();
}
