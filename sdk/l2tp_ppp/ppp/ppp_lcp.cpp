#include "sdk/l2tp_ppp/ppp/ppp_lcp.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/bytes/byte_io.h"
#include "sdk/l2tp_ppp/ppp/ppp_core.h"
#include "sdk/l2tp_ppp/ppp/ppp_fsm.h"
#include "sdk/l2tp_ppp/ppp/ppp_log.h"
#include "sdk/l2tp_ppp/ppp/ppp_shell.h"
#include "sdk/l2tp_ppp/ppp/ppp_timer.h"

const PPP_FsmCallbacks g_stLcpCallbacks = {
    PPP_LCP_resetci, PPP_LCP_cilen,    PPP_LCP_addci,    PPP_LCP_ackci, PPP_LCP_nakci,
    PPP_LCP_rejci,   PPP_LCP_reqci,    PPP_LCP_extcode,  PPP_LCP_up,    PPP_LCP_upcheck,
    PPP_LCP_down,    PPP_LCP_finished, PPP_LCP_starting, "LCP",
};

namespace {

// LCP option types (RFC 1661 6, RFC 1990, RFC 1570).
constexpr uint8_t CI_MRU = 1;
constexpr uint8_t CI_ASYNCMAP = 2;
constexpr uint8_t CI_AUTHTYPE = 3;
constexpr uint8_t CI_QUALITY = 4;
constexpr uint8_t CI_MAGIC = 5;
constexpr uint8_t CI_PCOMP = 7;
constexpr uint8_t CI_ACCOMP = 8;
constexpr uint8_t CI_CALLBACK = 13;
constexpr uint8_t CI_MRRU = 17;
constexpr uint8_t CI_SSNHF = 18;
constexpr uint8_t CI_EPDISC = 19;
constexpr uint8_t EPD_MAX_CLASS = 4;

PPP_LcpInfo *Lcp(PPP_Fsm *fsm) {
    return static_cast<PPP_LcpInfo *>(fsm->pProtocolInfo);
}

bool Has(const PPP_LcpOptions &o, uint16_t bit) {
    return (o.usNeg & bit) != 0;
}

// The own options as a request carries them (and an Ack must repeat them).
std::vector<uint8_t> Serialize(const PPP_LcpOptions &o) {
    pelk::ByteWriter w;
    if (Has(o, LCP_NEG_MRU)) {
        w.u8(CI_MRU), w.u8(4), w.u16be(o.usMru);
    }
    if (Has(o, LCP_NEG_ASYNCMAP)) {
        w.u8(CI_ASYNCMAP), w.u8(6), w.u32be(o.ulAsyncMap);
    }
    if (Has(o, LCP_NEG_CHAP)) {
        w.u8(CI_AUTHTYPE), w.u8(5), w.u16be(PPP_CHAP), w.u8(o.ucChapMdType);
    } else if (Has(o, LCP_NEG_UPAP)) {
        w.u8(CI_AUTHTYPE), w.u8(4), w.u16be(PPP_PAP);
    }
    if (Has(o, LCP_NEG_LQR)) {
        w.u8(CI_QUALITY), w.u8(8), w.u16be(PPP_LQR), w.u32be(o.ulLqrPeriod);
    }
    if (Has(o, LCP_NEG_MAGIC)) {
        w.u8(CI_MAGIC), w.u8(6), w.u32be(o.ulMagic);
    }
    if (Has(o, LCP_NEG_PCOMP)) {
        w.u8(CI_PCOMP), w.u8(2);
    }
    if (Has(o, LCP_NEG_ACCOMP)) {
        w.u8(CI_ACCOMP), w.u8(2);
    }
    if (Has(o, LCP_NEG_MRRU)) {
        w.u8(CI_MRRU), w.u8(4), w.u16be(o.usMrru);
    }
    if (Has(o, LCP_NEG_SSNHF)) {
        w.u8(CI_SSNHF), w.u8(2);
    }
    if (Has(o, LCP_NEG_ENDPOINT) && o.ucDiscrLen >= 3) {
        w.u8(CI_EPDISC), w.u8(o.ucDiscrLen), w.u8(o.ucDiscrClass);
        w.bytes(o.aucDiscrAddr, std::min<size_t>(o.ucDiscrLen - 3u, LCP_DISCR_MAX));
    }
    if (Has(o, LCP_NEG_CBCP) && o.ucCallbackLen >= 3) {
        w.u8(CI_CALLBACK), w.u8(o.ucCallbackLen), w.u8(o.ucCallbackOp);
        w.bytes(o.aucCallbackMsg, std::min<size_t>(o.ucCallbackLen - 3u, LCP_DISCR_MAX));
    }
    return w.take();
}

// The next option, when it has exactly this type and length.
bool NextIs(const pelk::ByteReader &r, uint8_t type, uint8_t length) {
    return r.remaining() >= length && r.cursor()[0] == type && r.cursor()[1] == length;
}

// What reqci decided for one option.
enum class Verdict { kAck, kNak, kReject, kNeither };

struct ReqScan {
    PPP_LcpInfo *lcp;
    bool rejecting = false;  // a Reject is under way
    uint8_t nak[PPP_LCP_NAK_AREA];
    size_t nak_length = 0;
    std::vector<uint8_t> nak_option;  // the suggestion for the option in hand

