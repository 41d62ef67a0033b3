#include "sdk/l2tp_ppp/ppp/ppp_ipcp.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/bytes/byte_io.h"
#include "sdk/l2tp_ppp/ppp/ppp_core.h"
#include "sdk/l2tp_ppp/ppp/ppp_fsm.h"
#include "sdk/l2tp_ppp/ppp/ppp_log.h"

const PPP_FsmCallbacks g_stIpcpCallbacks = {
    PPP_IPCP_resetci, PPP_IPCP_cilen,    PPP_IPCP_addci,    PPP_IPCP_ackci, PPP_IPCP_nakci,
    PPP_IPCP_rejci,   PPP_IPCP_reqci,    nullptr,           PPP_IPCP_up,    PPP_IPCP_upcheck,
    PPP_IPCP_down,    PPP_IPCP_finished, PPP_IPCP_starting, "IPCP",
};

namespace {

// IPCP option types (RFC 1332 3, RFC 1877 1).
constexpr uint8_t CI_ADDRS = 1;
constexpr uint8_t CI_COMPRESSTYPE = 2;
constexpr uint8_t CI_ADDR = 3;
constexpr uint8_t CI_MS_DNS1 = 129;
constexpr uint8_t CI_MS_WINS1 = 130;
constexpr uint8_t CI_MS_DNS2 = 131;
constexpr uint8_t CI_MS_WINS2 = 132;

// The four server options in the order a request carries them, with their
// bit, the bit that lets this side take a suggested value, and the value.
struct ServerOption {
    uint8_t type;
    uint32_t neg;
    uint32_t take;
    uint32_t PPP_IpcpOptions::*value;
};
constexpr ServerOption kServers[] = {
    {CI_MS_DNS1, IPCP_NEG_DNS1, IPCP_TAKE_DNS1, &PPP_IpcpOptions::ulDnsAddr0},
    {CI_MS_WINS1, IPCP_NEG_NBNS1, IPCP_TAKE_NBNS1, &PPP_IpcpOptions::ulNbnsAddr0},
    {CI_MS_DNS2, IPCP_NEG_DNS2, IPCP_TAKE_DNS2, &PPP_IpcpOptions::ulDnsAddr1},
    {CI_MS_WINS2, IPCP_NEG_NBNS2, IPCP_TAKE_NBNS2, &PPP_IpcpOptions::ulNbnsAddr1},
};

PPP_IpcpInfo *Ipcp(PPP_Fsm *fsm) {
    return static_cast<PPP_IpcpInfo *>(fsm->pProtocolInfo);
}

bool Has(const PPP_IpcpOptions &o, uint32_t bit) {
    return (o.ulNeg & bit) != 0;
}

void CompressionDefaults(PPP_IpcpOptions &o) {
    o.usVjProtocol = PPP_VJ_COMP;
    o.ucMaxSlotIndex = 15;
    o.ucCFlag = 1;
    o.usIphcProtocol = PPP_IPHC;
    o.usTcpSpace = 15;
    o.usNonTcpSpace = 15;
    o.usMaxPeriod = 256;
    o.usMaxTime = 5;
    o.usMaxHeader = 168;
}

// The own request's options; never a compression option (this side never
// asks for one, and what is counted is exactly what is written).
std::vector<uint8_t> Serialize(const PPP_IpcpOptions &o) {
    pelk::ByteWriter w;
    if (Has(o, IPCP_NEG_ADDR)) {
        if (Has(o, IPCP_OLD_ADDRS)) {
            w.u8(CI_ADDRS), w.u8(10), w.u32be(o.ulOurAddr), w.u32be(o.ulHisAddr);
        } else {
            w.u8(CI_ADDR), w.u8(6), w.u32be(o.ulOurAddr);
        }
    }
    for (const ServerOption &s : kServers) {
        if (Has(o, s.neg)) {
            w.u8(s.type), w.u8(6), w.u32be(o.*s.value);
        }
    }
    return w.take();
}

bool NextIs(const pelk::ByteReader &r, uint8_t type, uint8_t length) {
    return r.remaining() >= length && r.cursor()[0] == type && r.cursor()[1] == length;
}

uint32_t ReadAddress(pelk::ByteReader &r) {
    uint32_t v = 0;
    (void)r.read_u32be(v);
    return v;
}

enum class Verdict { kAck, kNak, kReject };

}  // namespace

