// The connection configuration and the PPP credentials of the L2TP/IPsec
// path. The controller fills both records before a start; the IKE, L2TP and
// PPP read their fields from them at start (each takes a copy and wipes the
// secrets it moved). Text fields are NUL-terminated inside their buffer;
// numbers are host-order 32-bit unsigned. The records live here, in the
// bottom tier, because every layer of the path reads them and the layers
// never include each other.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t IPSC_CFG_TEXT_LEN = 128;
inline constexpr size_t IPSC_CFG_NAME_LEN = 512;
inline constexpr size_t IPSC_CFG_MAX_ROUTES = 64;
inline constexpr size_t IPSC_LOGIN_USER_LEN = 384;
inline constexpr size_t IPSC_LOGIN_PASSWORD_LEN = 128;
inline constexpr size_t IPSC_LOGIN_CERT_NAME_LEN = 128;

// One configured network, host byte order.
struct IPSC_CFG_ROUTE_S {
    uint32_t uiAddr;
    uint32_t uiMask;
};

struct IPSC_CONFIG_S {
    char szLnsAddr[IPSC_CFG_TEXT_LEN];         // dotted IPv4 or host name; rewritten as dotted text
    uint32_t uiIPsecSwitch;                    // 1: L2TP over IPsec; other: L2TP only
    uint32_t uiIkeAuthMethod;                  // IKE authentication method
    char szPreSharedKey[IPSC_CFG_TEXT_LEN];    // IKE pre-shared key text
    char szHostName[IPSC_CFG_TEXT_LEN];        // L2TP host name
    uint32_t uiPppAuthChoice;                  // zero or non-zero
    uint32_t uiTunnelAuthSwitch;               // 1: L2TP tunnel authentication on
    char szTunnelPassword[IPSC_CFG_TEXT_LEN];  // L2TP tunnel secret
    uint32_t uiDisableModeCfg;                 // 1: no mode configuration
    uint32_t uiRouteNum;                       // entries used in astRoute
    IPSC_CFG_ROUTE_S astRoute[IPSC_CFG_MAX_ROUTES];
    char szGatewayAddr[IPSC_CFG_TEXT_LEN];  // IPsec peer; rewritten as dotted text
    uint32_t uiGatewayIsLns;                // non-zero: the LNS is the IPsec peer
    uint32_t uiEncapMode;                   // 0 tunnel, 1 transport
    uint32_t uiEspAlgFlag1;
    uint32_t uiEspAlgFlag2;
    char szLocalGatewayName[IPSC_CFG_NAME_LEN];   // IKE identity of this side (UTF-8)
    char szRemoteGatewayName[IPSC_CFG_NAME_LEN];  // IKE identity expected of the peer (UTF-8)
    uint32_t uiIkeHash;
    uint32_t uiIkeCipher;
    uint32_t uiPhase1Mode;  // phase-1 exchange type
    uint32_t uiIkeIdType;
    uint32_t uiDhGroup;
    uint32_t uiPfsSwitch;  // 1: uiPfsGroup is used
    uint32_t uiPfsGroup;
    uint32_t uiIkeSaLifetime;    // seconds
    uint32_t uiIpsecSaLifetime;  // seconds
};

struct IPSC_LOGIN_S {
    uint8_t aucReserved[64];  // leading block that the path does not read
    char szUserName[IPSC_LOGIN_USER_LEN];
    char szPassword[IPSC_LOGIN_PASSWORD_LEN];
    char szCertName[IPSC_LOGIN_CERT_NAME_LEN];
};

// The socket configuration: which of the path's sockets are wanted and the
// two ends they join. Addresses are IPv4 in network byte order in the low
// 32 bits; a switch of 1 opens that socket.
struct IPSC_SOCKET_CFG_S {
    uint64_t ulPeerAddr;
    uint64_t ulLocalAddr;
    uint32_t uiL2tpSwitch;
    uint32_t uiAhSwitch;
    uint32_t uiEspSwitch;
    uint32_t uiIkeSwitch;
    uint32_t uiIkeNatSwitch;
};

// The records of the running connection.
extern IPSC_CONFIG_S g_stIPSECConfig;
extern IPSC_LOGIN_S stLogIn;
extern IPSC_SOCKET_CFG_S *g_pstSocketCfg;
