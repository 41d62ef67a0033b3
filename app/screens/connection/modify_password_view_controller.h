// ModifyPasswordViewController: the form in which the user changes the
// account password on the gateway while a tunnel runs. Three secure fields
// (old, new, confirmation; tags 1-3), each refusing an edit that would make
// it 128 bytes or longer, and a submit row. Submit checks the fields
// locally, sends the change to the running tunnel, and answers every result
// with an alert. On success the profile's stored password (when the form
// has a profile) is blanked, "ModifySuccessNotification" is posted, the
// navigation returns to its root, and the modal screens above the first
// presenter close (the login form's block gets "1").
//
//   section 0: old password     section 2: confirmation
//   section 1: new password     section 3: submit (ButtonCell)
//
// Return in the old or the new password goes on to the next field; Return
// in the confirmation submits, as the submit row does.
//
// Opened from the login form it is the root of its own navigation
// controller, without a profile, and a change that finds no tunnel (or no
// service) closes both forms after its alert; the profile edit form pushes it with the
// profile (newModifyPasswordViewController).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/screens/connection/tunnel_control.h"
#include "app/services/connection_configuration.h"
#include "app/services/screen_foundation.h"
#include "ios_layer/uikit/table_view.h"
#include "ios_layer/uikit/text_field.h"

namespace pelk::app {

inline constexpr std::string_view kModifySuccessNotification = "ModifySuccessNotification";

// What the return block receives when the form closes the modal screens it
// sits in: the password was changed; or the tunnel ended, so no change can
// come and the form closed without one.
inline constexpr const char *kPasswordReturnChanged = "1";
inline constexpr const char *kPasswordReturnNoTunnel = "0";

class ModifyPasswordViewController : public BaseViewController,
                                     public ui::TableViewDataSource,
                                     public ui::TableViewDelegate,
                                     public ui::TextFieldDelegate {
public:
    using ReturnBlock = std::function<void(const std::string &)>;

    enum Tag : long { kOldTag = 1, kNewTag = 2, kConfirmTag = 3 };
    static constexpr long kSubmitSection = 3;
    static constexpr double kHeaderHeight = 30;
    static constexpr double kFooterHeight = 0.11;

    ~ModifyPasswordViewController() override;

    const std::optional<ConnectionConfiguration> &config() const { return config_; }
    void setConfig(ConnectionConfiguration config) { config_ = std::move(config); }
    void setReturnBlock(ReturnBlock block) { returnBlock_ = std::move(block); }
    // The tunnel the change goes to; defaultTunnelControl() unless set.
    void setTunnelControl(std::shared_ptr<TunnelControl> control) { control_ = std::move(control); }

    std::shared_ptr<ui::TableView> tableView();
    // A change is outstanding: a second submit is ignored until its alert's OK.
    bool submitting() const { return submitting_; }

    void submit();
    void textFildWithText(ui::TextField &field);

    long number_of_sections(ui::TableView &table) override;
    long number_of_rows(ui::TableView &table, long section) override;
    std::shared_ptr<ui::TableViewCell> cell_for_row(ui::TableView &table,
                                                    ui::IndexPath path) override;
    double height_for_header(ui::TableView &table, long section) override;
    double height_for_footer(ui::TableView &table, long section) override;
    std::shared_ptr<ui::View> view_for_header(ui::TableView &table, long section) override;
    void did_select_row(ui::TableView &table, ui::IndexPath path) override;

    // Return in the confirmation submits; in the other fields the edit goes
    // on to the next one.
    bool should_return(ui::TextField &field) override;

protected:
    void view_did_load() override;

private:
    std::shared_ptr<ui::TableViewCell> makeFieldCell(ui::IndexPath path);
    void setSubmitLabel(const std::string &text);
    void showResult(uint32_t code);
    void finishSuccess();
    void closeWithoutTunnel();
    // The first screen of the chain of modal screens the form sits in, or
    // null when the form is not presented (pushed from the edit form).
    std::shared_ptr<ui::ViewController> firstOfModalChain() const;
    // Tells the opener the outcome, then has the first screen of the chain
    // close everything it presents: opened from the login form, both forms
    // go at once.
    void closeModalChain(const char *outcome);

    std::optional<ConnectionConfiguration> config_;
    ReturnBlock returnBlock_;
    std::shared_ptr<TunnelControl> control_;
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<ui::TextField> oldPwdTextFiled_;
    std::shared_ptr<ui::TextField> newPwdTextField_;
    std::shared_ptr<ui::TextField> comfirmTextField_;
    std::string oldPwdString_;
    std::string newPwdString_;
    std::string comfirmPwdString_;
    std::shared_ptr<ui::Label> submitLabel_;
    bool submitting_ = false;
};

// The form for a profile, for the profile edit form's factory hook
// (setModifyPasswordFactory(&newModifyPasswordViewController) at start-up).
std::shared_ptr<ui::ViewController> newModifyPasswordViewController(
    const ConnectionConfiguration &config);

}  // namespace pelk::app