void PPP_IPCP_Init(PPP_Info *cb, uint32_t own_address, uint32_t peer_address) {
    PPP_IpcpInfo *ipcp = cb->pstIpcpInfo;
    ipcp->pstPppInfo = cb;
    PPP_Fsm &fsm = ipcp->stFsm;
    fsm.usProtocol = PPP_IPCP;
    fsm.pstCallbacks = &g_stIpcpCallbacks;
    fsm.pProtocolInfo = ipcp;
    fsm.pstPppInfo = cb;
    PPP_FSM_Init(&fsm);
    PPP_IpcpOptions &want = ipcp->stWantOptions;
    want.ulOurAddr = own_address;
    want.ulHisAddr = peer_address;
    want.ulNeg = IPCP_NEG_ADDR | IPCP_REQ_ADDR;
    CompressionDefaults(want);
    CompressionDefaults(ipcp->stAllowOptions);
    ipcp->stGotOptions = want;
    ipcp->stAllowOptions.ulOurAddr = 0;
    ipcp->stAllowOptions.ulHisAddr = 0;
    ipcp->stAllowOptions.ulNeg = IPCP_NEG_ADDR | IPCP_REQ_ADDR | IPCP_NEG_VJ | IPCP_NEG_IPHC;
    ipcp->stHisOptions = PPP_IpcpOptions{};
}

void PPP_IPCP_ReceiveEventFromCore(PPP_IpcpInfo *ipcp, uint32_t event) {
    PPP_FSM_ReceiveEvent(&ipcp->stFsm, event);
}

void PPP_IPCP_ReceivePacket(PPP_IpcpInfo *ipcp, uint8_t *buffer, uint8_t *data, uint32_t length) {
    PPP_FSM_ReceivePacket(&ipcp->stFsm, buffer, data, length);
}

void PPP_IPCP_resetci(PPP_Fsm *fsm) {
    PPP_IpcpInfo *ipcp = Ipcp(fsm);
    const PPP_ConfigInfo *cfg = ipcp->pstPppInfo->pstConfig;
    PPP_IpcpOptions &want = ipcp->stWantOptions;
    want.ulNeg |= IPCP_NEG_ADDR | IPCP_REQ_ADDR;
    want.ulNeg &= ~(IPCP_OLD_ADDRS | IPCP_NEG_VJ | IPCP_NEG_IPHC | (1u << 5) | (1u << 7) |
                    (1u << 9) | (1u << 11));
    want.ulNeg |= IPCP_NEG_DNS1 | IPCP_NEG_DNS2 | IPCP_NEG_NBNS1 | IPCP_NEG_NBNS2 | IPCP_TAKE_DNS1 |
                  IPCP_TAKE_DNS2 | IPCP_TAKE_NBNS1 | IPCP_TAKE_NBNS2;
    want.usVjProtocol = PPP_VJ_COMP;
    want.ucMaxSlotIndex = 15;
    want.ucCFlag = 1;
    PPP_IpcpOptions &allow = ipcp->stAllowOptions;
    allow.ulNeg |= IPCP_REQ_ADDR | IPCP_NEG_VJ | IPCP_NEG_IPHC;
    allow.ulNeg &=
        ~(IPCP_OLD_ADDRS | IPCP_NEG_DNS1 | IPCP_NEG_DNS2 | IPCP_NEG_NBNS1 | IPCP_NEG_NBNS2 |
          IPCP_TAKE_DNS1 | IPCP_TAKE_DNS2 | IPCP_TAKE_NBNS1 | IPCP_TAKE_NBNS2);
    if (cfg != nullptr) {
        if ((cfg->ulSwitch & PPP_CFG_IPHC) != 0) {
            want.ulNeg |= IPCP_NEG_IPHC;
            want.usTcpSpace = cfg->usTcpSpace;
            want.usNonTcpSpace = cfg->usNonTcpSpace;
        } else if ((cfg->ulSwitch & PPP_CFG_PCOMP) != 0) {
            want.ulNeg |= IPCP_NEG_VJ;
        }
    }
    ipcp->stGotOptions = want;
    ipcp->stHisOptions = PPP_IpcpOptions{};
    fsm->ulTimeOutTime = cfg != nullptr ? cfg->ulNegTimeOut : PPP_RESTART_INTERVAL_MS;
}

