/*
 * Plays the system's VPN service on one shared Store: manager objects work on private copies, and
 * load, save and remove carry data between copy and Store. A call changes the Store at once, on
 * the caller's thread, while its completion, reply or status notification is queued and runs
 * later, so a test can see the new state before the callback that tells of it. Connection calls go
 * by the stored record, so a copy must be saved before it can start. Where both locks are held,
 * the Store's is taken first, then the manager's own.
 */
#include "app/services/tests/fake_tunnel_managers.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "ios_layer/foundation/notification_center.h"

namespace pelk::app::test {

using ios::NEError;
using ios::NEVPNError;

// Callers of find and moveTo already hold mu, which is not recursive, so neither may lock it
// again. The queue is set once and needs no lock, which lets drain call answer without one.
struct FakeTunnelManagers::Store {
    mutable std::mutex mu;
    std::vector<FakeRecord> records;
    // Only grows, so an identifier is not handed out twice: after FAKE-1 is removed, the next new
    // configuration is still FAKE-2.
    int next_id = 1;
    int load_all_calls = 0;
    int save_calls = 0;
    int remove_calls = 0;
    std::shared_ptr<ios::SerialQueue> queue = ios::SerialQueue::create("fake.framework");
    std::vector<FakeStart> starts;
    std::vector<std::string> stops;
    std::vector<FakeMessage> messages;
    Responder responder;
    // The last disconnect error of each configuration that has one.
    std::map<std::string, NEError> disconnect_errors;

    // Sets a status (store locked by the caller) and posts its change later
    // on the queue, in order with the answers.
    void moveTo(FakeRecord &r, ios::NEVPNStatus status) {
        r.status = status;
        // An end without an error must not show the error of an earlier one. endTunnel relies on
        // this order and sets its error after the move.
        if (status == ios::NEVPNStatus::kDisconnected) {
            disconnect_errors.erase(r.identifier);
        }
        // Queued while the store is still locked, so notifications come in the order of the
        // changes.
        post(r.identifier, static_cast<int64_t>(status));
    }
    // The number is captured by value: an observer told of "connecting" may find connectionStatus
    // already at "connected". Neither the identifier nor the number is checked, which
    // postRawStatus makes use of.
    void post(const std::string &identifier, int64_t number) {
        answer([identifier, number] {
            ios::NotificationCenter::default_center().post(
                ios::NEVPNStatusDidChangeNotification,
                ios::Dictionary{
                    {std::string(ios::kNEVPNConnectionIdentifierKey), ios::Value(identifier)},
                    {std::string(ios::kNEVPNStatusKey), ios::Value(number)}});
        });
    }

    // Answers later on the queue, as the framework does.
    void answer(ios::Task task) { queue->async(std::move(task)); }

    // The pointer leads into the vector, so it holds only under the store lock and until a record
    // is added or erased. Of records with the same identifier the first is found.
    FakeRecord *find(const std::string &id) {
        auto it = std::find_if(records.begin(), records.end(),
                               [&](const FakeRecord &r) { return r.identifier == id; });
        return it == records.end() ? nullptr : &*it;
    }
};

namespace {

// One caller's copy of a configuration. The protocol lives in protocol_, apart from
// record_.protocol, which is only as fresh as the last load or save; store() joins the two again.
class FakeTunnelManager final : public TunnelManager {
public:
    FakeTunnelManager(std::shared_ptr<FakeTunnelManagers::Store> store,
                      std::shared_ptr<FakeTunnelManagers> owner, FakeRecord record)
        : store_(std::move(store)), owner_(std::move(owner)), record_(std::move(record)) {
        // A copy of its own, so that edits through the shared pointer do not reach the record
        // before a save.
        if (record_.protocol) {
            protocol_ = std::make_shared<ios::NETunnelProviderProtocol>(*record_.protocol);
        }
    }

