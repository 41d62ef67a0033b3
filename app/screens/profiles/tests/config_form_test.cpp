// The new-profile form as the user works it: the rows it shows, the cuts
// while typing, the Save button, the checks and their alerts, the profile it
// stores, every save result, Cancel, and the lists it opens.
#include "app/screens/profiles/config_view_controller.h"

#include <gtest/gtest.h>

#include "app/screens/profiles/select_view_controller.h"
#include "app/screens/profiles/tests/form_test_support.h"
#include "ios_layer/uikit/terminal/terminal_view.h"

namespace pelk::app::test {
namespace {

std::string repeat(std::string_view piece, size_t times) {
    std::string s;
    for (size_t i = 0; i < times; ++i) {
        s += piece;
    }
    return s;
}

class ConfigForm : public FormTest {
protected:
    // As the main screen opens the form: the adaptive mode and port 443
    // stored, the form presented as the root of its own navigation.
    std::shared_ptr<ConfigViewController> openForm() {
        setFormKey(kDefaultTypeKey, adaptionTunnelModeText());
        setFormKey(kProtStringKey, "443");
        return presentForm();
    }

    std::shared_ptr<ConfigViewController> presentForm() {
        showOpener();
        form_ = std::make_shared<ConfigViewController>();
        opener_->present(BaseNavigationViewController::initWithRootViewController(form_), true);
        driver.settle();
        EXPECT_EQ(driver.title(), "Add VPN");
        return form_;
    }

    // Types into a field as a person does: a tap into it, the clear button,
    // then the keys.
    void typeInto(const std::string &row, const std::string &text) {
        driver.focus(row);
        driver.clear_field();
        driver.type(text);
    }

    void fill(const std::string &name, const std::string &address, const std::string &port) {
        typeInto("Connection Name", name);
        typeInto("Gateway Address", address);
        typeInto("Port", port);
    }

    std::shared_ptr<ui::Button> saveButton() {
        return std::dynamic_pointer_cast<ui::Button>(
            form_->navigation_item().right_bar_button_item->custom_view());
    }

    bool formShown() { return driver.title() == "Add VPN"; }

    void save() {
        driver.tap_bar_button("Save");
        awaitAnswers([this] { return form_->pendingSaves(); });
    }

    // The form opened as the main screen opens it, in language, with the
    // name "office", address and port typed, and Save tapped.
    void saveInLanguage(const char *language, const std::string &address, const std::string &port) {
        setFormKey(kAppLanguageKey, std::string(language));
        setFormKey(kDefaultTypeKey, adaptionTunnelModeText());
        setFormKey(kProtStringKey, "443");
        showOpener();
        form_ = std::make_shared<ConfigViewController>();
        opener_->present(BaseNavigationViewController::initWithRootViewController(form_), true);
        driver.settle();
        typeInto(localized_text("UI_PROFILEINFO_LABEL_CONNECTNAMESSL"), "office");
        typeInto(localized_text("UI_PROFILEINFO_LABEL_GATEWAYADDRESS"), address);
        typeInto(localized_text("UI_PROFILEINFO_LABEL_PORTSSL"), port);
        driver.tap_bar_button(localized_text("UI_TITLE_SAVE"));
        awaitAnswers([this] { return form_->pendingSaves(); });
    }

