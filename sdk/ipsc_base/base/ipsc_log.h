// Log conventions of the L2TP/IPsec path, written with DDM_LOG: every text
// starts with a "[%lu]" field that always receives DDM_LOG_TAG (65535), then
// the action in brackets and, for a failure, the reason. A refused argument adds
// "[line:%d]" with the line of the failed check.
#pragma once

#include "sdk/core/log/ddm_log.h"

// The path's log modules: controller and packet buffers, IKE, IPsec data
// plane, L2TP, PPP.
inline constexpr ddm_log_mod IPSC_LOG_MOD_IPSC = DDM_MOD_IPSC;
inline constexpr ddm_log_mod IPSC_LOG_MOD_IKE = DDM_MOD_IKE;
inline constexpr ddm_log_mod IPSC_LOG_MOD_IPSEC = DDM_MOD_IPSEC;
inline constexpr ddm_log_mod IPSC_LOG_MOD_L2TP = DDM_MOD_L2TP;
inline constexpr ddm_log_mod IPSC_LOG_MOD_PPP = DDM_MOD_PPP;
