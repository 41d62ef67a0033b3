#include "app/screens/profiles/profile_form_common.h"

#include <memory>
#include <string>
#include <utility>

#include "app/services/localized_text.h"
#include "app/services/vpn_manager.h"
#include "ios_layer/foundation/dispatch.h"

namespace pelk::app {

std::string rowIdentifier(ui::IndexPath path) {
    return std::to_string(path.section) + std::to_string(path.row);
}

void presentMessageAlert(ui::ViewController &screen, const std::string &message) {
    auto alert =
        std::make_shared<ui::AlertController>(std::nullopt, message, ui::AlertStyle::kAlert);
    alert->add_action(
        {localized_text("UI_CHANGEPWD_PUSHBUTTON_OK"), ui::AlertActionStyle::kDefault, {}});
    screen.present(alert, true);
}

std::string addressProblemText(std::string_view address, AddressProblem problem) {
    const auto filled = [](const char *key, std::string_view mark, std::string_view value) {
        std::string text = localized_text(key);
        if (const size_t at = text.find(mark); at != std::string::npos) {
            text.replace(at, mark.size(), value);
        }
        return text;
    };
    const std::string_view part = addressPart(address, problem);
    switch (problem) {
        case AddressProblem::kScheme:
            return filled("UI_ADDRESS_HAS_SCHEME", "{scheme}", part);
        case AddressProblem::kBrokenScheme:
            return filled("UI_ADDRESS_BROKEN_SCHEME", "{scheme}", part);
        case AddressProblem::kPort:
            return filled("UI_ADDRESS_HAS_PORT", "{port}", part);
        case AddressProblem::kPortWithPath:
            return filled("UI_ADDRESS_PORT_WITH_PATH", "{port}", part);
        case AddressProblem::kSpaceSeparatedPort:
            return filled("UI_ADDRESS_SPACE_PORT", "{port}", part);
        case AddressProblem::kPath:
            return filled("UI_ADDRESS_HAS_PATH", "{path}", part);
        case AddressProblem::kTrailingDot:
            return localized_text("UI_ADDRESS_TRAILING_DOT");
        case AddressProblem::kIpv6:
            return localized_text("UI_ADDRESS_IPV6");
        case AddressProblem::kNone:
        case AddressProblem::kInvalid:
            break;
    }
    return localized_text("UI_PROXYSETTING_IP_TIP");
}

void presentSaveQuestion(ui::ViewController &screen, std::function<void()> save,
                         std::function<void()> leave) {
    auto alert = std::make_shared<ui::AlertController>(
        std::nullopt, localized_text("UI_SURE_SAVECONFIG"), ui::AlertStyle::kAlert);
    alert->add_action({localized_text("UI_YES"), ui::AlertActionStyle::kDefault, std::move(save)});
    alert->add_action({localized_text("UI_NO"), ui::AlertActionStyle::kDefault, std::move(leave)});
    screen.present(alert, true);
}

void presentSaveFailure(ui::ViewController &screen, std::function<void()> shown) {
    std::weak_ptr<ui::ViewController> weak = screen.weak_as<ui::ViewController>();
    VPNManager::shareInstance()->tunnelManagers()->loadAllFromPreferences(
        [weak, shown = std::move(shown)](std::vector<TunnelManagerPtr>,
                                         std::optional<ios::NEError> error) {
            const char *key = !error || !error->service_unreachable() ? "UI_SAVE_FAILE"
                              : error->folder_forbidden() ? "UI_SAVE_FAILE_FOLDER_FORBIDDEN"
                              : error->service_refused()  ? "UI_SAVE_FAILE_SERVICE_REFUSES_USER"
                                                          : "UI_SAVE_FAILE_NO_SERVICE";
            std::string message = localized_text(key);
            if (error) {
                message = withForbiddenFolder(std::move(message), *error);
            }
            ios::dispatch_async(ios::main_queue(), [weak, message = std::move(message), shown] {
                if (auto self = weak.lock()) {
                    presentMessageAlert(*self, message);
                }
                if (shown) {
                    shown();
                }
            });
        });
}

}  // namespace pelk::app
