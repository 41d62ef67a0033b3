// The control connection's state machine (RFC 2661 section 5.1): the SCCRP
// check and the SCCCN answer, tunnel authentication (section 5.1.1), the
// peer's StopCCN, HELLO and the hello timer.
#include <openssl/crypto.h>

#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/ipsc_base/base/ipsc_clock.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_avp.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_lock.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_log.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_module.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_output.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_parse.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_session.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_tunnel.h"

namespace {

// Passed to L2TP_StartSession for the waiting call, so a call started from this file gets this
// fixed number and not a configured one.
constexpr const char *kDialedNumber = "8888";

// Joins the first two value bytes in network order: 0x01 0x02 gives 0x0102. It doesn't look at
// avp.length, so each caller first refuses a value shorter than 2 bytes.
uint16_t U16(const L2TP_ParsedAvp &avp) {
    return static_cast<uint16_t>((avp.value[0] << 8) | avp.value[1]);
}

// The four-byte form of U16, with the same duty on the caller to check the length first. Each byte
// is widened before its shift; a plain uint8_t would become a signed int, and a first byte of 0x80
// or more would reach the sign bit.
uint32_t U32(const L2TP_ParsedAvp &avp) {
    return (uint32_t{avp.value[0]} << 24) | (uint32_t{avp.value[1]} << 16) |
           (uint32_t{avp.value[2]} << 8) | uint32_t{avp.value[3]};
}

// Copies a text AVP into a 128-byte field, at most 127 bytes, terminated.
void CopyName(char (&to)[L2TP_NAME_LEN], const L2TP_ParsedAvp &avp) {
    const size_t n = avp.length < L2TP_NAME_LEN - 1 ? avp.length : L2TP_NAME_LEN - 1;
    std::memcpy(to, avp.value, n);
    to[n] = '\0';
    // Names go to log lines: keep them printable.
    for (size_t i = 0; i < n; ++i) {
        // Holds for either signedness of char: a byte such as 0xC3 is negative where char is
        // signed and caught by the first test, and above 0x7E where it is unsigned and caught by
        // the second. Line breaks become '?' too, so a name can't split a log line.
        if (to[i] < 0x20 || to[i] > 0x7E) {
            to[i] = '?';
        }
    }
}

// A new send window: the stored messages move to their slots in the new ring.
void ResizeSendWindow(L2TP_Tunnel *tunnel, uint16_t window) {
    // A message's slot is its sequence number modulo the window, so changing the window changes
    // the slot of messages already stored. With send-low 6 and three outstanding, a window of 4
    // uses slots 2, 3 and 0, a window of 8 uses 6, 7 and 0. An unchanged window needs no move.
    if (window == tunnel->usSendWindow) {
        return;
    }
    MBUF *held[L2TP_SEND_RING] = {};
    // The distance from send-low to Ns is the number of unacknowledged messages. L2TP_Compare
    // counts at most 128 forward, which is also the size of held, so the index below stays inside
    // the array.
    const int64_t outstanding = L2TP_Compare(tunnel->ulNs, tunnel->ulSendLow);
    for (int64_t i = 0; i < outstanding; ++i) {
        MBUF *&slot = tunnel->apstSendRing[(tunnel->ulSendLow + static_cast<uint64_t>(i)) %
                                           tunnel->usSendWindow];
        // The pointer moves to held and its slot is cleared, so the sweep that follows doesn't
        // destroy a message that is still waiting for its acknowledgement.
        held[i] = slot;
        slot = nullptr;
    }
    // Runs over the whole array and not just the old window. What is still stored here lies
    // outside the outstanding range and is released before the slots are used again.
    for (MBUF *&slot : tunnel->apstSendRing) {
        if (slot != nullptr) {
            (void)MBUF_Destroy(slot);
            slot = nullptr;
        }
    }
    // Switched only after the old slots are emptied, because the first loop still has to find them
    // with the old modulus.
    tunnel->usSendWindow = window;
    for (int64_t i = 0; i < outstanding; ++i) {
        // Indices below the new window each have a slot of their own. With a window of 2 and three
        // outstanding, the third would land on the first one's slot, so it is released instead of
        // overwriting it.
        if (i < window) {
            tunnel->apstSendRing[(tunnel->ulSendLow + static_cast<uint64_t>(i)) % window] = held[i];
        } else {
            (void)MBUF_Destroy(held[i]);
        }
    }
}

// A running virtual interface that is down or gone makes hellos pointless:
// the connection is lost above L2TP. True when it is in such a state.
bool VnicFailed(const char *text) {
    const auto state_of = L2TP_GetControllerOps().pfVnicState;
    // Without a state callback the value is -1, which is not among the failing states, so the
    // tunnel carries on as if the interface were up.
    const int64_t state = state_of != nullptr ? state_of() : -1;
    if (state == 0 || state == 3 || state == 4) {
        // The controller is told here, with the caller's text, so callers only have to return.
        L2TP_Send_ErrorCodeNofity(L2TP_NOTIFY_VNIC, text);
        return true;
    }
    return false;
}

// Closes a tunnel from this side. The StopCCN goes first, while the tunnel it is sent on has not
// been cleaned up, then the calls, then the tunnel, and the controller hears of it last. The
// results are ignored so that a failed send doesn't hold up the teardown. Callers must not use the
// tunnel afterwards.
void CloseTunnel(L2TP_Tunnel *tunnel, uint64_t code, const char *text) {
    (void)L2TP_SendStopCCN(tunnel, L2TP_RESULT_GENERAL_ERROR);
    (void)L2TP_ClearCallsOnTunnel(tunnel, 1);
    (void)L2TP_CleanupTunnel(tunnel, 1);
    L2TP_Send_ErrorCodeNofity(code, text);
}

}  // namespace