    void Suggest(std::initializer_list<uint8_t> bytes) { nak_option.assign(bytes); }
    void SuggestMagic(uint8_t type) {
        const uint32_t m = PPP_GetMagicNumber();
        Suggest({type, 6, static_cast<uint8_t>(m >> 24), static_cast<uint8_t>(m >> 16),
                 static_cast<uint8_t>(m >> 8), static_cast<uint8_t>(m)});
    }
};

Verdict JudgeAuth(ReqScan &s, pelk::ByteReader value, uint8_t length) {
    const PPP_LcpOptions &allow = s.lcp->stAllowOptions;
    PPP_LcpOptions &his = s.lcp->stHisOptions;
    uint16_t protocol = 0;
    if (length < 4 || !Has(allow, LCP_NEG_UPAP | LCP_NEG_CHAP) ||
        (!Has(allow, LCP_NEG_UPAP) && !Has(allow, LCP_NEG_CHAP)) || !value.read_u16be(protocol)) {
        return Verdict::kReject;
    }
    const bool allow_chap = Has(allow, LCP_NEG_CHAP);
    if (protocol == PPP_PAP) {
        if (length != 4 || Has(his, LCP_NEG_CHAP)) {
            return Verdict::kReject;
        }
        if (!Has(allow, LCP_NEG_UPAP) && !s.rejecting) {
            s.Suggest({CI_AUTHTYPE, 5, 0xC2, 0x23, PPP_CHAP_MD5});
            return Verdict::kNak;
        }
        his.usNeg |= LCP_NEG_UPAP;
        return Verdict::kAck;
    }
    if (protocol == PPP_CHAP) {
        uint8_t algorithm = 0;
        if (length != 5 || Has(his, LCP_NEG_UPAP) || !value.read_u8(algorithm)) {
            return Verdict::kReject;
        }
        if (!allow_chap && !s.rejecting) {
            s.Suggest({CI_AUTHTYPE, 4, 0xC0, 0x23});
            return Verdict::kNak;
        }
        if (algorithm == allow.ucChapMdType || s.rejecting) {
            his.usNeg |= LCP_NEG_CHAP;
            his.ucChapMdType = algorithm;
            return Verdict::kAck;
        }
        s.Suggest({CI_AUTHTYPE, 5, 0xC2, 0x23, PPP_CHAP_MD5});
        return Verdict::kNak;
    }
    if (s.rejecting) {
        return Verdict::kNeither;
    }
    if (allow_chap) {
        s.Suggest({CI_AUTHTYPE, 5, 0xC2, 0x23, PPP_CHAP_MD5});
    } else {
        s.Suggest({CI_AUTHTYPE, 4, 0xC0, 0x23});
    }
    return Verdict::kNak;
}

Verdict JudgeOption(ReqScan &s, uint8_t type, uint8_t length, pelk::ByteReader value) {
    const PPP_LcpOptions &allow = s.lcp->stAllowOptions;
    const PPP_LcpOptions &want = s.lcp->stWantOptions;
    const PPP_LcpOptions &got = s.lcp->stGotOptions;
    PPP_LcpOptions &his = s.lcp->stHisOptions;
    switch (type) {
        case CI_MRU: {
            uint16_t mru = 0;
            if (!Has(allow, LCP_NEG_MRU) || length != 4 || !value.read_u16be(mru)) {
                return Verdict::kReject;
            }
            if (mru < PPP_MIN_MRU && !s.rejecting) {
                s.Suggest({CI_MRU, 4, 0x00, PPP_MIN_MRU});
                return Verdict::kNak;
            }
            his.usNeg |= LCP_NEG_MRU;
            his.usMru = mru;
            return Verdict::kAck;
        }
        case CI_ASYNCMAP: {
            uint32_t map = 0;
            if (!Has(allow, LCP_NEG_ASYNCMAP) || length != 6 || !value.read_u32be(map)) {
                return Verdict::kReject;
            }
            if ((allow.ulAsyncMap & ~map) != 0 && !s.rejecting) {
                const uint32_t m = allow.ulAsyncMap | map;
                s.Suggest({CI_ASYNCMAP, 6, static_cast<uint8_t>(m >> 24),
                           static_cast<uint8_t>(m >> 16), static_cast<uint8_t>(m >> 8),
                           static_cast<uint8_t>(m)});
                return Verdict::kNak;
            }
            his.usNeg |= LCP_NEG_ASYNCMAP;
            his.ulAsyncMap = map;
            return Verdict::kAck;
        }
        case CI_AUTHTYPE:
            return JudgeAuth(s, value, length);
        case CI_QUALITY: {
            uint16_t protocol = 0;
            uint32_t period = 0;
            if (!Has(allow, LCP_NEG_LQR) || length != 8 || !value.read_u16be(protocol) ||
                !value.read_u32be(period)) {
                return Verdict::kReject;
            }
            if ((protocol == PPP_LQR && period >= allow.ulLqrPeriod) || s.rejecting) {
                his.usNeg |= LCP_NEG_LQR;
                his.ulLqrPeriod = period;
                return Verdict::kAck;
            }
            const uint32_t p = allow.ulLqrPeriod;
            s.Suggest({CI_QUALITY, 8, 0xC0, 0x25, static_cast<uint8_t>(p >> 24),
                       static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8),
                       static_cast<uint8_t>(p)});
            return Verdict::kNak;
        }
        case CI_MAGIC: {
            uint32_t magic = 0;
            if ((!Has(allow, LCP_NEG_MAGIC) && !Has(want, LCP_NEG_MAGIC)) || length != 6 ||
                !value.read_u32be(magic)) {
                return Verdict::kReject;
            }
            // RFC 1661 6.4: our own number coming back means a looped line.
            if ((Has(got, LCP_NEG_MAGIC) && magic == got.ulMagic) || (magic == 0 && !s.rejecting)) {
                s.SuggestMagic(CI_MAGIC);
                return Verdict::kNak;
            }
            his.usNeg |= LCP_NEG_MAGIC;
            his.ulMagic = magic;
            return Verdict::kAck;
        }
        case CI_PCOMP:
        case CI_ACCOMP: {
            const uint16_t bit = type == CI_PCOMP ? LCP_NEG_PCOMP : LCP_NEG_ACCOMP;
            if (!Has(allow, bit) || length != 2) {
                return Verdict::kReject;
            }
            his.usNeg |= bit;
            return Verdict::kAck;
        }
        case CI_CALLBACK: {
            if (!Has(allow, LCP_NEG_CBCP) || length < 3 || !value.read_u8(his.ucCallbackOp)) {
                return Verdict::kReject;
            }
            const size_t n = std::min<size_t>(length - 3u, LCP_DISCR_MAX);
            if (!value.read_bytes(his.aucCallbackMsg, n)) {
                return Verdict::kReject;
            }
            his.usNeg |= LCP_NEG_CBCP;
            his.ucCallbackLen = static_cast<uint8_t>(n + 3);
            return Verdict::kAck;
        }
        case CI_MRRU: {
            uint16_t mrru = 0;
            if (!Has(allow, LCP_NEG_MRRU) || length != 4 || !value.read_u16be(mrru)) {
                return Verdict::kReject;
            }
            if (mrru < PPP_MIN_MRRU && !s.rejecting) {
                s.Suggest({CI_MRRU, 4, 0x00, 0x80});
                return Verdict::kNak;
            }
            his.usNeg |= LCP_NEG_MRRU;
            his.usMrru = mrru;
            return Verdict::kAck;
        }
        case CI_SSNHF:
            if (!Has(allow, LCP_NEG_SSNHF) || length != 2) {
                return Verdict::kReject;
            }
            his.usNeg |= LCP_NEG_SSNHF;
            return Verdict::kAck;
        case CI_EPDISC: {
            uint8_t cls = 0;
            if (!Has(allow, LCP_NEG_ENDPOINT) || length < 3 || !value.read_u8(cls)) {
                return Verdict::kReject;
            }
            his.ucDiscrClass = cls;
            his.usNeg |= LCP_NEG_ENDPOINT;
            if ((cls == 0 && length != 3) || cls > EPD_MAX_CLASS) {
                return Verdict::kReject;
            }
            const size_t n = std::min<size_t>(length - 3u, LCP_DISCR_MAX);
            if (!value.read_bytes(his.aucDiscrAddr, n)) {
                return Verdict::kReject;
            }
            his.ucDiscrLen = static_cast<uint8_t>(n + 3);
            return Verdict::kAck;
        }
        default:
            return Verdict::kReject;
    }
}

}  // namespace

