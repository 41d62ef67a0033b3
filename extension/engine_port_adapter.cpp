#include <openssl/crypto.h>

#include "extension/engine_port.h"
#include "extension/shared/write_log.h"
#include "ios_layer/foundation/foundation_log.h"
#include "platform/clock/vos_cputick.h"
#include "sdk/core/log/ddm_log.h"

namespace pelk::ext {

namespace {

class AdapterEnginePort final : public EnginePort {
public:
    void registerCallbacks(const EngineFlowCallbacks &flow) override {
        // The engine's threads outlive main: the crypto library must not
        // clean itself up at exit under them.
        (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        ddm_log_SetCallBack(&cSDKWriteLogCallBack);
        vosGetCpuTick_SetCallBack(&cpuTick);
        ios_sendbuftovnic_SetCallBack(flow.packets);
        ios_vnicburstend_SetCallBack(flow.packets_end);
        SETNEMINFO_SetCallBack(flow.settings);
        ios_engine_wire();
    }
    uint32_t firstConn(const SslFirstConnInfo &info) override { return ios_SSL_FirstConn(&info); }
    uint32_t linkSelConn(const SslLinkSelConnInfo &info) override {
        return ios_SSL_LinkSelConn(&info);
    }
    uint32_t logIn(const SslLogInInfo &info) override { return ios_SSL_LogIn(&info); }
    uint32_t startNem(const SslStartNemInfo &info) override { return ios_SSL_StartNem(&info); }
    uint32_t logOut() override { return ios_SSL_LogOut(); }
    uint32_t modifyPwd(const SslModifyPwdInfo &info) override { return Ios_SSL_ModifyPWD(&info); }
    void reset() override { Ios_CSDK_Reset(); }
};

}  // namespace

std::unique_ptr<EnginePort> MakeAdapterEnginePort() {
    return std::make_unique<AdapterEnginePort>();
}

int32_t cSDKWriteLogCallBack(uint32_t module, uint32_t level, const char *text) {
    // The process's one sink: the writer's own lines, among them the ones
    // made below, go to the log file as they are.
    if (module == static_cast<uint32_t>(pelk::log::Area::kWorkspace)) {
        return WriteLogSink(module, level, text);
    }
    PELK_WRITE_LOG(kLogLevelNotice, "cSDKWriteLogCallBack uiMod : %u, %s", module,
                   ios::log_escaped(text != nullptr ? text : "").c_str());
    return 0;
}

uint32_t cpuTick(uint32_t *low, uint32_t *high) {
    return vosMonotonicCpuTick(low, high);
}

}  // namespace pelk::ext
