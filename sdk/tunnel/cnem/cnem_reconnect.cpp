// Reopening the tunnel's sockets after a lost link, and the switch to a
// backup link of the chosen site: the TLS connection first, then the UDP
// socket. Everything here runs on the tunnel task
// (the reconnect tick); the packet thread meanwhile finds no channel and
// drops its packets, and the event loop has nothing bound to read.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "sdk/core/client/wsdk_client.h"
#include "sdk/gateway/addr/cauth_addr.h"
#include "sdk/gateway/auth/cauth_module.h"
#include "sdk/gateway/pref/pref_ctx.h"
#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_internal.h"
#include "sdk/tunnel/cnem/cnem_module.h"
#include "sdk/tunnel/cnem/cnem_tunnel.h"

namespace {

std::atomic<cnem_link_source_fn> g_link_source{nullptr};

// Splits a link text "address:port" into its host part; false when the text
// does not end in a port of 1 to 65535 after the first colon.
bool split_link(const char *link, char (&host)[CNEM_URL_SIZE]) {
    std::memset(host, 0, sizeof host);
    const size_t len = strnlen(link, CNEM_URL_SIZE);
    const char *colon = static_cast<const char *>(std::memchr(link, ':', len));
    if (len == 0 || len == CNEM_URL_SIZE || colon == nullptr || colon == link) {
        return false;
    }
    uint32_t port = 0;
    const char *end = link + len;
    if (colon + 1 == end) {
        return false;
    }
    for (const char *p = colon + 1; p < end; ++p) {
        if (*p < '0' || *p > '9' || port > 65535) {
            return false;
        }
        port = port * 10 + static_cast<uint32_t>(*p - '0');
    }
    if (port == 0 || port > 65535) {
        return false;
    }
    int32_t parsed_port = 0;
    return JRV_ParseUrl(link, host, &parsed_port) == 0 && host[0] != '\0';
}

uint32_t link_switch_ssl_fail(const char *reason) {
    DDM_LOG(kCnem, kError, "[%lu][CNEM Link Switch ReConnect Failed][reason:%s]", reason);
    return 1;
}

}  // namespace

void CNEM_Link_SetSource(cnem_link_source_fn source) {
    g_link_source.store(source);
}

uint32_t CNEM_SSL_ReConnect(CnemCtx *ctx) {
    constexpr const char *kWho = "Cnem SSL reconnect";
    CNEM_Tunnel_DropSsl();
    CNEM_UdpPath_Close();
    // The address is the login's (a link switch has made it the backup
    // link's); the UDP socket goes to the same host.
    const char *service = nullptr;
    if (cnem_take_login_url(ctx, kWho, &service) != 0) {
        return 1;
    }
    // TLS first: its connect keeps trying within the attempt's bound while
    // the host has no route to the gateway (a link that is down, a network
    // being joined), and once it holds a connection the route is there for
    // the UDP socket, whose own connect fails at once without one.
    if (cnem_ssl_open(ctx, ctx->szGatewayUrl, service, kWho, CNEM_Reconnect_ConnectLimitMs()) !=
        0) {
        return 1;
    }
    if (ctx->ulTransMode == CNEM_TRANSMODE_UDPS && CNEM_UdpPath_Reopen(ctx) != 0) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem UDPS reconnect failed]][reason:UDPS create failed]");
        // The attempt failed: the gateway is not left a connection that
        // nothing will use.
        CNEM_Tunnel_DropSsl();
        return 1;
    }
    return 0;
}

uint32_t CNEM_Package_NewUDPUrl(const char *address, uint16_t port, char *out) {
    if (address == nullptr || out == nullptr) {
        return 1;
    }
    const size_t len = strnlen(address, CNEM_URL_SIZE);
    const char *colon = static_cast<const char *>(std::memchr(address, ':', len));
    const size_t host_len = colon != nullptr ? static_cast<size_t>(colon - address) : len;
    if (host_len == 0 || len == CNEM_URL_SIZE) {
        return 1;
    }
    const int n = std::snprintf(out, CNEM_URL_SIZE, "%.*s:%u", static_cast<int>(host_len), address,
                                unsigned{port});
    if (n < 0 || static_cast<size_t>(n) >= CNEM_URL_SIZE) {
        return 1;
    }
    DDM_LOG(kCnem, kInfo, "[%lu][CNEM Package NewUDPUrl][NewUrl is %s]", out);
    return 0;
}