    std::string localizedDescription() const override {
        std::lock_guard<std::mutex> lock(mu_);
        return record_.description;
    }
    void setLocalizedDescription(std::string d) override {
        std::lock_guard<std::mutex> lock(mu_);
        record_.description = std::move(d);
    }
    // Hands out the live object, not a copy: a caller's edits to it count at the next save even
    // without setProtocolConfiguration.
    std::shared_ptr<ios::NETunnelProviderProtocol> protocolConfiguration() const override {
        std::lock_guard<std::mutex> lock(mu_);
        return protocol_;
    }
    void setProtocolConfiguration(std::shared_ptr<ios::NETunnelProviderProtocol> p) override {
        std::lock_guard<std::mutex> lock(mu_);
        protocol_ = std::move(p);
    }
    bool isEnabled() const override {
        std::lock_guard<std::mutex> lock(mu_);
        return record_.enabled;
    }
    // Changes the copy only. A start looks at the stored flag, so enabling without saving still
    // ends in kConfigurationDisabled.
    void setEnabled(bool enabled) override {
        std::lock_guard<std::mutex> lock(mu_);
        record_.enabled = enabled;
    }

    void loadFromPreferences(Completion completion) override {
        // The fault is copied at the call, so a test that changes it afterwards does not alter an
        // answer already queued.
        const FakeFault fault = owner_->loadFault;
        if (fault.silent) {
            return;
        }
        std::optional<NEError> error = fault.error;
        if (!error) {
            std::lock_guard<std::mutex> store_lock(store_->mu);
            std::lock_guard<std::mutex> lock(mu_);
            // A copy that was never saved has nothing to load; it keeps its values and the load
            // succeeds.
            if (!record_.identifier.empty()) {
                if (FakeRecord *stored = store_->find(record_.identifier)) {
                    record_ = *stored;
                    // A new object replaces the old one, so a protocol pointer fetched before the
                    // load no longer belongs to this manager.
                    protocol_ =
                        stored->protocol
                            ? std::make_shared<ios::NETunnelProviderProtocol>(*stored->protocol)
                            : nullptr;
                } else {
                    error = NEError::vpn(NEVPNError::kConfigurationStale, "removed");
                }
            }
        }
        store_->answer([completion = std::move(completion), error] { completion(error); });
    }

    void saveToPreferences(Completion completion) override {
        const FakeFault fault = owner_->saveFault;
        {
            // Counted before the fault is looked at, so silent and failing saves count too. The
            // block ends the lock here because store() takes the same mutex again.
            std::lock_guard<std::mutex> store_lock(store_->mu);
            ++store_->save_calls;
        }
        if (fault.silent) {
            return;
        }
        std::optional<NEError> error = fault.error;
        if (!error) {
            error = store();
        }
        store_->answer([completion = std::move(completion), error] { completion(error); });
    }

    void removeFromPreferences(Completion completion) override {
        const FakeFault fault = owner_->removeFault;
        {
            std::lock_guard<std::mutex> store_lock(store_->mu);
            ++store_->remove_calls;
        }
        if (fault.silent) {
            return;
        }
        std::optional<NEError> error = fault.error;
        if (!error) {
            // On success only the stored record goes. The copy keeps its identifier, so a later
            // save or remove through it is stale and its connection reads kInvalid.
            std::lock_guard<std::mutex> store_lock(store_->mu);
            std::lock_guard<std::mutex> lock(mu_);
            auto &records = store_->records;
            auto it = std::find_if(records.begin(), records.end(), [&](const FakeRecord &r) {
                return r.identifier == record_.identifier;
            });
            // Comes before the search result is used, so that a copy without an identifier is told
            // "never saved" and not "already removed".
            if (record_.identifier.empty()) {
                error = NEError::vpn(NEVPNError::kConfigurationInvalid, "never saved");
            } else if (it == records.end()) {
                error = NEError::vpn(NEVPNError::kConfigurationStale, "already removed");
            } else {
                records.erase(it);
            }
        }
        store_->answer([completion = std::move(completion), error] { completion(error); });
    }