void PPP_LCP_Init(PPP_Info *cb) {
    PPP_LcpInfo *lcp = cb->pstLcpInfo;
    lcp->pstPppInfo = cb;
    PPP_Fsm &fsm = lcp->stFsm;
    fsm.usProtocol = PPP_LCP;
    fsm.pstCallbacks = &g_stLcpCallbacks;
    fsm.pProtocolInfo = lcp;
    fsm.pstPppInfo = cb;
    PPP_FSM_Init(&fsm);
    fsm.ucEchoId = 0;
    fsm.ulEchoID = 0;
    fsm.ulEchoInterval = PPP_ECHO_INTERVAL_S;
    lcp->stWantOptions.usMru = PPP_DEFAULT_MRU;  // the virtual interface's MTU
    lcp->stWantOptions.usMrru = PPP_DEFAULT_MRU;
    lcp->stWantOptions.ucChapMdType = PPP_CHAP_MD5;
    lcp->stAllowOptions.ucChapMdType = PPP_CHAP_MD5;
}

void PPP_LCP_ReceiveEventFromCore(PPP_LcpInfo *lcp, uint32_t event) {
    PPP_FSM_ReceiveEvent(&lcp->stFsm, event);
}

void PPP_LCP_ReceivePacket(PPP_LcpInfo *lcp, uint8_t *buffer, uint8_t *data, uint32_t length) {
    PPP_FSM_ReceivePacket(&lcp->stFsm, buffer, data, length);
}

