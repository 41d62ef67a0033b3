// The results bridge to the app, through two shared keychain items:
// "transBridgeForUI" carries the latest engine result to the app
// (AppEXResult: "source" "appex", "type", "result" as decimal text and, by
// type, "content"); "transBridgeForAppex" carries the credentials the login
// form enters (UIAuthRequest: "source" "ui", "type", "content" with
// "username" and "password", the password as EncryptedPasswordHex).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ios_layer/foundation/value.h"
#include "ios_layer/network_extension/ne_types.h"

namespace pelk::ext {

// Result functions of the engine's notification "sendMessageToOC".
inline constexpr std::string_view kFuncFirstConnect = "firstConnect_result";
inline constexpr std::string_view kFuncLinkSel = "linkSelResult";
inline constexpr std::string_view kFuncLogin = "ssl_login_result";
inline constexpr std::string_view kFuncCnemStart = "cnem_start_result";
inline constexpr std::string_view kFuncLoginOut = "ssl_login_out";
inline constexpr std::string_view kFuncModifyPwd = "ssl_ModifyPWD_result";

// One engine result as the notification carries it. Only what is needed is
// trusted: a result without a text "func" is no result at all, a "result"
// that is not a number reads as 0, a "content" that is not a dictionary is
// absent.
struct OCResult {
    std::string func;
    // The "result" object as it came; it goes to the app unchanged.
    ios::Value result;
    // "result" read as a number.
    uint32_t code = 0;
    std::optional<ios::Dictionary> content;
};

std::optional<OCResult> ParseOCResult(const ios::Dictionary &user_info);

// The AppEXResult of one engine result; nothing for a result the app is not
// told about ("ssl_login_out" and unknown functions).
std::optional<ios::Dictionary> AppEXResultFor(const OCResult &result);

// The tunnel-up record: type "cnem", result 0x70000, content the route mode
// as decimal text.
ios::Dictionary TunnelUpRecord(uint32_t route_mode);

// The record of tunnel settings the system refused after the login: type
// "cnem", result 0x70001 (the tunnel could not start), and a content
// dictionary whose "SettingsRefused" names the cause:
// kSettingsRefusedNetworkInUse when another VPN service's tunnel holds the
// machine's routes and resolver, else the refusal's text.
inline constexpr std::string_view kSettingsRefusedKey = "SettingsRefused";
inline constexpr std::string_view kSettingsRefusedNetworkInUse = "hostNetworkInUse";
ios::Dictionary SettingsRefusedRecord(const ios::NEError &error);

// The record in the app's item for a step whose entry failed before the
// engine could report: as the engine would have reported the failure.
OCResult StepFailure(std::string_view func, uint32_t code);

// Credentials handed over by the login form.
struct UIAuthCredentials {
    std::string username;
    // EncryptedPasswordHex; a secret.
    std::string password;
};

// A read of "transBridgeForAppex": not from the login form (absent, another
// source, unreadable): nothing. From the login form: the request, whose
// content may be missing (a request without credentials).
struct UIAuthRequest {
    std::optional<UIAuthCredentials> content;
};
std::optional<UIAuthRequest> ParseUIAuthRequest(const ios::Value &item);

// The keychain side.
void WriteAppEXResult(const ios::Dictionary &record);
void DeleteAppEXResult();
void DeleteUIAuthRequest();
// Reads the credentials item once; a request from the login form is deleted
// as soon as it has been read, so that it is used once and rests no longer.
std::optional<UIAuthRequest> TakeUIAuthRequest();

}  // namespace pelk::ext