    ios::NEVPNStatus connectionStatus() const override {
        std::lock_guard<std::mutex> store_lock(store_->mu);
        // Reads the stored status, since the one in record_ dates from the last load or save.
        const FakeRecord *r = stored();
        return r == nullptr ? ios::NEVPNStatus::kInvalid : r->status;
    }
    std::optional<NEError> lastDisconnectError() const override {
        std::lock_guard<std::mutex> store_lock(store_->mu);
        const FakeRecord *r = stored();
        if (r == nullptr) {
            return std::nullopt;
        }
        auto it = store_->disconnect_errors.find(r->identifier);
        return it == store_->disconnect_errors.end() ? std::nullopt
                                                     : std::optional<NEError>(it->second);
    }

    bool startVPNTunnel(const std::optional<ios::Dictionary> &options,
                        ios::NEError *error) override {
        // A startError set by the test wins over the fake's own checks, so it is returned even for
        // a configuration that was never saved.
        std::optional<NEError> refused = owner_->startError;
        // Runs before the store is locked, because the hook may call setStatus or the like, which
        // lock it themselves.
        if (refused && owner_->whenStartRefused) {
            owner_->whenStartRefused();
        }
        std::lock_guard<std::mutex> store_lock(store_->mu);
        FakeRecord *r = stored();
        if (!refused && r == nullptr) {
            // Past this test r is not null whenever nothing has refused yet, which the next
            // condition needs to read enabled.
            refused = NEError::vpn(NEVPNError::kConfigurationInvalid, "never saved");
        } else if (!refused && !r->enabled) {
            refused = NEError::vpn(NEVPNError::kConfigurationDisabled, "not enabled");
        }
        if (refused) {
            if (error != nullptr) {
                *error = *refused;
            }
            return false;
        }
        // Only accepted starts are listed; a refused one leaves no entry and no status change.
        store_->starts.push_back(FakeStart{r->identifier, options});
        // The switches are tried in order: startWaits beats the other two, and startEndsAtOnce
        // beats startStaysConnecting.
        if (owner_->startWaits) {
            return true;
        }
        // Both moves happen before the call returns. A plain start leaves the status at kConnected
        // with two notifications queued, kConnecting and then kConnected.
        store_->moveTo(*r, ios::NEVPNStatus::kConnecting);
        if (owner_->startEndsAtOnce) {
            store_->moveTo(*r, ios::NEVPNStatus::kDisconnected);
        } else if (!owner_->startStaysConnecting) {
            store_->moveTo(*r, ios::NEVPNStatus::kConnected);
        }
        return true;
    }

    void stopVPNTunnel() override {
        std::lock_guard<std::mutex> store_lock(store_->mu);
        FakeRecord *r = stored();
        if (r == nullptr) {
            return;
        }
        // Listed even if the tunnel is already down or stopHangs is set, so stops() tells what was
        // asked, not what ended.
        store_->stops.push_back(r->identifier);
        if (!owner_->stopHangs && r->status != ios::NEVPNStatus::kDisconnected &&
            r->status != ios::NEVPNStatus::kInvalid) {
            store_->moveTo(*r, ios::NEVPNStatus::kDisconnecting);
            store_->moveTo(*r, ios::NEVPNStatus::kDisconnected);
        }
    }

    bool sendProviderMessage(const ios::Data &message, ios::NEError *error,
                             ResponseHandler handler) override {
        std::optional<NEError> refused = owner_->sendError;
        std::lock_guard<std::mutex> store_lock(store_->mu);
        FakeRecord *r = stored();
        // A tunnel still connecting takes messages too, while one that is disconnecting refuses
        // them.
        const bool running = r != nullptr && (r->status == ios::NEVPNStatus::kConnecting ||
                                              r->status == ios::NEVPNStatus::kConnected ||
                                              r->status == ios::NEVPNStatus::kReasserting);
        if (!refused && !running) {
            refused = NEError::vpn(NEVPNError::kConnectionFailed, "no tunnel");
        }
        if (refused) {
            if (error != nullptr) {
                *error = *refused;
            }
            return false;
        }
        FakeMessage m{r->identifier, message};
        store_->messages.push_back(m);
        // The responder is copied at the send, so a later setResponder does not affect this
        // message. It runs on the queue without the store lock and may therefore call the fake's
        // methods.
        store_->answer(
            [responder = store_->responder, m = std::move(m), handler = std::move(handler)] {
                if (!responder) {
                    return;
                }
                // The outer optional decides whether the handler is called at all, the inner one
                // whether the reply has data. With no handler the responder still sees the
                // message.
                std::optional<std::optional<ios::Data>> reply = responder(m);
                if (reply && handler) {
                    handler(std::move(*reply));
                }
            });
        return true;
    }

