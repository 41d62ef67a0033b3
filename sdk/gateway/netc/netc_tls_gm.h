// The GM-TLS session behind the NETC_SSL_* functions.
#pragma once

#include <memory>
#include <string>

#include "sdk/gateway/gmtls/gmtls_context.h"
#include "sdk/gateway/netc/netc_tls_session.h"

struct NetcGmSettings {
    std::string ca_file;    // extra trust anchors, may be empty
    std::string host_name;  // name or address the gateway's certificate must match
};

using NetcGmContext = std::shared_ptr<const pelk::gmtls::Context>;

// The client context; nullptr with a reason in `error`.
NetcGmContext netc_gm_context(const NetcGmSettings &settings, std::string &error);
// A session on the connected descriptor, or nullptr.
std::unique_ptr<NetcTlsSession> netc_gm_session(NetcGmContext context, int fd);