uint32_t PPP_IPCP_cilen(PPP_Fsm *fsm) {
    return static_cast<uint32_t>(Serialize(Ipcp(fsm)->stGotOptions).size());
}

void PPP_IPCP_addci(PPP_Fsm *fsm, uint8_t *out) {
    const std::vector<uint8_t> options = Serialize(Ipcp(fsm)->stGotOptions);
    std::memcpy(out, options.data(), options.size());
}

uint32_t PPP_IPCP_ackci(PPP_Fsm *fsm, const uint8_t *data, uint32_t length) {
    if (length == 0) {
        return 0;
    }
    const PPP_IpcpOptions &got = Ipcp(fsm)->stGotOptions;
    const std::vector<uint8_t> expected = Serialize(got);
    // An address this side has not been given yet cannot be acknowledged.
    const bool zero_address =
        Has(got, IPCP_NEG_ADDR) &&
        (got.ulOurAddr == 0 || (Has(got, IPCP_OLD_ADDRS) && got.ulHisAddr == 0));
    if (zero_address || expected.size() != length ||
        std::memcmp(expected.data(), data, length) != 0) {
        DDM_LOG(kPpp, kError, "[%lu][IPCP ACK ci failed][reason:received wrong ACK]");
        return 1;
    }
    return 0;
}

uint32_t PPP_IPCP_nakci(PPP_Fsm *fsm, const uint8_t *data, uint32_t length) {
    PPP_IpcpInfo *ipcp = Ipcp(fsm);
    const PPP_IpcpOptions &got = ipcp->stGotOptions;
    const bool wanted_own = ipcp->stWantOptions.ulOurAddr != 0;
    PPP_IpcpOptions trial = got;
    uint32_t seen = 0;
    bool bad = false;
    pelk::ByteReader r(data, length);

    if (Has(got, IPCP_NEG_ADDR)) {
        if (Has(got, IPCP_OLD_ADDRS) && NextIs(r, CI_ADDRS, 10)) {
            (void)r.skip(2);
            const uint32_t own = ReadAddress(r);
            const uint32_t peer = ReadAddress(r);
            seen |= IPCP_NEG_ADDR | IPCP_OLD_ADDRS;
            if (wanted_own) {
                trial.ulNeg &= ~IPCP_NEG_ADDR;
            } else {
                trial.ulOurAddr = own != 0 ? own : trial.ulOurAddr;
                trial.ulHisAddr = peer != 0 ? peer : trial.ulHisAddr;
            }
        } else if (!Has(got, IPCP_OLD_ADDRS) && NextIs(r, CI_ADDR, 6)) {
            (void)r.skip(2);
            const uint32_t own = ReadAddress(r);
            seen |= IPCP_NEG_ADDR;
            if (wanted_own) {
                trial.ulNeg &= ~IPCP_NEG_ADDR;
            } else if (own != 0) {
                trial.ulOurAddr = own;
            }
        }
    }
    for (const ServerOption &s : kServers) {
        if (Has(got, s.neg) && NextIs(r, s.type, 6)) {
            (void)r.skip(2);
            const uint32_t v = ReadAddress(r);
            seen |= s.neg;
            if (Has(got, s.take)) {
                trial.*s.value = v != 0 ? v : trial.*s.value;
            } else if (v != 0) {
                trial.ulNeg &= ~s.neg;
            }
        }
    }
    // Options the peer wants this side to ask for.
    while (!bad && r.remaining() >= 2) {
        uint8_t type = 0;
        uint8_t len = 0;
        (void)r.read_u8(type), (void)r.read_u8(len);
        pelk::ByteReader value;
        if (len < 2 || !r.read_sub(len - 2u, value)) {
            bad = true;
            break;
        }
        const uint32_t asked = got.ulNeg | seen;
        if (type == CI_ADDRS) {
            if ((asked & IPCP_OLD_ADDRS) != 0 || len != 10) {
                bad = true;
                break;
            }
            const uint32_t own = ReadAddress(value);
            const uint32_t peer = ReadAddress(value);
            if (!wanted_own && own != 0) {
                trial.ulOurAddr = own;
            }
            if (peer != 0) {
                trial.ulHisAddr = peer;
            }
            trial.ulNeg |= IPCP_NEG_ADDR | IPCP_OLD_ADDRS;
        } else if (type == CI_ADDR) {
            if ((asked & IPCP_NEG_ADDR) != 0 || len != 6) {
                bad = true;
                break;
            }
            const uint32_t own = ReadAddress(value);
            if (!wanted_own) {
                trial.ulOurAddr = own != 0 ? own : trial.ulOurAddr;
                trial.ulNeg |= IPCP_NEG_ADDR;
            }
        } else {
            for (const ServerOption &s : kServers) {
                if (s.type != type) {
                    continue;
                }
                if ((asked & s.neg) != 0 || len != 6) {
                    bad = true;
                    break;
                }
                const uint32_t v = ReadAddress(value);
                if (v != 0 && Has(got, s.take)) {
                    trial.*s.value = v;
                    trial.ulNeg |= s.neg;
                }
            }
        }
    }
    if (bad || !r.empty()) {
        DDM_LOG(kPpp, kError, "[%lu][IPCP NAK ci failed][reason:received wrong NAK]");
        return 1;
    }
    if (fsm->ucState != PPP_STATE_OPENED) {
        ipcp->stGotOptions = trial;
    }
    return 0;
}

