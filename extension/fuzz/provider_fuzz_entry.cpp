#include <cstring>
#include <span>
#include <string_view>

#include "extension/fuzz/provider_fuzz_entries.h"
#include "extension/request_records.h"
#include "extension/results_bridge.h"
#include "extension/shared/keychain_manager.h"
#include "extension/start_options.h"
#include "ios_layer/foundation/keyed_archive.h"
#include "ios_layer/foundation/value_json.h"

namespace pelk::ext::fuzz {

namespace {

// A text field holds its text, a zero, and zeros up to its end.
template <size_t N>
bool FieldSound(const char (&field)[N]) {
    const size_t len = strnlen(field, N);
    if (len == N) {
        return false;
    }
    for (size_t i = len; i < N; ++i) {
        if (field[i] != 0) {
            return false;
        }
    }
    return true;
}

bool RecordsSound(const ios::Dictionary &profile) {
    const SslFirstConnInfo first = BuildFirstConnInfo(profile);
    bool sound = FieldSound(first.gatewayAddress) && first.siteList.siteCount == 1 &&
                 FieldSound(first.siteList.sites[0].address);
    for (uint32_t i = 1; i < FIRSTCONN_SITE_MAX; ++i) {
        sound = sound && FieldSound(first.siteList.sites[i].address) &&
                first.siteList.sites[i].port == 0;
    }
    const SslLinkSelConnInfo link = BuildLinkSelConnInfo(profile);
    sound = sound && FieldSound(link.serverAddress);
    const std::string gateway = LoginGatewayAddress(profile);
    const SslLogInInfo login = BuildLogInInfo(gateway, ProfileText(profile, kUserNameKey),
                                              ProfileText(profile, kPassWordKey));
    sound = sound && FieldSound(login.plugInInfo) && FieldSound(login.gatewayAddress) &&
            FieldSound(login.userName) && FieldSound(login.password) &&
            FieldSound(login.reserved1) && FieldSound(login.reserved2) && login.plugInInfo[0] == 0;
    (void)BuildStartNemInfo(profile);
    return sound;
}

}  // namespace

ProviderOutcome start_options_one_input(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::optional<ios::Value> value = ios::value_from_json(text);
    if (!value || value->as_dictionary() == nullptr) {
        return {false, true};
    }
    const ios::Dictionary &options = *value->as_dictionary();
    switch (ClassifyStartOptions(options)) {
        case StartKind::kLogOnly:
            return {true, true};
        case StartKind::kApp:
            return {true, RecordsSound(options)};
        case StartKind::kSystem: {
            // The same text as a stored profile list of one entry.
            std::optional<ios::Value> stored = ios::Value(ios::Array{*value});
            std::optional<ios::Dictionary> found =
                FindStoredProfile(stored, ProfileText(options, kConnectionNameKey));
            bool sound = true;
            if (found) {
                sound = RecordsSound(*found);
                sound = sound &&
                        ClearStoredAutoReconnect(stored, ProfileText(options, kConnectionNameKey));
            }
            return {true, sound};
        }
    }
    return {false, true};
}

ProviderOutcome bridge_record_one_input(const uint8_t *data, size_t size) {
    std::optional<ios::Value> item =
        KeyChainManager::unarchiveItem(kTransBridgeForAppexKey, std::span(data, size));
    if (!item) {
        return {false, true};
    }
    bool accepted = ParseUIAuthRequest(*item).has_value();
    bool consistent = true;
    if (const ios::Dictionary *d = item->as_dictionary()) {
        if (std::optional<OCResult> result = ParseOCResult(*d)) {
            accepted = true;
            if (std::optional<ios::Dictionary> record = AppEXResultFor(*result)) {
                // The record the app reads always names its source and type.
                consistent = ios::string_for_key(*record, "source") != nullptr &&
                             ios::string_for_key(*record, "type") != nullptr;
            }
        }
    }
    return {accepted, consistent};
}

namespace {

std::vector<uint8_t> Bytes(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> Archive(const ios::Dictionary &d) {
    return ios::keyed_archive(ios::Value(d)).value_or(std::vector<uint8_t>{});
}

}  // namespace

Seeds start_options_seeds() {
    return {
        {"app_profile.json",
         Bytes(R"({"connectionName":"office","connectionType":"SSL","userName":"alice",)"
               R"("passWord":"00112233445566778899AABBCCDDEEFF0011223344556677",)"
               R"("serverAddress":"198.18.0.1","serverPort":"443","transferMode":"1",)"
               R"("autoReconnect":"1","isSecurity":"0"})")},
        {"system_profile.json",
         Bytes(R"({"connectionName2":"office","serverAddress":"198.18.0.1","serverPort":443,)"
               R"("isSecurity":1,"autoReconnect":"0"})")},
        {"get_log.json", Bytes(R"({"action":"getLog"})")},
        {"link_selected.json",
         Bytes(R"({"connectionName":"o","serverAddress":"gw.example.test","serverPort":"8443",)"
               R"("linkSelServerAddress":"198.18.0.2","linkSelServerPort":"10443",)"
               R"("transferMode":"2","isSecurity":"1"})")},
    };
}

Seeds bridge_record_seeds() {
    const ios::Dictionary credentials{{"username", ios::Value("alice")},
                                      {"password", ios::Value("00112233445566778899AABBCCDDEEFF")}};
    return {
        {"ui_auth_request.bplist", Archive({{"source", ios::Value("ui")},
                                            {"type", ios::Value("auth")},
                                            {"content", ios::Value(credentials)}})},
        {"ui_auth_without_content.bplist",
         Archive({{"source", ios::Value("ui")}, {"type", ios::Value("auth")}})},
        {"first_connect_result.bplist",
         Archive({{"func", ios::Value("firstConnect_result")},
                  {"result", ios::Value("65536")},
                  {"content",
                   ios::Value(ios::Dictionary{{"CauthType", ios::Value("0")},
                                              {"GatewayListIP", ios::Value("198.18.0.1")}})}})},
        {"link_sel_result.bplist",
         Archive({{"func", ios::Value("linkSelResult")},
                  {"result", ios::Value("65540")},
                  {"content", ios::Value(ios::Dictionary{{"GatewayIP", ios::Value("198.18.0.2")},
                                                         {"LinkSelectPort", ios::Value("443")},
                                                         {"LinkSelectRet", ios::Value("0")}})}})},
        {"cnem_result.bplist",
         Archive({{"func", ios::Value("cnem_start_result")}, {"result", ios::Value("720896")}})},
    };
}

}  // namespace pelk::ext::fuzz
