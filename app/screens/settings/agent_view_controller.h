// AgentViewController: the proxy form. A column of labelled rows, one per
// row title, the first showing the stored proxy and opening the proxy list;
// the save button pops the screen. The list of row titles is empty, so the
// form shows no rows and stores nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/services/screen_foundation.h"
#include "ios_layer/uikit/control.h"
#include "ios_layer/uikit/text_field.h"
#include "ios_layer/uikit/view.h"

namespace pelk::app {

class AgentViewController : public BaseViewController {
public:
    const std::vector<std::shared_ptr<ui::TextField>> &vpnConfigArray() const {
        return vpnConfigArray_;
    }
    const std::shared_ptr<ui::ScrollView> &scoView() const { return scoView_; }
    const std::shared_ptr<ui::Label> &label() const { return label_; }
    // The save button: pops the screen, stores nothing.
    void saveConfigAction();
    // Opens the proxy list.
    void popAction();

protected:
    void view_did_load() override;

private:
    void creatAgentSubViews();
    void createNavigationItem();

    std::shared_ptr<ui::Label> label_;
    std::shared_ptr<ui::ScrollView> scoView_;
    std::shared_ptr<ui::Button> saveButton_;
    std::vector<std::shared_ptr<ui::TextField>> vpnConfigArray_;
};

}  // namespace pelk::app