uint32_t PPP_IPCP_rejci(PPP_Fsm *fsm, const uint8_t *data, uint32_t length) {
    PPP_IpcpInfo *ipcp = Ipcp(fsm);
    const PPP_IpcpOptions &got = ipcp->stGotOptions;
    PPP_IpcpOptions trial = got;
    bool bad = false;
    pelk::ByteReader r(data, length);
    if (Has(got, IPCP_NEG_ADDR)) {
        if (Has(got, IPCP_OLD_ADDRS) && NextIs(r, CI_ADDRS, 10)) {
            (void)r.skip(2);
            const uint32_t own = ReadAddress(r);
            const uint32_t peer = ReadAddress(r);
            bad = own != got.ulOurAddr || peer != got.ulHisAddr;
            trial.ulNeg &= ~IPCP_NEG_ADDR;
        } else if (!Has(got, IPCP_OLD_ADDRS) && NextIs(r, CI_ADDR, 6)) {
            (void)r.skip(2);
            bad = ReadAddress(r) != got.ulOurAddr;
            trial.ulNeg &= ~IPCP_NEG_ADDR;
        }
    }
    for (const ServerOption &s : kServers) {
        if (!bad && Has(got, s.neg) && NextIs(r, s.type, 6)) {
            (void)r.skip(2);
            bad = ReadAddress(r) != got.*s.value;
            trial.ulNeg &= ~s.neg;
        }
    }
    if (bad || !r.empty()) {
        DDM_LOG(kPpp, kError, "[%lu][IPCP Rejext ci failed][reason:received wrong reject]");
        return 1;
    }
    if (fsm->ucState != PPP_STATE_OPENED) {
        ipcp->stGotOptions = trial;
    }
    return 0;
}

