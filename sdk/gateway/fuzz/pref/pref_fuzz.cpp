#include "sdk/gateway/fuzz/pref/pref_fuzz.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/fuzz/kit/fuzz_check.h"
#include "sdk/gateway/fuzz/kit/gateway_fuzz_env.h"
#include "sdk/gateway/netc/certm.h"
#include "sdk/gateway/pref/pref_ctx.h"
#include "sdk/gateway/pref/pref_wire.h"

namespace pref_fuzz {

namespace {

constexpr uint32_t kSitePort = 443;

std::unique_ptr<SiteFirstConnCTX> one_site_ctx() {
    auto ctx = std::make_unique<SiteFirstConnCTX>();
    FirstConnSiteList &list = ctx->stSiteList;
    std::snprintf(list.sites[0].address, sizeof(list.sites[0].address), "%s", kSiteAddress);
    list.sites[0].port = kSitePort;
    list.siteCount = 1;
    PELK_FUZZ_CHECK(SITE_Pref_Preprocess(ctx.get()) == 0);
    return ctx;
}

bool terminated(const char *text, size_t size) {
    return strnlen(text, size) < size;
}

}  // namespace

int firstconn_reply(const uint8_t *data, size_t size) {
    gateway_fuzz::setup();
    // The probe reads exactly the head's 16 bytes before looking at them.
    if (size < NEM_HEAD_SIZE) {
        return 0;
    }
    uint16_t type = 0;
    uint32_t body_len = 0;
    if (pref_parse_head({data, NEM_HEAD_SIZE}, type, body_len) != NemHeadCheck::kOk) {
        return 0;
    }
    PELK_FUZZ_CHECK(type == NEM_CMD_FIRSTCONN);
    // Only the two body lengths are read at all, and only whole.
    if ((body_len != FIRSTCONN_BODY_SHORT && body_len != FIRSTCONN_BODY_LONG) ||
        size - NEM_HEAD_SIZE < body_len) {
        return 0;
    }
    auto ctx = one_site_ctx();
    if (SITE_Save_RecvVal(ctx.get(), 0, data + NEM_HEAD_SIZE, body_len) != 0) {
        return 0;
    }
    // The winning site's certificate filter goes to the certificate helpers
    // (for authentication types 1 and 2), which log its unterminated texts.
    const FirstConnReply &reply = ctx->astSlots[0].stReply;
    if (reply.uiCauthType == 1 || reply.uiCauthType == 2) {
        PELK_FUZZ_CHECK(CERTM_SetCertFilterInfo(&reply.stCertFilter) == 0);
    }
    PELK_FUZZ_CHECK(SITE_Save_BestSite_Info(ctx.get(), 0) == 0);
    const PrefFirstConnInfo &result = ctx->stResult;
    PELK_FUZZ_CHECK(terminated(result.VpnclientClientName, sizeof(result.VpnclientClientName)));
    PELK_FUZZ_CHECK(body_len == FIRSTCONN_BODY_LONG || result.VpnclientClientName[0] == '\0');
    PELK_FUZZ_CHECK(
        terminated(result.stBestSite.aucGatewayIP, sizeof(result.stBestSite.aucGatewayIP)));
    return 1;
}

int linksel_reply(const uint8_t *data, size_t size) {
    gateway_fuzz::setup();
    auto ctx = one_site_ctx();
    // The body is only ever handed over whole, at one of its two lengths.
    if (size > FIRSTCONN_BODY_LONG ||
        SITE_Save_RecvVal(ctx.get(), 0, data, static_cast<uint32_t>(size)) != 0) {
        return 0;
    }
    SiteSlot &slot = ctx->astSlots[0];
    slot.stInfo.uiGatewayStatus = PREF_ANSWERED;
    const FirstConnReply &reply = slot.stReply;
    PELK_FUZZ_CHECK(LINK_GetNums(reply.astLinks) <= PREF_LINK_MAX);
    if (reply.uiLinkBackup == 1) {
        return 1;
    }
    PELK_FUZZ_CHECK(LINK_Pref_Run(ctx.get(), kSiteAddress) == PREF_MSG_LINKSEL_OK);
    const LinkSelCTX &sel = ctx->stLinkSel;
    PELK_FUZZ_CHECK(sel.LinkSelectRet == 1 && sel.LinkSelectPort == kSitePort);
    PELK_FUZZ_CHECK(std::strcmp(sel.GatewayIP, kSiteAddress) == 0);
    return 1;
}

}  // namespace pref_fuzz