    std::shared_ptr<ConfigViewController> form_;
};

TEST_F(ConfigForm, ShowsSixRowsWithSaveDisabled) {
    openForm();
    const std::vector<ui::RowInfo> rows = driver.rows();
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].texts, (std::vector<std::string>{"Type", "SSL"}));
    EXPECT_EQ(rows[0].accessory, ">");
    EXPECT_EQ(rows[1].texts, std::vector<std::string>{"Connection Name"});
    EXPECT_EQ(rows[1].fields, std::vector<std::string>{""});
    EXPECT_EQ(rows[2].texts, std::vector<std::string>{"Gateway Address"});
    EXPECT_EQ(rows[3].texts, std::vector<std::string>{"Port"});
    EXPECT_EQ(rows[3].fields, std::vector<std::string>{"443"});
    EXPECT_EQ(rows[4].texts, (std::vector<std::string>{"Tunnel Mode", kAdaptive}));
    EXPECT_EQ(rows[4].accessory, ">");
    EXPECT_TRUE(rows[5].has_text("GM-TLS"));
    EXPECT_EQ(rows[5].switch_on, std::optional<bool>(false));
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].tag, static_cast<long>(i + 1));
        EXPECT_EQ(rows[i].cell->selection_style(), ui::CellSelectionStyle::kNone);
    }
    for (const ui::FieldInfo &f : driver.fields()) {
        EXPECT_EQ(f.placeholder, "Required") << f.row_label;
        EXPECT_EQ(f.field->autocorrection_type(), ui::AutocorrectionType::kNo);
        EXPECT_EQ(f.field->clear_button_mode(), ui::ClearButtonMode::kWhileEditing);
    }
    EXPECT_EQ(driver.bar_buttons(), (std::vector<std::string>{"Cancel", "Save"}));
    EXPECT_FALSE(saveButton()->enabled());
    EXPECT_EQ(saveButton()->current_title_color(), ui::Color::gray());
    // The proxy section is empty.
    EXPECT_EQ(form_->tableView()->number_of_sections(), 2);
    EXPECT_EQ(form_->tableView()->number_of_rows(1), 0);

    // A disabled Save does nothing.
    driver.tap_bar_button("Save");
    EXPECT_FALSE(driver.alert());
    EXPECT_EQ(fake->saveCalls(), 0);
}

TEST_F(ConfigForm, SaveIsEnabledOnlyWhileNameAndAddressHoldText) {
    openForm();
    typeInto("Connection Name", "vpn1");
    EXPECT_FALSE(saveButton()->enabled());
    EXPECT_EQ(saveButton()->current_title_color(), ui::Color::gray());
    typeInto("Gateway Address", "x");
    EXPECT_TRUE(saveButton()->enabled());
    EXPECT_EQ(saveButton()->current_title_color(), linkBlueColor());
    // The checks come at Save: enabled says only that something is there.
    typeInto("Gateway Address", "256.1.1.1");
    EXPECT_TRUE(saveButton()->enabled());
    // An empty port leaves Save to its check, which says what is wrong.
    driver.focus("Port");
    driver.clear_field();
    EXPECT_TRUE(saveButton()->enabled());
    driver.type("1");
    EXPECT_TRUE(saveButton()->enabled());
    typeInto("Connection Name", "   ");
    EXPECT_FALSE(saveButton()->enabled());
    typeInto("Connection Name", "a");
    EXPECT_TRUE(saveButton()->enabled());
    driver.focus("Gateway Address");
    driver.clear_field();
    EXPECT_FALSE(saveButton()->enabled());
}

// On the terminal a disabled Save says so, and F3 says what it waits for
// instead of doing nothing without a word; once it is enabled, nothing
// stands in its way.
TEST_F(ConfigForm, ADisabledSaveSaysWhatItWaitsForOnTheTerminal) {
    openForm();
    ui::term::TerminalView view(driver);
    view.set_text_lookup(localized_text_if_any);
    auto press = [&](ui::term::Key key) {
        view.render(100, 30);
        view.handle({key, {}});
        driver.settle();
    };
    EXPECT_NE(view.render(100, 30).front().text.find("[F3] Save (disabled)"), std::string::npos);
    press(ui::term::Key::kF3);
    EXPECT_EQ(view.status(),
              "Save cannot be used now. Type a connection name and a gateway address first.");
    EXPECT_TRUE(formShown());
    typeInto("Connection Name", "vpn1");
    typeInto("Gateway Address", "198.18.0.1");
    EXPECT_TRUE(saveButton()->accessibility_hint().empty());
    EXPECT_NE(view.render(100, 30).front().text.find("[F3] Save"), std::string::npos);
    EXPECT_EQ(view.render(100, 30).front().text.find("(disabled)"), std::string::npos);
    driver.focus("Gateway Address");
    driver.clear_field();
    EXPECT_EQ(saveButton()->accessibility_hint(),
              "Type a connection name and a gateway address first.");
}

