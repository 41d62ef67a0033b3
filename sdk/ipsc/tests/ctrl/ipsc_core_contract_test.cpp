// The SDK core as the controller relies on it, with the real registries,
// tasks and client records and recording layers below: ioctl 2 from a
// client in Init is dispatched to module 4 in task type 2, the steps it
// posts (kind 6) come back to the controller on that task, every progress
// code reaches the client's callback as (module 4, type 8), the exit as
// (module 3, type 10); a request for a client state the masks do not allow
// is refused by the core and never reaches the controller.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock/vos_cputick.h"
#include "platform/tests/support/temp_dir.h"
#include "sdk/core/client/sched_mreg.h"
#include "sdk/core/client/wsdk_client.h"
#include "sdk/core/client/wsdk_ids.h"
#include "sdk/core/tskm/tskm.h"
#include "sdk/ipsc/tests/ctrl/ipsc_test_util.h"
#include "platform/tests/support/eventually.h"

namespace {

using namespace ipsc_test;

struct Delivered {
    uint32_t module;
    uint32_t type;
    uint32_t code;
};
std::mutex g_mu;
std::vector<Delivered> g_delivered;

void OnMessage(wsdk_client * /*client*/, uint32_t module, uint32_t type, uint32_t code) {
    const std::lock_guard lock(g_mu);
    g_delivered.push_back({module, type, code});
}

std::vector<Delivered> DeliveredNow() {
    const std::lock_guard lock(g_mu);
    return g_delivered;
}

bool Eventually(const std::function<bool()> &done) {
    return pelk_test::Eventually(done, std::chrono::seconds(20), std::chrono::milliseconds(2));
}

bool Has(uint32_t module, uint32_t type, uint32_t code) {
    for (const Delivered &d : DeliveredNow()) {
        if (d.module == module && d.type == type && d.code == code) {
            return true;
        }
    }
    return false;
}

TEST(IpscCoreContract, StartAndStopThroughTheCoresRegistriesAndTasks) {
    ASSERT_TRUE(pelk_test::UseProcessStateFolder("pelk-ipsc"));
    vosGetCpuTick_SetCallBack(&vosMonotonicCpuTick);
    Install();              // recording layers and host network
    IPSC_InstallEntries();  // the real client side
    const wsdk_env_cfg cfg{{0, 0, 0, 0, 42 | sched_module_bit(SCHED_MOD_IPSC), 0}};
    ASSERT_EQ(wsdk_env_init(6, &cfg), 0);
    wsdk_client *client = wsdk_client_new();
    ASSERT_NE(client, nullptr);
    for (uint32_t type :
         {CLIENT_MSGTYPE_IPSC_CONNECTING, CLIENT_MSGTYPE_IPSC_CONNECTED, CLIENT_MSGTYPE_LOGOUT}) {
        ASSERT_EQ(wsdk_client_regmsgcb(client, type, &OnMessage), 0);
    }
    // The registration: start in Biz only, stop in Biz and Logout.
    EXPECT_EQ(sched_ioctl_lookup(WSDK_IOCTL_IPSC_START)->module, SCHED_MOD_IPSC);
    EXPECT_EQ(sched_ioctl_lookup(WSDK_IOCTL_IPSC_START)->allowed, SCHED_STATE_BIZ);
    EXPECT_EQ(sched_ioctl_lookup(WSDK_IOCTL_IPSC_STOP)->allowed,
              SCHED_STATE_BIZ | SCHED_STATE_LOGOUT);

    // Stop in Init is refused by the core: the controller never sees it.
    EXPECT_EQ(wsdk_client_ioctl(client, WSDK_IOCTL_IPSC_STOP, nullptr), -1);

    ASSERT_EQ(wsdk_client_ioctl(client, WSDK_IOCTL_IPSC_START, nullptr), 0);
    ASSERT_TRUE(Eventually([] { return Has(4, 8, 0x80000); }));
    EXPECT_EQ(tskm_task_checkvalid(TSKM_TYPE_IPSC) != 0, true) << "the task runs";
    // L2TP's completion posted from this thread, as L2TP's receive loop would.
    ASSERT_EQ(IPSC_L2TP_SendComplete(0x2000), 0u);
    ASSERT_TRUE(Eventually([] { return Has(4, 8, 0x80016); }));
    ASSERT_EQ(IPSC_PostStep(IPSC_STEP_PPP_UP, 0x4000, nullptr), 0u);
    ASSERT_TRUE(Eventually([] { return Has(4, 8, 0x8002F); }));
    ASSERT_EQ(wsdk_client_ioctl(client, WSDK_IOCTL_IPSC_STOP, nullptr), 0);
    ASSERT_TRUE(Eventually([] { return Has(3, 10, 0xA0000); }));
    const std::vector<Delivered> got = DeliveredNow();
    std::vector<uint32_t> codes;
    for (const Delivered &d : got) {
        codes.push_back(d.code);
    }
    EXPECT_EQ(codes, (std::vector<uint32_t>{0x80000, 0x80016, 0x80022, 0x80029, 0x8002F, 0xA0000}));
    EXPECT_EQ(client->status, 1u);
}

}  // namespace
