// A scripted engine behind the provider's engine seam: it records every
// entry call with the record's bytes, answers with the return value the test
// chose, and lets the test play the engine's results as the adapter posts
// them (the notification "sendMessageToOC" on the default centre).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "extension/engine_port.h"

namespace pelk::ext::test {

struct EngineCall {
    std::string entry;
    std::vector<uint8_t> bytes;

    template <typename Rec>
    Rec as() const {
        Rec rec;
        std::memcpy(&rec, bytes.data(), sizeof rec);
        return rec;
    }
};

class ScriptedEngine final : public EnginePort {
public:
    // Shared between the test and the provider, which owns the port.
    struct Script {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<EngineCall> calls;
        // Return value per entry (0 when not set).
        std::map<std::string, uint32_t> returns;
        // Run inside the entry before it returns (to post a result on the
        // calling thread as the adapter does for a refused request).
        std::map<std::string, std::function<void()>> during;
        EngineFlowCallbacks registered;
        int registrations = 0;
        int resets = 0;
    };

    explicit ScriptedEngine(std::shared_ptr<Script> script) : s_(std::move(script)) {}

    void registerCallbacks(const EngineFlowCallbacks &flow) override {
        const std::lock_guard lock(s_->mu);
        s_->registered = flow;
        ++s_->registrations;
    }
    uint32_t firstConn(const SslFirstConnInfo &info) override { return Call("firstConn", info); }
    uint32_t linkSelConn(const SslLinkSelConnInfo &info) override {
        return Call("linkSelConn", info);
    }
    uint32_t logIn(const SslLogInInfo &info) override { return Call("logIn", info); }
    uint32_t startNem(const SslStartNemInfo &info) override { return Call("startNem", info); }
    uint32_t logOut() override {
        const char none = 0;
        return Call("logOut", none);
    }
    uint32_t modifyPwd(const SslModifyPwdInfo &info) override { return Call("modifyPwd", info); }
    void reset() override {
        const std::lock_guard lock(s_->mu);
        ++s_->resets;
        s_->calls.push_back({"reset", {}});
        s_->cv.notify_all();
    }

private:
    template <typename Rec>
    uint32_t Call(const char *entry, const Rec &rec) {
        std::function<void()> during;
        uint32_t result = 0;
        {
            const std::lock_guard lock(s_->mu);
            EngineCall call{entry, std::vector<uint8_t>(sizeof rec)};
            std::memcpy(call.bytes.data(), &rec, sizeof rec);
            s_->calls.push_back(std::move(call));
            result = s_->returns[entry];
            during = s_->during[entry];
            s_->cv.notify_all();
        }
        if (during) {
            during();
        }
        return result;
    }

    std::shared_ptr<Script> s_;
};

}  // namespace pelk::ext::test
