/*
 * Carries out calls on a VPN configuration object and its connection by sending request frames to
 * the service and turning the answers into object state or an NEError. A configuration is copied
 * out into a ConfigurationRecord under the lock and sent as JSON; a load copies one back in. Stop,
 * start, remove and provider messages are addressed by the identifier that a save or load put into
 * the manager, so one of those has to succeed first. Load, save and remove report through
 * completions, while start and provider messages wait for the service and return a bool. The
 * session keeps no copy of the identifier but asks its owner at every call.
 */
#include "ios_layer/network_extension/tunnel_provider_manager.h"

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/network_extension/configuration_record.h"
#include "ios_layer/network_extension/service_client.h"

namespace pelk::ios {
namespace {

using ne::ConfigurationRecord;
using ne::Frame;
using ne::Json;
using ne::MessageType;
using ne::Reply;
using ne::ServiceClient;

Frame make_frame(MessageType type, Json body = Json::object()) {
    Frame frame;
    frame.type = type;
    frame.body = std::move(body);
    return frame;
}

// The error of a preference request's answer, nullopt on success.
std::optional<NEError> preference_error(const Reply &reply) {
    // An undelivered request may carry no error of its own. Returning reply.error alone would then
    // give nullopt, which callers read as success, so a read/write failure stands in for it.
    if (!reply.delivered) {
        return reply.error
                   ? *reply.error
                   : NEError::service_unreachable_error(NEVPNError::kConfigurationReadWriteFailed);
    }
    return reply.error;
}

// Runs completion on the framework's queue.
void complete(NETunnelProviderManager::Completion completion, std::optional<NEError> error) {
    // Calling an empty std::function throws, so a caller that passed no completion is simply not
    // told.
    if (!completion) {
        return;
    }
    // Queued even when the outcome is already known, as for a save refused locally, so the
    // completion runs on the same queue in either case.
    ServiceClient::shared().callback_queue().async(
        [completion = std::move(completion), error = std::move(error)] { completion(error); });
}

}  // namespace

// ---- NETunnelProviderManager ----

std::shared_ptr<NETunnelProviderManager> NETunnelProviderManager::create() {
    // The constructor is public so that make_shared can reach it, and takes the private Tag to
    // steer callers here. Load, save and remove call shared_from_this, which needs the object to
    // be owned by a shared_ptr.
    return std::make_shared<NETunnelProviderManager>(Tag{});
}

// Copies all fields under one lock, so the identifier and generation in the record belong
// together. The protocol is copied by value: later edits through the shared object do not change a
// record already taken.
ConfigurationRecord NETunnelProviderManager::record() const {
    std::lock_guard<std::mutex> lock(mu_);
    ConfigurationRecord r;
    r.identifier = identifier_;
    r.generation = generation_;
    r.localized_description = description_;
    r.enabled = enabled_;
    if (protocol_) {
        r.protocol = *protocol_;
    }
    return r;
}

void NETunnelProviderManager::assign(const ConfigurationRecord &r) {
    std::lock_guard<std::mutex> lock(mu_);
    identifier_ = r.identifier;
    generation_ = r.generation;
    description_ = r.localized_description;
    enabled_ = r.enabled;
    // A new protocol object replaces the old one. A pointer fetched earlier from
    // protocol_configuration() is detached after a load, and edits through it no longer reach a
    // save.
    protocol_ = r.protocol ? std::make_shared<NETunnelProviderProtocol>(*r.protocol) : nullptr;
}

void NETunnelProviderManager::load_all_from_preferences(LoadAllCompletion completion) {
    ServiceClient::shared().request(make_frame(MessageType::kLoadAll), [completion](Reply reply) {
        std::vector<std::shared_ptr<NETunnelProviderManager>> managers;
        std::optional<NEError> error = preference_error(reply);
        if (!error) {
            const Json *list = ne::json_array(reply.body, "configurations");
            // A reply without a configurations list yields an empty result and no error.
            for (size_t i = 0; list != nullptr && i < list->size(); ++i) {
                std::string why;
                std::optional<ConfigurationRecord> r = ne::record_from_json((*list)[i], &why);
                // One bad entry does not fail the whole load: of three entries with the second
                // unreadable, the caller gets two managers and no error. An entry without an
                // identifier is skipped too, since no later request could name it.
                if (!r || r->identifier.empty()) {
                    foundation_log(LogLevel::kError, "VPN configuration %zu unreadable: %s", i,
                                   why.c_str());
                    continue;
                }
                // Every load makes fresh managers, so two loads give separate objects for the same
                // configuration, each with its own generation and unsaved changes.
                auto manager = create();
                manager->assign(*r);
                managers.push_back(std::move(manager));
            }
        }
        if (completion) {
            ServiceClient::shared().callback_queue().async(
                [completion, managers = std::move(managers), error = std::move(error)] {
                    completion(managers, error);
                });
        }
    });
}

void NETunnelProviderManager::load_from_preferences(Completion completion) {
    const std::string id = identifier();
    if (id.empty()) {
        // Nothing stored yet: still a request, so that an unreachable
        // service shows here as it would at the save.
        ServiceClient::shared().request(make_frame(MessageType::kHello), [completion](Reply reply) {
            complete(completion, preference_error(reply));
        });
        return;
    }
    // The handler holds a strong reference, so the manager outlives the request even if the app
    // drops its last pointer before the answer comes.
    auto self = shared_from_this();
    ServiceClient::shared().request(
        make_frame(MessageType::kLoad, {{"identifier", id}}), [self, completion](Reply reply) {
            std::optional<NEError> error = preference_error(reply);
            if (!error) {
                std::string why;
                const Json *config = ne::json_object(reply.body, "configuration");
                std::optional<ConfigurationRecord> r =
                    config != nullptr ? ne::record_from_json(*config, &why) : std::nullopt;
                if (r) {
                    // Overwrites every stored field, including changes the app has not saved yet.
                    // On any error the object keeps what it had.
                    self->assign(*r);
                } else {
                    error = NEError::vpn(NEVPNError::kConfigurationUnknown,
                                         "the stored configuration is unreadable");
                }
            }
            complete(completion, std::move(error));
        });
}

void NETunnelProviderManager::save_to_preferences(Completion completion) {
    // The checks and the request use this one snapshot, so what was checked is what is sent.
    // Setters called while the save is under way change the object but not this save.
    ConfigurationRecord r = record();
    if (!r.protocol || r.protocol->server_address.empty()) {
        complete(completion, NEError::vpn(NEVPNError::kConfigurationInvalid,
                                          "the configuration has no protocol or server address"));
        return;
    }
    // Refused here as the service would refuse it, before anything of it
    // is written as JSON.
    if (std::optional<std::string> bound = ne::configuration_out_of_bounds(r)) {
        foundation_log(LogLevel::kError, "VPN configuration not saved: %s", bound->c_str());
        complete(completion, NEError::vpn(NEVPNError::kConfigurationInvalid, *bound));
        return;
    }
    auto self = shared_from_this();
    ServiceClient::shared().request(
        make_frame(MessageType::kSave, {{"configuration", ne::record_to_json(r)}}),
        [self, completion](Reply reply) {
            std::optional<NEError> error = preference_error(reply);
            const std::string *id = ne::json_string(reply.body, "identifier");
            const std::optional<int64_t> generation = ne::json_integer(reply.body, "generation");
            // A success counts only with a valid identifier and a generation. The branch below
            // replaces nothing when the service sent an error, so its own reason reaches the
            // caller.
            if (!error && id != nullptr && ne::is_configuration_identifier(*id) && generation) {
                std::lock_guard<std::mutex> lock(self->mu_);
                // Only these two fields are taken from the answer, which leaves edits made
                // meanwhile in place. If the answer says generation 4, the next record() carries
                // 4.
                self->identifier_ = *id;
                self->generation_ = *generation;
            } else if (!error) {
                error = NEError::vpn(NEVPNError::kConfigurationUnknown,
                                     "the VPN service's answer lacks the identifier");
            }
            complete(completion, std::move(error));
        });
}

void NETunnelProviderManager::remove_from_preferences(Completion completion) {
    const std::string id = identifier();
    if (id.empty()) {
        complete(completion, NEError::vpn(NEVPNError::kConfigurationInvalid,
                                          "the configuration was never saved"));
        return;
    }
    auto self = shared_from_this();
    ServiceClient::shared().request(make_frame(MessageType::kRemove, {{"identifier", id}}),
                                    [self, completion](Reply reply) {
                                        std::optional<NEError> error = preference_error(reply);
                                        // On failure the identifier stays, so the removal can be
                                        // tried again. On success description, enabled flag and
                                        // protocol remain, and the session's status becomes
                                        // kInvalid.
                                        if (!error) {
                                            // Saving it again makes a new configuration.
                                            std::lock_guard<std::mutex> lock(self->mu_);
                                            self->identifier_.clear();
                                            self->generation_ = 0;
                                        }
                                        complete(completion, std::move(error));
                                    });
}

bool NETunnelProviderManager::is_enabled() const {
    std::lock_guard<std::mutex> lock(mu_);
    return enabled_;
}

// Changes this object alone; the service learns of it at the next save.
void NETunnelProviderManager::set_enabled(bool enabled) {
    std::lock_guard<std::mutex> lock(mu_);
    enabled_ = enabled;
}

std::string NETunnelProviderManager::localized_description() const {
    std::lock_guard<std::mutex> lock(mu_);
    return description_;
}

void NETunnelProviderManager::set_localized_description(std::string description) {
    std::lock_guard<std::mutex> lock(mu_);
    description_ = std::move(description);
}

std::shared_ptr<NETunnelProviderProtocol> NETunnelProviderManager::protocol_configuration() const {
    std::lock_guard<std::mutex> lock(mu_);
    return protocol_;
}

// Shares the caller's object instead of copying it. Null is accepted here, but a save then fails
// with kConfigurationInvalid.
void NETunnelProviderManager::set_protocol_configuration(
    std::shared_ptr<NETunnelProviderProtocol> protocol) {
    std::lock_guard<std::mutex> lock(mu_);
    protocol_ = std::move(protocol);
}

// Takes mu_, which is not recursive, so it must not be called with the lock held. The copy
// returned stays usable after a removal clears the field.
std::string NETunnelProviderManager::identifier() const {
    std::lock_guard<std::mutex> lock(mu_);
    return identifier_;
}

// ---- NETunnelProviderSession ----

std::string NETunnelProviderSession::identifier() const {
    // The session is a member of its manager and refers back to it, so it must not be used after
    // the manager is gone.
    return owner_.identifier();
}

NEVPNStatus NETunnelProviderSession::status() const {
    // Read once, so the test and the query below see the same value even if a removal completes in
    // between.
    const std::string id = identifier();
    return id.empty() ? NEVPNStatus::kInvalid : ServiceClient::shared().status(id);
}

std::optional<NEError> NETunnelProviderSession::last_disconnect_error() const {
    const std::string id = identifier();
    return id.empty() ? std::nullopt : ServiceClient::shared().last_disconnect_error(id);
}

bool NETunnelProviderSession::start_vpn_tunnel(const std::optional<Dictionary> &options,
                                               NEError *error) {
    auto fail = [&](NEError e) {
        // Logged before the error is moved into the caller's variable, which would leave nothing
        // to describe.
        foundation_log(LogLevel::kError, "VPN start refused: %s", describe(e).c_str());
        if (error != nullptr) {
            *error = std::move(e);
        }
        return false;
    };
    const std::string id = identifier();
    if (id.empty()) {
        return fail(
            NEError::vpn(NEVPNError::kConfigurationInvalid, "the configuration was never saved"));
    }
    Json body = {{"identifier", id}};
    // Without options the key is left out altogether, whereas an empty dictionary still sends it,
    // so the two cases stay distinct.
    if (options) {
        std::optional<Json> j = ne::dictionary_to_json(*options);
        if (!j) {
            return fail(
                NEError::vpn(NEVPNError::kConfigurationInvalid, "the start options nest too deep"));
        }
        body["options"] = std::move(*j);
    }
    // Blocks the calling thread until the service answers or the request fails.
    Reply reply = ServiceClient::shared().request_sync(make_frame(MessageType::kStart, body));
    if (!reply.delivered) {
        return fail(reply.error
                        ? *reply.error
                        : NEError::service_unreachable_error(NEVPNError::kConnectionFailed));
    }
    if (reply.error) {
        return fail(*reply.error);
    }
    // The service accepted the start; the tunnel need not be up yet.
    return true;
}

void NETunnelProviderSession::stop_vpn_tunnel() {
    const std::string id = identifier();
    if (id.empty()) {
        return;
    }
    // The answer is dropped, so a failed stop is not reported to the caller.
    ServiceClient::shared().request(make_frame(MessageType::kStop, {{"identifier", id}}),
                                    [](Reply) {});
}

bool NETunnelProviderSession::send_provider_message(const Data &message, NEError *error,
                                                    ResponseHandler response_handler) {
    auto fail = [&](NEError e) {
        foundation_log(LogLevel::kError, "provider message refused: %s", describe(e).c_str());
        if (error != nullptr) {
            *error = std::move(e);
        }
        return false;
    };
    const std::string id = identifier();
    if (id.empty()) {
        return fail(NEError::vpn(NEVPNError::kConnectionFailed, "no tunnel runs"));
    }
    // wantsReply tells the service whether a handler waits for the extension's answer.
    Frame frame = make_frame(MessageType::kSendMessage,
                             {{"identifier", id}, {"wantsReply", response_handler != nullptr}});
    frame.payload = message;
    // A message of exactly kMaxRequestPayload bytes still passes; one byte more is refused before
    // anything is sent.
    if (frame.payload.size() > ne::kMaxRequestPayload) {
        return fail(NEError::vpn(
            NEVPNError::kConfigurationInvalid,
            "the message is larger than " + std::to_string(ne::kMaxRequestPayload) + " bytes"));
    }
    ServiceClient::MessageHandler handler;
    // Without a response handler the client gets an empty one, not a wrapper that would call an
    // empty function.
    if (response_handler) {
        handler = [response_handler](std::optional<std::vector<uint8_t>> reply) {
            response_handler(std::move(reply));
        };
    }
    Reply reply = ServiceClient::shared().send_message(std::move(frame), std::move(handler));
    if (!reply.delivered) {
        return fail(reply.error
                        ? *reply.error
                        : NEError::service_unreachable_error(NEVPNError::kConnectionFailed));
    }
    if (reply.error) {
        return fail(*reply.error);
    }
    return true;
}

bool NETunnelProviderSession::is_sender_of(const Notification &notification) const {
    if (notification.name != NEVPNStatusDidChangeNotification) {
        return false;
    }
    const std::string *id = string_for_key(notification.user_info, kNEVPNConnectionIdentifierKey);
    const std::string mine = identifier();
    // The empty test keeps an unsaved or removed configuration from matching a notification whose
    // identifier is empty as well.
    return id != nullptr && !mine.empty() && *id == mine;
}

}  // namespace pelk::ios
