#include "app/screens/profiles/form_keys.h"

#include "app/services/localized_text.h"
#include "ios_layer/foundation/user_defaults.h"

namespace pelk::app {

namespace {

constexpr uint64_t kReliableMode = 0;
constexpr uint64_t kQuickMode = 1;
constexpr uint64_t kAdaptiveMode = 2;

}  // namespace

std::optional<std::string> formKey(std::string_view key) {
    const std::optional<ios::Value> value = ios::UserDefaults::standard().object_for_key(key);
    if (!value || value->as_string() == nullptr) {
        return std::nullopt;
    }
    return *value->as_string();
}

void setFormKey(std::string_view key, std::string_view value) {
    ios::UserDefaults::standard().set_object(key, ios::Value(value));
}

std::string dependTunnelModeText() {
    return localized_text("UI_PROFILEINFO_COMBOBOX_DEPENDTUNNELMODE");
}

std::string quickTunnelModeText() {
    return localized_text("UI_PROFILEINFO_COMBOBOX_QUICKTUNNELMODE");
}

std::string adaptionTunnelModeText() {
    return localized_text("UI_PROFILEINFO_COMBOBOX_ADAPTIONTUNNELMODE");
}

uint64_t transferModeOfText(std::string_view text) {
    if (text == dependTunnelModeText()) {
        return kReliableMode;
    }
    if (text == quickTunnelModeText()) {
        return kQuickMode;
    }
    return kAdaptiveMode;
}

std::string textOfTransferMode(uint64_t mode) {
    switch (mode) {
        case kReliableMode:
            return dependTunnelModeText();
        case kQuickMode:
            return quickTunnelModeText();
        default:
            return adaptionTunnelModeText();
    }
}

}  // namespace pelk::app
