// ConnectionConfiguration: one VPN profile of the app, and its dictionary
// form, the entry of the shared item "vpnInfo" and the tunnel start options.
//
// The dictionary has nine keys, every value a string:
//
//   "connectionName"  the profile's unique name (also the system
//                     configuration's description and user name)
//   "connectionType"  "SSL"
//   "userName"        login name or ""
//   "passWord"        EncryptedPasswordHex of the remembered password, or ""
//   "serverAddress"   gateway address (dotted quad or host name)
//   "serverPort"      gateway port, decimal
//   "transferMode"    "0" reliable, "1" quick, "2" adaptive
//   "autoReconnect"   "0" or "1"
//   "isSecurity"      "0" or "1" (the gateway speaks GM-TLS)
//
// The six text fields may hold nothing (nil); such a field leaves its key
// out of the dictionary. The stored list is written by the app and the
// extension alike, so the reader takes any dictionary: a key whose value is
// not a string reads as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ios_layer/foundation/value.h"

namespace pelk::app {

inline constexpr const char *kConnectionNameKey = "connectionName";
inline constexpr const char *kConnectionTypeKey = "connectionType";
inline constexpr const char *kUserNameKey = "userName";
inline constexpr const char *kPassWordKey = "passWord";
inline constexpr const char *kServerAddressKey = "serverAddress";
inline constexpr const char *kServerPortKey = "serverPort";
inline constexpr const char *kTransferModeKey = "transferMode";
inline constexpr const char *kAutoReconnectKey = "autoReconnect";
inline constexpr const char *kIsSecurityKey = "isSecurity";

// Transfer modes: 0 reliable (TLS frames only), 1 quick, 2 adaptive.
inline constexpr uint64_t kTransferModeMax = 2;

class ConnectionConfiguration {
public:
    using Text = std::optional<std::string>;

    // The defaults: the six texts "", mode 0, automatic reconnect on, GM-TLS
    // off.
    ConnectionConfiguration() = default;

    bool autoReconnect() const { return autoReconnect_; }
    void setAutoReconnect(bool on) { autoReconnect_ = on; }
    bool isSecurity() const { return isSecurity_; }
    void setIsSecurity(bool on) { isSecurity_ = on; }
    const Text &userName() const { return userName_; }
    void setUserName(Text text) { userName_ = std::move(text); }
    // The remembered password as EncryptedPasswordHex.
    const Text &password() const { return password_; }
    void setPassword(Text text) { password_ = std::move(text); }
    const Text &connectionName() const { return connectionName_; }
    void setConnectionName(Text text) { connectionName_ = std::move(text); }
    const Text &connectionType() const { return connectionType_; }
    void setConnectionType(Text text) { connectionType_ = std::move(text); }
    const Text &serverAddress() const { return serverAddress_; }
    void setServerAddress(Text text) { serverAddress_ = std::move(text); }
    const Text &serverPort() const { return serverPort_; }
    void setServerPort(Text text) { serverPort_ = std::move(text); }
    uint64_t transferMode() const { return transferMode_; }
    void setTransferMode(uint64_t mode) { transferMode_ = mode; }

    // The dictionary form of config; nothing for no profile.
    static std::optional<ios::Dictionary> transConfigToDictionary(
        const ConnectionConfiguration *config);
    static ios::Dictionary transConfigToDictionary(const ConnectionConfiguration &config);

    // A profile from a dictionary: a missing text is "", a mode other than
    // exactly "0", "1" or "2" is 0, a missing switch is off (also
    // autoReconnect, whose default is on).
    static ConnectionConfiguration transDictionaryToConfig(const ios::Dictionary &dict);

    // The profile for log lines: every field, but the password only by its
    // length ("passWord = <64 characters>").
    std::string logDescription() const;

    friend bool operator==(const ConnectionConfiguration &,
                           const ConnectionConfiguration &) = default;

private:
    bool autoReconnect_ = true;
    bool isSecurity_ = false;
    Text userName_ = std::string();
    Text password_ = std::string();
    Text connectionName_ = std::string();
    Text connectionType_ = std::string();
    Text serverAddress_ = std::string();
    Text serverPort_ = std::string();
    uint64_t transferMode_ = 0;
};

// The stored value of "vpnInfo" read as profiles, in list order. Anything
// but an array reads as no profiles; entries that are not dictionaries are
// passed over.
std::vector<ConnectionConfiguration> profilesOfVpnInfo(const std::optional<ios::Value> &stored);

// The connection name of one "vpnInfo" entry; nullptr when the entry is no
// dictionary or holds no name as text.
const std::string *connectionNameOfEntry(const ios::Value &entry);

}  // namespace pelk::app