    bool isSenderOf(const ios::Notification &notification) const override {
        const std::string *id =
            ios::string_for_key(notification.user_info, ios::kNEVPNConnectionIdentifierKey);
        std::lock_guard<std::mutex> lock(mu_);
        // Compares identifiers, so several copies of one configuration all match. The empty check
        // keeps an unsaved copy from matching a notification with an empty identifier.
        return id != nullptr && !record_.identifier.empty() && *id == record_.identifier;
    }

private:
    // The stored record behind this copy (store locked by the caller).
    FakeRecord *stored() const {
        std::string id;
        {
            std::lock_guard<std::mutex> lock(mu_);
            id = record_.identifier;
        }
        // The result is for use under the caller's store lock. It is null both for a copy never
        // saved and for one whose record was removed.
        return id.empty() ? nullptr : store_->find(id);
    }

    // Writes the copy to the store, or returns the error and leaves both as they were.
    std::optional<NEError> store() {
        std::lock_guard<std::mutex> store_lock(store_->mu);
        std::lock_guard<std::mutex> lock(mu_);
        if (!protocol_ || protocol_->server_address.empty()) {
            return NEError::vpn(NEVPNError::kConfigurationInvalid, "no server address");
        }
        FakeRecord saved = record_;
        // Edits went to protocol_, so the protocol in record_ may be out of date.
        saved.protocol = *protocol_;
        if (saved.identifier.empty()) {
            saved.identifier = "FAKE-" + std::to_string(store_->next_id++);
            store_->records.push_back(saved);
        } else if (FakeRecord *stored = store_->find(saved.identifier)) {
            // The connection's status is the service's, not the copy's.
            saved.status = stored->status;
            *stored = saved;
        } else {
            return NEError::vpn(NEVPNError::kConfigurationStale, "removed");
        }
        // Saving FAKE-2 enabled turns FAKE-1 off in the store, but copies of FAKE-1 show this only
        // after a load. Saving a disabled one leaves the others alone.
        if (saved.enabled) {
            for (FakeRecord &r : store_->records) {
                r.enabled = r.identifier == saved.identifier;
            }
        }
        // Gives the copy its new identifier; without it a second save would add another record
        // instead of updating the first.
        record_ = saved;
        return std::nullopt;
    }

