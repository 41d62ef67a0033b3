// The edit form of one profile as the user works it: the two kinds' rows,
// the modify with its checks and its failure, the delete, the logout, the
// password change and the tunnel-mode list, each tap guarded for 0.5 s.
#include "app/screens/profiles/edit_view_controller.h"

#include <gtest/gtest.h>

#include <set>

#include "app/screens/profiles/password_change_hook.h"
#include "app/screens/profiles/select_view_controller.h"
#include "app/screens/profiles/tests/form_test_support.h"
#include "extension/shared/keychain_manager.h"
#include "ios_layer/uikit/terminal/terminal_view.h"

namespace pelk::app::test {
namespace {

// Handed to the not-connected form through setCout and expected back in the notifications of a
// modify and a delete, so a lost or default row number would show up as a mismatch.
constexpr long kRow = 3;

// The profile the tests start from. Mode 1 is the one whose row reads kQuick, and GM-TLS is on, so
// choosing kReliable or toggling the switch is a real change. The port is text, not a number,
// which lets a test store an empty port or one past 65535.
ConnectionConfiguration office() {
    ConnectionConfiguration c;
    c.setConnectionName(std::string("office"));
    c.setConnectionType(std::string("SSL"));
    c.setUserName(std::string("alice"));
    c.setPassword(std::string("A1B2C3D4"));
    c.setServerAddress(std::string("198.18.0.1"));
    c.setServerPort(std::string("443"));
    c.setTransferMode(1);
    c.setIsSecurity(true);
    c.setAutoReconnect(false);
    return c;
}

// The values the edit form changes are those of office().
bool holdsOfficesValues(const ConnectionConfiguration &c) {
    // Compares against a fresh office() and leaves out the name, user name and password, so a true
    // result says nothing about the credentials; tests that care about those check them one by
    // one.
    const ConnectionConfiguration o = office();
    return c.serverAddress() == o.serverAddress() && c.serverPort() == o.serverPort() &&
           c.transferMode() == o.transferMode() && c.isSecurity() == o.isSecurity();
}

// The number travels as decimal text under "text": for kRow the dictionary is {"text": "3"}. A
// listener that expects a numeric value would not match it.
ios::Dictionary rowInfo(long row) {
    return ios::Dictionary{{"text", ios::Value(std::to_string(row))}};
}

// Drives one form at a time. openEdit builds a new opener and a new form on each call, so a test
// can loop over cases with it, and the helpers work on whichever form was opened last.
class EditForm : public FormTest {
protected:
    // The factory is set through a free function and so outlives the test that set it. Without the
    // reset, WithoutAPasswordChangeFormTheRowDoesNothing could find a factory left by an earlier
    // test.
    void TearDown() override {
        setModifyPasswordFactory(nullptr);
        FormTest::TearDown();
    }

    // onItsWay: kind 1 for a tunnel still connecting.
    std::shared_ptr<EditViewController> openEdit(long kind, const ConnectionConfiguration &c,
                                                 bool onItsWay = false) {
        // The opener lies under the form in the navigation stack, so the title "Opener" is how the
        // tests see that the form has gone.
        auto nav = showOpener();
        form_ = std::make_shared<EditViewController>();
        // Just the connected kind takes the on-its-way flag, and just the other kind takes a row
        // number; onItsWay is ignored for a profile that is not connected.
        if (kind == EditViewController::kConnectedKind) {
            form_->setEditControllerType(kind);
            form_->setTunnelOnItsWay(onItsWay);
        } else {
            form_->setCout(kRow);
            form_->setEditControllerType(kind);
        }
        // The kind and the configuration are in place before the push, so the form has both by the
        // time it comes on screen.
        form_->setConfiguration(c);
        nav->push_view_controller(form_, true);
        driver.settle();
        return form_;
    }

    // Looked up on each call, so it follows the language set at that moment. In English the text
    // is "Edit VPN".
    std::string editTitle() { return localized_text("UI_DELETE_EDITVPN"); }

    // Taps the button by its English title, so it serves tests that run in English; the port test
    // that switches language taps the localized title instead. The pending requests are read from
    // the form so that the checks after this call see the outcome of the save, not its start.
    void save() {
        driver.tap_bar_button("Save");
        awaitAnswers([this] { return form_->pendingRequests(); });
    }

    // Goes through the whole question, row and then OK, by the English titles. A test of the
    // question itself taps the row on its own first.
    void confirmDelete() {
        driver.tap_row("Delete VPN");
        driver.tap_alert_action("OK");
        awaitAnswers([this] { return form_->pendingRequests(); });
    }