namespace {

Verdict JudgeAddrs(PPP_IpcpInfo *ipcp, uint8_t len, pelk::ByteReader value, uint8_t *out) {
    PPP_IpcpOptions &got = ipcp->stGotOptions;
    PPP_IpcpOptions &his = ipcp->stHisOptions;
    if (!Has(ipcp->stWantOptions, IPCP_NEG_ADDR) || len != 10) {
        return Verdict::kReject;
    }
    const uint32_t a1 = ReadAddress(value);  // the peer's own address
    const uint32_t a2 = ReadAddress(value);  // the address it proposes for this side
    if ((got.ulHisAddr == 0 && a1 == 0) || (got.ulOurAddr == 0 && a2 == 0)) {
        return Verdict::kReject;
    }
    his.ulNeg |= IPCP_NEG_ADDR;
    if (a1 == got.ulHisAddr && a2 == got.ulOurAddr) {
        return Verdict::kAck;
    }
    if (a1 != 0) {
        got.ulHisAddr = his.ulHisAddr = a1;
    }
    if (got.ulOurAddr == 0) {
        got.ulOurAddr = his.ulOurAddr = a2;
        return Verdict::kAck;
    }
    got.ulNeg |= IPCP_OLD_ADDRS;
    his.ulNeg |= IPCP_OLD_ADDRS;
    if (a2 == got.ulOurAddr) {
        return Verdict::kAck;
    }
    pelk::ByteWriter w;
    w.u32be(got.ulHisAddr), w.u32be(got.ulOurAddr);
    std::memcpy(out + 2, w.data().data(), 8);
    return Verdict::kNak;
}

Verdict JudgeAddr(PPP_IpcpInfo *ipcp, uint8_t len, pelk::ByteReader value, uint8_t *out) {
    PPP_IpcpOptions &got = ipcp->stGotOptions;
    PPP_IpcpOptions &his = ipcp->stHisOptions;
    PPP_IpcpOptions &want = ipcp->stWantOptions;
    if (!Has(want, IPCP_NEG_ADDR) || len != 6) {
        return Verdict::kReject;
    }
    const uint32_t peer = ReadAddress(value);
    if (peer != 0) {
        got.ulHisAddr = his.ulHisAddr = peer;
        got.ulNeg |= IPCP_NEG_ADDR;
        his.ulNeg |= IPCP_NEG_ADDR;
        return Verdict::kAck;
    }
    if (want.ulHisAddr != 0) {
        got.ulNeg |= IPCP_NEG_ADDR;
        his.ulNeg |= IPCP_NEG_ADDR;
        pelk::ByteWriter w;
        w.u32be(got.ulHisAddr);
        std::memcpy(out + 2, w.data().data(), 4);
        return Verdict::kNak;
    }
    // No address to offer the peer.
    want.ulNeg &= ~IPCP_REQ_ADDR;
    return Verdict::kReject;
}

Verdict JudgeServer(PPP_IpcpInfo *ipcp, const ServerOption &s, uint8_t len, pelk::ByteReader value,
                    uint8_t *out) {
    const PPP_IpcpOptions &allow = ipcp->stAllowOptions;
    PPP_IpcpOptions &his = ipcp->stHisOptions;
    const uint32_t allowed = allow.*s.value;
    const PPP_ConfigInfo *cfg = ipcp->pstPppInfo->pstConfig;
    const bool dns = s.type == CI_MS_DNS1 || s.type == CI_MS_DNS2;
    const uint32_t switch_bit = s.type == CI_MS_DNS1 ? PPP_CFG_DNS1 : PPP_CFG_DNS2;
    const bool take = dns && cfg != nullptr && (cfg->ulSwitch & switch_bit) != 0;
    if (!Has(allow, s.neg) || len != 6 || (allowed == 0 && !take)) {
        return Verdict::kReject;
    }
    const uint32_t v = ReadAddress(value);
    his.ulNeg |= s.neg;
    bool nak = false;
    if (dns) {
        nak = take ? (v == 0 && allowed != 0) : v != allowed;
    } else {
        nak = v == 0 || (v != allowed && !Has(allow, s.take));
    }
    if (nak) {
        pelk::ByteWriter w;
        w.u32be(allowed);
        std::memcpy(out + 2, w.data().data(), 4);
        return Verdict::kNak;
    }
    his.*s.value = v;
    return Verdict::kAck;
}

}  // namespace

uint8_t PPP_IPCP_reqci(PPP_Fsm *fsm, uint8_t *data, uint32_t *length) {
    PPP_IpcpInfo *ipcp = Ipcp(fsm);
    ipcp->stHisOptions = PPP_IpcpOptions{};
    const uint32_t in_length = std::min<uint32_t>(*length, PPP_NEGO_DATA_ROOM);
    const std::vector<uint8_t> request(data, data + in_length);
    pelk::ByteReader r(request.data(), request.size());
    uint8_t result = PPP_CONFACK;
    size_t out = 0;
    // RFC 1661 5.2-5.4: an Ack repeats every option, a Nak carries only the
    // naked ones, a Reject only the rejected ones.
    auto emit = [&](const uint8_t *option, size_t n, Verdict v) {
        if (v == Verdict::kReject) {
            if (result != PPP_CONFREJ) {
                out = 0;
                result = PPP_CONFREJ;
            }
        } else if (v == Verdict::kNak) {
            if (result == PPP_CONFREJ) {
                return;
            }
            if (result == PPP_CONFACK) {
                out = 0;
                result = PPP_CONFNAK;
            }
        } else if (result != PPP_CONFACK) {
            return;
        }
        std::memmove(data + out, option, n);
        out += n;
    };
    while (!r.empty()) {
        const uint8_t *option = r.cursor();
        uint8_t type = 0;
        uint8_t len = 0;
        pelk::ByteReader value;
        if (r.remaining() < 2 || !r.read_u8(type) || !r.read_u8(len) || len < 2 ||
            !r.read_sub(len - 2u, value)) {
            emit(option, request.size() - static_cast<size_t>(option - request.data()),
                 Verdict::kReject);
            break;
        }
        uint8_t reply[10] = {};
        std::memcpy(reply, option, std::min<size_t>(len, sizeof reply));
        Verdict v = Verdict::kReject;
        if (type == CI_ADDRS) {
            v = JudgeAddrs(ipcp, len, value, reply);
        } else if (type == CI_ADDR) {
            v = JudgeAddr(ipcp, len, value, reply);
        } else if (type != CI_COMPRESSTYPE) {
            for (const ServerOption &s : kServers) {
                if (s.type == type) {
                    v = JudgeServer(ipcp, s, len, value, reply);
                }
            }
        }
        emit(v == Verdict::kNak ? reply : option, len, v);
    }
    *length = static_cast<uint32_t>(out);
    return result;
}