    std::shared_ptr<FakeTunnelManagers::Store> store_;
    std::shared_ptr<FakeTunnelManagers> owner_;
    mutable std::mutex mu_;
    FakeRecord record_;
    std::shared_ptr<ios::NETunnelProviderProtocol> protocol_;
};

}  // namespace

FakeTunnelManagers::FakeTunnelManagers(Tag) : store_(std::make_shared<Store>()) {}

// The way to get a fake: create and loadAllFromPreferences call shared_from_this, which needs a
// shared_ptr owner. The constructor is public for make_shared, but Tag is private.
std::shared_ptr<FakeTunnelManagers> FakeTunnelManagers::make() {
    return std::make_shared<FakeTunnelManagers>(Tag{});
}

TunnelManagerPtr FakeTunnelManagers::create() {
    return std::make_shared<FakeTunnelManager>(store_, shared_from_this(), FakeRecord{});
}

void FakeTunnelManagers::loadAllFromPreferences(LoadAllCompletion completion) {
    const FakeFault fault = loadAllFault;
    std::vector<FakeRecord> copies;
    {
        std::lock_guard<std::mutex> lock(store_->mu);
        ++store_->load_all_calls;
        // The list is fixed at the call: a configuration saved before the completion runs is not
        // in it.
        copies = store_->records;
    }
    if (fault.silent) {
        return;
    }
    std::vector<TunnelManagerPtr> list;
    if (!fault.error) {
        for (FakeRecord &r : copies) {
            list.push_back(
                std::make_shared<FakeTunnelManager>(store_, shared_from_this(), std::move(r)));
        }
    }
    // With an error the list is empty. The lambda is mutable so that the list can be moved out to
    // the completion.
    store_->answer([completion = std::move(completion), list = std::move(list),
                    error = fault.error]() mutable { completion(std::move(list), error); });
}

std::vector<FakeRecord> FakeTunnelManagers::records() const {
    std::lock_guard<std::mutex> lock(store_->mu);
    return store_->records;
}

// Skips the rules of store(): a record without a protocol, or a second enabled one, goes in as
// given. Only a missing identifier is filled in.
void FakeTunnelManagers::add(FakeRecord record) {
    std::lock_guard<std::mutex> lock(store_->mu);
    if (record.identifier.empty()) {
        record.identifier = "FAKE-" + std::to_string(store_->next_id++);
    }
    store_->records.push_back(std::move(record));
}

void FakeTunnelManagers::setResponder(Responder responder) {
    std::lock_guard<std::mutex> lock(store_->mu);
    store_->responder = std::move(responder);
}

// An unknown identifier changes and posts nothing, whereas setting the status it already has still
// posts.
void FakeTunnelManagers::setStatus(const std::string &identifier, ios::NEVPNStatus status) {
    std::lock_guard<std::mutex> lock(store_->mu);
    if (FakeRecord *r = store_->find(identifier)) {
        store_->moveTo(*r, status);
    }
}

void FakeTunnelManagers::endTunnel(const std::string &identifier, ios::NEError error) {
    std::lock_guard<std::mutex> lock(store_->mu);
    if (FakeRecord *r = store_->find(identifier)) {
        // The move has to come first, as it erases the stored error. An observer cannot get in
        // between, since lastDisconnectError waits for the lock held here.
        store_->moveTo(*r, ios::NEVPNStatus::kDisconnected);
        store_->disconnect_errors[identifier] = std::move(error);
    }
}

void FakeTunnelManagers::postRawStatus(const std::string &identifier, int64_t number) {
    std::lock_guard<std::mutex> lock(store_->mu);
    store_->post(identifier, number);
}

std::vector<FakeStart> FakeTunnelManagers::starts() const {
    std::lock_guard<std::mutex> lock(store_->mu);
    return store_->starts;
}

std::vector<std::string> FakeTunnelManagers::stops() const {
    std::lock_guard<std::mutex> lock(store_->mu);
    return store_->stops;
}

std::vector<FakeMessage> FakeTunnelManagers::messages() const {
    std::lock_guard<std::mutex> lock(store_->mu);
    return store_->messages;
}

// The queue is serial, so the signal runs after what was queued before it. If a completion then
// starts another save, that answer lands behind the signal and needs a second drain. Do not call
// this from a completion, which would hold up the very queue it waits for.
void FakeTunnelManagers::drain() const {
    ios::Semaphore done;
    store_->answer([&done] { done.signal(); });
    done.wait_for(std::chrono::seconds(60));
}

int FakeTunnelManagers::loadAllCalls() const {
    std::lock_guard<std::mutex> lock(store_->mu);
    return store_->load_all_calls;
}

int FakeTunnelManagers::saveCalls() const {
    std::lock_guard<std::mutex> lock(store_->mu);
    return store_->save_calls;
}

int FakeTunnelManagers::removeCalls() const {
    std::lock_guard<std::mutex> lock(store_->mu);
    return store_->remove_calls;
}

}  // namespace pelk::app::test
