// The control socket's commands, carried out on the tunnel side.
#include <nlohmann/json.hpp>

#include "tools/gateway/lib/tunnel_hub.h"

namespace pelk::gw {
namespace {

using nlohmann::json;

// Gives failures the same shape as successes, an object with "ok", so a client can test one field.
// dump() without an indent keeps the answer on one line.
std::string answer_error(const std::string &error) {
    return json{{"ok", false}, {"error", error}}.dump();
}

const char *verb_name(ControlVerb v) {
    switch (v) {
        case ControlVerb::kSessions:
            return "sessions";
        case ControlVerb::kKick:
            return "kick";
        case ControlVerb::kIpUnavailable:
            return "ip_unavailable";
        case ControlVerb::kDropLink:
            return "drop_link";
        case ControlVerb::kRelease:
            return "release";
        case ControlVerb::kReaddress:
            return "readdress";
        case ControlVerb::kFault:
            return "fault";
        case ControlVerb::kClearFaults:
            return "clear_faults";
        case ControlVerb::kSend:
            return "send";
        case ControlVerb::kPacket:
            return "packet";
    }
    return "?";
}

}  // namespace

// Returns true when no other connection holds the tunnel, in which case nothing was scheduled, and
// false when a different connection was told to send the kick out. The session pointer is only
// compared, never dereferenced.
bool TunnelHub::kick(const TunnelSession *session, uint32_t session_id, size_t &logins_ended) {
    std::lock_guard lock(mu_);
    // Marked and the login ended under the one lock that attach takes: a
    // reconnect attaches either before (and is handed the kick out here) or
    // after (and finds the mark).
    kicked_.insert(session_id);
    logins_ended = end_login(session_id);
    Entry *e = find(session_id);
    // True covers three cases: no entry, an entry waiting for a reconnect, and an entry served by
    // the caller's own connection.
    if (e == nullptr || !e->session || e->session.get() == session) {
        return true;
    }
    e->session->schedule(TunnelAction::kKick, 0);
    return false;
}

// The mark set by a kick stays until a check finds the account logged in again, and that check
// removes it. The call therefore changes state and is not a mere query.
bool TunnelHub::kicked(uint32_t session_id) {
    std::lock_guard lock(mu_);
    if (kicked_.count(session_id) == 0) {
        return false;
    }
    if (auth_.has_user_id(session_id)) {
        // The account logged in again: a new session of the same id.
        kicked_.erase(session_id);
        return false;
    }
    return true;
}

// Writes one log record per command, whether it was refused by the parser or carried out. The
// outcome of a command that ran is the whole JSON answer, so a failure inside run_control shows
// there and not as "rejected".
std::string TunnelHub::control(const std::string &line) {
    RequestRecord r;
    r.kind = "tunnel_control";
    std::string error;
    auto command = parse_control_command(line, error);
    if (!command) {
        r.reason = error;
        r.outcome = "rejected";
        log_.add(r);
        return answer_error(error);
    }
    r.fields["cmd"] = verb_name(command->verb);
    if (command->session) {
        r.fields["session_id"] = std::to_string(*command->session);
    }
    std::string answer = run_control(*command);
    r.outcome = answer;
    log_.add(r);
    return answer;
}

// Verbs that need their own locking are answered first and return. The rest share one loop over
// the entries under mu_, applied to the named session or, without one, to each entry.
std::string TunnelHub::run_control(const ControlCommand &c) {
    if (c.verb == ControlVerb::kSessions) {
        json list = json::array();
        // sessions() takes mu_ itself and returns copies, so the list is built without holding the
        // lock.
        for (const TunnelSessionInfo &i : sessions()) {
            list.push_back({{"session_id", i.session_id},
                            {"address", ipv4_text(i.address)},
                            {"connected", i.connected},
                            {"udp", i.udp},
                            {"tls_only", i.tls_only},
                            {"packets_from_client", i.packets_from_client},
                            {"packets_to_client", i.packets_to_client},
                            {"records_from_client", i.records_from_client},
                            {"bad_records", i.bad_records},
                            {"peer", i.peer}});
        }
        return json{{"ok", true}, {"sessions", list}}.dump();
    }
    if (c.verb == ControlVerb::kFault || c.verb == ControlVerb::kClearFaults) {
        std::lock_guard lock(mu_);
        if (c.verb == ControlVerb::kFault) {
            // The two vectors are parallel: fault_locked reads the use count at the index of the
            // fault, so they must grow and shrink together. The command must carry a fault for
            // this verb.
            runtime_faults_.push_back(*c.fault);
            runtime_fault_uses_.push_back(0);
        } else {
            runtime_faults_.clear();
            runtime_fault_uses_.clear();
        }
        // Counts the faults added at run time; those of the configuration are neither cleared nor
        // included.
        return json{{"ok", true}, {"faults", runtime_faults_.size()}}.dump();
    }
    if (c.verb == ControlVerb::kPacket) {
        bool known;
        {
            // The inner block gives mu_ back before deliver, which locks it again. An address of 0
            // means the pool had none left for this tunnel.
            std::lock_guard lock(mu_);
            Entry *e = find(*c.session);
            known = e != nullptr && e->address != 0;
        }
        if (!known) {
            return answer_error("no tunnel with session id " + std::to_string(*c.session));
        }
        // The session id was only used for the check above. deliver picks the tunnel by the
        // destination address in the packet and reports nothing back, so "ok" does not confirm a
        // delivery.
        deliver(c.packet, c.path == PacketPath::kTls   ? Path::kTls
                          : c.path == PacketPath::kUdp ? Path::kUdp
                                                       : Path::kAuto);
        return json{{"ok", true}}.dump();
    }
    size_t matched = 0;
    // Erasing inside the loop would invalidate the iterator of the range-for, so the ids are
    // collected and erased after it, still under the same lock.
    std::vector<uint32_t> released;
    std::lock_guard lock(mu_);
    for (auto &[id, e] : entries_) {
        if (c.session && *c.session != id) {
            continue;
        }
        switch (c.verb) {
            case ControlVerb::kKick:
                if (!e.session) {
                    // Between two connections (the client reconnects): the
                    // session ends now, and its reconnect is told so.
                    kicked_.insert(id);
                    (void)end_login(id);
                    break;
                }
                e.session->schedule(TunnelAction::kKick, 0);
                break;
            case ControlVerb::kIpUnavailable:
            case ControlVerb::kDropLink:
                // Skips the count below, so a command that finds only tunnels without a connection
                // is answered with an error.
                if (!e.session) {
                    continue;
                }
                e.session->schedule(c.verb == ControlVerb::kDropLink ? TunnelAction::kClose
                                                                     : TunnelAction::kIpUnavailable,
                                    0);
                break;
            case ControlVerb::kRelease:
                // The closing connection later calls detach, which finds the entry gone or held by
                // another connection and leaves it alone.
                if (e.session) {
                    e.session->schedule(TunnelAction::kClose, 0);
                }
                released.push_back(id);
                break;
            case ControlVerb::kReaddress:
                e.address = allocate_address(e.address);
                // Until the client is given the new address, from_client refuses its ordinary
                // traffic and deliver sends nothing to it except on the forced TLS path.
                e.address_given = false;
                e.dhcp_bound = false;
                break;
            case ControlVerb::kSend: {
                if (!e.session) {
                    continue;
                }
                std::vector<uint8_t> all;
                for (const ControlFrame &f : c.frames) {
                    std::vector<uint8_t> frame =
                        encode_frame(f.session_id.value_or(id), f.cmd_type, f.payload);
                    // Split sizes cut across the joined bytes, so they need the frames in one
                    // buffer even when one_record is off. Otherwise each frame is posted by
                    // itself.
                    if (c.one_record || !c.split.empty()) {
                        all.insert(all.end(), frame.begin(), frame.end());
                    } else {
                        e.session->post(Outgoing{std::move(frame), {}, {}, "control"});
                    }
                }
                // Empty when the frames were already posted one by one, or when the command had
                // none.
                if (!all.empty()) {
                    e.session->post(Outgoing{std::move(all), c.split, {}, "control"});
                }
                break;
            }
            default:
                break;
        }
        ++matched;
    }
    for (uint32_t id : released) {
        erase(id, "by the control socket");
    }
    // Reached for an unknown id, for an empty table and for tunnels that the chosen verb skipped.
    if (matched == 0) {
        return answer_error(c.session ? "no connected tunnel with session id " +
                                            std::to_string(*c.session)
                                      : "no connected tunnel");
    }
    return json{{"ok", true}, {"matched", matched}}.dump();
}

}  // namespace pelk::gw
