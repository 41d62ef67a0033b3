// The system VPN configurations in memory, for the profile steps' tests. It
// keeps the framework's rules that the steps rely on: completions come later
// on a serial queue of its own, load_all hands out fresh copies in save
// order, saving one enabled disables the others, a save or remove of a
// configuration removed meanwhile is stale, and a configuration needs a
// protocol with a server address. A test can make each call fail with an
// error of its choosing or never answer.
//
// Each configuration's connection has a status; a status change is posted
// as NEVPNStatusDidChangeNotification on the default centre from the fake's
// queue, as the framework posts it. A start moves a configuration to
// connecting and then connected, a stop to disconnecting and then
// disconnected. Provider messages reach the test's responder, whose answer
// comes back on the fake's queue.
#pragma once

#include <functional>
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
    ios::NEVPNStatus status = ios::NEVPNStatus::kDisconnected;
};

// One start request: the configuration and the options it was given.
struct FakeStart {
    std::string identifier;
    std::optional<ios::Dictionary> options;
};

// One provider message as the extension would have received it.
struct FakeMessage {
    std::string identifier;
    ios::Data body;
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
    // A start or send answered with this error (false).
    std::optional<ios::NEError> startError, sendError;
    // Runs as a start is refused with startError, before the refusal
    // returns: what changed meanwhile (another app's start that made the
    // service refuse this one).
    std::function<void()> whenStartRefused;
    // A start stays connecting instead of going on to connected.
    bool startStaysConnecting = false;
    // A started tunnel ends before its start returns (an extension that
    // exits at once): connecting, then disconnected.
    bool startEndsAtOnce = false;
    // A stop is taken but the tunnel stays as it is (an extension that
    // does not end).
    bool stopHangs = false;
    // A start is taken and changes no status (a service that first ends
    // the tunnel running on the configuration): the test moves it.
    bool startWaits = false;

    // The extension's answer to a message: nothing to leave it unanswered,
    // else the reply (nothing inside: a reply without data).
    using Responder =
        std::function<std::optional<std::optional<ios::Data>>(const FakeMessage &message)>;
    void setResponder(Responder responder);

    // Sets the status of the configuration identifier and posts the change.
    void setStatus(const std::string &identifier, ios::NEVPNStatus status);
    // Ends the tunnel of identifier as its extension's end would: disconnected,
    // with error as the last disconnect error (until its next end).
    void endTunnel(const std::string &identifier, ios::NEError error);
    // Posts a status notification for identifier carrying a raw number.
    void postRawStatus(const std::string &identifier, int64_t number);

    std::vector<FakeStart> starts() const;
    // The identifiers asked to stop, in order.
    std::vector<std::string> stops() const;
    std::vector<FakeMessage> messages() const;
    // Waits (real time, bounded) until every answer handed to the fake's
    // queue so far has run.
    void drain() const;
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
