// Records of the gateway preference: the site list handed over by the shell,
// one site's first-connect reply, the per-site probe rows, the first-connect
// result and the link-selection result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/core/records/ssl_records.h"

#include "sdk/gateway/netc/certm.h"

inline constexpr uint32_t PREF_SITE_MAX = 16;
inline constexpr uint32_t PREF_LINK_MAX = 4;
inline constexpr size_t PREF_ADDR_SIZE = 128;
inline constexpr size_t PREF_TEXT_SIZE = 256;
inline constexpr size_t PREF_CLIENT_NAME_SIZE = 256;
// CONNECT host texts: 16 for the sites, then 4 for the links.
inline constexpr uint32_t PREF_CONNECT_HOST_NUM = PREF_SITE_MAX + PREF_LINK_MAX;

// Results reported with module id 1 and message type 1.
enum PrefMsgCode : uint32_t {
    PREF_MSG_FIRSTCONN_OK = 0x10000,
    PREF_MSG_FIRSTCONN_FAIL = 0x10001,
    PREF_MSG_ALLSITE_READY = 0x10002,
    PREF_MSG_LINKSEL_OK = 0x10004,
    PREF_MSG_LINKSEL_FAIL = 0x10005,
};

// Probe states of a site or a link.
enum PrefProbeState : uint32_t {
    PREF_PROBING = 0,
    PREF_ANSWERED = 1,
    PREF_FAILED = 2,
};

// The site list (FirstConnSite, FirstConnSiteList) and the link-selection
// record (SslLinkSelConnInfo) are the extension's records, defined once in
// ssl_records.h.
static_assert(sizeof(FirstConnSite) == 140);
static_assert(PREF_ADDR_SIZE == SSL_SITE_ADDRESS_SIZE);

struct PrefLink {
    uint32_t uiIP;  // a.b.c.d as (a << 24) | (b << 16) | (c << 8) | d
    uint32_t uiPort;
};

// A first-connect reply body with its words in host order (776 bytes; a
// 520-byte body leaves the client name zero).
struct FirstConnReply {
    uint32_t uiCauthType;
    uint32_t uiVerification;
    uint32_t uiLinkBackup;  // 1: the gateway offers backup links
    PrefLink astLinks[PREF_LINK_MAX];
    uint32_t uiVersionMS;
    uint32_t uiVersionLS;
    CertFilterInfo stCertFilter;
    char szClientName[PREF_CLIENT_NAME_SIZE];
};
static_assert(sizeof(FirstConnReply) == 776);

struct SitePrefInfo {
    char aucGatewayIP[PREF_ADDR_SIZE];
    uint32_t uiGatewayPort;
    int32_t iGatewayTimeDelay;  // ms from send to the end of the reply; -1 until measured
    uint32_t uiGatewayStatus;   // PrefProbeState
};

struct SiteSlot {
    FirstConnReply stReply;
    SitePrefInfo stInfo;
    uint32_t uiBodyLen;  // 520 or 776 once answered
};

struct PrefFirstConnInfo {
    uint32_t CauthType;
    uint32_t Verification;
    uint32_t VersionMS;
    uint32_t VersionLS;
    SitePrefInfo stBestSite;
    char VpnclientClientName[PREF_CLIENT_NAME_SIZE];
    uint32_t uiSiteNum;
    uint32_t uiBestSiteIndex;
};

struct LinkSelCTX {
    uint32_t LinkSelectRet;  // 1 when a link or the site was selected
    char GatewayIP[PREF_ADDR_SIZE];
    uint32_t LinkSelectPort;
};

// The site report: the site count of the last first connect and the probe
// row of every slot (rows past the count are zero).
struct PrefAllSiteInfo {
    uint32_t uiSiteNum;
    SitePrefInfo astSites[PREF_SITE_MAX];
};
