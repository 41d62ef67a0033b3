// Information requests answered by the administration task (the
// WSDK_IOCTL_INFO_* requests of wsdk_ids.h): login information, client
// status, best site, all sites, link selection, password policy, host id.
// The request's data argument points to a CadmInfoBuffer; the reply is a
// length word (host order) and the record behind it. A buffer whose capacity
// cannot hold the length word and the announced record is refused before
// anything is written.
#pragma once

#include <cstdint>

#include "sdk/core/client/wsdk_client.h"
#include "sdk/core/client/wsdk_ids.h"

struct sched_rpc_msg;

struct CadmInfoBuffer {
    void *data;
    uint32_t capacity;  // bytes at data
};

// Reply lengths (the length word's value).
inline constexpr uint32_t CADM_INFO_USER_LEN = 32;
inline constexpr uint32_t CADM_INFO_PLUGIN_LEN = 1096;
inline constexpr uint32_t CADM_INFO_STATUS_LEN = 4;
inline constexpr uint32_t CADM_INFO_BEST_SITE_LEN = 412;
inline constexpr uint32_t CADM_INFO_ALL_SITES_LEN = 2240;
inline constexpr uint32_t CADM_INFO_LINK_SEL_LEN = 136;
inline constexpr uint32_t CADM_INFO_PWD_POLICY_LEN = 28;
inline constexpr uint32_t CADM_INFO_HOST_ID_LEN = 16;

// 0 done or nothing to do, 1 the information is not available, -1 no data
// buffer or one too small.
int32_t cadm_info_proc(wsdk_client *client, const sched_rpc_msg *request);
// Installs cadm_info_proc as the administration task's information handler.
void cadm_info_install();