    // Held by the fixture so the form is still there to be asked for its pending requests after a
    // successful save or delete has taken it off the navigation stack.
    std::shared_ptr<EditViewController> form_;
};

// The connected profile's GM-TLS state reads as a switch's state reads on
// the terminal, in either language.
TEST_F(EditForm, TheGmTlsStateReadsAsTheTerminalsSwitchWords) {
    // Two languages by two states give four forms. The language key is written before openEdit,
    // since the form has to be built with that language chosen.
    for (const char *language : {"en", "zh-Hans"}) {
        for (const bool on : {false, true}) {
            SCOPED_TRACE(std::string(language) + (on ? " on" : " off"));
            setFormKey(kAppLanguageKey, std::string(language));
            ConnectionConfiguration p = office();
            p.setIsSecurity(on);
            openEdit(EditViewController::kConnectedKind, p);
            // Addressed by section and index because the row titles change with the language; row
            // 5 of section 0 is the sixth, GM-TLS.
            EXPECT_EQ(driver.row(0, 5).fields, std::vector<std::string>{localized_text(
                                                   on ? "UI_TERMINAL_ON" : "UI_TERMINAL_OFF")});
        }
    }
}

TEST_F(EditForm, NotConnectedKindEditsAddressPortModeAndSwitch) {
    openEdit(EditViewController::kNotConnectedKind, office());
    EXPECT_EQ(driver.title(), "Edit VPN");
    EXPECT_EQ(driver.bar_buttons(), (std::vector<std::string>{"< Back", "Save"}));
    const std::vector<ui::RowInfo> rows = driver.rows();
    // Six rows of values in section 0 and the delete row alone in section 1.
    ASSERT_EQ(rows.size(), 7u);
    struct Expect {
        std::string title;
        std::string value;
        bool editable;
    };
    // The two rows that identify the profile are locked, the two that say where it connects are
    // open. The order here is the order on screen, as the loop matches by index.
    const std::vector<Expect> fields = {{"Type", "SSL", false},
                                        {"Connection Name", "office", false},
                                        {"Gateway Address", "198.18.0.1", true},
                                        {"Port", "443", true}};
    for (size_t i = 0; i < fields.size(); ++i) {
        SCOPED_TRACE(fields[i].title);
        EXPECT_EQ(rows[i].texts, std::vector<std::string>{fields[i].title});
        EXPECT_EQ(rows[i].fields, std::vector<std::string>{fields[i].value});
        // Tags count from 1, not 0, so Type is 1 and Port is 4; the tunnel mode and the switch go
        // on with 5 and 6. The text field carries the same tag as its row.
        EXPECT_EQ(rows[i].tag, static_cast<long>(i + 1));
        auto cell = std::dynamic_pointer_cast<EditCell>(rows[i].cell);
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->textFild->user_interaction_enabled(), fields[i].editable);
        // One comparison holds both ways: a locked field must be gray, and an editable one must
        // not be.
        EXPECT_EQ(cell->textFild->text_color() == ui::Color::gray(), !fields[i].editable);
        EXPECT_EQ(cell->textFild->tag(), static_cast<long>(i + 1));
    }
    EXPECT_EQ(rows[4].texts, (std::vector<std::string>{"Tunnel Mode", kQuick}));
    EXPECT_EQ(rows[4].accessory, ">");
    EXPECT_EQ(rows[4].tag, 5);
    EXPECT_TRUE(rows[5].has_text("GM-TLS"));
    EXPECT_EQ(rows[5].switch_on, std::optional<bool>(true));
    EXPECT_EQ(rows[5].tag, 6);
    EXPECT_EQ(rows[6].path, (ui::IndexPath{1, 0}));
    EXPECT_EQ(rows[6].texts, std::vector<std::string>{"Delete VPN"});
    // A person cannot type into the read-only rows.
    driver.focus("Connection Name");
    // Focusing a locked row must leave no field in editing, which tests the behaviour behind the
    // disabled interaction flag checked above.
    EXPECT_EQ(driver.editing_field(), nullptr);
}

TEST_F(EditForm, ConnectedKindShowsTheProfileReadOnly) {
    struct Case {
        uint64_t mode;
        bool security;
        std::string modeText;
        std::string securityText;
    };
    // The GM-TLS state in the words every switch of the terminal shows.
    const std::vector<Case> cases = {{0, false, kReliable, "OFF"},
                                     {1, true, kQuick, "ON"},
                                     {2, false, kAdaptive, "OFF"},
                                     {7, true, kAdaptive, "ON"}};
    // Modes 0, 1 and 2 have words of their own; 7 lies outside them and still reads kAdaptive, so
    // an unknown stored mode shows a text, not an empty field.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        ConnectionConfiguration p = office();
        p.setTransferMode(c.mode);
        p.setIsSecurity(c.security);
        openEdit(EditViewController::kConnectedKind, p);
        // This kind is titled with the profile's name, where the other kind shows a fixed title,
        // and it has no Save button.
        EXPECT_EQ(driver.title(), "office");
        EXPECT_EQ(driver.bar_buttons(), std::vector<std::string>{"< Back"});
        const std::vector<ui::RowInfo> rows = driver.rows();
        // The same six values as the other kind, all as plain text fields here, followed by the
        // password row and the logout row in place of the delete.
        ASSERT_EQ(rows.size(), 8u);
        const std::vector<std::pair<std::string, std::string>> values = {
            {"Type", "SSL"}, {"Connection Name", "office"}, {"Gateway Address", "198.18.0.1"},
            {"Port", "443"}, {"Tunnel Mode", c.modeText},   {"GM-TLS", c.securityText}};
        for (size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(rows[i].texts, std::vector<std::string>{values[i].first});
            EXPECT_EQ(rows[i].fields, std::vector<std::string>{values[i].second});
            auto cell = std::dynamic_pointer_cast<EditCell>(rows[i].cell);
            ASSERT_TRUE(cell);
            EXPECT_FALSE(cell->textFild->user_interaction_enabled());
            EXPECT_EQ(cell->textFild->text_color(), ui::Color::gray());
        }
        EXPECT_EQ(rows[6].texts, std::vector<std::string>{"Change Password"});
        EXPECT_EQ(rows[6].accessory, ">");
        EXPECT_EQ(rows[7].texts, std::vector<std::string>{"Log Out"});
        // The password tip is the footer of section 1, the section of the Change Password row, and
        // its label is the footer's one subview.
        auto footer = form_->tableView()->footer_view(1);
        ASSERT_TRUE(footer);
        ASSERT_EQ(footer->subviews().size(), 1u);
        EXPECT_EQ(std::dynamic_pointer_cast<ui::Label>(footer->subviews()[0])->text(),
                  localized_text("UI_CONFIRM_PASSWORD_TIP"));
        // The footer with the tip is taller, 40 against 22 for section 2.
        EXPECT_EQ(form_->height_for_footer(*form_->tableView(), 1), 40);
        EXPECT_EQ(form_->height_for_footer(*form_->tableView(), 2), 22);
    }
}

