// The records the IKE and the IPsec data plane exchange through their
// PF_KEY-shaped interface (RFC 2367 in spirit, as direct calls with fixed
// records, never through a socket): the 328-byte request the IKE hands to the
// data plane, the notice the data plane sends back, and the crypto-map reply.
// Both sides include this header; the layouts are fixed byte for byte, so
// every offset is checked below.
//
// Byte order: the SPI, the addresses and the ports are in network order;
// every other multi-byte field is in host order.
#pragma once

#include <cstddef>
#include <cstdint>

// Request types (IKE_PFKEY_MSG_S::ucMsgType).
inline constexpr uint8_t IPSEC_PFKEY_ADD = 1;
inline constexpr uint8_t IPSEC_PFKEY_DELETE = 2;
inline constexpr uint8_t IPSEC_PFKEY_GROUP = 3;
inline constexpr uint8_t IPSEC_PFKEY_FILL = 4;
inline constexpr uint8_t IPSEC_PFKEY_CRYPTOMAP = 5;
inline constexpr uint8_t IPSEC_PFKEY_RANDOM = 6;

// SA types: AH and ESP, their older transform types, and IP-in-IP.
inline constexpr uint8_t IPSEC_SATYPE_AH = 1;
inline constexpr uint8_t IPSEC_SATYPE_ESP = 2;
inline constexpr uint8_t IPSEC_SATYPE_AH_OLD = 7;
inline constexpr uint8_t IPSEC_SATYPE_ESP_OLD = 8;
inline constexpr uint8_t IPSEC_SATYPE_IPIP = 9;

// SA extension flags.
inline constexpr uint64_t IPSEC_PFKEY_FLAG_PFS = 0x1;
inline constexpr uint64_t IPSEC_PFKEY_FLAG_TUNNEL = 0x4;
inline constexpr uint64_t IPSEC_PFKEY_FLAG_DELETE_CHAIN = 0x8;
inline constexpr uint64_t IPSEC_PFKEY_FLAG_INBOUND = 0x80;
inline constexpr uint64_t IPSEC_PFKEY_FLAG_UDP_TUNNEL = 0x200;
inline constexpr uint64_t IPSEC_PFKEY_FLAG_UDP_TRANSPORT = 0x400;

// SA state of an add: only a mature SA is installed.
inline constexpr uint8_t IPSEC_PFKEY_SASTATE_MATURE = 1;

// Notice types and kinds.
inline constexpr uint64_t IPSEC_PFKEY_ACQUIRE = 6;
inline constexpr uint64_t IPSEC_PFKEY_EXPIRE = 8;
inline constexpr uint64_t IPSEC_PFKEY_HARD = 3;
inline constexpr uint64_t IPSEC_PFKEY_SOFT = 4;

inline constexpr size_t IPSEC_PFKEY_AUTH_KEY_MAX = 64;
inline constexpr size_t IPSEC_PFKEY_ENC_KEY_MAX = 32;

// SA extension (24 bytes).
struct IKE_PFKEY_SA_EXT_S {
    uint16_t usLen;      // 6 (in 4-byte units); not read by the data plane
    uint16_t usExtType;  // 1, or 19 for the second SA of a group; not read
    uint32_t uiSpi;      // network order
    uint8_t ucReplay;
    uint8_t ucState;    // 1 mature
    uint8_t ucAuth;     // integrity algorithm id of the transform's hash table
    uint8_t ucEncrypt;  // cipher id of the ESP cipher table
    uint8_t aucZero[4];
    uint64_t ulFlags;  // IPSEC_PFKEY_FLAG_*
};

// Lifetime extension (40 bytes).
struct IKE_PFKEY_LIFETIME_S {
    uint16_t usLen;      // 10
    uint16_t usExtType;  // 3 hard, 4 soft
    uint8_t aucZero[4];
    uint64_t ulAllocations;
    uint64_t ulBytes;
    uint64_t ulAddTime;  // seconds after addition
    uint64_t ulUseTime;  // seconds after first use
};

// A BSD IPv4 socket address (16 bytes): length byte, family (2), port and
// address in network order, eight zero bytes.
struct IKE_PFKEY_ADDR_S {
    uint8_t ucLen;
    uint8_t ucFamily;
    uint16_t usPort;
    uint32_t uiAddr;
    uint8_t aucZero[8];
};