uint32_t CNEM_LinkSwitch_UDPS_ReConnect(CnemCtx *ctx) {
    char url[CNEM_URL_SIZE] = {};
    if (CNEM_Package_NewUDPUrl(ctx->szGatewayUrl, CNEM_UdpPath_Port(), url) != 0) {
        DDM_LOG(kCnem, kError,
                "[%lu][CNEM Link Switch UDPS ReConnect Failed][reason:Package NewUDPUrl Failed]");
        return 1;
    }
    if (CNEM_UdpPath_Reopen(ctx) != 0) {
        DDM_LOG(kCnem, kError,
                "[%lu][CNEM Link Switch UDPS ReConnect Failed][reason:socket connect failed]");
        return 1;
    }
    DDM_LOG(kCnem, kInfo, "[%lu][CNEM Link Switch UDPS ReConnect][Cnem UDPS create ok]");
    return 0;
}

uint32_t CNEM_LinkSwitch_SSL_ReConnect(CnemCtx *ctx) {
    char host[CNEM_URL_SIZE];
    if (!split_link(ctx->szGatewayUrl, host)) {
        return link_switch_ssl_fail("Set Option Failed");
    }
    if (cnem_ssl_open(ctx, ctx->szGatewayUrl, host, "CNEM Link Switch ReConnect",
                      CNEM_Reconnect_ConnectLimitMs()) != 0) {
        return 1;
    }
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem Link Switch SSL reconnect ok]");
    return 0;
}

uint32_t CNEM_Link_Switch(CnemCtx *ctx, const char *link) {
    char host[CNEM_URL_SIZE];
    // Refused before anything is closed: only "address:port" can be
    // connected to.
    if (link == nullptr || !split_link(link, host)) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem Link Switch][link is not address:port]");
        return 1;
    }
    CNEM_Tunnel_DropSsl();
    CNEM_UdpPath_Close();
    std::memset(ctx->szGatewayUrl, 0, sizeof ctx->szGatewayUrl);
    std::memcpy(ctx->szGatewayUrl, link, strnlen(link, CNEM_URL_SIZE - 1));
    DDM_LOG(kCnem, kInfo, "[%lu][CNEM Link Switch Backup Link is][%s]", ctx->szGatewayUrl);
    // TLS first, as in a reconnect: the UDP socket needs the route that a
    // TLS connection proves.
    if (CNEM_LinkSwitch_SSL_ReConnect(ctx) != 0) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem Link Switch][Cnem SSL reconnect Failed]");
        return 1;
    }
    if (ctx->ulTransMode == CNEM_TRANSMODE_UDPS && CNEM_LinkSwitch_UDPS_ReConnect(ctx) != 0) {
        DDM_LOG(kCnem, kError, "[%lu][Cnem Link Switch][Cnem UDPS reconnect Failed]");
        CNEM_Tunnel_DropSsl();
        return 1;
    }
    return 0;
}

uint32_t CNEM_Link_Backup(CnemCtx *ctx) {
    const cnem_link_source_fn source = g_link_source.load();
    char link[CNEM_URL_SIZE] = {};
    if ((source != nullptr ? source(link) : LINK_Switch(link)) != 0) {
        DDM_LOG(kCnem, kError, "[%lu][Link Backup Failed][Get Backup Link Failed]");
        return 1;
    }
    link[CNEM_URL_SIZE - 1] = '\0';
    if (CNEM_Link_Switch(ctx, link) != 0) {
        DDM_LOG(kCnem, kError, "[%lu][Link Backup Failed][reason:Link Switch Failed]");
        return 1;
    }
    wsdk_client *client = ctx->pstClient;
    if (client == nullptr) {
        DDM_LOG(kCnem, kError, "[%lu][Link Backup Failed][reason:get client failed]");
        return 1;
    }
    CAuthCtx *auth = CAUTH_API_Get_Ctx(client);
    if (auth == nullptr) {
        DDM_LOG(kCnem, kError, "[%lu][Link Backup Failed][reason:get cauth ctx failed]");
        return 1;
    }
    char host[CNEM_URL_SIZE];
    (void)split_link(link, host);
    // Every later connection of the login (the next reconnect, the logout)
    // goes to the backup link.
    static_assert(sizeof auth->szGateway >= CNEM_URL_SIZE);
    static_assert(sizeof auth->szHostName >= CNEM_URL_SIZE);
    std::memset(auth->szGateway, 0, sizeof auth->szGateway);
    std::memcpy(auth->szGateway, link, strnlen(link, CNEM_URL_SIZE - 1));
    std::memset(auth->szHostName, 0, sizeof auth->szHostName);
    std::memcpy(auth->szHostName, host, strnlen(host, CNEM_URL_SIZE - 1));
    return 0;
}