TEST_F(ConfigForm, BadInputGetsItsAlertAndKeepsTheInput) {
    struct Case {
        std::string name;
        std::string address;
        std::string protString;  // the port the form shows, as stored
        std::string portShown;   // after the typing
        const char *alertKey;
    };
    const std::string name = "vpn_1.a";
    const std::vector<Case> cases = {
        {"vpn 1", "10.0.0.1", "443", "443", "UI_PROXYSETTING_CONNECTIONNAME_TIP"},
        {"vpn\xF0\x9F\x98\x80", "10.0.0.1", "443", "443", "UI_PROXYSETTING_CONNECTIONNAME_TIP"},
        {"a/b", "10.0.0.1", "443", "443", "UI_PROXYSETTING_CONNECTIONNAME_TIP"},
        // The name is checked first; a port past 65535 stays as it is.
        {"a b", "256.1.1.1", "70000", "70000", "UI_PROXYSETTING_CONNECTIONNAME_TIP"},
        {name, "256.1.1.1", "443", "443", "UI_PROXYSETTING_IP_TIP"},
        {name, "-abc.de", "443", "443", "UI_PROXYSETTING_IP_TIP"},
        {name, "abc.de-", "443", "443", "UI_PROXYSETTING_IP_TIP"},
        {name, "abc.de.", "65536", "65536", "UI_ADDRESS_TRAILING_DOT"},
        {name, "10.0.0.1", "65536", "65536", "UI_PROXYSETTING_POTR_TIP"},
        {name, "abc.de!", "443", "443", "UI_PROXYSETTING_IP_TIP"},
        {name, repeat("a", 64), "443", "443", "UI_PROXYSETTING_IP_TIP"},
        // An empty port: the same check as the edit form's, with its reason.
        {name, "10.0.0.1", "", "", "UI_PROXYSETTING_POTR_TIP"},
        {"a b", "10.0.0.1", "", "", "UI_PROXYSETTING_CONNECTIONNAME_TIP"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + " " + c.address + " " + c.protString);
        setFormKey(kDefaultTypeKey, adaptionTunnelModeText());
        setFormKey(kProtStringKey, c.protString);
        presentForm();
        EXPECT_EQ(fieldText("Port"), c.protString);
        typeInto("Connection Name", c.name);
        typeInto("Gateway Address", c.address);
        save();
        ASSERT_EQ(alertMessage(), localized_text(c.alertKey));
        EXPECT_EQ(driver.alert()->actions, std::vector<std::string>{"OK"});
        driver.tap_alert_action("OK");
        EXPECT_TRUE(formShown());
        EXPECT_EQ(fieldText("Connection Name"), c.name);
        EXPECT_EQ(fieldText("Gateway Address"), c.address);
        EXPECT_EQ(fieldText("Port"), c.portShown);
        EXPECT_EQ(fake->saveCalls(), 0);
        EXPECT_TRUE(storedProfiles().empty());
    }
}

