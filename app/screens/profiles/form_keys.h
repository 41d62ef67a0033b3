// The form keys: user-defaults entries that carry the pending choices of the
// profile forms between their screens and the one-choice lists, and the
// notifications by which the forms tell the main screen what they did. All
// values are strings in the standard user defaults.
//
//   DefaultType      tunnel-mode text chosen for a new profile
//   ProtString       port text of the new-profile form, kept while a list
//                    covers the form
//   VPNType          "SSL"
//   AgentType        proxy text (the proxy list has no rows)
//   LanguageType     "中文简体" or "English"
//   DefaultEditType  tunnel-mode text chosen for an existing profile
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelk::app {

inline constexpr std::string_view kDefaultTypeKey = "DefaultType";
inline constexpr std::string_view kProtStringKey = "ProtString";
inline constexpr std::string_view kVPNTypeKey = "VPNType";
inline constexpr std::string_view kAgentTypeKey = "AgentType";
inline constexpr std::string_view kLanguageTypeKey = "LanguageType";
inline constexpr std::string_view kDefaultEditTypeKey = "DefaultEditType";
// The language keys the language list writes beside LanguageType.
inline constexpr std::string_view kBoolIsSelectUILanguageKey = "boolIsSelectUILanguage";

// The rows of the lists that are no looked-up texts.
inline constexpr std::string_view kSSLType = "SSL";
inline constexpr std::string_view kChineseLanguageRow = "中文简体";
inline constexpr std::string_view kEnglishLanguageRow = "English";
inline constexpr std::string_view kSystemProxyRow = "使用系统代理";

// Notifications posted on the main queue with no object.
inline constexpr std::string_view kAddNewSuccessNotification = "addNewSuccess";
inline constexpr std::string_view kVpnModifySuccessNotification = "vpnModifySuccess";
inline constexpr std::string_view kVpnDelecteSuccessNotification = "vpnDelecteSuccess";
inline constexpr std::string_view kLogoutInformationNotification = "logoutInformation";
// The key of the profile's row (decimal text) in the user info of the
// modify and delete notifications.
inline constexpr std::string_view kNotificationRowKey = "text";

// A form key's text; nothing when unset or not text.
std::optional<std::string> formKey(std::string_view key);
void setFormKey(std::string_view key, std::string_view value);

// The three tunnel-mode texts in the current language.
std::string dependTunnelModeText();
std::string quickTunnelModeText();
std::string adaptionTunnelModeText();

// The transfer mode a tunnel-mode text stands for: the reliable text 0, the
// quick text 1, any other text (the adaptive one, or one stored in the
// other language) 2.
uint64_t transferModeOfText(std::string_view text);
// The tunnel-mode text of a transfer mode: 0 reliable, 1 quick, any other
// value adaptive.
std::string textOfTransferMode(uint64_t mode);

}  // namespace pelk::app