TEST_F(EditForm, ModifyChecksTheAddressThenThePort) {
    struct Case {
        std::string storedPort;
        // No value and an empty string differ: nullopt leaves the field untouched, while "" clears
        // it and types nothing, so the address is empty at Save.
        std::optional<std::string> address;  // typed over the stored one
        bool clearPort;                      // the person empties the port
        std::string portShown;
        const char *alertKey;
        // When this is set, it is compared as the whole alert text and alertKey is not looked up,
        // because the message quotes part of the input. When it is empty, the text under alertKey
        // is expected.
        std::string message = {};  // the alert's text when it names what was typed
    };
    const std::vector<Case> cases = {
        {"443", "", false, "443", "UI_PROXYSETTING_IP_TIP"},
        {"443", "256.1.1.1", false, "443", "UI_PROXYSETTING_IP_TIP"},
        {"443", "abc.de.", false, "443", "UI_ADDRESS_TRAILING_DOT"},
        {"443", "https://vpn.example.com", false, "443", "UI_ADDRESS_HAS_SCHEME",
         "Type the gateway address without \"https://\" in front: the host name or IPv4 "
         "address alone, for example vpn.example.com."},
        {"443", "vpn.example.com:8443", false, "443", "UI_ADDRESS_HAS_PORT",
         "Type the port in the Port field, not after the address: remove \":8443\" from the "
         "gateway address."},
        {"443", "host:4433/", false, "443", "UI_ADDRESS_PORT_WITH_PATH",
         "Type the port in the Port field, and nothing after the address: remove \":4433/\" "
         "from the gateway address."},
        {"443", "http//host", false, "443", "UI_ADDRESS_BROKEN_SCHEME",
         "The gateway address starts with \"http//\", the front of a web address: type the host "
         "name or IPv4 address alone, for example vpn.example.com."},
        {"443", "host/vpn/", false, "443", "UI_ADDRESS_HAS_PATH",
         "The gateway address holds a path (\"/vpn/\"): type the host name or IPv4 address "
         "alone, or, for a virtual gateway, the host name, \"/\" and the virtual gateway's "
         "name, for example vpn.example.com/vt1."},
        {"443", "198.18.1.1 4433", false, "443", "UI_ADDRESS_SPACE_PORT",
         "Type the port in the Port field, not after the address: remove the space and \"4433\" "
         "from the gateway address."},
        {"443", "-abc.de", false, "443", "UI_PROXYSETTING_IP_TIP"},
        // An edit of the address leaves a stored port past 65535 as it is.
        {"70000", "256.1.1.1", false, "70000", "UI_PROXYSETTING_IP_TIP"},
        {"70000", std::nullopt, false, "70000", "UI_PROXYSETTING_POTR_TIP"},
        {"65536", std::nullopt, false, "65536", "UI_PROXYSETTING_POTR_TIP"},
        // The same port check as the new-profile form's: an empty port is
        // refused with its reason, never saved.
        {"443", std::nullopt, true, "", "UI_PROXYSETTING_POTR_TIP"},
        {"443", "vpn.example.com", true, "", "UI_PROXYSETTING_POTR_TIP"},
        {"", std::nullopt, false, "", "UI_PROXYSETTING_POTR_TIP"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.storedPort + " " + c.address.value_or("(stored)") +
                     (c.clearPort ? " cleared" : ""));
        // Every case uses the name "office", so each pass stores its own port over the one before.
        ConnectionConfiguration p = office();
        p.setServerPort(c.storedPort);
        storeProfile(p);
        // Made anew in each pass and before the form opens, so an empty list at the end means that
        // this refused save posted nothing.
        NotificationRecorder posts({"vpnModifySuccess"});
        openEdit(EditViewController::kNotConnectedKind, p);
        if (c.address) {
            driver.focus("Gateway Address");
            driver.clear_field();
            driver.type(*c.address);
        }
        if (c.clearPort) {
            driver.focus("Port");
            driver.clear_field();
        }
        save();
        // The alert has to be answered before the form is looked at again; the checks after it
        // then show that a refusal keeps what was typed and changes nothing in the store.
        EXPECT_EQ(alertMessage(), c.message.empty() ? localized_text(c.alertKey) : c.message);
        driver.tap_alert_action("OK");
        EXPECT_EQ(driver.title(), editTitle());
        // For a case without a typed address the field must still show the stored one, 198.18.0.1.
        EXPECT_EQ(fieldText("Gateway Address"), c.address.value_or("198.18.0.1"));
        EXPECT_EQ(fieldText("Port"), c.portShown);
        EXPECT_TRUE(posts.names().empty());
        EXPECT_EQ(storedProfile("office")->serverAddress(), p.serverAddress());
        EXPECT_EQ(storedProfile("office")->serverPort(), p.serverPort());
    }
}

