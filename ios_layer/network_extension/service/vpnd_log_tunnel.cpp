// The service's tunnels started for logs alone (start option "action" =
// "getLog"): a fault report's way to the extension's log files when no
// tunnel runs. Such a tunnel has no login and no settings, so it is nobody's
// connection: it belongs to the apps that asked for it, one or more. They
// alone see its status and talk to it; every other app sees its
// configuration disconnected, so that none shows it as the person's tunnel
// nor stops it. It lasts until the last of them lets it go (its stop, or its
// connection gone), or until the person's own start needs the service.
//
// An app's stop of a configuration it started for logs is that app letting
// go, never more: the service keeps each app's start for logs until that
// stop comes, so that a stop sent just after another app's start of the
// person's own has taken the configuration over ends nothing of the
// person's.
#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/network_extension/service/vpnd_service.h"

namespace pelk::ios::ne {

bool Service::sees_session(uint64_t client) const {
    return !session_for_logs_ || log_holders_.count(client) != 0;
}

void Service::start_for_logs(Client &client, uint32_t request, const ConfigurationRecord &config,
                             std::optional<Json> options) {
    const std::string &id = config.identifier;
    auto refuse = [&](const std::string &why) {
        foundation_log(LogLevel::kNotice, "pelkvpnd: %s: start of %s for its logs refused: %s",
                       client.conn->label().c_str(), log_escaped(id).c_str(), why.c_str());
        reply_error(client, request, NEError::vpn(NEVPNError::kConnectionFailed, why));
    };
    if (session_ && session_->active()) {
        // Another tunnel, the person's above all, is never ended for logs;
        // its own extension answers for them.
        if (!session_for_logs_ || session_->identifier() != id) {
            return refuse("another tunnel runs");
        }
        log_holders_.insert(client.id);
        log_starts_[client.id] = id;
        // Until now this app saw the configuration disconnected.
        send_status(client, id, session_->status());
        return reply(client, request);
    }
    if (session_) {
        // One is ending: the start waits for it, together with the other
        // apps' starts for logs of the configuration; it never takes the
        // place of a start of the person's.
        if (pending_start_ && (!pending_start_->for_logs || pending_start_->identifier != id)) {
            return refuse("another tunnel waits to start");
        }
        if (!pending_start_) {
            pending_start_ = PendingStart{id, std::move(options), true, {}};
        }
        pending_start_->asked_by.insert(client.id);
        log_starts_[client.id] = id;
        return reply(client, request);
    }
    if (std::optional<NEError> error = launch(config, options, std::set<uint64_t>{client.id})) {
        return reply_error(client, request, *error);
    }
    log_starts_[client.id] = id;
    reply(client, request);
}

bool Service::release_for_logs(uint64_t client, const std::string &identifier) {
    const auto start = log_starts_.find(client);
    if (start == log_starts_.end() || start->second != identifier) {
        return false;
    }
    log_starts_.erase(start);
    if (pending_start_ && pending_start_->for_logs && pending_start_->identifier == identifier) {
        pending_start_->asked_by.erase(client);
        if (pending_start_->asked_by.empty()) {
            pending_start_.reset();
        }
    }
    if (!session_ || !session_for_logs_ || session_->identifier() != identifier ||
        log_holders_.erase(client) == 0) {
        return true;
    }
    // To this app the configuration is disconnected from now on, or
    // connecting when a start of the person's waits for this tunnel's end.
    if (Client *c = waiting_client(client)) {
        send_status(*c, identifier, status_of(client, identifier));
    }
    if (log_holders_.empty()) {
        foundation_log(LogLevel::kNotice,
                       "pelkvpnd: no app holds the tunnel of %s started for logs: stopping it",
                       log_escaped(identifier).c_str());
        session_->stop(NEProviderStopReason::kUserInitiated);
    }
    return true;
}

void Service::forget_start_for_logs(uint64_t client, const std::string &identifier) {
    const auto start = log_starts_.find(client);
    if (start != log_starts_.end() && start->second == identifier) {
        log_starts_.erase(start);
    }
}

void Service::end_starts_for_logs_of(uint64_t id) {
    log_starts_.erase(id);
    if (pending_start_ && pending_start_->for_logs) {
        pending_start_->asked_by.erase(id);
        if (pending_start_->asked_by.empty()) {
            pending_start_.reset();
        }
    }
    if (!session_ || !session_for_logs_ || log_holders_.erase(id) == 0 || !log_holders_.empty() ||
        !session_->active()) {
        return;
    }
    foundation_log(LogLevel::kNotice,
                   "pelkvpnd: the last app that started the tunnel of %s for its logs has gone: "
                   "stopping it",
                   log_escaped(session_->identifier()).c_str());
    session_->stop(NEProviderStopReason::kUserInitiated);
}

void Service::stop_as_seen_by(uint64_t client, const std::string &identifier) {
    if (session_ && session_->identifier() == identifier && sees_session(client)) {
        session_->stop(NEProviderStopReason::kUserInitiated);
    }
    if (pending_start_ && pending_start_->identifier == identifier &&
        (!pending_start_->for_logs || pending_start_->asked_by.count(client) != 0)) {
        drop_waiting_start();
    }
}

}  // namespace pelk::ios::ne
