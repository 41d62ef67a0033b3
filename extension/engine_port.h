// The provider's one door to the engine: the adapter entries it calls and
// the callbacks it registers. The program uses the adapter itself
// (MakeAdapterEnginePort); tests put a scripted engine behind the same
// interface, so that every result the engine can report is played to the
// provider in the order a test chooses.
#pragma once

#include <cstdint>
#include <memory>

#include "sdk/adapter/ios_adapter.h"
#include "sdk/tunnel/cnem/cnem_module.h"

namespace pelk::ext {

// The two callbacks of the tunnel flow that the engine calls.
struct EngineFlowCallbacks {
    cnem_setneminfo_fn settings = nullptr;
    ios_sendbuftovnic_fn packets = nullptr;
    // The end of each burst of inbound packets on the engine's thread.
    ios_vnicburstend_fn packets_end = nullptr;
};

class EnginePort {
public:
    virtual ~EnginePort() = default;

    // Registers, in this order, the engine's log callback, the CPU-tick
    // source, the inbound packet callback and the settings callback. Called
    // once per start, before the first connect.
    virtual void registerCallbacks(const EngineFlowCallbacks &flow) = 0;

    // The entries: 0 when the request went out, 1 otherwise. Every request
    // that went out ends with its result notification.
    virtual uint32_t firstConn(const SslFirstConnInfo &info) = 0;
    virtual uint32_t linkSelConn(const SslLinkSelConnInfo &info) = 0;
    virtual uint32_t logIn(const SslLogInInfo &info) = 0;
    virtual uint32_t startNem(const SslStartNemInfo &info) = 0;
    // Always ends with "ssl_login_out".
    virtual uint32_t logOut() = 0;
    virtual uint32_t modifyPwd(const SslModifyPwdInfo &info) = 0;

    // Frees the engine's client layer after a logout, so that the next first
    // connect starts the environment and a client afresh.
    virtual void reset() = 0;
};

// The engine behind the adapter entries.
std::unique_ptr<EnginePort> MakeAdapterEnginePort();

// The engine's housekeeping callbacks. cSDKWriteLogCallBack is the
// process's one log sink: it writes each engine line into the extension's
// log at level 3, whatever the engine's level, and the log writer's own lines
// into the file as they are; cpuTick reads the host's monotonic counter.
int32_t cSDKWriteLogCallBack(uint32_t module, uint32_t level, const char *text);
uint32_t cpuTick(uint32_t *low, uint32_t *high);

}  // namespace pelk::ext