// A port typed past 65535 keeps every digit, and Save refuses it with its
// reason in the chosen language; the stored profile stays as it was.
TEST_F(EditForm, APortTypedPast65535StaysAsTypedAndSaveRefusesItWithItsReason) {
    // The reasons are written out here, not looked up by key, so a changed wording or a missing
    // translation fails the test.
    struct Case {
        const char *language;
        std::string port;
        const char *reason;
    };
    // 65536 is the first number past the range and 99999 the largest that five digits can hold.
    // Both fit the field's five-digit limit, so it is Save that has to refuse them.
    const std::vector<Case> cases = {
        {"en", "65536", "Enter a port from 0 to 65535."},
        {"zh-Hans", "65536", "请输入0到65535之间的端口。"},
        {"en", "99999", "Enter a port from 0 to 65535."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + c.port);
        setFormKey(kAppLanguageKey, std::string(c.language));
        storeProfile(office());
        NotificationRecorder posts({"vpnModifySuccess"});
        openEdit(EditViewController::kNotConnectedKind, office());
        // Fetched after the language is set, as both focus and fieldText find the row by its shown
        // label.
        const std::string portLabel = localized_text("UI_PROFILEINFO_LABEL_PORTSSL");
        driver.focus(portLabel);
        driver.clear_field();
        driver.type(c.port);
        EXPECT_EQ(fieldText(portLabel), c.port) << "a digit went";
        // The save() helper is not used, because its "Save" is the English title and this loop
        // also runs in Chinese.
        driver.tap_bar_button(localized_text("UI_TITLE_SAVE"));
        awaitAnswers([this] { return form_->pendingRequests(); });
        EXPECT_EQ(alertMessage(), c.reason);
        driver.tap_alert_action(localized_text("UI_CHANGEPWD_PUSHBUTTON_OK"));
        EXPECT_EQ(driver.title(), localized_text("UI_DELETE_EDITVPN"));
        EXPECT_EQ(fieldText(portLabel), c.port);
        EXPECT_TRUE(posts.names().empty());
        EXPECT_EQ(storedProfile("office")->serverPort(), std::optional<std::string>("443"));
    }
}

TEST_F(EditForm, ModifyStoresTheChangesAndKeepsTheCredentials) {
    storeProfile(office());
    NotificationRecorder posts({"vpnModifySuccess"});
    openEdit(EditViewController::kNotConnectedKind, office());
    driver.focus("Gateway Address");
    driver.clear_field();
    // Spaces around the address are dropped.
    driver.type("  vpn2.example.com ");
    // The port is cleared first; otherwise the typed digits would join the stored 443 and run into
    // the five-digit limit.
    driver.focus("Port");
    driver.clear_field();
    driver.type("8443");
    // The mode is picked on a list pushed over the form, and the row's new text is checked once
    // back, before anything is saved.
    driver.tap_row("Tunnel Mode");
    driver.tap_row(kReliable);
    driver.back();
    EXPECT_EQ(driver.row("Tunnel Mode").texts.back(), kReliable);
    // office() has GM-TLS on, so one toggle must store false.
    driver.toggle("GM-TLS");
    save();

    EXPECT_EQ(driver.title(), "Opener");
    // One save gives exactly one notification, and it carries the row number the form was opened
    // with.
    ASSERT_EQ(posts.posted().size(), 1u);
    EXPECT_EQ(posts.posted()[0].name, "vpnModifySuccess");
    EXPECT_EQ(posts.posted()[0].user_info, rowInfo(kRow));
    const std::optional<ConnectionConfiguration> stored = storedProfile("office");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->serverAddress(), std::optional<std::string>("vpn2.example.com"));
    EXPECT_EQ(stored->serverPort(), std::optional<std::string>("8443"));
    // kReliable is stored as 0, so the choice is turned from its text back into a number on the
    // way to the store.
    EXPECT_EQ(stored->transferMode(), 0u);
    EXPECT_FALSE(stored->isSecurity());
    // The form shows neither the user name nor the password, so they survive a modify only if the
    // changes go onto the existing profile and not into a blank one.
    EXPECT_EQ(stored->userName(), std::optional<std::string>("alice"));
    EXPECT_EQ(stored->password(), std::optional<std::string>("A1B2C3D4"));
    // The system's side is checked too: a single record, with the new address in its protocol. A
    // second record would mean that the modify added a profile.
    ASSERT_EQ(fake->records().size(), 1u);
    ASSERT_TRUE(fake->records()[0].protocol);
    EXPECT_EQ(fake->records()[0].protocol->server_address, "vpn2.example.com");
}

