/*
 * Bounds a record's site count, so 16 passes and 17 yields nothing, and decodes the tunnel start
 * word.
 */
#include "sdk/core/records/ssl_records.h"

#include <arpa/inet.h>

std::optional<uint32_t> ssl_site_count(const FirstConnSiteList &list) {
    if (list.siteCount > FIRSTCONN_SITE_MAX) {
        return std::nullopt;
    }
    return list.siteCount;
}

uint32_t ssl_start_nem_mode(const SslStartNemInfo &info) {
    return ntohl(info.transferMode);
}