// Key extension header (8 bytes); the key bytes follow in the next field.
struct IKE_PFKEY_KEY_S {
    uint16_t usLen;      // header plus key, rounded up, in 4-byte units
    uint16_t usExtType;  // 8 integrity key, 9 cipher key
    uint16_t usBits;     // key length in bits
    uint16_t usZero;
};

struct IPSEC_PFKEY_POLICY_S;

// The request, 328 bytes, cleared before each use.
struct IKE_PFKEY_MSG_S {
    uint8_t ucMsgType;  // IPSEC_PFKEY_ADD ... IPSEC_PFKEY_RANDOM
    uint8_t ucSaType;
    uint8_t ucSaType2;  // group: the second SA
    uint8_t aucZero1[5];
    IKE_PFKEY_SA_EXT_S stSa;
    IKE_PFKEY_SA_EXT_S stSa2;
    IKE_PFKEY_LIFETIME_S stHard;
    IKE_PFKEY_LIFETIME_S stSoft;
    IKE_PFKEY_ADDR_S stSrc;
    IKE_PFKEY_ADDR_S stDst;
    IKE_PFKEY_ADDR_S stDst2;
    IKE_PFKEY_KEY_S stAuthKey;
    uint8_t aucAuthKey[IPSEC_PFKEY_AUTH_KEY_MAX];
    IKE_PFKEY_KEY_S stEncKey;
    uint8_t aucEncKey[IPSEC_PFKEY_ENC_KEY_MAX];
    uint16_t usPort1;  // fill: NAT-T encapsulation ports, network order
    uint16_t usPort2;
    uint8_t aucZero2[4];
    IPSEC_PFKEY_POLICY_S *pstPolicy;  // crypto map: the reply, owned by the requester
    uint64_t ulRandCount;             // random: bytes wanted
    uint8_t *pucRandBuf;              // random: where they go
};

// The notice from the data plane (40 bytes), zeroed before filling.
struct IPSEC_PFKEY_NOTIFY_S {
    uint64_t ulMsgType;  // IPSEC_PFKEY_ACQUIRE or IPSEC_PFKEY_EXPIRE
    uint64_t ulKind;     // IPSEC_PFKEY_HARD or IPSEC_PFKEY_SOFT (EXPIRE only)
    uint64_t ulDst;      // the SA's destination, network order in the low 32 bits
    uint64_t ulSpi;      // network order in the low 32 bits
    uint64_t ulSaType;   // IPSEC_SATYPE_*
};

// The crypto-map reply: one heap block of one or two proposals, each a
// 12-byte head and one 104-byte transform (116 bytes). The transform's 64-bit
// words lie on 4-byte boundaries inside the block, hence the packing.
#pragma pack(push, 4)
struct IPSEC_PFKEY_POLICY_HEAD_S {
    uint16_t usTotalLen;  // the whole reply in 8-byte units, rounded down
    uint8_t aucZero1[2];
    uint8_t ucProposal;  // 1 or 2 for two proposals, 0 for one
    uint8_t aucZero2[3];
    uint16_t usProtocol;  // 2 AH, 3 ESP
    uint16_t usTransforms;
};

struct IPSEC_PFKEY_POLICY_XFORM_S {
    uint64_t ulTransformId;  // IPsec DOI transform id (RFC 2407)
    uint8_t ucAuth;          // IPsec DOI authentication algorithm; 255 when none maps
    uint8_t ucZero;
    uint16_t usFlags;  // 0x4 tunnel, 0x100 transport, 0x1/0x40/0x800 PFS group 1/2/5
    uint8_t aucZero1[20];
    uint64_t ulZero1;
    uint64_t ulZero2;
    uint64_t ulSoftBytes;
    uint64_t ulHardKBytes;
    uint64_t ulSoftSeconds;
    uint64_t ulHardSeconds;
    uint8_t aucZero2[16];
    uint64_t ulKeyBits;  // AES key length, else 0
};

struct IPSEC_PFKEY_POLICY_S {
    IPSEC_PFKEY_POLICY_HEAD_S stHead;
    IPSEC_PFKEY_POLICY_XFORM_S stXform;
};
#pragma pack(pop)