void PPP_LCP_resetci(PPP_Fsm *fsm) {
    PPP_LcpInfo *lcp = Lcp(fsm);
    PPP_Info *cb = lcp->pstPppInfo;
    lcp->stHisOptions = PPP_LcpOptions{};
    PPP_LcpOptions &want = lcp->stWantOptions;
    want.usNeg |= LCP_NEG_MRU | LCP_NEG_MAGIC;
    want.usNeg &= static_cast<uint16_t>(~(LCP_NEG_ASYNCMAP | LCP_NEG_UPAP | LCP_NEG_CHAP |
                                          LCP_NEG_PCOMP | LCP_NEG_ACCOMP | LCP_NEG_MRRU |
                                          LCP_NEG_SSNHF | LCP_NEG_ENDPOINT | LCP_NEG_CBCP));
    lcp->stAllowOptions = want;
    lcp->stAllowOptions.usNeg |=
        LCP_NEG_MRU | LCP_NEG_UPAP | LCP_NEG_CHAP | LCP_NEG_PCOMP | LCP_NEG_ACCOMP;
    const PPP_ConfigInfo *cfg = cb->pstConfig;
    if (cfg != nullptr) {
        if ((cfg->ulSwitch & PPP_CFG_PCOMP) != 0) {
            want.usNeg |= LCP_NEG_PCOMP;
        }
        if ((cfg->ulSwitch & PPP_CFG_ACCOMP) != 0) {
            want.usNeg |= LCP_NEG_ACCOMP;
        }
        if ((cfg->ulSwitch & PPP_CFG_PAP) != 0) {
            want.usNeg |= LCP_NEG_UPAP;
        }
        if ((cfg->ulSwitch & PPP_CFG_CHAP) != 0) {
            want.usNeg |= LCP_NEG_CHAP;
        }
    }
    if (cfg == nullptr || cfg->szPapUserName[0] == '\0') {
        lcp->stAllowOptions.usNeg &= static_cast<uint16_t>(~LCP_NEG_UPAP);
    }
    if (cfg == nullptr || cfg->szChapUserName[0] == '\0') {
        lcp->stAllowOptions.usNeg &= static_cast<uint16_t>(~LCP_NEG_CHAP);
    }
    lcp->stGotOptions = want;
    lcp->stGotOptions.ulLoopCount = 0;
    cb->ulStatus &= ~PPP_STATUS_LOOPBACK;
    fsm->ulTimeOutTime = cfg != nullptr ? cfg->ulNegTimeOut : PPP_RESTART_INTERVAL_MS;
}

uint32_t PPP_LCP_cilen(PPP_Fsm *fsm) {
    return static_cast<uint32_t>(Serialize(Lcp(fsm)->stGotOptions).size());
}

void PPP_LCP_addci(PPP_Fsm *fsm, uint8_t *out) {
    PPP_LcpOptions &got = Lcp(fsm)->stGotOptions;
    got.ulMagic = PPP_GetMagicNumber();  // fresh at every request, repetitions included
    const std::vector<uint8_t> options = Serialize(got);
    std::memcpy(out, options.data(), options.size());
    PPP_Delay(PPP_ADDCI_PAUSE_MS);
}

uint32_t PPP_LCP_ackci(PPP_Fsm *fsm, const uint8_t *data, uint32_t length) {
    if (length == 0) {
        DDM_LOG(kPpp, kError, "[%lu][LCP ACK ci failed][reason:invalid length]");
        return 0;
    }
    const std::vector<uint8_t> expected = Serialize(Lcp(fsm)->stGotOptions);
    if (expected.size() != length || std::memcmp(expected.data(), data, length) != 0) {
        DDM_LOG(kPpp, kError, "[%lu][LCP ACK ci failed][reason:received wrong ACK]");
        return 1;
    }
    return 0;
}

