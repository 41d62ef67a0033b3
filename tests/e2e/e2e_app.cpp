#include "tests/e2e/e2e_app.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "extension/shared/console.h"
#include "extension/shared/documents.h"
#include "extension/shared/handover_cipher.h"
#include "extension/shared/keychain_manager.h"
#include "ios_layer/foundation/container.h"
#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/foundation/value_json.h"
#include "ios_layer/security/keychain.h"

namespace pelk::e2e {
namespace {

// How often a status wait looks again.
constexpr std::chrono::milliseconds kStatusPoll{50};
// Bound of one answer of the service.
constexpr std::chrono::seconds kServiceAnswer{30};

// Waits for one completion of the framework.
class Once {
public:
    void set(std::optional<ios::NEError> error) {
        std::lock_guard<std::mutex> lock(mu_);
        error_ = std::move(error);
        done_ = true;
        cv_.notify_all();
    }
    // False when no answer came in time.
    bool wait(std::optional<ios::NEError> *error) {
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_for(lock, kServiceAnswer, [&] { return done_; })) {
            return false;
        }
        *error = error_;
        return true;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::optional<ios::NEError> error_;
};

}  // namespace

void BecomeApp() {
    // Only errors of the framework reach standard error: the notes of a
    // normal run (a closed service connection, a delete of an absent item)
    // would bury what the caller prints.
    ios::set_foundation_log_hook([](ios::LogLevel level, std::string_view line) {
        if (level == ios::LogLevel::kError) {
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        }
    });
    ext::set_console_enabled(false);
    ios::set_deliverable_name(ios::kAppDeliverable);
    ext::set_application_container(ext::kAppContainer);
    ios::set_keychain_access_groups(ext::app_keychain_access_groups());
    ext::KeyChainManager::setBundleInfo({std::string(ext::kAppBundleIdentifier), std::nullopt});
}

std::optional<ios::Dictionary> StartOptions(const Profile &p, std::string *why) {
    bool created = false;
    const std::optional<ext::HandOverKey> key = ext::LoadOrCreateHandOverKey(&created);
    if (!key) {
        *why = "no password hand-over key";
        return std::nullopt;
    }
    const std::optional<std::string> password = ext::EncryptPasswordHex(p.password, *key);
    if (!password) {
        *why = "the password could not be encrypted";
        return std::nullopt;
    }
    return ios::Dictionary{
        {"connectionName", ios::Value(p.name)},
        {"serverAddress", ios::Value(p.server)},
        {"serverPort", ios::Value(p.port)},
        {"isSecurity", ios::Value(p.is_security)},
        {"userName", ios::Value(p.user)},
        {"passWord", ios::Value(*password)},
        {"transferMode", ios::Value(p.transfer_mode)},
        {"autoReconnect", ios::Value("1")},
    };
}

Manager SaveConfiguration(const Profile &profile, std::string *why) {
    Manager m = ios::NETunnelProviderManager::create();
    m->set_localized_description(profile.name);
    m->set_enabled(true);
    auto protocol = std::make_shared<ios::NETunnelProviderProtocol>();
    protocol->server_address = profile.server;
    protocol->username = profile.name;
    protocol->provider_bundle_identifier = std::string(ext::kExtensionBundleIdentifier);
    m->set_protocol_configuration(protocol);
    Once saved;
    m->save_to_preferences([&](std::optional<ios::NEError> e) { saved.set(std::move(e)); });
    std::optional<ios::NEError> error;
    if (!saved.wait(&error)) {
        *why = "the service did not answer the save";
        return nullptr;
    }
    if (error) {
        *why = ios::describe(*error);
        return nullptr;
    }
    return m;
}

bool Start(const Manager &manager, const ios::Dictionary &options, std::string *why) {
    ios::NEError error;
    if (!manager->connection().start_vpn_tunnel(options, &error)) {
        *why = ios::describe(error);
        return false;
    }
    return true;
}

bool WaitStatus(const Manager &manager, ios::NEVPNStatus status, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (manager->connection().status() != status) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(kStatusPoll);
    }
    return true;
}

std::optional<std::string> ResultRecordJson() {
    const std::optional<ios::Value> record =
        ext::KeyChainManager::getInstance().load(ext::kTransBridgeForUIKey);
    if (!record) {
        return std::nullopt;
    }
    return ios::value_to_json(*record);
}

std::optional<long> ResultCode() {
    const std::optional<ios::Value> record =
        ext::KeyChainManager::getInstance().load(ext::kTransBridgeForUIKey);
    const ios::Dictionary *d = record ? record->as_dictionary() : nullptr;
    if (d == nullptr) {
        return std::nullopt;
    }
    auto it = d->find("result");
    const std::string *text = it == d->end() ? nullptr : it->second.as_string();
    if (text == nullptr || text->empty()) {
        return std::nullopt;
    }
    return std::strtol(text->c_str(), nullptr, 10);
}

void DeleteResultRecord() {
    ext::KeyChainManager::getInstance().deleteItem(ext::kTransBridgeForUIKey);
}

}  // namespace pelk::e2e