static_assert(sizeof(IKE_PFKEY_SA_EXT_S) == 24);
static_assert(offsetof(IKE_PFKEY_SA_EXT_S, uiSpi) == 4);
static_assert(offsetof(IKE_PFKEY_SA_EXT_S, ucReplay) == 8);
static_assert(offsetof(IKE_PFKEY_SA_EXT_S, ucEncrypt) == 11);
static_assert(offsetof(IKE_PFKEY_SA_EXT_S, ulFlags) == 16);
static_assert(sizeof(IKE_PFKEY_LIFETIME_S) == 40);
static_assert(offsetof(IKE_PFKEY_LIFETIME_S, ulBytes) == 16);
static_assert(offsetof(IKE_PFKEY_LIFETIME_S, ulAddTime) == 24);
static_assert(sizeof(IKE_PFKEY_ADDR_S) == 16);
static_assert(offsetof(IKE_PFKEY_ADDR_S, uiAddr) == 4);
static_assert(sizeof(IKE_PFKEY_KEY_S) == 8);
static_assert(offsetof(IKE_PFKEY_KEY_S, usBits) == 4);

static_assert(sizeof(IKE_PFKEY_MSG_S) == 328);
static_assert(offsetof(IKE_PFKEY_MSG_S, ucSaType2) == 2);
static_assert(offsetof(IKE_PFKEY_MSG_S, stSa) == 8);
static_assert(offsetof(IKE_PFKEY_MSG_S, stSa2) == 32);
static_assert(offsetof(IKE_PFKEY_MSG_S, stHard) == 56);
static_assert(offsetof(IKE_PFKEY_MSG_S, stSoft) == 96);
static_assert(offsetof(IKE_PFKEY_MSG_S, stSrc) == 136);
static_assert(offsetof(IKE_PFKEY_MSG_S, stDst) == 152);
static_assert(offsetof(IKE_PFKEY_MSG_S, stDst2) == 168);
static_assert(offsetof(IKE_PFKEY_MSG_S, stAuthKey) == 184);
static_assert(offsetof(IKE_PFKEY_MSG_S, aucAuthKey) == 192);
static_assert(offsetof(IKE_PFKEY_MSG_S, stEncKey) == 256);
static_assert(offsetof(IKE_PFKEY_MSG_S, aucEncKey) == 264);
static_assert(offsetof(IKE_PFKEY_MSG_S, usPort1) == 296);
static_assert(offsetof(IKE_PFKEY_MSG_S, usPort2) == 298);
static_assert(offsetof(IKE_PFKEY_MSG_S, pstPolicy) == 304);
static_assert(offsetof(IKE_PFKEY_MSG_S, ulRandCount) == 312);
static_assert(offsetof(IKE_PFKEY_MSG_S, pucRandBuf) == 320);

static_assert(sizeof(IPSEC_PFKEY_NOTIFY_S) == 40);

static_assert(sizeof(IPSEC_PFKEY_POLICY_HEAD_S) == 12);
static_assert(offsetof(IPSEC_PFKEY_POLICY_HEAD_S, ucProposal) == 4);
static_assert(offsetof(IPSEC_PFKEY_POLICY_HEAD_S, usProtocol) == 8);
static_assert(offsetof(IPSEC_PFKEY_POLICY_HEAD_S, usTransforms) == 10);
static_assert(sizeof(IPSEC_PFKEY_POLICY_XFORM_S) == 104);
static_assert(offsetof(IPSEC_PFKEY_POLICY_XFORM_S, usFlags) == 10);
static_assert(offsetof(IPSEC_PFKEY_POLICY_XFORM_S, ulSoftBytes) == 48);
static_assert(offsetof(IPSEC_PFKEY_POLICY_XFORM_S, ulHardKBytes) == 56);
static_assert(offsetof(IPSEC_PFKEY_POLICY_XFORM_S, ulSoftSeconds) == 64);
static_assert(offsetof(IPSEC_PFKEY_POLICY_XFORM_S, ulHardSeconds) == 72);
static_assert(offsetof(IPSEC_PFKEY_POLICY_XFORM_S, ulKeyBits) == 96);
static_assert(sizeof(IPSEC_PFKEY_POLICY_S) == 116);