uint32_t PPP_LCP_nakci(PPP_Fsm *fsm, const uint8_t *data, uint32_t length) {
    PPP_LcpInfo *lcp = Lcp(fsm);
    const PPP_LcpOptions &got = lcp->stGotOptions;
    PPP_LcpOptions trial = got;
    uint16_t seen = 0;
    bool loop = false;
    bool bad = false;
    pelk::ByteReader r(data, length);
    uint8_t type = 0;
    uint8_t len = 0;

    if (Has(got, LCP_NEG_MRU) && NextIs(r, CI_MRU, 4)) {
        uint16_t mru = 0;
        (void)r.skip(2), (void)r.read_u16be(mru);
        seen |= LCP_NEG_MRU;
        if (mru <= lcp->stWantOptions.usMru || mru <= PPP_DEFAULT_MRU) {
            trial.usMru = mru;
        }
    }
    if (Has(got, LCP_NEG_UPAP | LCP_NEG_CHAP) &&
        (Has(got, LCP_NEG_UPAP) || Has(got, LCP_NEG_CHAP)) && r.remaining() >= 4 &&
        r.cursor()[0] == CI_AUTHTYPE && r.cursor()[1] >= 4 && r.cursor()[1] <= r.remaining()) {
        uint16_t protocol = 0;
        (void)r.read_u8(type), (void)r.read_u8(len), (void)r.read_u16be(protocol);
        seen |= got.usNeg & (LCP_NEG_UPAP | LCP_NEG_CHAP);
        if (protocol == PPP_PAP && len == 4) {
            if (!Has(got, LCP_NEG_CHAP)) {
                bad = true;
            } else {
                trial.usNeg &= static_cast<uint16_t>(~LCP_NEG_CHAP);
            }
        } else if (protocol == PPP_CHAP && len == 5) {
            uint8_t algorithm = 0;
            (void)r.read_u8(algorithm);
            if (!Has(got, LCP_NEG_CHAP)) {
                trial.usNeg &= static_cast<uint16_t>(~LCP_NEG_UPAP);
            } else if (algorithm != got.ucChapMdType) {
                trial.usNeg &= static_cast<uint16_t>(~LCP_NEG_CHAP);
            }
        } else {
            trial.usNeg &=
                static_cast<uint16_t>(~(Has(got, LCP_NEG_CHAP) ? LCP_NEG_CHAP : LCP_NEG_UPAP));
            (void)r.skip(len - 4u);
        }
    }
    if (!bad && Has(got, LCP_NEG_UPAP) && !Has(got, LCP_NEG_CHAP) && NextIs(r, CI_AUTHTYPE, 4)) {
        (void)r.skip(4);
        seen |= LCP_NEG_UPAP;
        trial.usNeg &= static_cast<uint16_t>(~LCP_NEG_UPAP);
    }
    if (!bad && Has(got, LCP_NEG_MAGIC) && NextIs(r, CI_MAGIC, 6)) {
        (void)r.skip(6);
        seen |= LCP_NEG_MAGIC;
        trial.ulMagic = PPP_GetMagicNumber();
        loop = true;
    }
    if (!bad && Has(got, LCP_NEG_PCOMP) && NextIs(r, CI_PCOMP, 2)) {
        (void)r.skip(2);
        seen |= LCP_NEG_PCOMP;
        trial.usNeg &= static_cast<uint16_t>(~LCP_NEG_PCOMP);
    }
    if (!bad && Has(got, LCP_NEG_ACCOMP) && NextIs(r, CI_ACCOMP, 2)) {
        (void)r.skip(2);
        seen |= LCP_NEG_ACCOMP;
        trial.usNeg &= static_cast<uint16_t>(~LCP_NEG_ACCOMP);
    }
    // Options the peer wants this side to add: checked, never taken.
    while (!bad && r.remaining() >= 2) {
        (void)r.read_u8(type), (void)r.read_u8(len);
        if (len < 2 || len - 2u > r.remaining()) {
            bad = true;
            break;
        }
        const uint16_t asked = got.usNeg | seen;
        switch (type) {
            case CI_MRU:
                bad = (asked & LCP_NEG_MRU) != 0 || len != 4;
                break;
            case CI_ASYNCMAP:
                bad = (asked & LCP_NEG_ASYNCMAP) != 0 || len != 6;
                break;
            case CI_AUTHTYPE:
                bad = (asked & (LCP_NEG_UPAP | LCP_NEG_CHAP)) != 0;
                break;
            case CI_QUALITY:
                bad = (asked & LCP_NEG_LQR) != 0 || len != 8;
                break;
            case CI_MAGIC:
                bad = (asked & LCP_NEG_MAGIC) != 0 || len != 6;
                break;
            case CI_PCOMP:
                bad = (asked & LCP_NEG_PCOMP) != 0 || len != 2;
                break;
            case CI_ACCOMP:
                bad = (asked & LCP_NEG_ACCOMP) != 0 || len != 2;
                break;
            case CI_CALLBACK:
                bad = (asked & LCP_NEG_CBCP) != 0 || len < 3;
                break;
            default:
                break;
        }
        (void)r.skip(len - 2u);
    }
    if (bad || !r.empty()) {
        DDM_LOG(kPpp, kError, "[%lu][LCP NAK ci failed][reason:received wrong NAK]");
        return 1;
    }
    if (fsm->ucState != PPP_STATE_OPENED) {
        trial.ulLoopCount = loop ? got.ulLoopCount + 1 : 0;
        lcp->stGotOptions = trial;
        if (trial.ulLoopCount >= PPP_LOOPBACK_LIMIT) {
            DDM_LOG(kPpp, kError, "[%lu][LCP NAK ci failed][reason:serial line is looped back]");
            lcp->pstPppInfo->ulStatus |= PPP_STATUS_LOOPBACK;
            PPP_FSM_Close(fsm);
        }
    }
    return 0;
}