// A scheme in front of the address (whole or broken), a port after it
// (after a colon, with a slash after it, or after a space), a path or a
// last dot: the refusal says which, in the chosen language, and nothing is
// stored. Spaces around an address are dropped: the address is saved
// without them; a virtual gateway's name after the host is kept.
TEST_F(ConfigForm, AnAddressRefusalSaysWhatIsWrongAndSpacesAroundAreDropped) {
    struct Case {
        const char *language;
        std::string address;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"en", "https://vpn.example.com",
         "Type the gateway address without \"https://\" in front: the host name or IPv4 address "
         "alone, for example vpn.example.com."},
        {"en", "vpn.example.com:8443",
         "Type the port in the Port field, not after the address: remove \":8443\" from the "
         "gateway address."},
        {"en", "198.18.0.1:443",
         "Type the port in the Port field, not after the address: remove \":443\" from the "
         "gateway address."},
        {"en", "vpn.example.com.", "The gateway address ends in a dot: remove the last \".\"."},
        {"en", " 256.1.1.1 ", "Enter a valid IPv4 address or host name."},
        {"zh-Hans", "https://vpn.example.com",
         "网关地址前请勿输入“https://”：只填写主机名或 IPv4 地址，例如 vpn.example.com。"},
        {"zh-Hans", "vpn.example.com:8443",
         "端口请填写在“端口”一栏，不要写在地址后面：请从网关地址中删除“:8443”。"},
        {"zh-Hans", "vpn.example.com.", "网关地址以“.”结尾：请删除最后的“.”。"},
        // A port with a slash after it, a broken scheme, a path and a port
        // after a space: each with its own words.
        {"en", "host.example.com:4433/",
         "Type the port in the Port field, and nothing after the address: remove \":4433/\" "
         "from the gateway address."},
        {"en", "ftp:/host.example.com",
         "The gateway address starts with \"ftp:/\", the front of a web address: type the host "
         "name or IPv4 address alone, for example vpn.example.com."},
        {"en", "http//host.example.com",
         "The gateway address starts with \"http//\", the front of a web address: type the host "
         "name or IPv4 address alone, for example vpn.example.com."},
        {"en", "host.example.com/vpn/",
         "The gateway address holds a path (\"/vpn/\"): type the host name or IPv4 address "
         "alone, or, for a virtual gateway, the host name, \"/\" and the virtual gateway's "
         "name, for example vpn.example.com/vt1."},
        {"en", "198.18.1.1 4433",
         "Type the port in the Port field, not after the address: remove the space and \"4433\" "
         "from the gateway address."},
        {"zh-Hans", "host.example.com:4433/",
         "端口请填写在“端口”一栏，地址后面不要再写任何内容：请从网关地址中删除“:4433/”。"},
        {"zh-Hans", "ftp:/host.example.com",
         "网关地址以“ftp:/”开头，这是网址的开头部分：只填写主机名或 IPv4 地址，例如 "
         "vpn.example.com。"},
        {"zh-Hans", "host.example.com/a/b",
         "网关地址中含有路径（“/a/b”）：只填写主机名或 IPv4 地址；如为虚拟网关，请填写主机名、“/"
         "”和虚拟网关的名称，例如 vpn.example.com/vt1。"},
        {"zh-Hans", "198.18.1.1 4433",
         "端口请填写在“端口”一栏，不要写在地址后面：请从网关地址中删除空格和“4433”。"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + c.address);
        saveInLanguage(c.language, c.address, "443");
        EXPECT_EQ(alertMessage(), c.reason);
        driver.tap_alert_action(localized_text("UI_CHANGEPWD_PUSHBUTTON_OK"));
        EXPECT_EQ(fieldText(localized_text("UI_PROFILEINFO_LABEL_GATEWAYADDRESS")), c.address);
        EXPECT_EQ(fake->saveCalls(), 0);
        EXPECT_TRUE(storedProfiles().empty());
    }
    setFormKey(kAppLanguageKey, std::string("en"));
    presentForm();
    fill("office", "  198.18.0.1  ", "443");
    save();
    EXPECT_FALSE(driver.alert());
    const std::optional<ConnectionConfiguration> stored = storedProfile("office");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->serverAddress(), std::optional<std::string>("198.18.0.1"));

    // A virtual gateway behind a public host, which the engine takes: saved
    // as typed.
    presentForm();
    fill("branch", "vpn.example.com/vt1", "443");
    save();
    EXPECT_FALSE(driver.alert());
    ASSERT_TRUE(storedProfile("branch"));
    EXPECT_EQ(storedProfile("branch")->serverAddress(),
              std::optional<std::string>("vpn.example.com/vt1"));
}

