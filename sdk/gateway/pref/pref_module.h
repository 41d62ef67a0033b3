// Module 1, PREF: its registration, its request entry on the CADM task, the
// per-client context and the accessors that CADM's information requests use.
#pragma once

#include <cstdint>

#include "sdk/core/client/wsdk_ids.h"
#include "sdk/gateway/pref/pref_types.h"

struct mreg_mod;
struct wsdk_client;
struct sched_rpc_msg;
struct SiteFirstConnCTX;

int32_t PREF_Module_Register(const mreg_mod *row);
int32_t PREF_Module_Proc(void *message);
int32_t PREF_AsyncMsg_BizCtlProc(wsdk_client *client, const sched_rpc_msg *message);

// Ioctl 17, 20 and 21: 0 after the success event, 1 otherwise.
uint32_t SITE_Pref_Proc(wsdk_client *client);
uint32_t SITE_ReturnAll_Proc(wsdk_client *client);
uint32_t LINK_Pref_Proc(wsdk_client *client);
uint32_t SITE_Get_OptVal(wsdk_client *client, SiteFirstConnCTX *ctx);

// Readers of the client's results for CADM's information requests and the
// adapter's notifications. Each copies the record out under the context's
// lock, so that a reader never sees a probe's half-written row nor a context
// being destroyed, and never holds a pointer into PREF's state. 0 with `out`
// filled, or 1 (`out` untouched) when the client has no preference context
// or an argument is missing.
uint32_t PREF_Get_BestSite_Info(wsdk_client *client, PrefFirstConnInfo *out);
uint32_t PREF_GetAllSite_Info(wsdk_client *client, PrefAllSiteInfo *out);
uint32_t PREF_GetLinkSel_Info(wsdk_client *client, LinkSelCTX *out);
// The verdict against a site's certificate (an X509_V_ERR_* value) that
// failed a probe of the client's last first connect, 0 when none did: 0, or 1.
uint32_t PREF_Get_FirstConn_CertVerdict(wsdk_client *client, int32_t *out);
// The row of site `index` of the client's last first connect: 0, or 1.
uint32_t PREF_GetSiteRow(wsdk_client *client, uint32_t index, SitePrefInfo *out);

// Installs PREF's entries in the module table (before the environment starts).
int32_t PREF_Install();

// Where results go: cadm_bizmsg_callback unless a test installs its own.
using pref_report_fn = int32_t (*)(uint32_t client_id, uint32_t module, uint32_t type,
                                   uint32_t code);
void pref_set_reporter(pref_report_fn report);

// Destroys every context PREF holds (their probes are stopped first).
void PREF_Reset();
