// The common walk over a received control message: the first check, the
// Message Type, then every further AVP with its header checked, a hidden
// value restored with the message's Random Vector, and the value handed to
// the caller's visitor. The message checks of the control connection and the
// session build on it with their own texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "sdk/ipsc_base/mbuf/mbuf.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_wire.h"

// One AVP after its header was checked: value points at the plain value
// (restored when it was hidden), at most L2TP_AVP_VALUE_MAX bytes.
struct L2TP_ParsedAvp {
    L2TP_AvpHead head;
    const uint8_t *value;
    uint64_t length;
};

// The log texts of one message check (each with the leading "[%lu]").
struct L2TP_AvpCheckTexts {
    const char *check_failed;
    const char *zero_check;
    const char *avp_length;
    const char *hidden_without_vector;
    const char *hidden_error;
    // A malformed AVP length or a hidden value that cannot be restored stops
    // (rather than drops) when the AVP carries M: the session's checks.
    bool header_faults_stop_with_m;
};
extern const L2TP_AvpCheckTexts g_stSccrpCheckTexts;
extern const L2TP_AvpCheckTexts g_stStopCcnCheckTexts;
extern const L2TP_AvpCheckTexts g_stIcrpCheckTexts;
extern const L2TP_AvpCheckTexts g_stCdnCheckTexts;

// What the walk found wrong: none; a fault that stops the tunnel (the first
// check, or an AVP with M that the visitor refused); a fault that only drops
// the message (a malformed AVP header, a hidden value that cannot be
// restored, an AVP without M that the visitor refused).
enum class L2TP_WalkFault { kNone = 0, kStop = 1, kDrop = 2 };

// The visitor returns 0 to go on, 1 to fail the message (the walk then stops
// the tunnel when the AVP carries M).
using L2TP_AvpVisitor = std::function<uint32_t(const L2TP_ParsedAvp &avp)>;

// Walks the control message whose data start at the L2TP header. tunnel
// holds the secret for hidden AVPs (null: every hidden AVP is refused).
// ctrl receives the header and the Random Vector; message_type the type, or
// L2TP_MSG_NONE for a ZLB acknowledgement, which has no AVP.
// 0 when every byte was consumed and no AVP refused, else 1 with fault set.
uint32_t L2TP_WalkCtrlAvps(const L2TP_Tunnel *tunnel, const MBUF *packet,
                           const L2TP_AvpCheckTexts &texts, L2TP_CtrlHead *ctrl,
                           uint16_t *message_type, const L2TP_AvpVisitor &visit,
                           L2TP_WalkFault *fault);