TEST_F(ConfigForm, NameIsCutAt127BytesOfWholeCharactersButNotWhileComposing) {
    openForm();
    driver.focus("Connection Name");
    driver.paste(repeat("a", 128));
    EXPECT_EQ(fieldText("Connection Name"), repeat("a", 127));

    driver.clear_field();
    driver.paste(repeat("中", 42));  // 126 bytes fit
    EXPECT_EQ(fieldText("Connection Name"), repeat("中", 42));
    driver.type("中");  // the 43rd is cut off
    EXPECT_EQ(fieldText("Connection Name"), repeat("中", 42));

    driver.compose("zhong");  // 131 bytes while the input method composes
    EXPECT_EQ(fieldText("Connection Name"), repeat("中", 42) + "zhong");
    driver.commit("中");
    EXPECT_EQ(fieldText("Connection Name"), repeat("中", 42));
}

TEST_F(ConfigForm, PortInputTakesFiveDigitsBelow65536) {
    openForm();
    struct Case {
        std::string typed;
        bool paste;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"123456", true, "123456"},  // pasted whole; the save refuses it
        {"65535", false, "65535"},  {"65536", false, "65536"},
        {"123456", false, "12345"},  // the sixth key is refused
        {"8a0-4 ", false, "804"},    // only digits are taken
        {"0", false, "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        driver.focus("Port");
        driver.clear_field();
        if (c.paste) {
            driver.paste(c.typed);
        } else {
            driver.type(c.typed);
        }
        EXPECT_EQ(fieldText("Port"), c.shown);
    }
    driver.focus("Port");
    driver.clear_field();
    driver.paste("12ab");
    EXPECT_EQ(fieldText("Port"), "");
}

// A port past 65535 keeps every digit typed, and Save refuses it with its
// reason in the chosen language; nothing is stored.
TEST_F(ConfigForm, APortPast65535StaysAsTypedAndSaveRefusesItWithItsReason) {
    struct Case {
        const char *language;
        std::string port;
        const char *reason;
    };
    const std::vector<Case> cases = {
        {"en", "65536", "Enter a port from 0 to 65535."},
        {"en", "99999", "Enter a port from 0 to 65535."},
        {"zh-Hans", "65536", "请输入0到65535之间的端口。"},
        {"zh-Hans", "70000", "请输入0到65535之间的端口。"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + c.port);
        saveInLanguage(c.language, "198.18.0.1", c.port);
        const std::string portLabel = localized_text("UI_PROFILEINFO_LABEL_PORTSSL");
        EXPECT_EQ(fieldText(portLabel), c.port) << "a digit went";
        EXPECT_EQ(alertMessage(), c.reason);
        driver.tap_alert_action(localized_text("UI_CHANGEPWD_PUSHBUTTON_OK"));
        EXPECT_EQ(driver.title(), localized_text("UI_TITLE_ADDVPNCONFIG"));
        EXPECT_EQ(fieldText(portLabel), c.port);
        EXPECT_EQ(fake->saveCalls(), 0);
        EXPECT_TRUE(storedProfiles().empty());
    }
}

TEST_F(ConfigForm, AddressIsCutTo127Characters) {
    openForm();
    driver.focus("Gateway Address");
    driver.paste(repeat("a", 130));
    EXPECT_EQ(fieldText("Gateway Address"), repeat("a", 127));
    driver.clear_field();
    // Ideographs: 60 of them are 180 bytes but only 60 characters.
    driver.paste(repeat("中", 60));
    EXPECT_EQ(fieldText("Gateway Address"), repeat("中", 60));
}