uint32_t PPP_LCP_rejci(PPP_Fsm *fsm, const uint8_t *data, uint32_t length) {
    PPP_LcpInfo *lcp = Lcp(fsm);
    const PPP_LcpOptions &got = lcp->stGotOptions;
    PPP_LcpOptions trial = got;
    pelk::ByteReader r(data, length);
    bool bad = false;
    auto drop = [&](uint16_t bit) { trial.usNeg &= static_cast<uint16_t>(~bit); };

    if (Has(got, LCP_NEG_MRU) && NextIs(r, CI_MRU, 4)) {
        uint16_t mru = 0;
        (void)r.skip(2), (void)r.read_u16be(mru);
        bad = bad || mru != got.usMru;
        drop(LCP_NEG_MRU);
    }
    if (!bad && Has(got, LCP_NEG_CHAP) && NextIs(r, CI_AUTHTYPE, 5)) {
        uint16_t protocol = 0;
        uint8_t algorithm = 0;
        (void)r.skip(2), (void)r.read_u16be(protocol), (void)r.read_u8(algorithm);
        bad = protocol != PPP_CHAP || algorithm != got.ucChapMdType;
        drop(LCP_NEG_CHAP);
    }
    if (!bad && Has(got, LCP_NEG_UPAP) && !Has(got, LCP_NEG_CHAP) && NextIs(r, CI_AUTHTYPE, 4)) {
        uint16_t protocol = 0;
        (void)r.skip(2), (void)r.read_u16be(protocol);
        bad = protocol != PPP_PAP;
        drop(LCP_NEG_UPAP);
    }
    if (!bad && Has(got, LCP_NEG_MAGIC) && NextIs(r, CI_MAGIC, 6)) {
        uint32_t magic = 0;
        (void)r.skip(2), (void)r.read_u32be(magic);
        bad = magic != got.ulMagic;
        drop(LCP_NEG_MAGIC);
    }
    if (!bad && Has(got, LCP_NEG_PCOMP) && NextIs(r, CI_PCOMP, 2)) {
        (void)r.skip(2);
        drop(LCP_NEG_PCOMP);
    }
    if (!bad && Has(got, LCP_NEG_ACCOMP) && NextIs(r, CI_ACCOMP, 2)) {
        (void)r.skip(2);
        drop(LCP_NEG_ACCOMP);
    }
    if (bad || !r.empty()) {
        DDM_LOG(kPpp, kError, "[%lu][LCP reject ci failed][reason:received wrong reject]");
        return 1;
    }
    if (fsm->ucState != PPP_STATE_OPENED) {
        lcp->stGotOptions = trial;
    }
    return 0;
}

