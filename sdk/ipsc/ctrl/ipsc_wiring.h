// The controller's connections to the layers it drives: the default layer
// table over the real entries (L2TP, PPP, the IKE and the sockets), the up-
// calls and seams of L2TP and PPP pointed at the controller, and the seam of
// the IPsec task adapter, which registers its entries here.
#pragma once

#include <cstdint>

#include "sdk/ipsc_base/base/ipsc_config.h"
#include "sdk/ipsc/ctrl/ipsc_ctrl.h"

struct MBUF;

// The IPsec task adapter's entries (IPSec_ReadConfig, IPSEC_TaskRun_Init,
// IPSEC_Init(g_stIPSecCfg), IPSEC_TaskRun_UnInit) and the data plane's
// packet entries as the receive dispatch and L2TP use them. Without them
// L2TP over IPsec fails at its first step with a report; L2TP-only mode
// needs none of them.
struct IPSC_IPSEC_TASK_OPS_S {
    uint32_t (*pfReadConfig)(IPSC_CONFIG_S *config);
    uint32_t (*pfTaskRunInit)();
    uint32_t (*pfInit)();
    void (*pfTaskRunUnInit)();
    uint32_t (*pfDataUp)(MBUF *packet, uint32_t ip_header_len);
    uint32_t (*pfDataDown)(MBUF *packet, uint32_t reserved);
};
void IPSC_SetIpsecTaskOps(const IPSC_IPSEC_TASK_OPS_S *ops);

// The layer table over the real entries.
IPSC_LAYER_OPS_S IPSC_DefaultLayers();
// Points L2TP's controller seam, PPP's shell seam and post, and the IKE's
// notice at the controller, and installs the default layer table.
void IPSC_WireLayers();
// Clears what IPSC_WireLayers set.
void IPSC_UnwireLayers();

// The IPsec task adapter (sdk/ipsc/task) and the data plane as the task
// ops: its configuration, start and stop, and the packet entries.
IPSC_IPSEC_TASK_OPS_S IPSC_DefaultIpsecTaskOps();
// Binds the IKE and the data plane to each other and to the controller:
// the adapter's step post to IPSC_PostStep, the IKE's PF_KEY requests to the
// data plane and the data plane's notices back to the IKE, the data plane's
// sends to the socket layer, and the PF_KEY glue as the IKE's first
// negotiation and notice handlers. IPSC_WireLayers calls it.
void IPSC_WireIpsec();
// The folder the IKE loads CA certificates from for RSA signatures; null or
// empty for none.
void IPSC_SetCertFolder(const char *folder);
