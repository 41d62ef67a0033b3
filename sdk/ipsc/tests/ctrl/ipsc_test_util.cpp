/*
 * Replaces the client side, the protocol layers and the host network below the IPsec controller
 * with hooks that record what they are asked and return what a test has chosen. Install() rebuilds
 * the shared recorder and registers the three tables of hooks. Steps that the controller posts
 * land in the recorder's queue and run only when Pump() feeds them back to it, so a test decides
 * when each part of a connection advances. The fixture wraps this: set up, start, bring up, and at
 * the end stop before the hooks are removed.
 */
#include "sdk/ipsc/tests/ctrl/ipsc_test_util.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "sdk/ipsc_base/base/ipsc_config.h"
#include "sdk/ipsc/sockets/ipsc_sock.h"

namespace ipsc_test {
namespace {

// The one recorder that all hooks write to. Install() rebuilds it in place, so its address stays
// the same, but references into its containers do not survive.
Recorder g_rec;
// Up-calls and reports may come from other threads.
std::mutex g_recMutex;
int g_client = 0;  // the client record's stand-in
int g_filter = 0;  // the filter's stand-in
cswm_channel g_channel{};

// Records the call first and then looks up its result, so a call that is made to fail still counts
// as called. A name without an entry in results succeeds with 0.
uint32_t Answer(const std::string &call) {
    g_rec.calls.push_back(call);
    const auto found = g_rec.results.find(call);
    return found != g_rec.results.end() ? found->second : 0;
}

// --- Client side ---------------------------------------------------------------------

void *Lookup(uint32_t id) {
    // Only id 1 is known. Clearing client_exists makes it vanish too, which drives the path where
    // a step arrives for a client that is gone.
    return g_rec.client_exists && id == 1 ? &g_client : nullptr;
}
uint32_t ClientId(void * /*client*/) {
    return 1;
}
int32_t GetProxy(void * /*client*/, void * /*proxy*/, uint32_t /*length*/) {
    // The client never supplies proxy settings; a test that wants a proxy writes g_stProxyConf
    // itself.
    return -1;
}
void SetStatus(void * /*client*/, uint32_t status) {
    g_rec.client_status = status;
}
int32_t BizMsg(uint32_t client, uint32_t module, uint32_t type, uint32_t code) {
    const std::lock_guard lock(g_recMutex);
    g_rec.reports.push_back({client, module, type, code});
    return 0;
}
int32_t Post(const IPSC_BizCtrlMsg *msg) {
    const std::lock_guard lock(g_recMutex);
    if (g_rec.post_fails) {
        return -1;
    }
    // Only a copy is queued, and the step is not run from here. This keeps a step from running
    // inside the one that posted it.
    g_rec.queue.push_back(*msg);
    return 0;
}

// --- Layers -----------------------------------------------------------------------------

uint32_t SockRecv() {
    return Answer("sock.recv_interface");
}
// Records the text with the call and fails for a name that the test did not enter, leaving the
// output untouched. Its answer is in host order, whereas LocalIp below gives network order.
uint32_t Resolve(const char *text, uint32_t *host_order) {
    g_rec.calls.push_back(std::string("resolve ") + text);
    const auto found = g_rec.resolved.find(text);
    if (found == g_rec.resolved.end()) {
        return 1;
    }
    *host_order = found->second;
    return 0;
}
uint32_t LocalIp(uint32_t /*peer*/, uint32_t *local) {
    g_rec.calls.push_back("local_ip");
    // This hook fails through the address and not through results: a local_ip of 0 means no route
    // to the peer.
    if (g_rec.local_ip == 0) {
        return 1;
    }
    *local = g_rec.local_ip;
    return 0;
}
uint32_t IpsecRead(IPSC_CONFIG_S * /*config*/) {
    return Answer("ipsec.read");
}
uint32_t IpsecTask() {
    return Answer("ipsec.task");
}
uint32_t IpsecInit() {
    return Answer("ipsec.init");
}
void IpsecUninit() {
    (void)Answer("ipsec.uninit");
}
void IkeRead(IPSC_CONFIG_S * /*config*/) {
    (void)Answer("ike.read");
}
uint32_t IkeTask() {
    return Answer("ike.task");
}
uint32_t IkeInit() {
    return Answer("ike.init");
}
uint16_t IkePort() {
    g_rec.calls.push_back("ike.port");
    return g_rec.ike_port;
}
void IkeDelete() {
    (void)Answer("ike.delete_all");
}
void IkeUninit() {
    (void)Answer("ike.uninit");
}
void IkeModeCfgClear() {
    (void)Answer("ike.modecfg_clear");
}
// Records nothing, so the exact call lists in the tests do not contain it.
void IkeDisable(uint32_t /*value*/) {}
// The count is in pairs: two values give one route. The return value is the transaction flag, set
// independently of the routes so that each can occur without the other. The pointer leads into the
// recorder and is valid until modecfg changes.
uint32_t IkeRoutes(const uint32_t **pairs, uint32_t *count) {
    *pairs = g_rec.modecfg.empty() ? nullptr : g_rec.modecfg.data();
    *count = static_cast<uint32_t>(g_rec.modecfg.size() / 2);
    return g_rec.transaction;
}
uint32_t L2tpRead(IPSC_CONFIG_S * /*config*/) {
    return Answer("l2tp.read");
}
uint32_t L2tpTask() {
    return Answer("l2tp.task");
}
uint32_t L2tpInit(uint16_t port) {
    // Stored before the result is chosen, so the port can be checked even when the call is made to
    // fail.
    g_rec.l2tp_port = port;
    return Answer("l2tp.init");
}
void L2tpUninit() {
    (void)Answer("l2tp.uninit");
}
void PppRead(const IPSC_CONFIG_S * /*config*/) {
    (void)Answer("ppp.read");
}
uint32_t PppTask() {
    return Answer("ppp.task");
}
uint32_t PppInit() {
    return Answer("ppp.init");
}
uint32_t PppNego() {
    const uint32_t rc = Answer("ppp.nego");
    // The negotiated addresses are handed over only on success; after a failure g_stInnerCfg keeps
    // what it had.
    if (rc == 0) {
        g_stInnerCfg.stNego = g_rec.nego;
    }
    return rc;
}
void PppUninit() {
    (void)Answer("ppp.uninit");
}
void IoFree() {
    (void)Answer("ioinner.free");
}

// --- Host network ----------------------------------------------------------------------

void *FilterOpen(uint32_t type, const char *name) {
    // The call is recorded whatever the arguments, but a type other than 2 or another interface
    // name yields null, just like a failed open.
    const bool ok = Answer("netf.open") == 0 && type == 2 && std::strcmp(name, "ipsec_vnic") == 0;
    return ok ? &g_filter : nullptr;
}
uint32_t FilterSetopt(void * /*filter*/, uint32_t option, void *data) {
    // Option 10 carries the interface settings, which are copied for later checks. Other options
    // leave only their call.
    if (option == 10) {
        g_rec.vnic_settings.push_back(*static_cast<IPSC_VNIC_SETTINGS_S *>(data));
    }
    return Answer("netf.setopt");
}
int32_t FilterSend(void * /*filter*/, const uint8_t * /*frame*/, uint32_t length) {
    return static_cast<int32_t>(length);
}
uint32_t FilterClose(void * /*filter*/) {
    return Answer("netf.close");
}
uint32_t FilterExit(void * /*filter*/) {
    return Answer("netf.exit");
}
cswm_channel *FilterChannel(void * /*filter*/) {
    return &g_channel;
}
const char *FilterName(void * /*filter*/) {
    return "ipsec_vnic";
}
uint32_t VnicStart(const char * /*name*/) {
    return Answer("vnic.start");
}
uint32_t VnicState(const char * /*name*/) {
    return 2;
}
uint32_t RouteSet(const IPSC_ROUTE_MODEL_S *model, uint32_t mode) {
    g_rec.route_models.push_back(*model);
    g_rec.route_modes.push_back(mode);
    const PPP_RouteList *list = model->pstRoutes;
    // The entries are copied because the controller frees its list later. The pstRoutes pointer in
    // the stored model may be stale by then, so tests should read route_lists.
    g_rec.route_lists.emplace_back(list->pstEntries, list->pstEntries + list->ulNum);
    return Answer("route.set");
}
void RouteRestore() {
    (void)Answer("route.restore");
}
int32_t Bind(cswm_channel * /*channel*/, uint32_t interest, uint32_t /*mode*/,
             cswm_channel_cb callback, void * /*user*/) {
    // A wrong interest or callback is turned down before anything is recorded, so in the tests it
    // looks like a failed bind without a channel.bind call.
    if (interest != 8 || callback != &PPP_NetfPacket_Read) {
        return -1;
    }
    return Answer("channel.bind") == 0 ? 7 : -1;
}
int32_t Unbind(uint32_t chid) {
    // The id becomes part of the recorded text, so "channel.unbind 7" shows that the id given by
    // Bind came back.
    return static_cast<int32_t>(Answer("channel.unbind " + std::to_string(chid)));
}

}  // namespace

size_t Recorder::Count(const std::string &call) const {
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
}

Recorder &Rec() {
    return g_rec;
}

void Install() {
    // Destroying and rebuilding in place drops all calls, reports, queued steps and chosen results
    // at once. No other thread may use the recorder meanwhile, since the mutex is not held here.
    g_rec.~Recorder();
    new (&g_rec) Recorder();
    IPSC_CLIENT_OPS_S client{};
    client.pfLookup = &Lookup;
    client.pfClientId = &ClientId;
    client.pfGetProxy = &GetProxy;
    client.pfSetStatus = &SetStatus;
    client.pfBizMsg = &BizMsg;
    client.pfPost = &Post;
    IPSC_SetClientOps(&client);

    IPSC_LAYER_OPS_S layers{};
    layers.pfSockRecvInterfaceInit = &SockRecv;
    layers.pfResolve = &Resolve;
    layers.pfGetLocalIP = &LocalIp;
    layers.pfIpsecReadConfig = &IpsecRead;
    layers.pfIpsecTaskRunInit = &IpsecTask;
    layers.pfIpsecInit = &IpsecInit;
    layers.pfIpsecTaskRunUnInit = &IpsecUninit;
    layers.pfIkeReadConfig = &IkeRead;
    layers.pfIkeTaskRunInit = &IkeTask;
    layers.pfIkeInit = &IkeInit;
    layers.pfIkeLocalPort = &IkePort;
    layers.pfIkeDeleteAllSa = &IkeDelete;
    layers.pfIkeTaskRunUnInit = &IkeUninit;
    layers.pfIkeModeCfgClear = &IkeModeCfgClear;
    layers.pfIkeSetDisableModeCfg = &IkeDisable;
    layers.pfIkeModeCfgRoutes = &IkeRoutes;
    layers.pfL2tpReadConfig = &L2tpRead;
    layers.pfL2tpTaskRunInit = &L2tpTask;
    layers.pfL2tpInit = &L2tpInit;
    layers.pfL2tpTaskRunUnInit = &L2tpUninit;
    layers.pfPppReadConfig = &PppRead;
    layers.pfPppTaskRunInit = &PppTask;
    layers.pfPppInit = &PppInit;
    layers.pfPppGetNegoResult = &PppNego;
    layers.pfPppTaskRunUnInit = &PppUninit;
    layers.pfIOInnerFree = &IoFree;
    IPSC_SetLayerOps(&layers);

    IPSC_HOSTNET_OPS_S host{};
    host.pfFilterOpen = &FilterOpen;
    host.pfFilterSetopt = &FilterSetopt;
    host.pfFilterSend = &FilterSend;
    host.pfFilterClose = &FilterClose;
    host.pfFilterExit = &FilterExit;
    host.pfFilterChannel = &FilterChannel;
    host.pfFilterName = &FilterName;
    host.pfVnicStart = &VnicStart;
    host.pfVnicState = &VnicState;
    host.pfRouteSet = &RouteSet;
    host.pfRouteRestore = &RouteRestore;
    host.pfChannelBind = &Bind;
    host.pfChannelUnbind = &Unbind;
    IPSC_SetHostnetOps(&host);

    // local_ip is in network order, as the socket configuration keeps it, while the two negotiated
    // addresses are in host order.
    g_rec.local_ip = htonl(0xC6123C02);  // 198.18.60.2
    g_rec.nego.ulOwnAddr = 0xC6123810;   // 198.18.56.16
    g_rec.nego.ulPeerAddr = 0xC6123801;  // 198.18.56.1
    DefaultConfig();
}

void Uninstall() {
    IPSC_SetClientOps(nullptr);
    IPSC_SetLayerOps(nullptr);
    IPSC_SetHostnetOps(nullptr);
}

// Runs queued steps one at a time, including those posted by the steps themselves, until none is
// left.
void Pump() {
    // A bound far beyond any bring-up keeps a looping step from hanging the suite.
    for (int i = 0; i < 1000; ++i) {
        IPSC_BizCtrlMsg msg{};
        {
            const std::lock_guard lock(g_recMutex);
            if (g_rec.queue.empty()) {
                break;
            }
            msg = g_rec.queue.front();
            // The lock ends with this block, before the step runs. The step may post another one,
            // and Post() takes the same mutex, which is not recursive.
            g_rec.queue.pop_front();
        }
        // Noted before the step is handled, so steps that the controller ignores or refuses appear
        // in the list as well.
        g_rec.steps.push_back(msg.uiStep);
        IPSC_Proc_Entry(&msg);
    }
    ASSERT_TRUE(g_rec.queue.empty()) << "steps keep posting steps";
}

// Hands the request over directly and not through the queue. Start and stop only post a step, so
// their effect shows after the next Pump().
void Ioctl(uint32_t ioctl, uint32_t client) {
    IPSC_IoctlMsg request{1, 4, client, ioctl, nullptr};
    IPSC_Proc_Entry(&request);
}

void DefaultConfig() {
    g_stIPSECConfig = IPSC_CONFIG_S{};
    std::strcpy(g_stIPSECConfig.szLnsAddr, "198.18.60.1");
    std::strcpy(g_stIPSECConfig.szHostName, "lac");
}

void IpscTest::SetUp() {
    pelk::ipsc::StartMemoryForTest();
    Install();
}

void IpscTest::TearDown() {
    // Must precede Uninstall(), because the stop calls the layers through the hooks that
    // Uninstall() takes away.
    IPSC_Stop();
    Uninstall();
}

void IpscTest::Start() {
    Ioctl(IPSC_IOCTL_START);
    Pump();
}

// Plays the two answers that a real peer would cause. The Pump() in between is needed so that PPP
// is started before its completion arrives; over IPsec, L2TP must first have been started by the
// data plane's completion.
void IpscTest::BringUp() {
    ASSERT_EQ(IPSC_L2TP_SendComplete(0x2000), 0u);
    Pump();
    ASSERT_EQ(IPSC_PostStep(IPSC_STEP_PPP_UP, 0x4000, nullptr), 0u);
    Pump();
}

namespace {
// Whatever is not the type 10 exit or one of these five codes counts as a failure, so a new
// progress code has to be added here.
bool IsProgress(const Report &r) {
    return r.type == 10 || r.code == 0x80000 || r.code == 0x80016 || r.code == 0x80022 ||
           r.code == 0x80029 || r.code == 0x8002F;
}
}  // namespace

std::vector<Report> IpscTest::Failures() const {
    std::vector<Report> out;
    for (const Report &r : g_rec.reports) {
        if (!IsProgress(r)) {
            out.push_back(r);
        }
    }
    return out;
}

// Takes in every report, failures and the exit included, in the order in which they were sent.
std::vector<uint32_t> IpscTest::Codes() const {
    std::vector<uint32_t> out;
    for (const Report &r : g_rec.reports) {
        out.push_back(r.code);
    }
    return out;
}

}  // namespace ipsc_test