// Walks the AVPs of an SCCRP and stores the peer's values in the tunnel as they are met, not after
// the whole message has passed. Returns 0 when the reply is acceptable. On 1, *stop tells the
// caller what to do: 0 means ignore the message, 1 means close the tunnel.
uint32_t L2TP_CheckSCCRP(const MBUF *packet, L2TP_Tunnel *tunnel, uint32_t *stop) {
    // Cleared before the parameter check, so a caller that gets 1 for a null packet or tunnel
    // doesn't read an unset value and close anything.
    if (stop != nullptr) {
        *stop = 0;
    }
    if (packet == nullptr || tunnel == nullptr || stop == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Check SCCRP failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    // The visitor can only return 0 or 1. Authentication failures set this as well, which
    // separates them from a malformed AVP once the walk is over.
    bool must_stop = false;
    // Notes that the AVP was present, which lets the test after the walk detect its absence; the
    // visitor itself never runs for an AVP that isn't there.
    bool response_seen = false;
    const auto visit = [&](const L2TP_ParsedAvp &avp) -> uint32_t {
        const bool m = avp.head.ulM != 0;
        switch (avp.head.ulAttrType) {
            case L2TP_AVP_PROTOCOL_VERSION:
                if (avp.length < 2) {
                    return 1;
                }
                tunnel->usPeerProtoVersion = U16(avp);
                DDM_LOG(kL2tp, kDebug, "[%lu][Check SCCRP][parse AVP protocol version %4x]",
                        tunnel->usPeerProtoVersion);
                return 0;
            case L2TP_AVP_FRAMING_CAP:
            case L2TP_AVP_BEARER_CAP: {
                if (avp.length < 4) {
                    return 1;
                }
                const uint32_t value = U32(avp);
                const bool framing = avp.head.ulAttrType == L2TP_AVP_FRAMING_CAP;
                (framing ? tunnel->ulPeerFraming : tunnel->ulPeerBearer) = value;
                if (framing) {
                    DDM_LOG(kL2tp, kDebug, "[%lu][Check SCCRP][parse AVP framing capability %d]",
                            static_cast<int>(value));
                } else {
                    DDM_LOG(kL2tp, kDebug, "[%lu][Check SCCRP][parse AVP bearer capability %x]",
                            value);
                }
                // Both capability masks define only their two lowest bits, so 3 (both set) is the
                // highest value accepted and 4 is refused. The test follows the log line so that a
                // refused value can still be read there.
                if (value > 3) {
                    if (framing) {
                        DDM_LOG(kL2tp, kError,
                                "[%lu][Check SCCRP failed][reason:framing capability is invalid]");
                    } else {
                        DDM_LOG(kL2tp, kError,
                                "[%lu][Check SCCRP failed][reason:bearer capability is invalid]");
                    }
                    return 1;
                }
                return 0;
            }
            case L2TP_AVP_FIRMWARE_REV:
                if (avp.length < 2) {
                    return 1;
                }
                tunnel->usPeerFirmware = U16(avp);
                DDM_LOG(kL2tp, kDebug, "[%lu][Check SCCRP][parse AVP firmware revision %4x]",
                        tunnel->usPeerFirmware);
                return 0;
            case L2TP_AVP_HOST_NAME:
                CopyName(tunnel->szPeerHostName, avp);
                DDM_LOG(kL2tp, kDebug, "[%lu][Check SCCRP][parse AVP host name %s]",
                        tunnel->szPeerHostName);
                return 0;
            case L2TP_AVP_VENDOR_NAME:
                CopyName(tunnel->szPeerVendorName, avp);
                DDM_LOG(kL2tp, kDebug, "[%lu][Check SCCRP][parse AVP vendor name %s]",
                        tunnel->szPeerVendorName);
                return 0;
            case L2TP_AVP_TUNNEL_ID: {
                if (avp.length < 2) {
                    return 1;
                }
                const uint16_t id = U16(avp);
                DDM_LOG(kL2tp, kDebug, "[%lu][Check SCCRP][parse AVP remote tunnel ID %d]", id);
                tunnel->usPeerTunnelID = id;
                if (id == 0xFFFF) {
                    DDM_LOG(kL2tp, kError,
                            "[%lu][Check SCCRP failed][reason:remote tunnel ID is invalid]");
                    return 1;
                }
                // Set only after the 0xFFFF test. The SCCCN and the HELLO are addressed with this
                // global, not with the tunnel's usPeerTunnelID.
                g_usTunnelID = id;
                return 0;
            }
            case L2TP_AVP_RECV_WIN_SIZE: {
                if (avp.length < 2) {
                    return 1;
                }
                const uint16_t window = U16(avp);
                DDM_LOG(kL2tp, kDebug, "[%lu][Check SCCRP][parse AVP receive window size %d]",
                        window);
                // Zero would allow no message to be sent, and the window is the divisor that picks
                // a ring slot, so it must not reach ResizeSendWindow.
                if (window == 0) {
                    DDM_LOG(kL2tp, kError,
                            "[%lu][Check SCCRP failed][reason:receive window size is invalid]");
                    return 1;
                }
                // The ring has 128 slots, so a peer offering 1024 is used with 128, while an offer
                // of 8 is taken as it is.
                ResizeSendWindow(tunnel, window > L2TP_SEND_RING ? L2TP_SEND_RING : window);
                return 0;
            }
            case L2TP_AVP_CHALLENGE: {
                L2TP_Challenge *peer = &tunnel->stPeerChallenge;
                // This mark is what makes L2TP_SendSCCCN add a Challenge Response, or close the
                // tunnel if there is no secret to compute one with.
                peer->usInUse = 1;
                peer->ulLength = avp.length < L2TP_CHALLENGE_MAX ? avp.length : L2TP_CHALLENGE_MAX;
                std::memcpy(peer->aucChallenge, avp.value, peer->ulLength);
                DDM_LOG(kL2tp, kDebug, "[%lu][Check SCCRP][parse AVP challenge of %d bytes]",
                        static_cast<int>(peer->ulLength));
                return 0;
            }
            case L2TP_AVP_CHALLENGE_RESPONSE: {
                // Set before the value is checked: a wrong response fails the walk by itself, so
                // the later test only concerns a missing one.
                response_seen = true;
                const L2TP_Challenge *local = &tunnel->stLocalChallenge;
                // With no challenge sent there is no expected response to compare with, so the
                // peer is out of step with this side and the tunnel is to be closed.
                if (local->usInUse == 0) {
                    DDM_LOG(kL2tp, kError,
                            "[%lu][Check SCCRP failed][reason:received response while we "
                            "haven't sent challenge]");
                    must_stop = true;
                    return 1;
                }
                // Compared in constant time: the response is a secret's proof.
                if (avp.length < sizeof local->aucResponse ||
                    CRYPTO_memcmp(avp.value, local->aucResponse, sizeof local->aucResponse) != 0) {
                    // Reached for a short value as well. The length is tested first so that the
                    // comparison can't read past the end of the AVP.
                    DDM_LOG(kL2tp, kError,
                            "[%lu][Check SCCRP failed][reason:response doesn't pass "
                            "authentication]");
                    must_stop = true;
                    return 1;
                }
                return 0;
            }
            case L2TP_AVP_RANDOM_VECTOR:
                // Nothing to store here, but the type needs its own case: it would otherwise fall
                // to the default and be refused when its M bit is set.
                DDM_LOG(kL2tp, kDebug, "[%lu][Check SCCRP][parse AVP random vector of %d bytes]",
                        static_cast<int>(avp.length));
                return 0;
            default:
                DDM_LOG(kL2tp, kError,
                        "[%lu][Check SCCRP failed][reason:receive invalid avp in start control "
                        "reply]");
                // The mandatory bit decides: an unknown AVP with M set refuses the whole message,
                // one without it is logged and skipped, as RFC 2661 asks.
                return m ? 1 : 0;
        }
    };
    L2TP_CtrlHead ctrl{};
    uint16_t type = 0;
    L2TP_WalkFault fault = L2TP_WalkFault::kNone;
    const uint32_t walked =
        L2TP_WalkCtrlAvps(tunnel, packet, g_stSccrpCheckTexts, &ctrl, &type, visit, &fault);
    // Wiped before the result is looked at, so the success and failure paths are both covered.
    // Unlike a plain memset of a dying local, OPENSSL_cleanse is not optimised away.
    OPENSSL_cleanse(&ctrl, sizeof ctrl);
    if (walked != 0) {
        *stop = (must_stop || fault == L2TP_WalkFault::kStop) ? 1 : 0;
        return 1;
    }
    // RFC 2661 section 5.1.1: a reply to a challenge must prove the secret.
    if (tunnel->stLocalChallenge.usInUse != 0 && !response_seen) {
        // The comparison in the visitor runs only if the AVP is present. Without this test, a
        // reply that leaves the response out would count as authenticated.
        DDM_LOG(kL2tp, kError,
                "[%lu][Check SCCRP failed][reason:no challenge response to our challenge]");
        *stop = 1;
        return 1;
    }
    return 0;
}

// Handles an SCCRP by tunnel state: awaited, it is checked and answered with an SCCCN; on an
// established tunnel it closes the tunnel; in other states it is ignored. The return value is 1
// only if no tunnel belongs to the packet, so a refused reply still gives 0.
uint32_t L2TP_RcvSCCRP(MBUF *packet) {
    L2TP_Tunnel *tunnel = nullptr;
    if (packet == nullptr || L2TP_GetPTunnelFromCtrl(packet, &tunnel) != 0 || tunnel == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Receive SCCRP failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    DDM_LOG(kL2tp, kInfo, "[%lu][Receive SCCRP][I tunnel %d receive SCCRP in state %d]",
            tunnel->usLocalTunnelID, static_cast<int>(tunnel->uiState));
    if (tunnel->uiState == L2TP_TUNNEL_WAIT_CTL_REPLY) {
        (void)L2TP_ResetTunnelHelloTimer(tunnel);
        uint32_t stop = 0;
        if (L2TP_CheckSCCRP(packet, tunnel, &stop) != 0) {
            // Without stop the reply is just dropped and the tunnel stays in
            // L2TP_TUNNEL_WAIT_CTL_REPLY, where a later valid SCCRP can still be accepted.
            if (stop != 0) {
                CloseTunnel(tunnel, L2TP_NOTIFY_CHECK_SCCRP, "L2TP Check SCCRP Failed");
            }
            return 0;
        }
        // On failure the state must be left alone, since L2TP_SendSCCCN may already have cleaned
        // the tunnel up. On success the state changes before the waiting call is started, because
        // L2TP_StartWaitingSessions does nothing unless the tunnel is established.
        if (L2TP_SendSCCCN(tunnel) == 0) {
            tunnel->uiState = L2TP_TUNNEL_ESTABLISHED;
            (void)L2TP_StartWaitingSessions(tunnel);
        }
        return 0;
    }
    // A second SCCRP after the handshake is a protocol error, so this side stops the tunnel and
    // reports it with a different code from a failed check.
    if (tunnel->uiState == L2TP_TUNNEL_ESTABLISHED) {
        (void)L2TP_SendStopCCN(tunnel, L2TP_RESULT_GENERAL_ERROR);
        (void)L2TP_ClearAllCallsOnTunnel(tunnel, 1);
        (void)L2TP_CleanupTunnel(tunnel, 1);
        L2TP_Send_ErrorCodeNofity(L2TP_NOTIFY_CLEAN, "L2TP Local clear tunnel!");
    }
    return 0;
}

// Builds and sends the SCCCN that ends the handshake, with a Challenge Response if the SCCRP
// carried a challenge. A return of 1 can mean that the tunnel has already been cleaned up here, so
// the caller must not go on with it.
uint32_t L2TP_SendSCCCN(L2TP_Tunnel *tunnel) {
    if (tunnel == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Send SCCCN failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    uint8_t *position = nullptr;
    uint64_t length = 0;
    // Position and length are then handed by address to each AVP writer, so that one continues
    // where the last stopped. The Message Type has to be the first AVP of a control message.
    MBUF *packet = L2TP_NewCtrlPacket(&position, &length);
    if (packet == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Send SCCCN failed][reason:can't create mbuf]");
        return 1;
    }
    (void)L2TP_AvpMessageType(&position, &length, L2TP_MSG_SCCCN);
    if (tunnel->stPeerChallenge.usInUse != 0) {
        // The peer asks for proof of a secret that is not configured or not enabled. No valid
        // SCCCN can be built, so the unsent packet is released here and the tunnel is closed.
        if (tunnel->usTunnelAuth == 0 || tunnel->szSecret[0] == '\0') {
            DDM_LOG(kL2tp, kError,
                    "[%lu][Send SCCCN failed][reason:get a challenge from peer LNS]");
            (void)MBUF_Destroy(packet);
            (void)L2TP_SendStopCCN(tunnel, L2TP_RESULT_GENERAL_ERROR);
            (void)L2TP_ClearCallsOnTunnel(tunnel, 1);
            (void)L2TP_CleanupTunnel(tunnel, 1);
            L2TP_Send_ErrorCodeNofity(L2TP_NOTIFY_NO_SECRET, "L2TP Challenage secret none!");
            return 1;
        }
        (void)L2TP_AvpTunnelResponse(&position, &length, L2TP_MSG_SCCCN, tunnel);
    }
    // The packet is not touched again after this call, not even on failure. The code 2 differs
    // from other failures only in the log text.
    const uint32_t rc = L2TP_FinishCtrlPacket(tunnel, packet, length, g_usTunnelID);
    if (rc == 2) {
        DDM_LOG(kL2tp, kError, "[%lu][Send SCCCN failed][reason:mbuf cut tail failed]");
        return 1;
    }
    if (rc != 0) {
        DDM_LOG(kL2tp, kError, "[%lu][Send SCCCN failed][reason:send ctrl msg error]");
        return 1;
    }
    DDM_LOG(kL2tp, kInfo, "[%lu][Send SCCCN][O tunnel %d send SCCCN to tunnel %d]",
            tunnel->usLocalTunnelID, tunnel->usPeerTunnelID);
    return 0;
}

// Starts the single global call if it was waiting for the tunnel to come up. Having no such call
// is normal and returns 0.
uint32_t L2TP_StartWaitingSessions(L2TP_Tunnel *tunnel) {
    if (tunnel == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Start waiting sessions failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    DDM_LOG(kL2tp, kDebug, "[%lu][Start waiting sessions][tunnel %d start waiting calls]",
            tunnel->usLocalTunnelID);
    L2TP_Call *call = g_pstCall;
    if (tunnel->uiState == L2TP_TUNNEL_ESTABLISHED && call != nullptr &&
        call->uiState == L2TP_CALL_WAIT_TUNNEL) {
        // Linked before the start, since L2TP_StartSession receives only the call and has to reach
        // the tunnel through it.
        call->pstTunnel = tunnel;
        return L2TP_StartSession(call, kDialedNumber);
    }
    return 0;
}

// The tunnel is both input and output: *tunnel may be null on entry and is then looked up from the
// Assigned Tunnel ID AVP. It can still be null after a return of 0 if that AVP was absent, so the
// caller has to test it.
uint32_t L2TP_CheckStopCCN(const MBUF *packet, L2TP_Tunnel **tunnel, uint32_t *stop) {
    if (packet == nullptr || tunnel == nullptr || stop == nullptr) {
        return 1;
    }
    *stop = 0;
    const auto visit = [&](const L2TP_ParsedAvp &avp) -> uint32_t {
        switch (avp.head.ulAttrType) {
            case L2TP_AVP_RESULT_CODE:
                if (avp.length < 2) {
                    return 1;
                }
                DDM_LOG(kL2tp, kDebug, "[%lu][Check StopCCN][parse AVP result code %d]", U16(avp));
                return 0;
            case L2TP_AVP_TUNNEL_ID: {
                if (avp.length < 2) {
                    return 1;
                }
                const uint16_t id = U16(avp);
                DDM_LOG(kL2tp, kDebug, "[%lu][Check StopCCN][parse AVP remote tunnel ID %d]", id);
                // A tunnel already found from the header is kept, whatever ID the AVP gives. Only
                // a tunnel found here is acknowledged here, with a ZLB carrying its current Ns and
                // Nr.
                if (*tunnel == nullptr) {
                    if (L2TP_RemoteTunnelNumberToControlDescriptorp(id, tunnel) != 0) {
                        DDM_LOG(kL2tp, kWarn,
                                "[%lu][Check StopCCN][get descriptor by remote tunnel ID %d "
                                "error]",
                                id);
                        return 1;
                    }
                    (void)L2TP_SendZLBMsg((*tunnel)->usLocalTunnelID, 0, (*tunnel)->ulNs,
                                          (*tunnel)->ulNr, nullptr, 1);
                }
                return 0;
            }
            case L2TP_AVP_RANDOM_VECTOR:
                return 0;
            default:
                DDM_LOG(kL2tp, kError,
                        "[%lu][Check StopCCN failed][reason:receive invalid AVP in StopCCN]");
                // Same rule as for the SCCRP: M set refuses the message, M clear skips the AVP.
                return avp.head.ulM != 0 ? 1 : 0;
        }
    };
    L2TP_CtrlHead ctrl{};
    uint16_t type = 0;
    L2TP_WalkFault fault = L2TP_WalkFault::kNone;
    // Hidden AVPs need the tunnel's secret; before the tunnel is known they
    // are refused by the walk.
    if (L2TP_WalkCtrlAvps(*tunnel, packet, g_stStopCcnCheckTexts, &ctrl, &type, visit, &fault) !=
        0) {
        *stop = fault == L2TP_WalkFault::kStop ? 1 : 0;
        return 1;
    }
    DDM_LOG(kL2tp, kDebug, "[%lu][Check StopCCN][message type %d]", type);
    DDM_LOG(kL2tp, kInfo, "[%lu][Check StopCCN][success]");
    return 0;
}

uint32_t L2TP_RcvStopCCN(MBUF *packet) {
    L2TP_Tunnel *tunnel = nullptr;
    if (packet == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Receive StopCCN failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    (void)L2TP_GetPTunnelFromCtrl(packet, &tunnel);
    uint32_t stop = 0;
    // The header lookup above may fail without ending the function, because the check gets a
    // second chance to find the tunnel by the peer's ID. Only if both fail, or the message is
    // refused, does this give up, and then nothing is torn down.
    if (L2TP_CheckStopCCN(packet, &tunnel, &stop) != 0 || tunnel == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Receive StopCCN failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    DDM_LOG(kL2tp, kDebug, "[%lu][Receive StopCCN][I tunnel %d receive StopCCN in state %d]",
            tunnel->usLocalTunnelID, static_cast<int>(tunnel->uiState));
    // States from L2TP_TUNNEL_CLEARING_CALLS upward are already closing, so a StopCCN that arrives
    // then, or a repeated one, neither clears twice nor notifies the controller again. The 0
    // arguments set this apart from closures begun by this side, which pass 1.
    if (tunnel->uiState < L2TP_TUNNEL_CLEARING_CALLS) {
        (void)L2TP_ClearCallsOnTunnel(tunnel, 0);
        (void)L2TP_CleanupTunnel(tunnel, 0);
        L2TP_Send_ErrorCodeNofity(L2TP_NOTIFY_PEER_STOPCCN, "L2TP receive peer STOPCCN!");
    }
    DDM_LOG(kL2tp, kInfo, "[%lu][Receive StopCCN][success]");
    return 0;
}

uint32_t L2TP_RcvHello(const MBUF *packet) {
    // Tested before the packet, so a lost interface is reported to the controller even if the
    // HELLO belongs to no tunnel.
    if (VnicFailed("An error occurred when the virtual NIC receives packets.")) {
        return 1;
    }
    L2TP_Tunnel *tunnel = nullptr;
    if (packet == nullptr || L2TP_GetPTunnelFromCtrl(packet, &tunnel) != 0 || tunnel == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Receive Hello failed][reason:parameter is null]");
        return 1;
    }
    // The acknowledgement is the flow control's.
    return 0;
}

uint32_t L2TP_ResetTunnelHelloTimer(L2TP_Tunnel *tunnel) {
    if (tunnel == nullptr) {
        DDM_LOG(kL2tp, kError,
                "[%lu][Reset tunnel hello timer failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    // Held across delete and create. The timer callback takes the same lock, so its work can't run
    // while the timer is being replaced.
    const L2TP_LockGuard guard(L2TP_Lock());
    // A tunnel without a group gets the minimum. The limits below then apply to a configured
    // value: 10 becomes 60 and 200000 becomes 100000.
    uint64_t interval =
        tunnel->pstGroup != nullptr ? tunnel->pstGroup->ulHelloInterval : L2TP_HELLO_MIN_S;
    if (interval < L2TP_HELLO_MIN_S) {
        interval = L2TP_HELLO_MIN_S;
    }
    if (interval > L2TP_HELLO_MAX_S) {
        interval = L2TP_HELLO_MAX_S;
    }
    // Restarted for a full interval: a HELLO goes out only after a whole
    // interval without tunnel or session events.
    const bool existed = tunnel->ulHelloTimer != 0;
    if (existed) {
        (void)IPSC_Timer_Delete(tunnel->ulHelloTimer);
        // Zero means no timer. Clearing it at once keeps a deleted ID from being deleted again at
        // the next reset.
        tunnel->ulHelloTimer = 0;
    }
    // The tunnel's number travels in the pointer argument instead of its address, so a late
    // callback compares a number and doesn't follow a pointer to a freed tunnel.
    void *arg = reinterpret_cast<void *>(uintptr_t{tunnel->usLocalTunnelID});
    // The upper limit also keeps the conversion to milliseconds in range: 100000 s is 100000000
    // ms, well within 32 bits.
    if (IPSC_Timer_Create(static_cast<uint32_t>(interval * 1000), &L2TP_HelloTimerCallback, arg,
                          &tunnel->ulHelloTimer, IPSC_TIMER_PERIODIC) != 0) {
        tunnel->ulHelloTimer = 0;
        DDM_LOG(kL2tp, kError, "[%lu][Reset tunnel hello timer failed][reason:create timer]");
        return 1;
    }
    // Recorded only once the timer exists, so it is the limited value actually in use.
    tunnel->ulHelloInterval = interval;
    if (existed) {
        DDM_LOG(kL2tp, kDebug,
                "[%lu][Reset tunnel hello timer][tunnel %d resume %d seconds hello timer]",
                tunnel->usLocalTunnelID, static_cast<int>(interval));
    } else {
        DDM_LOG(kL2tp, kDebug,
                "[%lu][Reset tunnel hello timer][tunnel %d create %d seconds hello timer]",
                tunnel->usLocalTunnelID, static_cast<int>(interval));
    }
    return 0;
}

// Sends one HELLO per tick. The timer is periodic, so the early returns skip this tick without
// stopping later ones, and nothing has to be armed again here.
void L2TP_HelloTimerCallback(void *arg) {
    const auto id = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(arg));
    const L2TP_LockGuard guard(L2TP_Lock());
    if (VnicFailed("An error occurred when the virtual NIC sends packets.")) {
        return;
    }
    L2TP_Tunnel *tunnel = g_pstTunnel;
    // The tunnel may have been freed or replaced since the timer was created. The number must
    // match the current one, or the HELLO would go out on the wrong tunnel.
    if (tunnel == nullptr || tunnel->usLocalTunnelID != id) {
        DDM_LOG(kL2tp, kError, "[%lu][Send Hello failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    // A tunnel being closed needs no keepalive, and a failed HELLO would start a second teardown
    // below.
    if (tunnel->uiState == L2TP_TUNNEL_CLEARING_CALLS || tunnel->uiState == L2TP_TUNNEL_STOP_SENT ||
        tunnel->uiState == L2TP_TUNNEL_CLEANED) {
        return;
    }
    uint8_t *position = nullptr;
    uint64_t length = 0;
    MBUF *packet = L2TP_NewCtrlPacket(&position, &length);
    if (packet == nullptr) {
        DDM_LOG(kL2tp, kError, "[%lu][Send Hello failed][reason:can't create mbuf]");
        (void)L2TP_ClearCallsOnTunnel(tunnel, 1);
        (void)L2TP_CleanupTunnel(tunnel, 1);
        return;
    }
    (void)L2TP_AvpMessageType(&position, &length, L2TP_MSG_HELLO);
    DDM_LOG(kL2tp, kDebug, "[%lu][Send Hello][tunnel %d send ctrl message : Hello]", id);
    // After a failed send the tunnel is cleaned up without a StopCCN, which would have to take the
    // same path that just failed.
    if (L2TP_FinishCtrlPacket(tunnel, packet, length, g_usTunnelID) != 0) {
        (void)L2TP_ClearCallsOnTunnel(tunnel, 1);
        (void)L2TP_CleanupTunnel(tunnel, 1);
        L2TP_Send_ErrorCodeNofity(L2TP_NOTIFY_SEND_FAILED, "L2TP Send Ctrl Msg failed!");
    }
}