TEST_F(ConfigForm, SavedProfileCarriesTheFormAndItsTunnelMode) {
    struct Case {
        std::string storedMode;  // DefaultType as the form shows it
        bool security;
        uint64_t transferMode;
    };
    const std::vector<Case> cases = {
        {kReliable, false, 0},
        {kQuick, true, 1},
        {kAdaptive, false, 2},
        {"快速模式", true, 2},  // stored in the other language
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.storedMode);
        const std::string name = "vpn_" + std::to_string(++n);
        setFormKey(kDefaultTypeKey, c.storedMode);
        setFormKey(kProtStringKey, "443");
        NotificationRecorder posts({"addNewSuccess"});
        presentForm();
        EXPECT_EQ(driver.row("Tunnel Mode").texts.back(), c.storedMode);
        fill(name, "vpn.example.com", "8443");
        if (c.security) {
            driver.toggle("GM-TLS");
        }
        save();
        EXPECT_FALSE(driver.alert());
        EXPECT_EQ(driver.title(), "Opener") << "the form closes after a save";
        EXPECT_EQ(posts.names(), std::vector<std::string>{"addNewSuccess"});
        EXPECT_TRUE(posts.posted().front().user_info.empty());

        const std::optional<ConnectionConfiguration> stored = storedProfile(name);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->connectionType(), std::optional<std::string>("SSL"));
        EXPECT_EQ(stored->serverAddress(), std::optional<std::string>("vpn.example.com"));
        EXPECT_EQ(stored->serverPort(), std::optional<std::string>("8443"));
        EXPECT_EQ(stored->isSecurity(), c.security);
        EXPECT_EQ(stored->transferMode(), c.transferMode);
        EXPECT_EQ(stored->userName(), std::optional<std::string>(""));
        EXPECT_EQ(stored->password(), std::optional<std::string>(""));
        EXPECT_TRUE(stored->autoReconnect());
        ASSERT_EQ(fake->records().size(), static_cast<size_t>(n));
        EXPECT_EQ(fake->records().back().description, name);
    }
}