TEST_F(EditForm, AFailedModifySaysSoAndKeepsTheInput) {
    storeProfile(office());
    // Set after the profile is stored, so the refusal meets the modify under test.
    fake->saveFault.error = ios::NEError{"NEVPNErrorDomain", 1, "invalid"};
    NotificationRecorder posts({"vpnModifySuccess"});
    openEdit(EditViewController::kNotConnectedKind, office());
    driver.focus("Gateway Address");
    driver.clear_field();
    driver.type("10.0.0.9");
    save();
    EXPECT_EQ(alertMessage(), localized_text("UI_SAVE_FAILE"));
    driver.tap_alert_action("OK");
    EXPECT_EQ(driver.title(), editTitle());
    EXPECT_EQ(fieldText("Gateway Address"), "10.0.0.9");
    EXPECT_TRUE(posts.names().empty());
    EXPECT_EQ(storedProfile("office")->serverAddress(), std::optional<std::string>("198.18.0.1"));

    // Without the VPN service the alert names it.
    const ios::NEError unreachable =
        ios::NEError::service_unreachable_error(ios::NEVPNError::kConfigurationReadWriteFailed);
    // The earlier fault is taken away first, so the alert that follows can come only from the
    // failing loads.
    fake->saveFault.error.reset();
    fake->loadAllFault.error = unreachable;
    fake->loadFault.error = unreachable;
    save();
    EXPECT_EQ(alertMessage(), localized_text("UI_SAVE_FAILE_NO_SERVICE"));
    driver.tap_alert_action("OK");
    EXPECT_EQ(fieldText("Gateway Address"), "10.0.0.9");
    EXPECT_TRUE(posts.names().empty());
    // Both load faults go as well, leaving nothing that would stop the third save.
    fake->loadAllFault.error.reset();
    fake->loadFault.error.reset();

    // Once the system takes it, the same form saves.
    save();
    // The same recorder has listened through all three saves, so a single name also shows that the
    // two failures posted nothing.
    EXPECT_EQ(posts.names(), std::vector<std::string>{"vpnModifySuccess"});
    EXPECT_EQ(storedProfile("office")->serverAddress(), std::optional<std::string>("10.0.0.9"));
}