void PPP_IPCP_up(PPP_Fsm *fsm) {
    PPP_Core_ReceiveEventFromProtocol(fsm->pstPppInfo, PPP_CORE_IPCP_UP);
}

void PPP_IPCP_finished(PPP_Fsm *fsm) {
    PPP_Core_ReceiveEventFromProtocol(fsm->pstPppInfo, PPP_CORE_IPCP_FINISHED);
}

void PPP_IPCP_starting(PPP_Fsm *fsm) {
    PPP_Core_ReceiveEventFromProtocol(fsm->pstPppInfo, PPP_CORE_IPCP_STARTING);
}

uint32_t PPP_IPCP_upcheck(PPP_Fsm *fsm) {
    const uint32_t result = PPP_IPCP_UpResetCi(fsm->pstPppInfo);
    if (result != 0) {
        PPP_FSM_Close(fsm);
        PPP_FSM_Open(fsm);
    }
    return result;
}

uint32_t PPP_IPCP_UpResetCi(PPP_Info *cb) {
    PPP_IpcpInfo *ipcp = cb->pstIpcpInfo;
    const PPP_IpcpOptions &got = ipcp->stGotOptions;
    const PPP_IpcpOptions &his = ipcp->stHisOptions;
    if (got.ulOurAddr == got.ulHisAddr) {
        DDM_LOG(kPpp, kError,
                "[%lu][IPCP Up reset ci failed][reason:IP Address is the same to peer]");
        return 1;
    }
    if (got.ulOurAddr == 0) {
        DDM_LOG(kPpp, kError, "[%lu][IPCP Up reset ci failed][reason:IP Address is null]");
        return 1;
    }
    const PPP_ConfigInfo *cfg = cb->pstConfig;
    if (cfg != nullptr && cfg->ulCompMode == 1) {
        cb->lIphcMode = 1;
    }
    if (Has(got, IPCP_NEG_IPHC) && Has(his, IPCP_NEG_IPHC)) {
        if (cb->pstIphcContext != nullptr) {
            IPHC_Release(cb->pstIphcContext);
        }
        cb->pstIphcContext = IPHC_Iniciate(got.usTcpSpace, got.usNonTcpSpace, cb->lIphcMode,
                                           cfg != nullptr ? cfg->ulCompParam : 0);
    }
    if (Has(got, IPCP_NEG_VJ) && Has(his, IPCP_NEG_VJ)) {
        if (cb->pstVjState == nullptr) {
            cb->pstVjState = PPP_VJComp_Alloc();
            if (cb->pstVjState == nullptr) {
                DDM_LOG(kRoute, kError, "[%lu][Context malloc error");
                return 1;
            }
        }
        PPP_VJComp_Init(cb->pstVjState);
    }
    return 0;
}

void PPP_IPCP_down(PPP_Fsm *fsm) {
    PPP_IpcpInfo *ipcp = Ipcp(fsm);
    PPP_Info *cb = ipcp->pstPppInfo;
    const uint32_t either = ipcp->stGotOptions.ulNeg | ipcp->stHisOptions.ulNeg;
    if ((either & IPCP_NEG_IPHC) != 0 && cb->pstIphcContext != nullptr) {
        IPHC_Release(cb->pstIphcContext);
    }
    if ((either & IPCP_NEG_VJ) != 0 && cb->pstVjState != nullptr) {
        PPP_VJComp_Free(cb->pstVjState);
    }
    PPP_Core_ReceiveEventFromProtocol(cb, PPP_CORE_IPCP_DOWN);
}
