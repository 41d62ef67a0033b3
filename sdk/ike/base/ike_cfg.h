// The IKE's configuration: the phase-1 policy and the peer part, copied out
// of the connection configuration by IKE_ReadConfig and into the engine's
// working copies by IKE_Open. The peer part holds the pre-shared secret:
// every copy of it is wiped when it is cleared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ike {

inline constexpr size_t IKE_PSK_LEN = 128;
inline constexpr size_t IKE_NAME_LEN = 512;
inline constexpr size_t IKE_USBKEY_SIGN_LEN = 128;
inline constexpr size_t IKE_USBKEY_CERT_LEN = 96;

// Authentication methods of the phase-1 policy (RFC 2409 appendix A).
inline constexpr uint16_t IKE_AUTH_PRE_SHARED = 1;
inline constexpr uint16_t IKE_AUTH_RSA_SIG = 3;

struct IKE_POLICY_S {
    uint64_t ulPolicyNum;
    uint16_t usEncAlg;
    uint16_t usHashAlg;
    uint16_t usAuthMethod;
    uint16_t usDhGroup;
    uint64_t ulLifetime;
};

struct IKE_PEER_S {
    char acPreSharedSecret[IKE_PSK_LEN];
    char acRemoteName[IKE_NAME_LEN];  // GBK; only for ID type 2
    uint64_t ulPeerAddr;              // network order, low 32 bits
    uint64_t ulServerAddr;            // L2TP server, network order
    uint64_t ulExchangeType;          // 2 main mode, 4 aggressive
    uint64_t ulIdType;
    uint64_t ulNatTraversal;
    uint64_t ulLocalAddr;            // network order, low 32 bits
    char acLocalName[IKE_NAME_LEN];  // GBK; only for ID type 2
    char acUsbkeySignData[IKE_USBKEY_SIGN_LEN];
};

struct IKE_KEEPALIVE_S {
    uint64_t ulHeartbeatInterval;
    uint64_t ulHeartbeatTimeout;
};

struct IKE_USBKEY_CERT_S {
    uint8_t aucData[IKE_USBKEY_CERT_LEN];
};

struct IKE_CFG_S {
    IKE_POLICY_S stPolicy;
    IKE_PEER_S stPeer;
    uint64_t ulHeartbeatInterval;
    uint64_t ulHeartbeatTimeout;
    IKE_USBKEY_CERT_S stUsbkeyCert;
};

// The module's configuration, and the engine's working copies of its parts.
extern IKE_CFG_S g_stIKECfg;
extern IKE_POLICY_S ike_policy_S;
extern IKE_PEER_S ike_peer_S;
extern IKE_KEEPALIVE_S ike_keepalive_S;
extern IKE_USBKEY_CERT_S ike_usbkey_cert_S;

}  // namespace ike
