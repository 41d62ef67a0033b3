// LoginViewController: the modal form in which the user types the user name
// and password of one profile when the tunnel needs credentials the profile
// does not hold.
//
//   row 0: LoginCell, user name (tag 1)
//   row 1: LoginCell, password (tag 2, secure)
//   row 2: the remember switch
//
// The login button takes both fields, checks them, starts the profile's
// tunnel when none runs, and hands the credentials to the extension as the
// UIAuthRequest {"source": "ui", "type": "auth", "content": {"username",
// "password": EncryptedPasswordHex}} in "transBridgeForAppex". It then waits
// for the extension's "auth" result, and after a login for its "cnem"
// result; each wait is bounded and ends in its type's failure row. A login
// stores the user name (and, when the switch is on as the result arrives,
// the encrypted password) in the profile; every failure is an alert. The
// opener hears the outcome through the return block: "0" after login and
// tunnel start, "1" on cancel and after the password-expiry alert, "2"
// after the password change of a first login. All
// screen work and every call of the block run on the main queue.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/connection/tunnel_control.h"
#include "app/services/connection_configuration.h"
#include "app/services/result_wait.h"
#include "app/services/screen_foundation.h"
#include "ios_layer/uikit/table_view.h"
#include "ios_layer/uikit/text_field.h"

namespace pelk::app {

// What the return block receives: the login and the tunnel start
// succeeded; the person cancelled (or the password expired); the password
// was changed after a first login and the tunnel waits for the new one.
inline constexpr const char *kLoginReturnSucceeded = "0";
inline constexpr const char *kLoginReturnCancelled = "1";
inline constexpr const char *kLoginReturnPasswordChanged = "2";

class LoginViewController : public BaseViewController,
                            public ui::TableViewDataSource,
                            public ui::TableViewDelegate {
public:
    using ReturnBlock = std::function<void(const std::string &)>;

    enum Tag : long { kUserNameTag = 1, kPasswordTag = 2 };
    static constexpr double kHeaderHeight = 22;
    static constexpr double kFooterHeight = 0.01;

    LoginViewController();
    ~LoginViewController() override;

    const ConnectionConfiguration &currentConfig() const { return currentConfig_; }
    void setCurrentConfig(ConnectionConfiguration config) { currentConfig_ = std::move(config); }
    void setVpnTitleStr(std::string title) { vpnTitleStr_ = std::move(title); }
    void setReturnBlock(ReturnBlock block) { returnBlock_ = std::move(block); }
    // The tunnel the form starts and stops; defaultTunnelControl() unless set.
    void setTunnelControl(std::shared_ptr<TunnelControl> control) { control_ = std::move(control); }
    // Replaces the bound of both result waits (tests).
    void setResultWaitBound(std::chrono::milliseconds bound) { waitBound_ = bound; }

    std::shared_ptr<ui::TableView> tableView();
    const std::shared_ptr<ui::Button> &loginButton() const { return button_; }
    bool switchStatus() const;
    // A login is outstanding: further taps of the button are ignored.
    bool loggingIn() const { return loggingIn_; }
    // Login sequences of any form whose worker has not ended yet (a form
    // that goes ends its waits within a fraction of a second).
    static int runningAttempts();

    void loginAction();
    void cancelAction();
    void connetAction(ui::Switch &sender);
    void textFildWithText(ui::TextField &field);

    long number_of_rows(ui::TableView &table, long section) override;
    std::shared_ptr<ui::TableViewCell> cell_for_row(ui::TableView &table,
                                                    ui::IndexPath path) override;
    double height_for_header(ui::TableView &table, long section) override;
    double height_for_footer(ui::TableView &table, long section) override;
    void will_display_cell(ui::TableView &table, ui::TableViewCell &cell,
                           ui::IndexPath path) override;

    // What the worker and the form share. The switch is read when the login
    // result arrives; a form that has gone cancels the waits.
    struct Shared {
        std::atomic<bool> switchOn{false};
        std::atomic<bool> cancelled{false};
    };

protected:
    void view_did_load() override;
    void view_did_appear(bool animated) override;

private:
    struct Attempt;

    void createNavigationItem();
    // The password field when the user-name field holds a valid name, else
    // the user-name field, takes the focus.
    void applyFocusRule();
    void updateLoginButton();
    void setLoginTitle(const std::string &title);
    void endAttempt();
    // Main-queue steps after the worker's results.
    // noAnswer: no result came in time (the text says so, not a refusal).
    // The tunnel the login needs could not be started: the reason, the form
    // stays for another try.
    void showStartRefused(const std::string &reason);
    void showFailure(uint32_t code, bool noAnswer);
    // The extension has not answered the earlier login yet: nothing was
    // sent, the mark stays for the next tap.
    void showEarlierLoginUnderway(uint64_t mark);
    void showEncryptionFailure();
    void storedCredentials(std::string userName, std::string password);
    // The alert of a tunnel start that failed (its first connect, its link
    // selection or the tunnel itself); the form stays for another try.
    void showStartFailure(const char *alertKey);
    void finishLogin(std::optional<std::string> alarmMessage);
    void openPasswordChange();
    static void runAttempt(Attempt attempt);
    // Starts the profile's tunnel with the typed credentials in its start;
    // false (the refusal shown) when the start did not go out.
    static bool startWithCredentials(const Attempt &a, const std::string &hex,
                                     const AppEXResultWait &armed);
    // Hands the credentials over and waits for the login's result. With
    // watchTunnel (a running tunnel) the wait ends (unanswerable) once no
    // tunnel runs; without (a tunnel this form started) it ends
    // (unanswerable) at a failure of the start before the login, whose
    // alert text *stageFailure then holds. taken tells whether the
    // extension took the credentials.
    static AppEXResultOutcome sendCredentials(const Attempt &a, const std::string &hex,
                                              const AppEXResultWait &armed,
                                              std::chrono::milliseconds bound, bool watchTunnel,
                                              bool *taken, const char **stageFailure);
    // The login succeeded: the credentials are stored, the tunnel's start
    // is awaited and told.
    static void loggedIn(const Attempt &a, const std::string &hex, AppEXResultOutcome auth);
    // A start that failed: the tunnel ends, the form shows why.
    static void endFailedStart(const Attempt &a, const char *alertKey);

    ConnectionConfiguration currentConfig_;
    std::string vpnTitleStr_;
    ReturnBlock returnBlock_;
    std::shared_ptr<TunnelControl> control_;
    std::optional<std::chrono::milliseconds> waitBound_;
    std::shared_ptr<Shared> shared_;

    std::string userNameStr_;
    // The last accepted password text (plain), never its encrypted form.
    std::string secretStr_;
    bool loggingIn_ = false;
    // Set when this form's last login went out and got no result in time.
    std::optional<uint64_t> unansweredMark_;

    std::vector<std::string> dataSourceArray_;
    std::shared_ptr<ui::Button> button_;
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<ui::TextField> userNameField_;
    std::shared_ptr<ui::TextField> passwordField_;
    std::shared_ptr<TitleAndSwichButtonCell> vpnSwichCell_;
};

}  // namespace pelk::app
