#include "app/screens/connection/fuzz/main_screen_fuzz_entry.h"

#include <span>

#include "app/screens/connection/network_access_probe.h"
#include "extension/shared/keychain_manager.h"
#include "ios_layer/foundation/keyed_archive.h"

namespace pelk::app::main_screen_fuzz {
namespace {

std::vector<uint8_t> archive(const ios::Value &value) {
    const std::optional<ios::Data> bytes = ios::keyed_archive(value, nullptr);
    return bytes ? std::vector<uint8_t>(bytes->begin(), bytes->end()) : std::vector<uint8_t>();
}

ios::Value record(const std::string &type, std::optional<std::string> result,
                  std::optional<ios::Value> content) {
    ios::Dictionary d{{"source", ios::Value("appex")}, {"type", ios::Value(type)}};
    if (result) {
        d["result"] = ios::Value(*result);
    }
    if (content) {
        d["content"] = *content;
    }
    return ios::Value(d);
}

std::vector<uint8_t> text(std::string_view s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

bool isDigits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return !s.empty();
}

// The first look's row as the record says it should be.
std::optional<ResultRow> expectedFirstRow(const ios::Dictionary &r, uint32_t code) {
    if (code == kFirstConnectFailed) {
        return ResultRow::kFirstConnectFailed;
    }
    const ios::Dictionary *content = ios::dictionary_for_key(r, "content");
    const std::string *type = content ? ios::string_for_key(*content, "CauthType") : nullptr;
    if (type == nullptr) {
        return ResultRow::kNoAuthType;
    }
    return *type == "0" ? std::nullopt : std::optional<ResultRow>(ResultRow::kOtherLoginMethod);
}

// The failed first connect's text as the record says it should be: with a
// refused certificate one of the certificate's; else, with a cause the app
// knows under "ConnectFailure", that cause's; else none.
bool failureKeyHolds(const ios::Dictionary &r, const char *key) {
    const ios::Dictionary *content = ios::dictionary_for_key(r, "content");
    if (content == nullptr) {
        return key == nullptr;
    }
    if (ios::string_for_key(*content, "CertRefused") == nullptr) {
        const std::string *cause = ios::string_for_key(*content, "ConnectFailure");
        const bool known = cause != nullptr && (*cause == "noNetwork" || *cause == "ipv4Needed" ||
                                                *cause == "refused" || *cause == "noAnswer" ||
                                                *cause == "nameNotFound");
        return known
                   ? key != nullptr && std::string_view(key).starts_with("PREF_MSGCODE_FIRSTCONN_")
                   : key == nullptr;
    }
    return key != nullptr && std::string_view(key).starts_with(kFirstConnectCertKey);
}

bool pageHolds(std::string_view page, const std::optional<ProbeTarget> &target) {
    if (!target) {
        return true;
    }
    const int port =
        isDigits(target->port) && target->port.size() <= 5 ? std::stoi(target->port) : 0;
    return (page.starts_with("https://") || page.starts_with("http://")) && !target->host.empty() &&
           target->host.size() <= 253 && port >= 1 && port <= 65535 &&
           page.find(target->host) != std::string_view::npos;
}

}  // namespace

std::vector<Seed> good_inputs() {
    const ios::Value auth0(ios::Dictionary{{"CauthType", ios::Value("0")}});
    const ios::Value auth1(ios::Dictionary{{"CauthType", ios::Value("1")}});
    return {
        {"first_connect_failed.bplist", archive(record("firstConnect", "65537", std::nullopt))},
        {"first_connect_password.bplist", archive(record("firstConnect", "0", auth0))},
        {"first_connect_other.bplist", archive(record("firstConnect", "0", auth1))},
        {"first_connect_no_type.bplist",
         archive(record("firstConnect", std::nullopt, ios::Value(ios::Dictionary{})))},
        {"first_connect_cert_refused.bplist",
         archive(record("firstConnect", "65537",
                        ios::Value(ios::Dictionary{
                            {"CertRefused", ios::Value("certificate is not yet valid")}})))},
        {"first_connect_no_network.bplist",
         archive(record("firstConnect", "65537",
                        ios::Value(ios::Dictionary{{"ConnectFailure", ios::Value("noNetwork")}})))},
        {"first_connect_no_answer.bplist",
         archive(record("firstConnect", "65537",
                        ios::Value(ios::Dictionary{{"ConnectFailure", ios::Value("noAnswer")}})))},
        {"first_connect_name_not_found.bplist",
         archive(
             record("firstConnect", "65537",
                    ios::Value(ios::Dictionary{{"ConnectFailure", ios::Value("nameNotFound")}})))},
        {"auth_wrong_password.bplist", archive(record("auth", "196612", std::nullopt))},
        {"cnem_reconnect_failed.bplist", archive(record("cnem", "720898", std::nullopt))},
        {"cnem_forced_offline.bplist", archive(record("cnem", "720896", std::nullopt))},
        {"cnem_no_address.bplist", archive(record("cnem", "720900", std::nullopt))},
        {"cnem_udp_stopped.bplist", archive(record("cnem", "458754", std::nullopt))},
        {"cnem_tunnel_failed.bplist", archive(record("cnem", "458753", std::nullopt))},
        {"cnem_settings_refused.bplist",
         archive(record(
             "cnem", "458753",
             ios::Value(ios::Dictionary{{"SettingsRefused", ios::Value("hostNetworkInUse")}})))},
        {"notification_row.bplist",
         archive(ios::Value(ios::Dictionary{{"text", ios::Value("3")}}))},
        {"probe_page.txt", text("https://198.18.0.1:8443/index.html")},
        {"probe_page_v6.txt", text("http://[::1]/")},
    };
}

Outcome one_input(const uint8_t *data, size_t size) {
    Outcome out;
    const std::string_view page(reinterpret_cast<const char *>(data), size);
    const std::optional<ProbeTarget> target = probeTarget(page);
    out.page = target.has_value();
    const bool pageOk = pageHolds(page, target);

    const std::optional<ios::Value> object = ext::KeyChainManager::unarchiveItem(
        ext::kTransBridgeForUIKey, std::span<const uint8_t>(data, size));
    const ios::Dictionary *r = object ? object->as_dictionary() : nullptr;
    if (r == nullptr) {
        out.event = connectedEventRow(object);
        out.consistent = pageOk && !out.event && !connectedEventRow(object, true) &&
                         tunnelUpAfter(object, true) && !tunnelUpAfter(object, false);
        return out;
    }
    out.record = true;
    const uint32_t code = recordResult(*r);
    out.firstConnect = firstConnectRow(*r);
    const char *failureKey = firstConnectFailureKey(*r);
    out.failureKey = failureKey != nullptr ? failureKey : "";
    out.event = connectedEventRow(object);
    const ResultRow auth = authFailureRow(code);
    (void)notificationRow(*r);
    const std::string *type = ios::string_for_key(*r, "type");
    const bool cnem = type != nullptr && *type == "cnem";
    const bool eventOk = out.event ? cnem && resultAlertRow(*out.event).row == *out.event &&
                                         (code == kReconnectFailed || code == kForcedOffline ||
                                          code == kAddressAssignmentFailed)
                                   : !cnem || (code != kReconnectFailed && code != kForcedOffline &&
                                               code != kAddressAssignmentFailed);
    // With the tunnel up, a stopped UDP tunnel and a failed tunnel are
    // events too (the latter told as settings refused when its content says
    // so, else as the address taken back); the record of a connection on its
    // way up takes the tunnel down.
    const std::optional<ResultRow> upEvent = connectedEventRow(object, true);
    const ios::Dictionary *content = ios::dictionary_for_key(*r, "content");
    const bool refused =
        content != nullptr && ios::string_for_key(*content, "SettingsRefused") != nullptr;
    bool upEventOk = upEvent == out.event;
    if (cnem && code == kUdpTunnelFailed) {
        upEventOk = upEvent == ResultRow::kUdpStopped;
    } else if (cnem && code == kTunnelFailedResult) {
        upEventOk = upEvent == (refused ? ResultRow::kTunnelFailed : ResultRow::kAddressFailed);
    }
    const bool making =
        type != nullptr && (*type == "firstConnect" || *type == "linkSel" || *type == "auth");
    const bool upOk = tunnelUpAfter(object, true) == !making &&
                      tunnelUpAfter(object, false) == (cnem && code == kTunnelUpResult);
    const bool authOk = resultAlertRow(auth).row == auth &&
                        (auth == ResultRow::kPasswordExpired || auth == ResultRow::kWrongPassword ||
                         auth == ResultRow::kLoginFailed);
    out.consistent = pageOk && eventOk && upEventOk && upOk && authOk &&
                     out.firstConnect == expectedFirstRow(*r, code) &&
                     failureKeyHolds(*r, failureKey);
    return out;
}

}  // namespace pelk::app::main_screen_fuzz
