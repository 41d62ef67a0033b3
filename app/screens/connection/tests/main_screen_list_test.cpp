// The main screen's list through the driver: sections, selection, the add,
// edit and settings screens, and the notifications of the profile forms.
#include "app/screens/connection/tests/main_screen_test_support.h"
#include "app/screens/profiles/config_view_controller.h"
#include "app/screens/profiles/edit_view_controller.h"
#include "app/screens/profiles/form_keys.h"
#include "app/screens/settings/set_view_controller.h"
#include "app/services/localized_text.h"
#include "app/services/view_coordinate.h"
#include "ios_layer/uikit/image.h"
#include "ios_layer/uikit/terminal/terminal_view.h"

namespace pelk::app::test {
namespace {

using ios::NEVPNStatus;

// Drives the main screen's list and checks what a poll, a tap or a notification leaves behind: the
// check mark, the stored selection, the enabled configuration and the screen opened. The usual
// path is addProfiles to fill the store, showMain to put the screen up, poll or pollWith to bring
// it the service's state, then a driver action or a posted notification. Section 0 holds the
// switch row, section 1 the profiles and section 2 the add row. The enabled configuration changes
// some time after the action, so the tests wait for it with settleUntil.
class MainScreenListTest : public MainScreenTest {
protected:
    // The cast gives null for a cell of another type, so a caller has to check the result before
    // using it.
    std::shared_ptr<ConnectCell> profileCell(long row) {
        return std::dynamic_pointer_cast<ConnectCell>(
            screen_->tableView()->cell_for_row(ui::IndexPath{1, row}));
    }
    // The rows whose cell shows the check mark picture (and says so).
    std::vector<long> checkedRows() {
        std::vector<long> rows;
        for (long r = 0; r < screen_->tableView()->number_of_rows(1); ++r) {
            auto c = profileCell(r);
            // A row without a ConnectCell is left out like an unchecked one, so it appears as a
            // missing index in the caller's comparison and not as a crash.
            if (!c) {
                continue;
            }
            const std::shared_ptr<const ui::Image> &image = c->selectImageView->image();
            const bool shows = image && image->name() == ConnectCell::kSelectImage;
            // The picture and the cell's flag must tell the same story. A cell that sets one
            // without the other fails here with its row number, whichever test asked for the list.
            EXPECT_EQ(shows, c->checked()) << "row " << r;
            if (shows) {
                EXPECT_EQ(image->text_glyph(), "\u2713");
                rows.push_back(r);
            }
        }
        return rows;
    }
    void post(std::string_view name, std::optional<std::string> row) {
        ios::Dictionary info;
        // Without a row the key is left out of the dictionary altogether, which is not the same as
        // sending an empty text. The row travels as text, so a test can also send one that is no
        // number.
        if (row) {
            info[std::string(kNotificationRowKey)] = ios::Value(*row);
        }
        ios::NotificationCenter::default_center().post(name, info);
        // Settling lets the work the notification queued run before the caller looks at the
        // screen.
        driver.settle();
    }
    // The profile screen the driver shows above the main screen, pushed.
    std::shared_ptr<ui::ViewController> pushedTop() {
        // The main screen is the root, so a stack of one means nothing is pushed and gives null.
        // Forms that are presented instead of pushed do not appear here; the tests find those
        // through presented_view_controller or presentedForm.
        return nav_->view_controllers().size() > 1 ? nav_->top_view_controller() : nullptr;
    }
};

// Runs the same checks with no profile, one profile and 16, the number at which adding is refused.
// With none, the switch row is gone and the first two headers shrink to 0.1; from one profile on,
// both headers are 22 high.
TEST_F(MainScreenListTest, SectionsAndHeadersFollowTheNumberOfProfiles) {
    struct Case {
        int profiles;
        long switchRows;
        double listHeader;
    };
    for (const Case &c : std::vector<Case>{{0, 0, 0.1}, {1, 1, 22}, {16, 1, 22}}) {
        SCOPED_TRACE(std::to_string(c.profiles) + " profiles");
        // The stored profiles go before each case so that addProfiles starts from nothing; the
        // matching service records are deleted at the end of the loop body.
        ext::KeyChainManager::getInstance().deleteItem(ext::kVpnInfoKey);
        addProfiles(c.profiles);
        auto screen = showMain();
        poll();
        ui::TableView &table = *screen->tableView();
        EXPECT_EQ(table.number_of_sections(), 3);
        EXPECT_EQ(table.number_of_rows(0), c.switchRows);
        EXPECT_EQ(table.number_of_rows(1), c.profiles);
        EXPECT_EQ(table.number_of_rows(2), 1);
        EXPECT_EQ(screen->height_for_header(table, 0), c.listHeader);
        EXPECT_EQ(screen->height_for_header(table, 1), c.listHeader);
        EXPECT_EQ(screen->height_for_header(table, 2), 22);
        EXPECT_EQ(screen->height_for_footer(table, 0), 0.1);
        EXPECT_EQ(screen->height_for_footer(table, 2), 140);
        // There is no section 3. The question goes to the screen itself, not to the table, and
        // must be answered with 0 rows for a section past the end.
        EXPECT_EQ(screen->number_of_rows(table, 3), 0);
        EXPECT_EQ(driver.title(), tableText("APPLICATION_NAME"));
        EXPECT_TRUE(driver.row(tableText("UI_STATES_ADDVPNCONFIG")).texts.size() == 1);
        // Without profiles, section 0 has no row to read and section 1 has no last profile:
        // c.profiles - 1 would be -1.
        if (c.profiles > 0) {
            const ui::RowInfo sw = driver.row(0, 0);
            EXPECT_EQ(sw.texts, (std::vector<std::string>{tableText("UI_STATES"),
                                                          tableText("UI_STATES_DISCONNECTED")}));
            EXPECT_EQ(driver.row(1, c.profiles - 1).texts,
                      std::vector<std::string>{"vpn" + std::to_string(c.profiles - 1)});
            EXPECT_EQ(driver.row(1, 0).accessory, "(i)");
        }
        // The add row: the limit alert with 16, whatever the state.
        driver.tap_row(tableText("UI_STATES_ADDVPNCONFIG"));
        // At 16 the tap brings the alert and no form, and its one action leaves nothing presented.
        // With 0 or 1 profiles the same tap presents the form.
        if (c.profiles == 16) {
            EXPECT_EQ(alertMessage(), tableText("UI_PROFILEINFO_GATEWAYIP_MAX"));
            EXPECT_EQ(driver.alert()->actions,
                      std::vector<std::string>{tableText("UI_CHANGEPWD_PUSHBUTTON_OK")});
            driver.tap_alert_action(tableText("UI_CHANGEPWD_PUSHBUTTON_OK"));
            EXPECT_EQ(nav_->presented_view_controller(), nullptr);
        } else {
            EXPECT_NE(presentedForm<ConfigViewController>(), nullptr);
        }
        // An empty controller takes the place of the main screen and its form, so the deletions
        // below run with neither of them shown.
        driver.show(std::make_shared<ui::ViewController>());
        for (const FakeRecord &r : fake_->records()) {
            ASSERT_TRUE(VPNManager::shareInstance()->deleteConnectionConfigurationByConnectionName(
                r.description));
        }
    }
}

// The test makes no poll, so the check mark and the current profile follow from the stored text
// alone as the screen comes up.
TEST_F(MainScreenListTest, TheStoredSelectionIsCheckedAndReadWithCare) {
    struct Case {
        std::optional<std::string> stored;
        std::vector<long> checked;
        std::optional<std::string> current;
    };
    addProfiles(3);
    // With three profiles the valid rows are 0 to 2. An absent value and one that is no number
    // both read as row 0, while a number outside the range, such as 7 or -1, selects nothing: no
    // check mark and no current profile.
    for (const Case &c : std::vector<Case>{{std::nullopt, {0}, "vpn0"},
                                           {"2", {2}, "vpn2"},
                                           {"abc", {0}, "vpn0"},
                                           {"7", {}, std::nullopt},
                                           {"-1", {}, std::nullopt}}) {
        SCOPED_TRACE("lastSelected " + c.stored.value_or("absent"));
        if (c.stored) {
            ios::UserDefaults::standard().set_object(kLastSelectedKey, ios::Value(*c.stored));
        } else {
            // The key has to be removed, not just left alone, or the absent case would read
            // whatever was stored before it.
            ios::UserDefaults::standard().remove_object(kLastSelectedKey);
        }
        showMain();
        EXPECT_EQ(checkedRows(), c.checked);
        EXPECT_EQ(screen_->currentConfig() ? screen_->currentConfig()->connectionName()
                                           : std::optional<std::string>(),
                  c.current);
        if (!c.current) {
            // Nothing to connect: the switch goes back off, nothing starts.
            driver.toggle(0, 0);
            // A row that shows no switch counts as on here, so the check cannot pass because the
            // switch is missing.
            EXPECT_FALSE(driver.row(0, 0).switch_on.value_or(true));
            // A silent fall back to the first profile would show up as a connect of vpn0.
            EXPECT_EQ(control_->count("connect vpn0"), 0u);
        }
    }
}

// A run that ended between a save (which enables the saved profile in the
// service) and the screen's answer to it (which moves the check mark) left
// the two apart: the next run's first poll brings them together again, the
// service's newer choice first; where no listed profile is enabled, the
// selected one becomes it. The switch then starts what the check mark shows.
TEST_F(MainScreenListTest, AtStartTheSelectionAndTheEnabledProfileAgree) {
    struct Case {
        const char *name;
        std::string stored;   // lastSelected
        std::string enable;   // enabled before the start ("" keeps vpn0)
        long checked;         // after the first poll
        std::string enabled;  // after the first poll
    };
    const std::vector<Case> cases = {
        {"a profile saved as the run ended", "0", "vpn2", 2, "vpn2"},
        {"the selected one enabled", "1", "vpn1", 1, "vpn1"},
        {"an enabled configuration of no profile", "1", "gone", 1, "vpn1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case plays a new run of the app: the old screen is let go, and the stored profiles,
        // the service's records and the screen class's process state are cleared before the
        // profiles are made again.
        driver.show(std::make_shared<ui::ViewController>());
        screen_.reset();
        ext::KeyChainManager::getInstance().deleteItem(ext::kVpnInfoKey);
        for (const FakeRecord &r : fake_->records()) {
            ASSERT_TRUE(VPNManager::shareInstance()->deleteConnectionConfigurationByConnectionName(
                r.description));
        }
        // The screen class keeps state that outlives a single screen, so releasing screen_ is not
        // enough to make the next poll count as the first one of a run.
        ConnectViewController::resetProcessStateForTest();
        addProfiles(3);
        if (c.enable == "gone") {
            // This record exists in the service but has no stored profile, so no row of the list
            // can stand for it. The first poll must then leave the check mark on the stored row 1
            // and enable vpn1 in place of it.
            fake_->add(
                FakeRecord{"", "gone", false,
                           ios::NETunnelProviderProtocol{"198.18.0.1", "gone", "", {}, false},
                           NEVPNStatus::kDisconnected});
        }
        VPNManager::shareInstance()->modifyConnectionEnabledInSystem(c.enable);
        // The enabling has to have arrived before the screen starts; otherwise the first poll
        // could still meet the earlier enabled configuration and the case would test another
        // situation.
        ASSERT_TRUE(settleUntil([&] { return enabledConfiguration() == c.enable; }));
        // In the first case the two now disagree: row 0 is stored and vpn2 is enabled. After the
        // poll the check mark is on row 2, "2" is stored and vpn2 is still the enabled one.
        ios::UserDefaults::standard().set_object(kLastSelectedKey, ios::Value(c.stored));
        showMain();
        poll();
        EXPECT_EQ(checkedRows(), std::vector<long>{c.checked});
        EXPECT_EQ(lastSelected(), std::to_string(c.checked));
        EXPECT_TRUE(settleUntil([&] { return enabledConfiguration() == c.enabled; }))
            << enabledConfiguration();
        // The count is taken relative to this point because the second and third case both connect
        // vpn1, so a fixed expected number would depend on the cases run before.
        const size_t before = control_->count("connect " + c.enabled);
        driver.toggle(0, 0);
        EXPECT_EQ(control_->count("connect " + c.enabled), before + 1);
        EXPECT_EQ(screen_->currentConfig()->connectionName(), c.enabled);
        // The switch goes off again so that the next case does not begin with a connection asked
        // for.
        driver.toggle(0, 0);
    }
}

// At its start the switch row says it is reading, not "disconnected", until
// the first poll answers: a tunnel may be up.
TEST_F(MainScreenListTest, TheSwitchRowReadsUntilTheFirstPollAnswers) {
    addProfiles(1);
    // The tunnel is up before the screen exists, so a row reading "disconnected" at its start
    // would be wrong and not merely early.
    setStatus("vpn0", NEVPNStatus::kConnected);
    auto screen = showMain();
    EXPECT_EQ(stateLabel(), tableText("UI_STATES_READING"));
    // Keeps the check above meaningful: if both keys had the same text, the reading label could
    // not be told from the disconnected one.
    EXPECT_NE(stateLabel(), tableText("UI_STATES_DISCONNECTED"));
    poll();
    EXPECT_EQ(stateLabel(), tableText("UI_STATES_CONNECTED"));
    EXPECT_TRUE(driver.row(0, 0).switch_on.value_or(false));
}

TEST_F(MainScreenListTest, ATapMovesTheCheckMarkAndEnablesTheProfileOnlyWhileDisconnected) {
    addProfiles(3);
    showMain();
    poll();
    // The taps below are taken only in this state, so a failed start stops the test here and not
    // at a less telling check.
    ASSERT_EQ(stateLabel(), tableText("UI_STATES_DISCONNECTED"));
    driver.tap_row("vpn2");
    EXPECT_EQ(checkedRows(), std::vector<long>{2});
    EXPECT_EQ(lastSelected(), "2");
    EXPECT_TRUE(settleUntil([&] { return enabledConfiguration() == "vpn2"; }));
    // The selected row again: enabled again, the selection stays.
    driver.tap_row("vpn2");
    EXPECT_EQ(checkedRows(), std::vector<long>{2});

    pollWith("vpn2", NEVPNStatus::kConnected);
    ASSERT_EQ(stateLabel(), tableText("UI_STATES_CONNECTED"));
    driver.tap_row("vpn1");
    // Gives an enabling sent by mistake the chance to take effect before the three checks that
    // nothing moved: check mark, stored row and enabled configuration.
    driver.settle();
    EXPECT_EQ(checkedRows(), std::vector<long>{2});
    EXPECT_EQ(lastSelected(), "2");
    EXPECT_EQ(enabledConfiguration(), "vpn2");
    // The list is read again (the screen shows again) while connected: the
    // redrawn row keeps the connected state, taps stay refused.
    screen_->requestDate();
    EXPECT_EQ(stateLabel(), tableText("UI_STATES_CONNECTED"));
    driver.tap_row("vpn0");
    EXPECT_EQ(checkedRows(), std::vector<long>{2});
    // The switch row itself does nothing.
    driver.tap_row(0, 0);
    EXPECT_EQ(nav_->presented_view_controller(), nullptr);
}

// While a connection exists a tap on another profile, on the chosen one,
// on the add row, or on another profile's detail button changes nothing:
// the terminal's status line says why, in the chosen language.
TEST_F(MainScreenListTest, AKeyThatDoesNothingWhileConnectedSaysWhyOnTheStatusLine) {
    addProfiles(3);
    showMain();
    poll();
    // What the status line of a terminal says after one tap.
    auto said = [&](const std::function<void()> &tap) {
        // The view is drawn once before the tap and once after the driver has settled. The status
        // comes from the second drawing, so a word that queued work posts after the tap is seen
        // too.
        ui::term::TerminalView view(driver);
        view.render(100, 30);
        tap();
        driver.settle();
        view.render(100, 30);
        return view.status();
    };
    for (const std::string language : {"en", "zh-Hans"}) {
        SCOPED_TRACE(language);
        setFormKey(kAppLanguageKey, language);
        // The expected texts are looked up in the language of the current pass. The loop ends in
        // Chinese, which is why the disconnected label after it is asked for with "zh-Hans".
        auto text = [&](std::string_view key) { return tableText(key, language); };
        pollWith("vpn0", NEVPNStatus::kConnected);
        ASSERT_EQ(stateLabel(), text("UI_STATES_CONNECTED"));
        EXPECT_EQ(said([&] { driver.tap_row("vpn1"); }), text("UI_MAIN_OFF_FIRST_CHOOSE"));
        EXPECT_EQ(said([&] { driver.tap_row("vpn0"); }), text("UI_MAIN_CHOSEN_ALREADY"));
        EXPECT_EQ(said([&] { driver.tap_row(2, 0); }), text("UI_MAIN_OFF_FIRST_ADD"));
        // Moves past the detail button's guard of 1.0 s, which would otherwise swallow this tap in
        // the second pass, soon after the one that ends the first pass.
        driver.advance_seconds(1.0);
        // The running configuration is looked up on a worker first.
        const size_t looks = consoleLinesWith("config edit").size();
        EXPECT_EQ(said([&] {
                      driver.tap_accessory(1, 1);
                      settleUntil([&] { return consoleLinesWith("config edit").size() > looks; });
                  }),
                  text("UI_MAIN_OFF_FIRST_EDIT"));
        // After the four refused taps vpn0 is still the checked row, and no screen has been
        // presented or pushed.
        EXPECT_EQ(checkedRows(), std::vector<long>{0});
        EXPECT_EQ(nav_->presented_view_controller(), nullptr);
        EXPECT_EQ(pushedTop(), nullptr);
        // While the connection is changing the reason no longer depends on what was tapped: a
        // profile row, the switch and a detail button give the same word.
        pollWith("vpn0", NEVPNStatus::kConnecting);
        EXPECT_EQ(said([&] { driver.tap_row("vpn2"); }), text("UI_MAIN_WAIT_CHANGING"));
        // The switch, disabled while connecting, says it too and stays on.
        EXPECT_EQ(said([&] { driver.toggle(0, 0); }), text("UI_MAIN_WAIT_CHANGING"));
        EXPECT_TRUE(screen_->vpnSwichCell()->swichButton->is_on());
        driver.advance_seconds(1.0);
        EXPECT_EQ(said([&] { driver.tap_accessory(1, 2); }), text("UI_MAIN_WAIT_CHANGING"));
        pollWith("vpn0", NEVPNStatus::kDisconnected);
    }
    // Disconnected, a tap acts and nothing is said.
    ASSERT_TRUE(settleUntil([&] {
        // The poll is part of the condition, so each try reads the service's state again instead
        // of waiting on a single answer.
        poll();
        return stateLabel() == tableText("UI_STATES_DISCONNECTED", "zh-Hans");
    })) << stateLabel();
    EXPECT_EQ(said([&] { driver.tap_row("vpn1"); }), "");
    EXPECT_EQ(checkedRows(), std::vector<long>{1});
}

// The status line's word that the connection is changing goes as soon as
// the row has settled, with no key pressed: after a stop and after a
// start, in either language; a word of another kind stays until the next
// key. The word that the state is not known yet goes with the first poll.
TEST_F(MainScreenListTest, TheWaitOnTheStatusLineGoesWhenTheRowSettles) {
    addProfiles(2);
    showMain();
    // One view is kept for the whole test, since the matter here is whether a word already on the
    // status line goes or stays from one drawing to the next.
    ui::term::TerminalView view(driver);
    auto line = [&] {
        driver.settle();
        view.render(100, 30);
        return view.status();
    };
    line();
    // Tapped before the first poll, so the word is the one for a state not yet known, not the one
    // for a changing connection.
    driver.tap_row("vpn0");
    EXPECT_EQ(line(), tableText("UI_MAIN_WAIT_STATUS"));
    poll();
    EXPECT_EQ(line(), "");
    for (const std::string language : {"en", "zh-Hans"}) {
        SCOPED_TRACE(language);
        setFormKey(kAppLanguageKey, language);
        const std::string wait = tableText("UI_MAIN_WAIT_CHANGING", language);
        // A stop: the switch, disabled while it is under way, says wait.
        pollWith("vpn0", NEVPNStatus::kConnected);
        driver.toggle(0, 0);
        ASSERT_EQ(stateLabel(), tableText("UI_STATES_DISCONNECTING", language));
        // The first toggle asked for the stop; this second one meets the disabled switch, and that
        // is what brings up the wait word.
        driver.toggle(0, 0);
        EXPECT_EQ(line(), wait);
        // A poll that answers but still reports a change must keep the word: it goes when the row
        // settles, not with the next answer of the service.
        pollWith("vpn0", NEVPNStatus::kDisconnecting);
        EXPECT_EQ(line(), wait) << "still changing";
        pollWith("vpn0", NEVPNStatus::kDisconnected);
        ASSERT_EQ(stateLabel(), tableText("UI_STATES_DISCONNECTED", language));
        EXPECT_EQ(line(), "") << "settled: the word went without a key";

        // A start: another profile's row says wait until it is up.
        driver.toggle(0, 0);
        // The toggle above has put the start under way, so this tap is refused with the wait word.
        // The word then has to last through the connecting poll and go with the connected one.
        driver.tap_row("vpn1");
        EXPECT_EQ(line(), wait);
        pollWith("vpn0", NEVPNStatus::kConnecting);
        EXPECT_EQ(line(), wait);
        pollWith("vpn0", NEVPNStatus::kConnected);
        EXPECT_EQ(line(), "");

        // Another word stays while the row stays settled.
        driver.tap_row("vpn1");
        EXPECT_EQ(line(), tableText("UI_MAIN_OFF_FIRST_CHOOSE", language));
        // This poll repeats the connected state. The reason for the refused tap still holds, so
        // the poll must not wipe it the way it wipes the wait word.
        pollWith("vpn0", NEVPNStatus::kConnected);
        EXPECT_EQ(line(), tableText("UI_MAIN_OFF_FIRST_CHOOSE", language));
        driver.toggle(0, 0);
        pollWith("vpn0", NEVPNStatus::kDisconnected);
    }
}

TEST_F(MainScreenListTest, TheAddRowPresetsTheFormKeysOnlyWhileNothingIsConnected) {
    // One below the limit of 16, so a refusal in this test comes from the connection's state and
    // not from the number of profiles.
    addProfiles(15);
    showMain();
    poll();
    // Both values differ from the presets and so show whether the tap wrote the keys. While
    // connecting, "8443" stays; once disconnected, "old" gives way to the default mode's text and
    // "8443" to "443".
    setFormKey(kDefaultTypeKey, "old");
    setFormKey(kProtStringKey, "8443");
    pollWith("vpn0", NEVPNStatus::kConnecting);
    driver.tap_row(tableText("UI_STATES_ADDVPNCONFIG"));
    EXPECT_EQ(nav_->presented_view_controller(), nullptr);
    EXPECT_EQ(formKey(kProtStringKey), "8443");

    pollWith("vpn0", NEVPNStatus::kDisconnected);
    driver.tap_row(tableText("UI_STATES_ADDVPNCONFIG"));
    EXPECT_NE(presentedForm<ConfigViewController>(), nullptr);
    EXPECT_EQ(formKey(kDefaultTypeKey), tableText("UI_PROFILEINFO_COMBOBOX_ADAPTIONTUNNELMODE"));
    EXPECT_EQ(formKey(kProtStringKey), "443");
}

TEST_F(MainScreenListTest, TheDetailButtonOpensTheEditKindByStateAndName) {
    addProfiles(3);
    showMain();
    poll();
    // Here kind is the editControllerType expected, and no value means that no edit screen may
    // open. The enabled configuration is vpn0 throughout, so status sets what the label reads,
    // while vpn2 can run beside it unseen by the label.
    struct Case {
        const char *name;
        NEVPNStatus status;  // of vpn0, the enabled configuration
        long row;
        std::optional<long> kind;
        long cout;
        NEVPNStatus vpn2 = NEVPNStatus::kDisconnected;
        // Kind 1: the running tunnel is still on its way up.
        bool onItsWay = false;
    };
    for (const Case &c : std::vector<Case>{
             {"disconnected", NEVPNStatus::kDisconnected, 2, 0, 2},
             {"connected, the connected profile", NEVPNStatus::kConnected, 0, 1, 0},
             {"connected, another profile", NEVPNStatus::kConnected, 1, std::nullopt, 0},
             {"connecting", NEVPNStatus::kConnecting, 0, std::nullopt, 0},
             {"disconnecting", NEVPNStatus::kDisconnecting, 0, std::nullopt, 0},
             // vpn2 runs without being the enabled configuration: the label
             // reads disconnected, the edit screen still treats it as
             // running, connected or still connecting.
             {"running but not enabled", NEVPNStatus::kDisconnected, 2, 1, 0,
              NEVPNStatus::kConnected, false},
             {"connecting but not enabled", NEVPNStatus::kDisconnected, 2, 1, 0,
              NEVPNStatus::kConnecting, true}}) {
        SCOPED_TRACE(c.name);
        // Set before pollWith, so that the one poll of the case meets both states.
        setStatus("vpn2", c.vpn2);
        pollWith("vpn0", c.status);
        driver.advance_seconds(1.0);  // past the guard of the last tap
        const size_t looks = consoleLinesWith("config edit").size();
        driver.tap_accessory(1, c.row);
        // The running configuration is looked up on a worker; its answer
        // decides on the main queue, with a log line either way.
        const bool decides =
            c.status == NEVPNStatus::kConnected || c.status == NEVPNStatus::kDisconnected;
        EXPECT_TRUE(!decides ||
                    settleUntil([&] { return consoleLinesWith("config edit").size() > looks; }));
        // The flag is set by a tap that got as far as the lookup, whether or not a screen opens.
        // The end of this test shows it cleared again after 1.0 s.
        EXPECT_EQ(screen_->selected(), decides);
        auto edit = std::dynamic_pointer_cast<EditViewController>(pushedTop());
        // A refused tap leaves nothing on the stack, so there is nothing to inspect or to pop.
        if (!c.kind) {
            EXPECT_EQ(edit, nullptr);
            continue;
        }
        ASSERT_NE(edit, nullptr);
        EXPECT_EQ(edit->editControllerType(), *c.kind);
        EXPECT_EQ(edit->tunnelOnItsWay(), c.onItsWay);
        EXPECT_EQ(edit->cout(), c.cout);
        EXPECT_EQ(edit->configuration().connectionName(), "vpn" + std::to_string(c.row));
        // The next case reads pushedTop again, so the edit screen must be gone or a refusal would
        // look like an opened screen.
        nav_->pop_to_root_view_controller(false);
        driver.settle();
    }
    // A second tap within 1.0 s opens nothing more.
    pollWith("vpn0", NEVPNStatus::kDisconnected);
    driver.advance_seconds(1.0);
    driver.tap_accessory(1, 0);
    ASSERT_TRUE(settleUntil([&] { return pushedTop() != nullptr; }));
    // With the first edit screen popped, a null pushedTop after the next tap means that this tap
    // opened nothing.
    nav_->pop_to_root_view_controller(false);
    driver.tap_accessory(1, 0);
    EXPECT_EQ(pushedTop(), nullptr);
    driver.advance_seconds(1.0);
    EXPECT_FALSE(screen_->selected());
}

TEST_F(MainScreenListTest, SettingsArePushedOnceWithinHalfASecondAndNotWhileChanging) {
    addProfiles(1);
    showMain();
    poll();
    // The gear picture, named by the settings title where it cannot be seen.
    const std::string settings = driver.bar_buttons().back();
    EXPECT_EQ(settings, tableText("UI_SET_TITLE"));
    const std::shared_ptr<ui::BarButtonItem> item =
        screen_->navigation_item().right_bar_button_item;
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->glyph(), "\u2699");
    auto button = std::dynamic_pointer_cast<ui::Button>(item->custom_view());
    ASSERT_NE(button, nullptr);
    ASSERT_NE(button->current_image(), nullptr);
    EXPECT_EQ(button->current_image()->name(), ConnectViewController::kSettingsImage);
    EXPECT_EQ(button->current_title(), "");
    driver.tap_bar_button(settings);
    // Popping at once leaves the clock where it was, so the next tap falls inside the guard and
    // any settings screen it opened would be seen.
    nav_->pop_to_root_view_controller(false);
    driver.tap_bar_button(settings);
    EXPECT_EQ(pushedTop(), nullptr) << "a second tap within 0.5 s";
    // Exactly 0.5 s is enough: the guard no longer holds at its boundary.
    driver.advance_seconds(0.5);
    driver.tap_bar_button(settings);
    EXPECT_NE(std::dynamic_pointer_cast<SetViewController>(pushedTop()), nullptr);
    nav_->pop_to_root_view_controller(false);
    // Brings the clock past the guard again, so that the refusal while connecting comes from the
    // connection's state.
    driver.advance_seconds(0.5);
    for (NEVPNStatus s : {NEVPNStatus::kConnecting, NEVPNStatus::kDisconnecting}) {
        pollWith("vpn0", s);
        driver.tap_bar_button(settings);
        EXPECT_EQ(pushedTop(), nullptr);
    }
}

TEST_F(MainScreenListTest, ADeletedProfileShiftsTheSelectionAndEnablesTheSelectedOne) {
    struct Case {
        const char *name;
        long deleted;
        long selected;
        long after;
        std::string enabled;
    };
    // Five profiles with row 2 selected. Deleting row 1 moves vpn2 up to row 1, so the selection
    // follows it; deleting row 2 itself falls back to row 0 and vpn0; deleting row 3 changes
    // nothing above it. A negative row removes nothing and shifts nothing.
    for (const Case &c : std::vector<Case>{{"above", 1, 2, 1, "vpn2"},
                                           {"the selected one", 2, 2, 0, "vpn0"},
                                           {"below", 3, 2, 2, "vpn2"},
                                           {"a negative row", -1, 2, 2, "vpn2"}}) {
        SCOPED_TRACE(c.name);
        ext::KeyChainManager::getInstance().deleteItem(ext::kVpnInfoKey);
        for (const FakeRecord &r : fake_->records()) {
            ASSERT_TRUE(VPNManager::shareInstance()->deleteConnectionConfigurationByConnectionName(
                r.description));
        }
        addProfiles(5);
        ios::UserDefaults::standard().set_object(kLastSelectedKey,
                                                 ios::Value(std::to_string(c.selected)));
        showMain();
        // The profile is deleted first and announced afterwards, since the screen reads the
        // shortened list when the notification comes. For -1 there is only the notification, and
        // the list keeps its 5 rows.
        if (c.deleted >= 0) {
            ASSERT_TRUE(VPNManager::shareInstance()->deleteConnectionConfigurationByConnectionName(
                "vpn" + std::to_string(c.deleted)));
        }
        post(kVpnDelecteSuccessNotification, std::to_string(c.deleted));
        EXPECT_EQ(checkedRows(), std::vector<long>{c.after});
        EXPECT_EQ(lastSelected(), std::to_string(c.after));
        EXPECT_EQ(screen_->tableView()->number_of_rows(1), c.deleted >= 0 ? 4 : 5);
        // The selected profile has to be enabled in the service as well, which follows later than
        // the check mark.
        EXPECT_TRUE(settleUntil([&] { return enabledConfiguration() == c.enabled; }))
            << enabledConfiguration();
    }
}

TEST_F(MainScreenListTest, AddedAndModifiedProfilesAreSelectedAndEnabled) {
    addProfiles(3);
    showMain();
    ConnectionConfiguration added = profile("vpn3", "u", "p");
    // A new profile needs both halves: the stored entry gives it a row in the list, and the
    // service's record is what can be enabled.
    storeProfile(added);
    fake_->add(FakeRecord{"", "vpn3", false,
                          ios::NETunnelProviderProtocol{"198.18.0.1", "vpn3", "", {}, false},
                          NEVPNStatus::kDisconnected});
    // Sent without a row: the new profile is the last one, so with four profiles the selection
    // goes to row 3.
    post(kAddNewSuccessNotification, std::nullopt);
    EXPECT_EQ(checkedRows(), std::vector<long>{3});
    EXPECT_EQ(lastSelected(), "3");
    EXPECT_EQ(screen_->currentConfig()->connectionName(), "vpn3");
    EXPECT_TRUE(settleUntil([&] { return enabledConfiguration() == "vpn3"; }));

    // Here the row comes with the notification, and the selection moves to it from row 3.
    post(kVpnModifySuccessNotification, "1");
    EXPECT_EQ(checkedRows(), std::vector<long>{1});
    EXPECT_EQ(lastSelected(), "1");
    EXPECT_EQ(screen_->currentConfig()->connectionName(), "vpn1");
    EXPECT_TRUE(settleUntil([&] { return enabledConfiguration() == "vpn1"; }));

    // A row that is no number reads as 0.
    post(kVpnModifySuccessNotification, "x");
    EXPECT_EQ(checkedRows(), std::vector<long>{0});
    // A missing row is accepted too and leaves 0 stored.
    post(kVpnModifySuccessNotification, std::nullopt);
    EXPECT_EQ(lastSelected(), "0");
}

TEST_F(MainScreenListTest, LogoutTurnsTheSwitchOffAndDisconnects) {
    addProfiles(1);
    showMain();
    pollWith("vpn0", NEVPNStatus::kConnected);
    // The default is false here and true after the logout, so a row without a switch fails both
    // checks.
    ASSERT_TRUE(driver.row(0, 0).switch_on.value_or(false));
    post(kLogoutInformationNotification, std::nullopt);
    EXPECT_FALSE(driver.row(0, 0).switch_on.value_or(true));
    // Exactly one: turning the switch off and handling the logout must not each ask for a
    // disconnect.
    EXPECT_EQ(control_->count("disconnect"), 1u);
}

TEST_F(MainScreenListTest, AChangedPasswordOpensTheLoginFormForTheSelectedProfile) {
    addProfiles(2);
    // A row other than 0, so that a form opened for the first profile instead of the selected one
    // is noticed.
    ios::UserDefaults::standard().set_object(kLastSelectedKey, ios::Value("1"));
    showMain();
    post(kModifySuccessNotification, std::nullopt);
    auto login = presentedForm<LoginViewController>();
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->currentConfig().connectionName(), "vpn1");
    EXPECT_EQ(driver.title(), "vpn1");
}

TEST_F(MainScreenListTest, ALanguageChosenElsewhereRelabelsTheScreenWhenItShowsAgain) {
    addProfiles(2);
    showMain();
    poll();
    // The foot view holds the logo first and the notice second. The view is fetched once, so the
    // later check also shows that this same text view was given the new text.
    auto notice = std::dynamic_pointer_cast<ui::TextView>(screen_->footView()->subviews()[1]);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(driver.bar_buttons().back(), tableText("UI_SET_TITLE"));
    driver.tap_bar_button(tableText("UI_SET_TITLE"));
    ASSERT_NE(std::dynamic_pointer_cast<SetViewController>(pushedTop()), nullptr);
    // The key changes while Settings covers the main screen; the new texts are expected once going
    // back shows it again.
    setFormKey(kAppLanguageKey, std::string(kLanguageChinese));
    driver.back();
    ASSERT_EQ(pushedTop(), nullptr);
    // Pairs of a text read from the screen after the return and the key it should come from:
    // title, settings button, notice, switch row and add row.
    const std::vector<std::pair<std::string, std::string>> shown = {
        {driver.title(), "APPLICATION_NAME"},
        {driver.bar_buttons().back(), "UI_SET_TITLE"},
        {notice->text(), "UI_ABOUT_PROTOCOL_COPY_RIGHT"},
        {driver.row(0, 0).texts.at(0), "UI_STATES"},
        {driver.row(2, 0).texts.at(0), "UI_STATES_ADDVPNCONFIG"},
    };
    for (const auto &[text, key] : shown) {
        EXPECT_EQ(text, tableText(key, "zh-Hans")) << key;
    }
    // If the two languages shared this text, finding the Chinese one would not prove that anything
    // was relabelled.
    EXPECT_NE(tableText("UI_SET_TITLE", "zh-Hans"), tableText("UI_SET_TITLE"));
    setFormKey(kAppLanguageKey, std::string(kLanguageEnglish));
}

TEST_F(MainScreenListTest, TheLogoAreaScalesWithTheScreenWidth) {
    showMain();
    auto foot = screen_->footView();
    // The foot view must be the same object on a second call, or frames and texts set on one would
    // not be those of the view shown.
    EXPECT_EQ(screen_->footView(), foot) << "made once";
    ASSERT_EQ(foot->subviews().size(), 2u);
    const ui::Rect logo = foot->subviews()[0]->frame();
    // On a screen 320 wide the logo takes a quarter of the width, 80, and is centred: (320 - 80) /
    // 2 = 120 on either side.
    EXPECT_EQ(logo, ui::Rect(120, 25, 80, 80));
    auto logoView = std::dynamic_pointer_cast<ui::ImageView>(foot->subviews()[0]);
    ASSERT_NE(logoView, nullptr);
    ASSERT_NE(logoView->image(), nullptr);
    EXPECT_EQ(logoView->image()->name(), ConnectViewController::kLogoImage);
    auto notice = std::dynamic_pointer_cast<ui::TextView>(foot->subviews()[1]);
    ASSERT_NE(notice, nullptr);
    // The notice spans the full width and begins 10 below the logo, whose lower edge is at 25 + 80
    // = 105.
    EXPECT_EQ(notice->frame(), ui::Rect(0, 115, 320, 40));
    EXPECT_EQ(notice->text(), tableText("UI_ABOUT_PROTOCOL_COPY_RIGHT"));
    EXPECT_EQ(notice->text_color(), ui::Color::light_gray());
}

TEST(ConnectCellTest, LaysOutByDevice) {
    struct Case {
        bool pad;
        double width;
        ui::Rect image;
        ui::Rect name;
    };
    // The name starts 15 after the picture: 15 + 22 + 15 = 52 on the phone and 45 + 22 + 15 = 82
    // on the pad. Its width comes to 218 on the phone and 546 on the pad.
    for (const Case &c : std::vector<Case>{
             {false, 320, ui::Rect(15, 10, 22, 24), ui::Rect(52, 12, 320 - 45 - 15 - 42, 20)},
             {true, 768, ui::Rect(45, 10, 22, 24), ui::Rect(82, 12, 768 - 135 - 45 - 42, 20)}}) {
        SCOPED_TRACE(c.pad ? "pad" : "phone");
        // The driver is made before the cell because it sets up the screen and device the layout
        // depends on; the width check below confirms that the right one is in place.
        ui::UiDriver driver(c.pad ? ui::DriverOptions{ui::Screen::pad_config(),
                                                      ui::DeviceConfig{ui::InterfaceIdiom::kPad}}
                                  : ui::DriverOptions{});
        ASSERT_EQ(ui::Screen::main_screen().bounds().width(), c.width);
        ConnectCell cell(ui::CellStyle::kDefault, "10cell");
        cell.set_frame(ui::Rect(0, 0, c.width, 44));
        // Called by hand, as the cell stands in no table that would lay it out.
        cell.layout_subviews();
        EXPECT_EQ(cell.selectImageView->frame(), c.image);
        EXPECT_EQ(cell.nameLabel->frame(), c.name);
        EXPECT_EQ(cell.nameLabel->font(), ui::Font::system(17));
        if (!c.pad) {
            // On the phone the separator starts at 52, in line with the name.
            EXPECT_EQ(cell.separator_inset(), (ui::EdgeInsets{0, 52, 0, 0}));
        }
        cell.setChecked(true);
        EXPECT_TRUE(cell.checked());
        cell.setChecked(false);
        // Unchecking takes the picture away instead of hiding it, which is why checkedRows above
        // tests for a null image before it reads the name.
        EXPECT_EQ(cell.selectImageView->image(), nullptr);
    }
}

}  // namespace
}  // namespace pelk::app::test
