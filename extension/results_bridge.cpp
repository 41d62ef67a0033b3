#include "extension/results_bridge.h"

#include <string>

#include "extension/shared/keychain_manager.h"
#include "extension/shared/write_log.h"
#include "ios_layer/foundation/string_values.h"
#include "sdk/adapter/oc_result.h"

namespace pelk::ext {

namespace {

constexpr std::string_view kSourceKey = "source";
constexpr std::string_view kTypeKey = "type";
constexpr std::string_view kResultKey = "result";
constexpr std::string_view kContentKey = "content";
constexpr std::string_view kFromExtension = "appex";
constexpr std::string_view kFromApp = "ui";

// Result type and whether the record carries the engine's content.
struct RecordKind {
    std::string_view func;
    std::string_view type;
    bool content;
};
constexpr RecordKind kRecordKinds[] = {
    {kFuncFirstConnect, "firstConnect", true},
    {kFuncLinkSel, "linkSel", true},
    {kFuncLogin, "auth", true},
    {kFuncCnemStart, "cnem", false},
    {kFuncModifyPwd, "modifyPassword", false},
};

const std::string *Text(const ios::Dictionary &d, std::string_view key) {
    return ios::string_for_key(d, key);
}

}  // namespace

std::optional<OCResult> ParseOCResult(const ios::Dictionary &user_info) {
    const std::string *func = Text(user_info, "func");
    if (func == nullptr) {
        PELK_WRITE_LOG(kLogLevelErr, "engine result without func dropped");
        return std::nullopt;
    }
    OCResult out;
    out.func = *func;
    if (const ios::Value *r = ios::value_for_key(user_info, kResultKey)) {
        out.result = *r;
        if (const std::string *s = r->as_string()) {
            out.code = static_cast<uint32_t>(ios::int_value(*s));
        } else if (const int64_t *n = r->as_number()) {
            out.code = static_cast<uint32_t>(*n);
        }
    }
    if (const ios::Dictionary *c = ios::dictionary_for_key(user_info, kContentKey)) {
        out.content = *c;
    }
    return out;
}

std::optional<ios::Dictionary> AppEXResultFor(const OCResult &result) {
    for (const RecordKind &kind : kRecordKinds) {
        if (kind.func != result.func) {
            continue;
        }
        ios::Dictionary record{{std::string(kSourceKey), ios::Value(kFromExtension)},
                               {std::string(kTypeKey), ios::Value(kind.type)},
                               {std::string(kResultKey), result.result}};
        if (kind.content) {
            record[std::string(kContentKey)] =
                ios::Value(result.content.value_or(ios::Dictionary{}));
        }
        return record;
    }
    return std::nullopt;
}

ios::Dictionary TunnelUpRecord(uint32_t route_mode) {
    return {
        {std::string(kSourceKey), ios::Value(kFromExtension)},
        {std::string(kTypeKey), ios::Value("cnem")},
        {std::string(kResultKey), ios::Value(std::to_string(static_cast<int32_t>(0x70000)))},
        {std::string(kContentKey), ios::Value(std::to_string(static_cast<int32_t>(route_mode)))}};
}

ios::Dictionary SettingsRefusedRecord(const ios::NEError &error) {
    const std::string cause = error.is(ios::VpnServiceError::kHostNetworkInUse)
                                  ? std::string(kSettingsRefusedNetworkInUse)
                                  : ios::describe(error);
    return {{std::string(kSourceKey), ios::Value(kFromExtension)},
            {std::string(kTypeKey), ios::Value("cnem")},
            {std::string(kResultKey),
             ios::Value(std::to_string(static_cast<int32_t>(MSG_TUNNEL_START_FAILED)))},
            {std::string(kContentKey),
             ios::Value(ios::Dictionary{{std::string(kSettingsRefusedKey), ios::Value(cause)}})}};
}

OCResult StepFailure(std::string_view func, uint32_t code) {
    OCResult out;
    out.func = std::string(func);
    out.code = code;
    out.result = ios::Value(std::to_string(static_cast<int32_t>(code)));
    return out;
}

std::optional<UIAuthRequest> ParseUIAuthRequest(const ios::Value &item) {
    const ios::Dictionary *d = item.as_dictionary();
    if (d == nullptr) {
        return std::nullopt;
    }
    const std::string *source = Text(*d, kSourceKey);
    if (source == nullptr || *source != kFromApp) {
        return std::nullopt;
    }
    UIAuthRequest request;
    if (const ios::Dictionary *c = ios::dictionary_for_key(*d, kContentKey)) {
        UIAuthCredentials creds;
        if (const std::string *u = Text(*c, "username")) {
            creds.username = *u;
        }
        if (const std::string *p = Text(*c, "password")) {
            creds.password = *p;
        }
        request.content = std::move(creds);
    }
    return request;
}

void WriteAppEXResult(const ios::Dictionary &record) {
    const OSStatus status = KeyChainManager::getInstance().save(kTransBridgeForUIKey, record);
    if (status != 0) {
        PELK_WRITE_LOG(kLogLevelErr, "write result for the app failed : %d",
                       static_cast<int>(status));
    }
}

void DeleteAppEXResult() {
    KeyChainManager::getInstance().deleteItem(kTransBridgeForUIKey);
}

void DeleteUIAuthRequest() {
    KeyChainManager::getInstance().deleteItem(kTransBridgeForAppexKey);
}

std::optional<UIAuthRequest> TakeUIAuthRequest() {
    std::optional<ios::Value> item = KeyChainManager::getInstance().load(kTransBridgeForAppexKey);
    if (!item) {
        return std::nullopt;
    }
    std::optional<UIAuthRequest> request = ParseUIAuthRequest(*item);
    if (request) {
        DeleteUIAuthRequest();
    }
    return request;
}

}  // namespace pelk::ext
