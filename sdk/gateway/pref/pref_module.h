// Module 1, PREF: its registration, its request entry on the CADM task, the
// per-client context and the accessors that CADM's information requests use.
#pragma once

#include <cstdint>

#include "sdk/core/client/wsdk_ids.h"
#include "sdk/gateway/netc/netc_route_facts.h"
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

// Why a first connect reached no gateway, where the host said so.
enum PrefConnCause : int32_t {
    PREF_CAUSE_NONE = 0,
    // The host has no route to the gateway (its own route look-up for the
    // gateway's address), or the gateway's name was not resolved while the
    // host has no default route: no network.
    PREF_CAUSE_NO_NETWORK = 1,
    // The same on a host whose only default route is IPv6: the gateway
    // speaks IPv4 only.
    PREF_CAUSE_IPV4_NEEDED = 2,
    // The gateway's address answered that nothing listens on the port.
    PREF_CAUSE_REFUSED = 3,
    // A route leads to the gateway, and yet nothing answered there (a
    // router's unreachable, no answer in time), or the connection was
    // reset or closed before a word of TLS: the gateway is down, or a
    // firewall on the way blocks it.
    PREF_CAUSE_NO_ANSWER = 4,
    // The gateway's name was not resolved on a host with an IPv4 default
    // route: the name is wrong, or this network's name server does not
    // know it.
    PREF_CAUSE_NAME_NOT_FOUND = 5,
};
// What the host knew of its routes when a site's connect failed.
struct PrefRouteFacts {
    // The kernel routes to the gateway's address (one of its name's).
    bool gateway = false;
    NetcDefaultRoutes defaults;
};
// The cause of a site's failed connect: `resolved` whether its name gave an
// IPv4 address, `conn_errno` the host's error that ended the connect before
// the gateway's first word (NetcSocket's iConnErrno; 0 for none), `routes`
// the host's routes at that moment.
PrefConnCause PREF_ConnCauseOf(bool resolved, int32_t conn_errno, PrefRouteFacts routes);
// The cause of the client's last failed first connect: 0, or 1.
uint32_t PREF_Get_FirstConn_Cause(wsdk_client *client, int32_t *out);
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