// Going back with a value changed asks as the new-profile form's Cancel
// does: the same question and buttons; Yes saves with every check, No
// leaves without saving. Unchanged, or changed back, the form goes at once.
TEST_F(EditForm, GoingBackWithAChangeAsksToSaveAsTheNewProfileFormDoes) {
    // kNone means that no question may appear at all, which is not the same as answering No.
    enum class Answer { kNone, kYes, kNo };
    struct Case {
        const char *name;
        std::function<void()> change;
        Answer answer;
        bool stored;  // the changed profile is stored
    };
    auto typeAddress = [this](const std::string &text) {
        driver.focus("Gateway Address");
        driver.clear_field();
        driver.type(text);
    };
    // The cases cover each of the four editable values: address, port, switch and mode. The
    // address is tried with both answers, and no change at all is tried as well.
    const std::vector<Case> cases = {
        {"nothing changed", [] {}, Answer::kNone, false},
        {"address typed over with the same text", [&] { typeAddress("198.18.0.1"); }, Answer::kNone,
         false},
        {"address, No", [&] { typeAddress("vpn2.example.com"); }, Answer::kNo, false},
        {"address, Yes", [&] { typeAddress("vpn2.example.com"); }, Answer::kYes, true},
        {"port, No",
         [this] {
             // The field is not cleared here: a 3 is added to the stored 443, which gives four
             // digits, within the limit and different from the stored port.
             driver.focus("Port");
             driver.type("3");
         },
         Answer::kNo, false},
        {"GM-TLS switch, Yes", [this] { driver.toggle("GM-TLS"); }, Answer::kYes, true},
        {"tunnel mode, No",
         [this] {
             driver.tap_row("Tunnel Mode");
             driver.tap_row(kReliable);
             driver.back();
         },
         Answer::kNo, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        storeProfile(office());
        NotificationRecorder posts({"vpnModifySuccess"});
        openEdit(EditViewController::kNotConnectedKind, office());
        c.change();
        // Lets the 0.5 s tap guard run out, so that the way back is not swallowed by a tap the
        // change has just made, such as the one on Tunnel Mode.
        driver.advance_seconds(0.5);
        driver.back();
        if (c.answer == Answer::kNone) {
            // Checked straight after going back: with nothing to save, the form must already be on
            // its way out.
            EXPECT_FALSE(driver.alert());
        } else {
            ASSERT_TRUE(driver.alert()) << driver.snapshot();
            EXPECT_EQ(alertMessage(), localized_text("UI_SURE_SAVECONFIG"));
            EXPECT_EQ(driver.alert()->actions, (std::vector<std::string>{localized_text("UI_YES"),
                                                                         localized_text("UI_NO")}));
            // The form may not leave under the question, or a refused save would have no form to
            // return to.
            EXPECT_EQ(driver.title(), editTitle()) << "still there while it asks";
            driver.tap_alert_action(localized_text(c.answer == Answer::kYes ? "UI_YES" : "UI_NO"));
            awaitAnswers([this] { return form_->pendingRequests(); });
        }
        EXPECT_EQ(driver.title(), "Opener");
        EXPECT_EQ(posts.names(), c.stored ? std::vector<std::string>{"vpnModifySuccess"}
                                          : std::vector<std::string>{});
        const std::optional<ConnectionConfiguration> stored = storedProfile("office");
        ASSERT_TRUE(stored);
        // One check serves both outcomes: after Yes the stored values must differ from those of
        // office(), and otherwise they must equal them.
        EXPECT_EQ(holdsOfficesValues(*stored), !c.stored);
    }

    // Yes runs the save's checks: a bad address is refused and the form
    // stays with its input.
    storeProfile(office());
    // A new form for a Yes that fails its checks. The question gives way to the address alert, and
    // the form stays, as it does after Save.
    openEdit(EditViewController::kNotConnectedKind, office());
    typeAddress("256.1.1.1");
    driver.back();
    driver.tap_alert_action(localized_text("UI_YES"));
    EXPECT_EQ(alertMessage(), localized_text("UI_PROXYSETTING_IP_TIP"));
    driver.tap_alert_action("OK");
    EXPECT_EQ(driver.title(), editTitle());
    EXPECT_EQ(fieldText("Gateway Address"), "256.1.1.1");
    EXPECT_EQ(storedProfile("office")->serverAddress(), office().serverAddress());

    // The connected kind shows nothing to change and goes at once.
    openEdit(EditViewController::kConnectedKind, office());
    // Goes back with nothing touched: the read-only kind must not ask, since none of its fields
    // can be edited.
    driver.back();
    EXPECT_FALSE(driver.alert());
    EXPECT_EQ(driver.title(), "Opener");
}

// On the terminal: Esc ends the edit, the next Esc asks (in the chosen
// language) instead of dropping the change.
// On the running profile's rows a letter, Space or Enter changes nothing;
// the status line says why, in the chosen language: the profile is
// connected, or its tunnel is still connecting, each in words of its own.
// The profile stays as it was.
TEST_F(EditForm, AKeyOnTheConnectedProfilesRowsSaysWhyNothingChanges) {
    using ui::term::Key;
    struct State {
        const char *name;
        bool onItsWay;
        const char *key;
    };
    for (const char *language : {"en", "zh-Hans"}) {
        setFormKey(kAppLanguageKey, std::string(language));
        // Gathers the two status texts of one language. A set drops duplicates, so its size tells
        // at the end whether the two states have different words.
        std::set<std::string> said;
        for (const State &state : {State{"connected", false, "UI_EDIT_CONNECTED_READ_ONLY"},
                                   State{"connecting", true, "UI_EDIT_CONNECTING_READ_ONLY"}}) {
            SCOPED_TRACE(std::string(language) + ", " + state.name);
            storeProfile(office());
            openEdit(EditViewController::kConnectedKind, office(), state.onItsWay);
            ui::term::TerminalView view(driver);
            const std::string why = localized_text(state.key);
            // A status line that shows the bare key would otherwise match the expected text and
            // pass.
            ASSERT_NE(why, state.key);
            struct Press {
                const char *name;
                ui::term::KeyPress key;
            };
            // The three kinds of key that could start an edit or activate a row: text, Space and
            // Enter. With six rows, two states and two languages that makes 72 presses.
            for (const Press &p :
                 {Press{"a letter", {Key::kText, "x"}}, Press{"Space", {Key::kSpace, {}}},
                  Press{"Enter", {Key::kEnter, {}}}}) {
                SCOPED_TRACE(p.name);
                // Down the rows from Type to GM-TLS, a key on each.
                for (int row = 0; row < 6; ++row) {
                    // Rendered before the key so that the view works on the current screen, and
                    // again after it so that status() reflects what the key did.
                    view.render(80, 24);
                    view.handle(p.key);
                    driver.settle();
                    view.render(80, 24);
                    EXPECT_EQ(view.status(), why) << "row " << row;
                    // Moves on only after the check, so the row number in the failure message is
                    // the row that was pressed.
                    view.handle({Key::kDown, {}});
                    driver.settle();
                }
                // Six steps up undo the six down, so the next key starts from the top again.
                for (int row = 0; row < 6; ++row) {
                    view.handle({Key::kUp, {}});
                }
            }
            said.insert(why);
            // Looked up by index, as the title depends on the language: row 2 is the gateway
            // address.
            EXPECT_EQ(driver.row(0, 2).fields, std::vector<std::string>{"198.18.0.1"});
            EXPECT_FALSE(driver.editing_field());
            EXPECT_TRUE(holdsOfficesValues(*storedProfile("office")));
            driver.back();
        }
        // Two texts are expected per language; one would mean that a person cannot tell a
        // connected tunnel from one still connecting.
        EXPECT_EQ(said.size(), 2u) << "connected and connecting read alike";
    }
}

TEST_F(EditForm, EscOnTheTerminalAsksBeforeItDropsAChange) {
    using ui::term::Key;
    for (const char *language : {"en", "zh-Hans"}) {
        SCOPED_TRACE(language);
        setFormKey(kAppLanguageKey, std::string(language));
        storeProfile(office());
        openEdit(EditViewController::kNotConnectedKind, office());
        ui::term::TerminalView view(driver);
        // One key press with a drawn screen before it and a settled one after it. It also expects
        // an empty status line each time, so on this editable form no key may bring up the
        // read-only explanation.
        auto press = [&](Key key, std::string text = {}) {
            view.render(80, 24);
            view.handle({key, std::move(text)});
            driver.settle();
            EXPECT_EQ(view.status(), "");
        };
        // Backspace then takes a digit off the stored 443, which is enough of a change to make
        // leaving ask.
        driver.focus(localized_text("UI_PROFILEINFO_LABEL_PORTSSL"));
        press(Key::kBackspace);
        press(Key::kEscape);
        // The first Esc ends the typing and nothing more; if it also left the form, one key would
        // throw the change away.
        EXPECT_FALSE(driver.editing_field());
        EXPECT_FALSE(driver.alert());
        press(Key::kEscape);
        ASSERT_TRUE(driver.alert()) << driver.snapshot();
        EXPECT_EQ(alertMessage(), localized_text("UI_SURE_SAVECONFIG"));
        EXPECT_EQ(driver.title(), localized_text("UI_DELETE_EDITVPN"));
        press(Key::kDown);  // Yes, then No
        // Enter on No leaves without saving, so the store must still hold the port 443.
        press(Key::kEnter);
        EXPECT_EQ(driver.title(), "Opener");
        EXPECT_TRUE(holdsOfficesValues(*storedProfile("office")));
    }
}

TEST_F(EditForm, DeleteAsksFirst) {
    // A second profile that differs in name alone, to show that the delete picks its target by
    // name and leaves the other one.
    ConnectionConfiguration other = office();
    other.setConnectionName(std::string("home"));
    storeProfile(office());
    storeProfile(other);
    NotificationRecorder posts({"vpnDelecteSuccess"});
    openEdit(EditViewController::kNotConnectedKind, office());

    driver.tap_row("Delete VPN");
    ASSERT_EQ(alertMessage(), localized_text("UI_SURE_DELETE_VPN"));
    // OK comes first and Cancel second; tests that move through the alert by keys would depend on
    // this order.
    EXPECT_EQ(driver.alert()->actions, (std::vector<std::string>{"OK", "Cancel"}));
    driver.tap_alert_action("Cancel");
    // After Cancel the same form is still usable: the second attempt below runs on it without
    // opening it again.
    EXPECT_EQ(driver.title(), editTitle());
    EXPECT_TRUE(storedProfile("office"));
    EXPECT_TRUE(posts.names().empty());

    confirmDelete();
    EXPECT_EQ(driver.title(), "Opener");
    ASSERT_EQ(posts.posted().size(), 1u);
    // The delete reports its row in the same shape as the modify, {"text": "3"}.
    EXPECT_EQ(posts.posted()[0].user_info, rowInfo(kRow));
    EXPECT_FALSE(storedProfile("office"));
    EXPECT_TRUE(storedProfile("home"));
    // The profile must be gone from the system's records as well as from the app's own store, with
    // "home" left in both.
    ASSERT_EQ(fake->records().size(), 1u);
    EXPECT_EQ(fake->records()[0].description, "home");
}

TEST_F(EditForm, AFailedDeleteLeavesTheFormAsItWas) {
    // Only the system holds the profile, and it refuses to remove it.
    fake->add(FakeRecord{"", "office", false,
                         ios::NETunnelProviderProtocol{"198.18.0.1", "office", "", {}, false}});
    // An error on removal alone: the record can be found, but it cannot be taken away.
    fake->removeFault.error = ios::NEError{"NEVPNErrorDomain", 1, "invalid"};
    NotificationRecorder posts({"vpnDelecteSuccess"});
    openEdit(EditViewController::kNotConnectedKind, office());
    confirmDelete();
    EXPECT_EQ(driver.title(), editTitle());
    // A refused delete raises no alert. That the form stays, no notification is posted and the
    // record remains is what tells the failure apart from a success.
    EXPECT_FALSE(driver.alert());
    EXPECT_TRUE(posts.names().empty());
    EXPECT_EQ(fake->records().size(), 1u);
}

TEST_F(EditForm, LogoutBlanksTheStoredPasswordAndTellsTheMainScreen) {
    struct Case {
        std::string password;
        bool stored;  // the profile is in "vpnInfo"
    };
    // An empty password logs out just as a set one does; what stops the logout is a profile that
    // is not in the store.
    for (const Case &c : std::vector<Case>{{"A1B2C3D4", true}, {"", true}, {"A1B2C3D4", false}}) {
        SCOPED_TRACE(c.password + (c.stored ? " stored" : " missing"));
        // Starts each case with an empty store. Otherwise the "office" saved by an earlier case
        // would still be there in the one where it must be missing.
        ext::KeyChainManager::getInstance().deleteItem(ext::kVpnInfoKey);
        ConnectionConfiguration p = office();
        p.setPassword(c.password);
        ConnectionConfiguration other = office();
        // A neighbour with the same password, so that blanking more than the one profile would
        // show.
        other.setConnectionName(std::string("home"));
        ASSERT_TRUE(VPNManager::shareInstance()->saveConfigurationToLocal(other));
        if (c.stored) {
            ASSERT_TRUE(VPNManager::shareInstance()->saveConfigurationToLocal(p));
        }
        NotificationRecorder posts({"logoutInformation"});
        openEdit(EditViewController::kConnectedKind, p);
        // The outcome is checked right after the tap, with no wait for requests in between.
        driver.tap_row("Log Out");
        if (c.stored) {
            EXPECT_EQ(posts.names(), std::vector<std::string>{"logoutInformation"});
            // Unlike the modify and the delete, the logout sends no row number.
            EXPECT_TRUE(posts.posted()[0].user_info.empty());
            EXPECT_EQ(driver.title(), "Opener");
            // The password becomes an empty string, not an absent value, and the user name is kept
            // for the next login.
            EXPECT_EQ(storedProfile("office")->password(), std::optional<std::string>(""));
            EXPECT_EQ(storedProfile("office")->userName(), std::optional<std::string>("alice"));
        } else {
            EXPECT_TRUE(posts.names().empty());
            EXPECT_EQ(driver.title(), "office");
            // Logging out a profile that is not stored must not create it as a side effect, and
            // the form stays where it is.
            EXPECT_FALSE(storedProfile("office"));
        }
        EXPECT_EQ(storedProfile("home")->password(), std::optional<std::string>("A1B2C3D4"));
    }
}

TEST_F(EditForm, PasswordChangeIsPushedOnceWithTheProfile) {
    // Shared between the test and the factory, which copies the pointer and may be called for as
    // long as it stays set, until TearDown.
    auto made = std::make_shared<std::vector<ConnectionConfiguration>>();
    setModifyPasswordFactory([made](const ConnectionConfiguration &c) {
        made->push_back(c);
        auto screen = std::make_shared<BaseViewController>();
        screen->set_title("Password change");
        return screen;
    });
    openEdit(EditViewController::kConnectedKind, office());
    auto table = form_->tableView();
    // A quick second tap lands on the row before the pushed form covers it.
    ASSERT_TRUE(table->tap_row(ui::IndexPath{1, 0}));
    // Both taps go straight to the table, with no settling in between. Each is accepted as a tap
    // on the row, yet the guard lets just the first one open a screen.
    ASSERT_TRUE(table->tap_row(ui::IndexPath{1, 0}));
    driver.settle();
    EXPECT_EQ(driver.title(), "Password change");
    ASSERT_EQ(made->size(), 1u);
    EXPECT_EQ(made->at(0), office());
    // Opener, edit form and password form: three screens. An unguarded second tap would make it
    // four.
    EXPECT_EQ(form_->navigation_controller()->view_controllers().size(), 3u);

    driver.back();
    // Past the guard time selected() is false again and the row works once more, so the count of
    // made screens goes from one to two.
    driver.advance_seconds(0.5);
    EXPECT_FALSE(form_->selected());
    driver.tap_row("Change Password");
    EXPECT_EQ(made->size(), 2u);
}

TEST_F(EditForm, WithoutAPasswordChangeFormTheRowDoesNothing) {
    openEdit(EditViewController::kConnectedKind, office());
    driver.tap_row("Change Password");
    EXPECT_EQ(driver.title(), "office");
    // On screen nothing happens without a factory, so the log line is what shows that the tap
    // arrived.
    EXPECT_NE(logText().find("no password change form to open"), std::string::npos);
}

TEST_F(EditForm, TunnelModeListStartsAtTheRowsTextAndIsGuarded) {
    openEdit(EditViewController::kNotConnectedKind, office());
    auto table = form_->tableView();
    ASSERT_TRUE(table->tap_row(ui::IndexPath{0, 4}));
    // The same quick double tap as on the password row; one list over the form gives a stack of
    // three, not four.
    ASSERT_TRUE(table->tap_row(ui::IndexPath{0, 4}));
    driver.settle();
    auto nav = form_->navigation_controller();
    ASSERT_EQ(nav->view_controllers().size(), 3u);
    auto list = std::dynamic_pointer_cast<SelectViewController>(nav->top_view_controller());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->controllerType(), SelectViewController::kEditTunnelModeKind);
    // The list is given the row's text to start from and marks that entry, along with the profile
    // being edited.
    EXPECT_EQ(list->tunelStr(), std::optional<std::string>(kQuick));
    EXPECT_EQ(list->configuration(), std::optional<ConnectionConfiguration>(office()));
    EXPECT_EQ(markedRows(), std::vector<std::string>{kQuick});
    driver.back();  // no choice: the row keeps its text
    EXPECT_EQ(driver.row("Tunnel Mode").texts.back(), kQuick);

    // The guard from the earlier taps has to run out first, or this tap would open nothing.
    driver.advance_seconds(0.5);
    driver.tap_row("Tunnel Mode");
    driver.tap_row(kAdaptive);
    driver.back();
    EXPECT_EQ(driver.row("Tunnel Mode").texts.back(), kAdaptive);
    // The choice also goes into the defaults under this key, as the text itself and not as the
    // mode's number.
    EXPECT_EQ(defaultsText(kDefaultEditTypeKey), kAdaptive);
}

TEST_F(EditForm, TheAddressIsCutWhileTypedAndThePortTakesFiveDigits) {
    openEdit(EditViewController::kNotConnectedKind, office());
    driver.focus("Port");
    driver.clear_field();
    // Pasting and typing are held to the same limit: four pasted digits and one typed make five,
    // and the 6 that follows is dropped.
    driver.paste("1234");
    driver.type("5");
    driver.type("6");  // a sixth digit is refused
    EXPECT_EQ(fieldText("Port"), "12345");
    driver.focus("Gateway Address");
    driver.clear_field();
    // A long paste is cut, not refused: of 130 letters the first 127 stay and the last three go.
    driver.paste(std::string(130, 'a'));
    EXPECT_EQ(fieldText("Gateway Address"), std::string(127, 'a'));
}

}  // namespace
}  // namespace pelk::app::test
