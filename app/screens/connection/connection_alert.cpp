#include "app/screens/connection/connection_alert.h"

#include <memory>

#include "app/services/localized_text.h"

namespace pelk::app {

bool presentConnectionAlert(ui::ViewController &screen, std::string message,
                            std::function<void()> onOk) {
    auto alert = std::make_shared<ui::AlertController>(std::nullopt, std::move(message),
                                                       ui::AlertStyle::kAlert);
    alert->add_action(ui::AlertAction{localized_text("UI_CHANGEPWD_PUSHBUTTON_OK"),
                                      ui::AlertActionStyle::kDefault, std::move(onOk)});
    return screen.present(alert, true);
}

}  // namespace pelk::app