uint8_t PPP_LCP_reqci(PPP_Fsm *fsm, uint8_t *data, uint32_t *length) {
    ReqScan s;
    s.lcp = Lcp(fsm);
    s.lcp->stHisOptions = PPP_LcpOptions{};
    // The request is read from a copy: rejected options move to the front of
    // data while the scan goes on.
    const uint32_t in_length = std::min<uint32_t>(*length, PPP_NEGO_DATA_ROOM);
    std::vector<uint8_t> request(data, data + in_length);
    pelk::ByteReader r(request.data(), request.size());
    size_t reject_length = 0;
    uint8_t result = PPP_CONFACK;

    while (!r.empty()) {
        const uint8_t *option = r.cursor();
        uint8_t type = 0;
        uint8_t len = 0;
        if (r.remaining() < 2 || !r.read_u8(type) || !r.read_u8(len) || len < 2 ||
            len - 2u > r.remaining()) {
            DDM_LOG(kPpp, kError, "[%lu][LCP request ci failed][reason:wrong CI length]");
            const size_t rest = request.size() - static_cast<size_t>(option - request.data());
            std::memmove(data + reject_length, option, rest);
            reject_length += rest;
            result = PPP_CONFREJ;
            break;
        }
        pelk::ByteReader value;
        (void)r.read_sub(len - 2u, value);
        s.nak_option.clear();
        switch (JudgeOption(s, type, len, value)) {
            case Verdict::kReject:
                std::memmove(data + reject_length, option, len);
                reject_length += len;
                result = PPP_CONFREJ;
                s.rejecting = true;
                break;
            case Verdict::kNak:
                // The Nak area never overflows: once full, further
                // suggestions are left out (the reply still says Nak).
                if (s.nak_length + s.nak_option.size() <= sizeof s.nak) {
                    std::memcpy(s.nak + s.nak_length, s.nak_option.data(), s.nak_option.size());
                    s.nak_length += s.nak_option.size();
                }
                if (result != PPP_CONFREJ) {
                    result = PPP_CONFNAK;
                }
                break;
            case Verdict::kAck:
            case Verdict::kNeither:
                break;
        }
    }
    if (result == PPP_CONFNAK) {
        std::memcpy(data, s.nak, s.nak_length);
        *length = static_cast<uint32_t>(s.nak_length);
    } else if (result == PPP_CONFREJ) {
        *length = static_cast<uint32_t>(reject_length);
    }
    return result;
}

uint32_t PPP_LCP_extcode(PPP_Fsm *fsm, uint8_t code, uint8_t identifier, uint8_t *buffer,
                         uint8_t *data, uint32_t length) {
    switch (code) {
        case PPP_ECHOREQ: {
            if (fsm->ucState == PPP_STATE_INITIAL || fsm->ucState == PPP_STATE_STARTING) {
                DDM_LOG(kPpp, kWarn, "[%lu][Fsm Illegal Event][event %d]",
                        static_cast<int>(PPP_EVENT_RXR));
                PPP_NegoBufferFree(buffer);
                return 0;
            }
            if (fsm->ucState != PPP_STATE_OPENED || length < 4) {
                PPP_NegoBufferFree(buffer);
                return 0;
            }
            const uint32_t magic = Lcp(fsm)->stGotOptions.ulMagic;
            data[0] = static_cast<uint8_t>(magic >> 24);
            data[1] = static_cast<uint8_t>(magic >> 16);
            data[2] = static_cast<uint8_t>(magic >> 8);
            data[3] = static_cast<uint8_t>(magic);
            fsm->sRetransmits = PPP_ECHO_RETRIES;
            (void)PPP_FSM_SendPacket(fsm, PPP_ECHOREP, identifier, buffer, data, length);
            return 0;
        }
        case PPP_ECHOREP:
            PPP_LCP_ReceiveEchoReply(fsm, identifier, data, length);
            PPP_NegoBufferFree(buffer);
            return 0;
        case PPP_DISCREQ:
        case 12:  // Identification (RFC 1570)
        case 13:  // Time-Remaining (RFC 1570)
            PPP_NegoBufferFree(buffer);
            return 0;
        default:
            return 1;
    }
}

void PPP_LCP_up(PPP_Fsm *fsm) {
    PPP_Core_ReceiveEventFromProtocol(fsm->pstPppInfo, PPP_CORE_LCP_UP);
    PPP_LcpInfo *lcp = fsm->pstPppInfo->pstLcpInfo;
    if (lcp == nullptr || &lcp->stFsm != fsm) {
        return;
    }
    if (fsm->ucState == PPP_STATE_OPENED && fsm->ulEchoInterval != 0 && fsm->ulEchoID == 0) {
        (void)PPP_TimerStart(PPP_TimerKind::kLcpEcho,
                             static_cast<uint32_t>(fsm->ulEchoInterval * 1000), &fsm->ulEchoID);
    }
}

uint32_t PPP_LCP_upcheck(PPP_Fsm *fsm) {
    const uint32_t result = PPP_LCP_UpResetCi(fsm->pstPppInfo);
    if (result != 0) {
        PPP_FSM_Close(fsm);
    }
    return result;
}

