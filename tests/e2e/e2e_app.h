// The app's side of an end-to-end run, as the app will do it: keychain
// groups and the password hand-over key of the install, one enabled VPN
// configuration, a start with the profile as start options, status waits,
// the stop, and the extension's latest result record. Used by the e2e tests
// and by the driver program of the demo and the benchmark.
//
// PELK_HOME (shared with pelkvpnd and so with the extension) and
// PELK_RUNTIME_DIR (pelkvpnd's socket folder) must be set before any call.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ios_layer/foundation/value.h"
#include "ios_layer/network_extension/ne_types.h"
#include "ios_layer/network_extension/tunnel_provider_manager.h"

namespace pelk::e2e {

struct Profile {
    std::string name = "e2e";
    std::string server;
    std::string port = "4433";
    std::string user;
    std::string password;             // in clear; encrypted for the start
    std::string transfer_mode = "0";  // 0 TLS, 1 UDP tunnel, 2 UDP falling back to TLS
    std::string is_security = "0";    // 1: GM-TLS
};

// Makes this process the app: its keychain groups, bundle and container.
void BecomeApp();

// The start options: the profile dictionary, its password as the
// EncryptedPasswordHex of the install's hand-over key (made when absent).
std::optional<ios::Dictionary> StartOptions(const Profile &profile, std::string *why);

using Manager = std::shared_ptr<ios::NETunnelProviderManager>;

// Saves an enabled configuration for the profile (named like it).
Manager SaveConfiguration(const Profile &profile, std::string *why);

// Starts the tunnel; false with the reason when the service refused.
bool Start(const Manager &manager, const ios::Dictionary &options, std::string *why);

// Waits until the connection's status is `status`, at most `bound`.
bool WaitStatus(const Manager &manager, ios::NEVPNStatus status, std::chrono::seconds bound);

// The extension's latest result record ("transBridgeForUI"), as JSON text;
// nothing when there is none.
std::optional<std::string> ResultRecordJson();
// Its "result" code (the MsgCode), or nothing.
std::optional<long> ResultCode();
void DeleteResultRecord();

}  // namespace pelk::e2e
