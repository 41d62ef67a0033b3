// pelk-engine-demo: drives the engine through the adapter's entries, as the
// extension does, against a gateway: first connect, link selection, login and
// logout, printing every result notification.
//
// Usage: pelk-engine-demo ADDRESS PORT USER
// The password is read from the environment variable PELK_DEMO_PASSWORD so
// that it never shows in a process listing. The gateway's CA must be in
// $PELK_HOME/gateway-ca.pem.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "sdk/core/log/ddm_log.h"
#include "sdk/adapter/ios_adapter.h"
#include "ios_layer/foundation/notification_center.h"
#include "sdk/adapter/oc_result.h"
#include "platform/clock/vos_cputick.h"

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
int g_posted = 0;

int32_t IgnoreEngineLog(uint32_t /*module*/, uint32_t /*level*/, const char * /*text*/) {
    return 0;
}

// Waits until `count` notifications have arrived, at most 30 s.
bool WaitFor(int count) {
    std::unique_lock lock(g_mu);
    return g_cv.wait_for(lock, std::chrono::seconds(30), [count] { return g_posted >= count; });
}

}  // namespace

int main(int argc, char **argv) {
    const char *password = std::getenv("PELK_DEMO_PASSWORD");
    if (argc != 4 || password == nullptr) {
        std::fprintf(stderr, "usage: PELK_DEMO_PASSWORD=... %s ADDRESS PORT USER\n", argv[0]);
        return 64;
    }
    const uint32_t port = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));

    ddm_log_SetCallBack(&IgnoreEngineLog);
    vosGetCpuTick_SetCallBack(&vosMonotonicCpuTick);
    ios_engine_wire();
    pelk::ios::NotificationCenter::default_center().add_observer(
        OC_NOTIFICATION_NAME, [](const pelk::ios::Notification &note) {
            const std::string *func = pelk::ios::string_for_key(note.user_info, "func");
            const std::string *result = pelk::ios::string_for_key(note.user_info, "result");
            std::printf("  notification: func=%s result=%s\n", func ? func->c_str() : "?",
                        result ? result->c_str() : "?");
            std::fflush(stdout);
            const std::lock_guard lock(g_mu);
            ++g_posted;
            g_cv.notify_all();
        });

    std::printf("first connect to %s:%u\n", argv[1], port);
    SslFirstConnInfo first{};
    first.siteList.listFlag = 1;
    std::snprintf(first.siteList.sites[0].address, SSL_SITE_ADDRESS_SIZE, "%s", argv[1]);
    first.siteList.sites[0].port = port;
    first.siteList.siteCount = 1;
    if (ios_SSL_FirstConn(&first) != 0 || !WaitFor(1)) {
        return 1;
    }

    std::printf("link selection\n");
    SslLinkSelConnInfo link{};
    std::snprintf(link.serverAddress, SSL_SERVER_ADDRESS_SIZE, "%s", argv[1]);
    link.serverPort = port;
    if (ios_SSL_LinkSelConn(&link) != 0 || !WaitFor(2)) {
        return 1;
    }

    std::printf("login as %s\n", argv[3]);
    SslLogInInfo login{};
    login.authType = 1;
    login.loginType = 1;
    std::snprintf(login.gatewayAddress, SSL_GATEWAY_ADDRESS_SIZE, "%s:%u", argv[1], port);
    std::snprintf(login.userName, SSL_USER_NAME_SIZE, "%s", argv[3]);
    std::snprintf(login.password, SSL_PASSWORD_SIZE, "%s", password);
    if (ios_SSL_LogIn(&login) != 0 || !WaitFor(3)) {
        return 1;
    }

    std::printf("logout\n");
    if (ios_SSL_LogOut() != 0 || !WaitFor(4)) {
        return 1;
    }
    return 0;
}