TEST_F(ConfigForm, EveryResultOfTheManagerGetsItsReaction) {
    struct Case {
        int code;
        std::optional<std::string> alertKey;  // nothing: no alert
    };
    const std::vector<Case> cases = {
        {2, "UI_PROFILEINFO_CONNECTIONNAME_EXIST"},
        {3, "UI_FORMAT_FAILE"},
        {4, std::nullopt},
        {1, "UI_SAVE_FAILE"},
        {7, "UI_SAVE_FAILE"},
        {-1, "UI_SAVE_FAILE"},
        {0, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        NotificationRecorder posts({"addNewSuccess"});
        openForm();
        std::vector<ConnectionConfiguration> handed;
        const int code = c.code;
        form_->setSaveFunction(
            [&handed, code](ConnectionConfiguration config, std::function<void(int)> completion) {
                handed.push_back(config);
                // The manager answers from its worker.
                ios::dispatch_async(ios::global_queue(), [completion, code] { completion(code); });
            });
        fill("vpn1", "10.0.0.1", "443");
        save();
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_EQ(handed[0].connectionName(), std::optional<std::string>("vpn1"));
        if (c.code == 0) {
            EXPECT_EQ(driver.title(), "Opener");
            EXPECT_EQ(posts.names(), std::vector<std::string>{"addNewSuccess"});
            continue;
        }
        EXPECT_TRUE(posts.names().empty());
        EXPECT_EQ(alertMessage(),
                  c.alertKey ? std::optional(localized_text(*c.alertKey)) : std::nullopt);
        if (c.alertKey) {
            driver.tap_alert_action("OK");
        }
        EXPECT_TRUE(formShown());
        EXPECT_EQ(fieldText("Connection Name"), "vpn1");
        EXPECT_EQ(fieldText("Gateway Address"), "10.0.0.1");
        EXPECT_EQ(fieldText("Port"), "443");
    }
    EXPECT_NE(logText().find("need secret permision"), std::string::npos);
}

TEST_F(ConfigForm, OneSaveAtATime) {
    openForm();
    std::vector<std::function<void(int)>> answers;
    form_->setSaveFunction([&answers](ConnectionConfiguration, std::function<void(int)> done) {
        answers.push_back(std::move(done));
    });
    fill("vpn1", "10.0.0.1", "443");
    driver.tap_bar_button("Save");
    driver.tap_bar_button("Save");
    ASSERT_EQ(answers.size(), 1u) << "a second tap while the first save runs sends nothing";
    EXPECT_EQ(form_->pendingSaves(), 1);
    answers[0](kSaveFailed);
    awaitAnswers([this] { return form_->pendingSaves(); });
    EXPECT_EQ(alertMessage(), localized_text("UI_SAVE_FAILE"));
    driver.tap_alert_action("OK");
    EXPECT_EQ(form_->pendingSaves(), 0);
    // Answered, the form saves again.
    driver.tap_bar_button("Save");
    ASSERT_EQ(answers.size(), 2u);
    answers[1](kSaveSucceeded);
    driver.settle();
    EXPECT_EQ(driver.title(), "Opener");
}

TEST_F(ConfigForm, SystemRefusalsReachTheUserAsTheirAlerts) {
    ConnectionConfiguration taken;
    taken.setConnectionName(std::string("taken"));
    taken.setServerAddress(std::string("198.18.0.9"));
    storeProfile(taken);
    struct Case {
        std::string name;
        std::optional<ios::NEError> saveError;
        std::optional<std::string> alert;
        // The error of the configurations asked for after the refusal.
        std::optional<ios::NEError> loadError = std::nullopt;
    };
    constexpr auto kReadWrite = ios::NEVPNError::kConfigurationReadWriteFailed;
    const std::vector<Case> cases = {
        {"taken", std::nullopt, localized_text("UI_PROFILEINFO_CONNECTIONNAME_EXIST")},
        {"fresh", ios::NEError{"NEVPNErrorDomain", 5, "read-write failure"}, std::nullopt},
        {"fresh", ios::NEError{"NEVPNErrorDomain", 1, "invalid"}, localized_text("UI_SAVE_FAILE")},
        // No VPN service: the alert says so, and why when it can be told.
        {"fresh", std::nullopt, localized_text("UI_SAVE_FAILE_NO_SERVICE"),
         ios::NEError::service_unreachable_error(kReadWrite)},
        {"fresh", std::nullopt, localized_text("UI_SAVE_FAILE_SERVICE_REFUSES_USER"),
         ios::NEError::service_refused_error(kReadWrite, "it serves another user")},
        {"fresh", std::nullopt,
         "The profile could not be saved: this user may not enter the VPN service's folder "
         "/run/pelk (it belongs to root (uid 0)). Use that user, or have pelkvpnd started for "
         "this user (pelkvpnd --user NAME).",
         ios::NEError::folder_forbidden_error(kReadWrite, "/run/pelk", "root (uid 0)",
                                              "permission denied")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + (c.loadError ? " without the service" : ""));
        fake->saveFault.error = c.saveError;
        fake->loadFault.error = c.loadError;
        fake->loadAllFault.error = c.loadError;
        openForm();
        fill(c.name, "10.0.0.1", "443");
        save();
        EXPECT_EQ(alertMessage(), c.alert);
        if (c.alert) {
            driver.tap_alert_action("OK");
        }
        EXPECT_TRUE(formShown());
        EXPECT_EQ(fieldText("Connection Name"), c.name);
        EXPECT_FALSE(storedProfile("fresh"));
    }
}

TEST_F(ConfigForm, CancelAsksOnlyWhenAllTextsAreFilledIn) {
    struct Case {
        std::string name;
        std::string address;
        std::optional<std::string> answer;  // nothing: no question
        bool saved;
        bool closed;
        std::optional<std::string> alertAfter;
    };
    const std::vector<Case> cases = {
        {"vpn1", "", std::nullopt, false, true, std::nullopt},
        {"", "10.0.0.1", std::nullopt, false, true, std::nullopt},
        {"vpn1", "10.0.0.1", "No", false, true, std::nullopt},
        {"vpn1", "10.0.0.1", "Yes", true, true, std::nullopt},
        // Yes runs the whole save, checks included.
        {"vpn 1", "10.0.0.1", "Yes", false, false, "UI_PROXYSETTING_CONNECTIONNAME_TIP"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + "|" + c.address + "|" + c.answer.value_or("-"));
        openForm();
        if (!c.name.empty()) {
            typeInto("Connection Name", c.name);
        }
        if (!c.address.empty()) {
            typeInto("Gateway Address", c.address);
        }
        driver.tap_bar_button("Cancel");
        if (c.answer) {
            ASSERT_EQ(alertMessage(), localized_text("UI_SURE_SAVECONFIG"));
            EXPECT_EQ(driver.alert()->actions, (std::vector<std::string>{"Yes", "No"}));
            driver.tap_alert_action(*c.answer);
            awaitAnswers([this] { return form_->pendingSaves(); });
        } else {
            EXPECT_FALSE(driver.alert());
        }
        EXPECT_EQ(alertMessage(),
                  c.alertAfter ? std::optional(localized_text(*c.alertAfter)) : std::nullopt);
        EXPECT_EQ(driver.title(), c.closed ? "Opener" : "Add VPN");
        EXPECT_EQ(storedProfile(c.name).has_value(), c.saved);
        if (c.closed) {
            EXPECT_EQ(ui::first_responder(), nullptr) << "the keyboard is closed";
        }
        if (driver.alert()) {
            driver.tap_alert_action("OK");
        }
    }
}

TEST_F(ConfigForm, EveryRowTapKeepsThePortAndListsSetTheirRows) {
    openForm();
    typeInto("Connection Name", "vpn1");
    typeInto("Gateway Address", "10.0.0.1");
    typeInto("Port", "8443");
    driver.tap_row("Connection Name");
    EXPECT_EQ(defaultsText(kProtStringKey), "8443");

    driver.tap_row("Tunnel Mode");
    EXPECT_EQ(driver.title(), "Tunnel Mode");
    driver.tap_row(kQuick);
    driver.back();
    EXPECT_EQ(driver.title(), "Add VPN");
    EXPECT_EQ(driver.row("Tunnel Mode").texts.back(), kQuick);
    // The typed texts survive the reload.
    EXPECT_EQ(fieldText("Connection Name"), "vpn1");
    EXPECT_EQ(fieldText("Gateway Address"), "10.0.0.1");
    EXPECT_EQ(fieldText("Port"), "8443");

    // Leaving the list without a choice keeps the row's text.
    driver.advance_seconds(0.5);
    driver.tap_row("Tunnel Mode");
    driver.back();
    EXPECT_EQ(driver.row("Tunnel Mode").texts.back(), kQuick);

    driver.advance_seconds(0.5);
    driver.tap_row("Type");
    EXPECT_EQ(driver.title(), "Type");
    EXPECT_EQ(markedRows(), std::vector<std::string>{"SSL"});
    driver.tap_row("SSL");
    driver.back();
    EXPECT_EQ(driver.row("Type").texts.back(), "SSL");
    EXPECT_EQ(defaultsText(kVPNTypeKey), "SSL");

    save();
    const std::optional<ConnectionConfiguration> stored = storedProfile("vpn1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->transferMode(), 1u);
    EXPECT_EQ(stored->serverPort(), std::optional<std::string>("8443"));
}

TEST_F(ConfigForm, TwoTapsWithinHalfASecondOpenOneList) {
    openForm();
    auto table = form_->tableView();
    auto nav = form_->navigation_controller();
    ASSERT_TRUE(nav);
    // A quick second tap lands on the form's row before the list covers it.
    ASSERT_TRUE(table->tap_row(ui::IndexPath{0, 4}));
    ASSERT_TRUE(table->tap_row(ui::IndexPath{0, 4}));
    ASSERT_TRUE(table->tap_row(ui::IndexPath{0, 0}));
    driver.settle();
    ASSERT_EQ(nav->view_controllers().size(), 2u);
    EXPECT_TRUE(std::dynamic_pointer_cast<SelectViewController>(nav->top_view_controller()));
    EXPECT_TRUE(form_->selected());
    driver.advance_seconds(0.49);
    EXPECT_TRUE(form_->selected());
    driver.advance_seconds(0.02);
    EXPECT_FALSE(form_->selected());
    driver.back();
    driver.tap_row("Tunnel Mode");
    EXPECT_EQ(nav->view_controllers().size(), 2u);
}

}  // namespace
}  // namespace pelk::app::test
