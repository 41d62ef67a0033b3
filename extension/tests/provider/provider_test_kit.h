// What the provider's suites share: a provider whose system side is
// recorded (the configuration's user name is given, cancels are kept), a
// tunnel flow stand-in that reports the tunnel up and the settings applied,
// a state folder with the extension's keychain groups and a hand-over key,
// and a wait with a generous bound.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extension/packet_tunnel_provider.h"
#include "extension/request_records.h"
#include "extension/shared/console.h"
#include "extension/shared/handover_cipher.h"
#include "extension/shared/keychain_manager.h"
#include "extension/shared/log_service.h"
#include "extension/shared/write_log.h"
#include "ios_layer/security/keychain.h"
#include "platform/tests/support/temp_dir.h"
#include "platform/tests/support/eventually.h"

namespace pelk::ext::test {

using ios::Dictionary;
using ios::NEError;
using ios::Value;

inline bool Eventually(const std::function<bool()> &pred, int seconds = 60) {
    return pelk_test::Eventually(pred, std::chrono::seconds(seconds), std::chrono::milliseconds(2));
}

// The tunnel flow's stand-in: the engine's settings callback reports the
// tunnel up and the settings as applied (or refused, when a test says so),
// as the flow does once the system has applied them.
struct FlowRecorder {
    std::atomic<TunnelFlowHost *> host{nullptr};
    std::atomic<int> attaches{0};
    std::atomic<int> settings_calls{0};
    std::mutex mu;
    std::vector<cnemInfo> settings;
    std::optional<NEError> refuse;
    // The settings' answer is left to the test (the system still applies
    // them): only the tunnel-up report goes to the provider.
    bool hold_answer = false;
};

inline FlowRecorder &flow_recorder() {
    // Never destroyed: engine threads may report while the process exits.
    static auto *r = new FlowRecorder;
    return *r;
}

inline void RecordingAttach(TunnelFlowHost *host) {
    flow_recorder().host = host;
    ++flow_recorder().attaches;
}

inline int32_t RecordingSettings(cnemInfo *info) {
    FlowRecorder &r = flow_recorder();
    std::optional<NEError> refuse;
    bool hold = false;
    {
        const std::lock_guard lock(r.mu);
        cnemInfo copy = *info;
        copy.pstRoute = nullptr;
        r.settings.push_back(copy);
        refuse = r.refuse;
        hold = r.hold_answer;
    }
    ++r.settings_calls;
    if (TunnelFlowHost *host = r.host.load()) {
        host->tunnelUp(info->ulRouteMode);
        if (!hold) {
            host->tunnelSettingsApplied(refuse);
        }
    }
    return 0;
}

inline void DroppingPackets(const uint8_t *, uint32_t) {}

inline FlowBinding RecordingFlow() {
    FlowBinding binding;
    binding.attach = &RecordingAttach;
    binding.callbacks.settings = &RecordingSettings;
    binding.callbacks.packets = &DroppingPackets;
    return binding;
}

class RecordedProvider final : public PacketTunnelProvider {
public:
    RecordedProvider(ProviderOptions options, std::string username)
        : PacketTunnelProvider(std::move(options)), username_(std::move(username)) {}

    std::vector<std::optional<NEError>> cancels() {
        const std::lock_guard lock(mu_);
        return cancels_;
    }

protected:
    std::string configurationUserName() const override { return username_; }
    void cancelTunnel(const std::optional<NEError> &error) override {
        const std::lock_guard lock(mu_);
        cancels_.push_back(error);
    }

private:
    std::string username_;
    std::mutex mu_;
    std::vector<std::optional<NEError>> cancels_;
};

// Start and stop completions as they arrive.
struct Completions {
    std::mutex mu;
    std::vector<std::optional<NEError>> starts;
    int stops = 0;

    ios::NEPacketTunnelProvider::StartCompletion start() {
        return [this](std::optional<NEError> e) {
            const std::lock_guard lock(mu);
            starts.push_back(std::move(e));
        };
    }
    ios::NEPacketTunnelProvider::StopCompletion stop() {
        return [this] {
            const std::lock_guard lock(mu);
            ++stops;
        };
    }
    void clear_starts() {
        const std::lock_guard lock(mu);
        starts.clear();
    }
    size_t start_count() {
        const std::lock_guard lock(mu);
        return starts.size();
    }
    std::optional<NEError> last_start() {
        const std::lock_guard lock(mu);
        return starts.empty() ? std::nullopt : starts.back();
    }
    int stop_count() {
        const std::lock_guard lock(mu);
        return stops;
    }
};

// A state folder of its own with the extension's keychain groups and the
// install's hand-over key.
class ExtensionHome {
public:
    ExtensionHome() : dir_("pelk-provider") {
        set_console_enabled(false);
        ::setenv("PELK_HOME", dir_.path().c_str(), 1);
        ios::set_keychain_access_groups(extension_keychain_access_groups());
        bool created = false;
        key_ = LoadOrCreateHandOverKey(&created);
    }
    ~ExtensionHome() { PelkClient_Service_ResetForTest(); }

    const std::string &path() const { return dir_.path(); }
    std::string log_folder() const { return dir_.path() + "/log"; }
    bool has_key() const { return key_.has_value(); }
    std::string Encrypt(const std::string &password) const {
        return EncryptPasswordHex(password, *key_).value_or("");
    }

private:
    pelk_test::TempDir dir_;
    std::optional<HandOverKey> key_;
};

inline Dictionary AppProfile(const ExtensionHome &home, const std::string &name = "office") {
    return Dictionary{{"connectionName", Value(name)},
                      {"connectionType", Value("SSL")},
                      {"userName", Value("alice")},
                      {"passWord", Value(home.Encrypt("s3cret"))},
                      {"serverAddress", Value("198.18.0.1")},
                      {"serverPort", Value("443")},
                      {"transferMode", Value("1")},
                      {"autoReconnect", Value("1")},
                      {"isSecurity", Value("1")}};
}

inline std::optional<Dictionary> AppResultItem() {
    std::optional<Value> v = KeyChainManager::getInstance().load(kTransBridgeForUIKey);
    if (!v || v->as_dictionary() == nullptr) {
        return std::nullopt;
    }
    return *v->as_dictionary();
}

}  // namespace pelk::ext::test
