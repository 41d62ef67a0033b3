/*
 * Builds the result notifications for the extension and posts them. Each is a dictionary with
 * "func", naming the result, and "result", the code as text; some add a nested "content". The
 * OCResult_ functions only build, while the lower-case functions build and hand the dictionary to
 * sendMessageToOC, the single place that posts. Nothing is kept between calls.
 */
#include "sdk/adapter/oc_result.h"

#include <string>
#include <utility>

#include "ios_layer/foundation/notification_center.h"

using pelk::ios::Dictionary;
using pelk::ios::Value;

namespace {

// "%d" of a 32-bit word, as the extension parses it: values above INT32_MAX
// read as negative, exactly as the signed conversion prints them.
Value Decimal(uint32_t v) {
    // For example 44 gives "44" and 0xFFFFFFFF gives "-1". A negative gateway delay, cast to
    // unsigned in FirstConnResultOf, thus regains its sign here.
    return Value(std::to_string(static_cast<int32_t>(v)));
}

// The func text is what tells the notifications apart, since they are all posted under one name.
Dictionary Outer(const char *func, MsgCode code) {
    return Dictionary{{"func", Value(func)}, {"result", Decimal(code)}};
}

// emplace does not replace an existing key; Outer never sets "content", so the insertion takes
// effect.
Dictionary WithContent(Dictionary outer, Dictionary content) {
    outer.emplace("content", Value(std::move(content)));
    return outer;
}

}  // namespace

// Content is present for failures too: an empty FirstConnResult still yields all the fixed keys.
Dictionary OCResult_FirstConnect(MsgCode code, const FirstConnResult &info) {
    Dictionary content{
        {"CauthType", Decimal(info.CauthType)},
        {"Verification", Decimal(info.Verification)},
        {"VersionMS", Decimal(info.VersionMS)},
        {"VersionLS", Decimal(info.VersionLS)},
        {"GatewayListIP", Value(info.GatewayListIP)},
        {"GatewayListPort", Decimal(info.GatewayListPort)},
        {"GatewayListDelay", Decimal(info.GatewayListDelay)},
        {"BestGatewayListFlag", Decimal(info.BestGatewayListFlag)},
        {"VpnclientClientName", Value(info.VpnclientClientName)},
    };
    // The two cause keys are left out when empty, so their presence alone says that a cause is
    // known. PrefResult fills at most one of them.
    if (!info.CertRefused.empty()) {
        content.emplace("CertRefused", Value(info.CertRefused));
    }
    if (!info.ConnectFailure.empty()) {
        content.emplace("ConnectFailure", Value(info.ConnectFailure));
    }
    return WithContent(Outer("firstConnect_result", code), std::move(content));
}

Dictionary OCResult_LinkSel(MsgCode code, const LinkSelResult *link) {
    Dictionary outer = Outer("linkSelResult", code);
    // A failed selection has no link to describe, so the extension must not expect "content"
    // there.
    if (link == nullptr) {
        return outer;
    }
    Dictionary content{
        {"LinkSelectRet", Decimal(link->LinkSelectRet)},
        {"GatewayIP", Value(link->GatewayIP)},
        {"LinkSelectPort", Decimal(link->LinkSelectPort)},
    };
    return WithContent(std::move(outer), std::move(content));
}

Dictionary OCResult_LogIn(MsgCode code, uint16_t alarm_notice, uint16_t alarm_time) {
    Dictionary outer = Outer("ssl_login_result", code);
    // Alarm values go out with a successful login only. They are 16 bits wide, so Decimal never
    // shows them as negative.
    if (code != MSG_LOGIN_SUCCESS) {
        return outer;
    }
    Dictionary content{
        {"PwAlarmNotice", Decimal(alarm_notice)},
        {"PwAlarmTime", Decimal(alarm_time)},
    };
    return WithContent(std::move(outer), std::move(content));
}

Dictionary OCResult_ModifyPWD(MsgCode code) {
    return Outer("ssl_ModifyPWD_result", code);
}

Dictionary OCResult_CnemStart(MsgCode code) {
    return Outer("cnem_start_result", code);
}

Dictionary OCResult_LogOut(uint32_t result) {
    return Outer("ssl_login_out", result);
}

// Takes the dictionary by value and moves it on, so callers pass a temporary and keep nothing.
void sendMessageToOC(Dictionary user_info) {
    pelk::ios::NotificationCenter::default_center().post(OC_NOTIFICATION_NAME,
                                                         std::move(user_info));
}

// This and the senders below return a constant 0, which says nothing about delivery.
uint32_t firstConnect_result(MsgCode code, const FirstConnResult &info) {
    sendMessageToOC(OCResult_FirstConnect(code, info));
    return 0;
}

uint32_t linkSelResult(MsgCode code, const LinkSelResult *link) {
    sendMessageToOC(OCResult_LinkSel(code, link));
    return 0;
}

uint32_t ssl_login_result(MsgCode code, uint16_t alarm_notice, uint16_t alarm_time) {
    sendMessageToOC(OCResult_LogIn(code, alarm_notice, alarm_time));
    return 0;
}

uint32_t ssl_ModifyPWD_result(MsgCode code) {
    sendMessageToOC(OCResult_ModifyPWD(code));
    return 0;
}

uint32_t cnem_start_result(MsgCode code) {
    sendMessageToOC(OCResult_CnemStart(code));
    return 0;
}

uint32_t ssl_login_out(uint32_t result) {
    sendMessageToOC(OCResult_LogOut(result));
    return 0;
}
