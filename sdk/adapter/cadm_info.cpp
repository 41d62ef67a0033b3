// The information replies read the authentication context (AUTH runs on the
// administration task, as these requests do) and copies of the preference
// results taken through PREF's own readers.
#include "sdk/adapter/cadm_info.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "sdk/core/client/cadm.h"
#include "sdk/gateway/authflow/cauth_flow.h"
#include "sdk/gateway/auth/cauth_module.h"
#include "sdk/core/client/client_log.h"
#include "sdk/gateway/pref/pref_module.h"
#include "sdk/core/client/sched_mreg.h"

namespace {

// Size of the length word in front of each reply. Offsets given to Reply start after it, so offset
// 0 is byte 4 of the caller's buffer.
constexpr size_t kWord = sizeof(uint32_t);

// A reply being written into the caller's buffer; every offset is checked
// against the announced length, which the capacity was checked against.
class Reply {
public:
    // The length word goes out on construction, in host byte order and not counting itself.
    // Nothing else is cleared: bytes that no later call writes keep what the caller's buffer held.
    Reply(uint8_t *out, uint32_t length) : out_(out), length_(length) {
        std::memcpy(out_, &length, kWord);
    }
    // Most significant byte first whatever the host's order: 0x01020304 is stored as 01 02 03 04.
    void be32(size_t at, uint32_t v) {
        const uint8_t bytes[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                  static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        put(at, bytes, sizeof bytes);
    }
    void be16(size_t at, uint16_t v) {
        const uint8_t bytes[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        put(at, bytes, sizeof bytes);
    }
    // Keeps the host's byte order, unlike be32, so the reader must take it as a native integer.
    void host32(size_t at, uint32_t v) { put(at, &v, sizeof v); }
    // A text field of `width` bytes: the text up to its zero within its own
    // field, the rest of the width zero.
    void text(size_t at, const char *field, size_t field_size, size_t width) {
        // A field that would cross the end is dropped whole, not shortened.
        if (at + width > length_) {
            return;
        }
        // strnlen keeps the read inside the source field even when it has no terminator. "abc" in
        // a width of 8 gives 3 bytes of text and 5 zeros; text that fills the width goes out
        // without a terminator.
        const size_t n = std::min(strnlen(field, field_size), width);
        std::memcpy(out_ + kWord + at, field, n);
        std::memset(out_ + kWord + at + n, 0, width - n);
    }
    // All the integer writers end here. A write past the announced length is skipped silently, so
    // a wrong offset shows up as a missing value and not as an error.
    void put(size_t at, const void *p, size_t n) {
        if (at + n <= length_) {
            std::memcpy(out_ + kWord + at, p, n);
        }
    }

private:
    uint8_t *out_;
    uint32_t length_;
};

// The caller's buffer when it holds the length word and `length` bytes.
uint8_t *Room(const CadmInfoBuffer *buffer, uint32_t length) {
    // The sum is made in 64 bits so that a large length cannot wrap round and pass. A 16-byte
    // reply needs a capacity of at least 20.
    if (buffer == nullptr || buffer->data == nullptr ||
        buffer->capacity < static_cast<uint64_t>(kWord) + length) {
        DDM_LOG(kCadm, kError, "[%lu][cadm info][reply of %d bytes refused: capacity %d]", length,
                buffer == nullptr ? 0 : buffer->capacity);
        return nullptr;
    }
    return static_cast<uint8_t *>(buffer->data);
}

// The login type picks the layout: 1 is the user reply, 0 the plug-in reply, and any other type
// returns 0 with the buffer untouched. As in the other replies, -1 means the buffer was refused
// and 1 that there was nothing to report.
int32_t LoginInfo(wsdk_client *client, const CadmInfoBuffer *buffer) {
    const uint32_t type = Cauth_API_GetLoginType(client);
    if (type == 1) {
        uint8_t *out = Room(buffer, CADM_INFO_USER_LEN);
        if (out == nullptr) {
            return -1;
        }
        const CauthUserInfo *user = Cauth_API_GetUserInfo(client);
        if (user == nullptr) {
            return 1;
        }
        Reply reply(out, CADM_INFO_USER_LEN);
        reply.be32(0, user->uiVersionMs);
        reply.be32(4, user->uiVersionLs);
        reply.be32(8, user->uiGwHostIdStatus);
        reply.be32(12, user->uiUserHostIdStatus);
        reply.be32(16, user->uiHostCheckStatus);
        reply.be32(20, user->uiCacheCleanStatus);
        // This value takes a whole word at 24, while the next two are packed as 16-bit values at
        // 28 and 30, so the fields end at byte 32.
        reply.be32(24, user->usPwChangeAllowed);
        reply.be16(28, user->usPwAlarmNotice);
        reply.be16(30, user->usPwAlarmTime);
        DDM_LOG(kCadm, kDebug, "[%lu][Version MS][%d]", user->uiVersionMs);
        DDM_LOG(kCadm, kDebug, "[%lu][Version LS][%d]", user->uiVersionLs);
        return 0;
    }
    if (type == 0) {
        uint8_t *out = Room(buffer, CADM_INFO_PLUGIN_LEN);
        if (out == nullptr) {
            return -1;
        }
        const CauthPlugInInfo *plugin = Cauth_API_GetPlugInInfo(client);
        if (plugin == nullptr) {
            return 1;
        }
        Reply reply(out, CADM_INFO_PLUGIN_LEN);
        reply.be32(0, plugin->uiUserId);
        reply.be32(4, plugin->uiRandomId);
        // Copied at full width, including whatever follows a terminator; the location after it
        // goes through text() and is zero-padded. Its offset follows from the size of the session
        // id field, so resizing that field moves it.
        reply.put(8, plugin->szSessionId, sizeof plugin->szSessionId);
        reply.text(8 + sizeof plugin->szSessionId, plugin->szLocation, sizeof plugin->szLocation,
                   sizeof plugin->szLocation);
        // The session id is a secret: only its length is traced.
        DDM_LOG(kCadm, kDebug, "[%lu][Session id][%d bytes]",
                static_cast<int>(strnlen(plugin->szSessionId, sizeof plugin->szSessionId)));
        return 0;
    }
    return 0;
}

int32_t BestSite(wsdk_client *client, const CadmInfoBuffer *buffer) {
    uint8_t *out = Room(buffer, CADM_INFO_BEST_SITE_LEN);
    if (out == nullptr) {
        return -1;
    }
    PrefFirstConnInfo result{};
    if (PREF_Get_BestSite_Info(client, &result) != 0) {
        return 1;
    }
    // Built only once the lookup has succeeded, so a return of 1 leaves the caller's buffer as it
    // was.
    Reply reply(out, CADM_INFO_BEST_SITE_LEN);
    reply.be32(0, result.CauthType);
    reply.be32(4, result.Verification);
    reply.be32(8, result.VersionMS);
    reply.be32(12, result.VersionLS);
    reply.text(16, result.stBestSite.aucGatewayIP, sizeof result.stBestSite.aucGatewayIP,
               PREF_ADDR_SIZE);
    // The fixed offsets leave 128 bytes for the address (16 + 128 = 144), so a change of
    // PREF_ADDR_SIZE means moving every field from here on.
    reply.be32(144, result.stBestSite.uiGatewayPort);
    // The cast keeps the bit pattern of a negative delay: -1 goes out as ff ff ff ff.
    reply.be32(148, static_cast<uint32_t>(result.stBestSite.iGatewayTimeDelay));
    reply.be32(152, result.stBestSite.uiGatewayStatus);
    reply.text(156, result.VpnclientClientName, sizeof result.VpnclientClientName,
               PREF_CLIENT_NAME_SIZE);
    DDM_LOG(kCadm, kDebug, "[%lu][Best Site Info---GatewayIP--[%s]",
            std::string(result.stBestSite.aucGatewayIP,
                        strnlen(result.stBestSite.aucGatewayIP, PREF_ADDR_SIZE))
                .c_str());
    return 0;
}

int32_t AllSites(wsdk_client *client, const CadmInfoBuffer *buffer) {
    uint8_t *out = Room(buffer, CADM_INFO_ALL_SITES_LEN);
    if (out == nullptr) {
        return -1;
    }
    PrefAllSiteInfo sites{};
    if (PREF_GetAllSite_Info(client, &sites) != 0) {
        DDM_LOG(kCadm, kError, "[%lu][Get All Site Info Failed][Reason:AllPrefInfo Null]");
        return 1;
    }
    // The records are copied as they lie in memory, so the struct's layout is the reply's layout;
    // this stops the build when its size no longer fits the announced length.
    static_assert(sizeof(SitePrefInfo) * PREF_SITE_MAX == CADM_INFO_ALL_SITES_LEN);
    Reply reply(out, CADM_INFO_ALL_SITES_LEN);
    // The reported count is capped so that the loop stays within the PREF_SITE_MAX slots. The
    // reply does not carry the count, and its length is the same however many sites there are.
    const uint32_t count = std::min<uint32_t>(sites.uiSiteNum, PREF_SITE_MAX);
    for (uint32_t i = 0; i < count; ++i) {
        reply.put(i * sizeof(SitePrefInfo), &sites.astSites[i], sizeof(SitePrefInfo));
    }
    return 0;
}

int32_t LinkSel(wsdk_client *client, const CadmInfoBuffer *buffer) {
    uint8_t *out = Room(buffer, CADM_INFO_LINK_SEL_LEN);
    if (out == nullptr) {
        return -1;
    }
    LinkSelCTX link{};
    if (PREF_GetLinkSel_Info(client, &link) != 0) {
        DDM_LOG(kCadm, kError, "[%lu][Get Link Pref Info Failed][Reason:LinkSelInfo Null]");
        return 1;
    }
    Reply reply(out, CADM_INFO_LINK_SEL_LEN);
    reply.be32(0, link.LinkSelectRet);
    reply.text(4, link.GatewayIP, sizeof link.GatewayIP, PREF_ADDR_SIZE);
    // Follows the address field: 4 + 128 = 132, which again relies on PREF_ADDR_SIZE.
    reply.be32(132, link.LinkSelectPort);
    return 0;
}

int32_t PasswordPolicy(wsdk_client *client, const CadmInfoBuffer *buffer) {
    uint8_t *out = Room(buffer, CADM_INFO_PWD_POLICY_LEN);
    if (out == nullptr) {
        return -1;
    }
    // Here the length word is written before the lookup, so it is already in the caller's buffer
    // when 1 is returned.
    Reply reply(out, CADM_INFO_PWD_POLICY_LEN);
    const CauthUserInfo *user = Cauth_API_GetUserInfo(client);
    if (user == nullptr) {
        return 1;
    }
    reply.be32(0, user->uiPolicyMinLen);
    reply.be32(4, user->uiPolicyMaxLen);
    reply.be32(16, user->uiPolicyComplexity);
    reply.be32(24, user->uiPolicyNameDiff);
    DDM_LOG(kCadm, kDebug, "[%lu][MinLen][%d]", user->uiPolicyMinLen);
    DDM_LOG(kCadm, kDebug, "[%lu][MaxLen][%d]", user->uiPolicyMaxLen);
    return 0;
}

int32_t HostId(const CadmInfoBuffer *buffer) {
    uint8_t *out = Room(buffer, CADM_INFO_HOST_ID_LEN);
    if (out == nullptr) {
        return -1;
    }
    Reply reply(out, CADM_INFO_HOST_ID_LEN);
    // The host id source fills up to its own id size; the reply carries the
    // first 16 bytes.
    char id[CAUTH_HOSTID_ID_SIZE] = {};
    (void)CAUTH_HID_GetHostID(id);
    // The result of the host id call is ignored and id starts zeroed, so if the call fills in
    // nothing the reply is all zeros and still returns 0. CAUTH_HOSTID_ID_SIZE must not be smaller
    // than the length copied here.
    reply.put(0, id, CADM_INFO_HOST_ID_LEN);
    return 0;
}

}  // namespace

// Dispatches on the ioctl; request->data must point to a CadmInfoBuffer. A null data pointer is
// not checked here but refused by Room, which each known request goes through before it writes.
int32_t cadm_info_proc(wsdk_client *client, const sched_rpc_msg *request) {
    if (client == nullptr || request == nullptr) {
        return -1;
    }
    const auto *buffer = static_cast<const CadmInfoBuffer *>(request->data);
    switch (request->ioctl) {
        case WSDK_IOCTL_INFO_LOGIN:
            return LoginInfo(client, buffer);
        case WSDK_IOCTL_INFO_STATUS: {
            uint8_t *out = Room(buffer, CADM_INFO_STATUS_LEN);
            if (out == nullptr) {
                return -1;
            }
            Reply(out, CADM_INFO_STATUS_LEN).host32(0, client->status);
            return 0;
        }
        case WSDK_IOCTL_INFO_BEST_SITE:
            return BestSite(client, buffer);
        case WSDK_IOCTL_INFO_ALL_SITES:
            return AllSites(client, buffer);
        case WSDK_IOCTL_INFO_LINK_SEL:
            return LinkSel(client, buffer);
        case WSDK_IOCTL_INFO_PWD_POLICY:
            return PasswordPolicy(client, buffer);
        case WSDK_IOCTL_INFO_HOST_ID:
            return HostId(buffer);
        // An unknown request returns 0 without touching the buffer, so the return value alone does
        // not tell it from an answered one.
        default:
            return 0;
    }
}

// The handler keeps no state of its own: each request brings its client and buffer, so the bare
// function pointer is enough.
void cadm_info_install() {
    cadm_info_proc_set(&cadm_info_proc);
}
