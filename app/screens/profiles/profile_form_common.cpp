#include "app/screens/profiles/profile_form_common.h"

#include <memory>

#include "app/services/localized_text.h"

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

}  // namespace pelk::app