uint32_t PPP_LCP_UpResetCi(PPP_Info *cb) {
    PPP_LcpInfo *lcp = cb->pstLcpInfo;
    PPP_LcpOptions &got = lcp->stGotOptions;
    PPP_LcpOptions &his = lcp->stHisOptions;
    const PPP_LcpOptions &want = lcp->stWantOptions;
    if (!Has(got, LCP_NEG_MAGIC)) {
        got.ulMagic = 0;
    }
    if (!Has(his, LCP_NEG_MAGIC)) {
        his.ulMagic = 0;
    }
    const bool want_pap = Has(want, LCP_NEG_UPAP);
    const bool want_chap = Has(want, LCP_NEG_CHAP);
    if ((want_pap && want_chap && !Has(got, LCP_NEG_UPAP) && !Has(got, LCP_NEG_CHAP)) ||
        (want_chap && !want_pap && !Has(got, LCP_NEG_CHAP)) ||
        (want_pap && !want_chap && !Has(got, LCP_NEG_UPAP))) {
        return 1;
    }
    for (PPP_LcpOptions *o : {&got, &his}) {
        if (Has(*o, LCP_NEG_CHAP)) {
            o->usNeg &= static_cast<uint16_t>(~LCP_NEG_UPAP);
        }
    }
    cb->bAuthServer = Has(got, LCP_NEG_UPAP) || Has(got, LCP_NEG_CHAP) ? 1 : 0;
    cb->bAuthClient = Has(his, LCP_NEG_UPAP) || Has(his, LCP_NEG_CHAP) ? 1 : 0;
    cb->ulRemoteAccm = his.ulAsyncMap;
    cb->ulLocalAccm = got.ulAsyncMap;
    uint16_t mtu = Has(his, LCP_NEG_MRU) ? his.usMru : PPP_DEFAULT_MRU;
    if (Has(got, LCP_NEG_MRU) && got.usMru < mtu) {
        mtu = got.usMru;
    }
    cb->usMtu = mtu;
    return 0;
}

void PPP_LCP_down(PPP_Fsm *fsm) {
    PPP_TimerStop(&fsm->ulEchoID);
    PPP_Core_ReceiveEventFromProtocol(fsm->pstPppInfo, PPP_CORE_LCP_DOWN);
}

void PPP_LCP_finished(PPP_Fsm *fsm) {
    PPP_Core_ReceiveEventFromProtocol(fsm->pstPppInfo, PPP_CORE_LCP_FINISHED);
}

void PPP_LCP_starting(PPP_Fsm *fsm) {
    PPP_Core_ReceiveEventFromProtocol(fsm->pstPppInfo, PPP_CORE_LCP_STARTING);
}

void PPP_LCP_EchoTimeOut(PPP_Fsm *fsm) {
    if (fsm->ucState != PPP_STATE_OPENED) {
        return;
    }
    const int16_t before = fsm->sRetransmits;
    --fsm->sRetransmits;
    if (before != PPP_ECHO_RETRIES) {
        DDM_LOG(kPpp, kWarn, "[%lu][Echo time out][reason:Echo timer expired, retransmit %d]",
                static_cast<int>(fsm->sRetransmits));
    }
    if (fsm->sRetransmits > 0) {
        PPP_LCP_SendEchoRequest(fsm);
        return;
    }
    fsm->sRetransmits = PPP_ECHO_RETRIES;
    PPP_FSM_Close(fsm);
    PPP_Send_ErrorCodeNofity(PPP_ERR_TIMEOUT, "PPP Echo-Request Time Out.");
}

void PPP_LCP_SendEchoRequest(PPP_Fsm *fsm) {
    uint8_t *buffer = PPP_NegoBufferAlloc();
    if (buffer == nullptr) {
        DDM_LOG(kPpp, kError, "[%lu][Send Echo request failed][reason:malloc failed][line:%d]",
                __LINE__);
        return;
    }
    const PPP_LcpOptions &got = Lcp(fsm)->stGotOptions;
    const uint32_t magic = Has(got, LCP_NEG_MAGIC) ? got.ulMagic : 0;
    uint8_t *data = buffer + PPP_NEGO_DATA_OFFSET;
    data[0] = static_cast<uint8_t>(magic >> 24);
    data[1] = static_cast<uint8_t>(magic >> 16);
    data[2] = static_cast<uint8_t>(magic >> 8);
    data[3] = static_cast<uint8_t>(magic);
    ++fsm->ucEchoId;
    (void)PPP_FSM_SendPacket(fsm, PPP_ECHOREQ, fsm->ucEchoId, buffer, data, 4);
}

void PPP_LCP_ReceiveEchoReply(PPP_Fsm *fsm, uint8_t identifier, const uint8_t *data,
                              uint32_t length) {
    fsm->sRetransmits = PPP_ECHO_RETRIES;
    pelk::ByteReader r(data, length);
    uint32_t magic = 0;
    if (identifier != fsm->ucEchoId || !r.read_u32be(magic)) {
        return;
    }
    PPP_LcpInfo *lcp = Lcp(fsm);
    PPP_LcpOptions &got = lcp->stGotOptions;
    if (Has(got, LCP_NEG_MAGIC) && magic == got.ulMagic) {
        if (++got.ulLoopCount >= PPP_LOOPBACK_LIMIT) {
            lcp->pstPppInfo->ulStatus |= PPP_STATUS_LOOPBACK;
            PPP_FSM_Close(fsm);
        }
        return;
    }
    got.ulLoopCount = 0;
    lcp->pstPppInfo->ulStatus &= ~PPP_STATUS_LOOPBACK;
}
