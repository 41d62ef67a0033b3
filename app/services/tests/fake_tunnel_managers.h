// The system VPN configurations in memory, for the profile steps' tests. It
// keeps the framework's rules that the steps rely on: completions come later
// on a serial queue of its own, load_all hands out fresh copies in save
// order, saving one enabled disables the others, a save or remove of a
// configuration removed meanwhile is stale, and a configuration needs a
// protocol with a server address. A test can make each call fail with an
// error of its choosing or never answer.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/services/tunnel_managers.h"
#include "ios_layer/foundation/dispatch.h"

namespace pelk::app::test {

// One stored configuration.
struct FakeRecord {
    std::string identifier;
    std::string description;
    bool enabled = false;
    std::optional<ios::NETunnelProviderProtocol> protocol;
};

// How one kind of call answers.
struct FakeFault {
    std::optional<ios::NEError> error;  // answer with this error, change nothing
    bool silent = false;                // never answer
};

class FakeTunnelManagers : public TunnelManagers,
                           public std::enable_shared_from_this<FakeTunnelManagers> {
public:
    static std::shared_ptr<FakeTunnelManagers> make();

    TunnelManagerPtr create() override;
    void loadAllFromPreferences(LoadAllCompletion completion) override;

    // The stored configurations, in save order.
    std::vector<FakeRecord> records() const;
    // Stores a configuration as another program would have.
    void add(FakeRecord record);

    FakeFault loadAllFault, loadFault, saveFault, removeFault;
    // Calls made, by kind.
    int loadAllCalls() const;
    int saveCalls() const;
    int removeCalls() const;

    // The internals the managers share.
    struct Store;
    std::shared_ptr<Store> store() const { return store_; }

private:
    struct Tag {};

public:
    explicit FakeTunnelManagers(Tag);

private:
    std::shared_ptr<Store> store_;
};

}  // namespace pelk::app::test
