// The terminal renderer's screen model and keys, on the sample form through
// the test driver (no terminal is needed for what is drawn and done).
#include "ios_layer/uikit/terminal/terminal_view.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <filesystem>
#include <string>
#include <vector>

#include "ios_layer/uikit/terminal/terminal_loop.h"
#include "ios_layer/uikit/tests/sample_form.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::ui::term {
namespace {

using testing_screens::SampleForm;

std::string Screen(TerminalView &view, int width = 80, int height = 24) {
    std::string out;
    for (const Line &l : view.render(width, height)) {
        out += l.text + "\n";
    }
    return out;
}

std::string Focused(TerminalView &view) {
    for (const Line &l : view.render(80, 24)) {
        if (l.focused)
            return l.text;
    }
    return {};
}

void Press(TerminalView &view, UiDriver &driver, Key key, std::string text = {}) {
    view.handle({key, std::move(text)});
    driver.settle();
}

TEST(TerminalView, DrawsAndWorksTheSampleForm) {
    UiDriver driver;
    auto form = std::make_shared<SampleForm>();
    driver.show(NavigationController::make(form));
    TerminalView view(driver);

    const std::string first = Screen(view);
    EXPECT_NE(first.find("Profile   [F2] Cancel   [F3] Save"), std::string::npos) << first;
    EXPECT_NE(first.find(">   Name  [(Required)]"), std::string::npos) << first;
    EXPECT_NE(first.find("Secure  [OFF]"), std::string::npos) << first;
    EXPECT_NE(first.find("Mode  >"), std::string::npos) << first;

    // Enter on the name row edits its field; typing goes there.
    Press(view, driver, Key::kEnter);
    Press(view, driver, Key::kText, "ab");
    Press(view, driver, Key::kText, "\xE5\x90\x8D");  // a CJK character
    Press(view, driver, Key::kBackspace);
    Press(view, driver, Key::kText, "c");
    EXPECT_EQ(Focused(view), ">   Name  [abc_]");
    EXPECT_EQ(form->events.back(), "changed abc");
    Press(view, driver, Key::kClearLine);
    EXPECT_EQ(Focused(view), ">   Name  [_]");
    Press(view, driver, Key::kText, "x");
    Press(view, driver, Key::kEscape);  // ends editing, stays on the screen
    EXPECT_EQ(Focused(view), ">   Name  [x]");

    // Space toggles the switch row; the right bar button saves.
    Press(view, driver, Key::kDown);
    Press(view, driver, Key::kSpace);
    EXPECT_EQ(Focused(view), ">   Secure  [ON]");
    EXPECT_EQ(form->events.back(), "secure on");
    Press(view, driver, Key::kF3);
    EXPECT_EQ(form->events.back(), "save");
    Press(view, driver, Key::kF2);
    EXPECT_EQ(form->events.back(), "cancel");

    // Enter on a disclosure row pushes; Esc comes back.
    Press(view, driver, Key::kTab);
    EXPECT_EQ(Focused(view), ">   Mode  >");
    Press(view, driver, Key::kEnter);
    EXPECT_EQ(driver.title(), "Detail");
    EXPECT_NE(Screen(view).find("[Esc] < Back   Detail"), std::string::npos);
    Press(view, driver, Key::kEscape);
    EXPECT_EQ(driver.title(), "Profile");

    // The alert takes the focus; Tab then Enter answers it.
    Press(view, driver, Key::kUp);  // wraps from the first row to the last
    EXPECT_EQ(Focused(view), ">   Delete");
    Press(view, driver, Key::kEnter);
    const std::string asked = Screen(view);
    EXPECT_NE(asked.find("| Delete the profile?"), std::string::npos) << asked;
    EXPECT_NE(asked.find("| > [OK]"), std::string::npos) << asked;
    Press(view, driver, Key::kTab);
    EXPECT_NE(Screen(view).find("| > [Cancel]"), std::string::npos);
    Press(view, driver, Key::kEnter);
    EXPECT_FALSE(driver.alert());
    EXPECT_NE(form->events.back(), "deleted");
    EXPECT_EQ(Focused(view), ">   Delete");  // the focus is back where it was

    // A step the screen refuses shows as the status line, not a crash.
    Press(view, driver, Key::kEscape);  // no back button on the root
    EXPECT_EQ(view.status(), "no back button");
    EXPECT_NE(Screen(view).find("no back button"), std::string::npos);
}

TEST(TerminalView, AnotherScreenStartsWithTheFocusOnItsFirstItem) {
    UiDriver driver;
    auto form = std::make_shared<SampleForm>();
    driver.show(NavigationController::make(form));
    TerminalView view(driver);
    Press(view, driver, Key::kDown);
    Press(view, driver, Key::kDown);
    EXPECT_EQ(Focused(view), ">   Mode  >");
    // A second form over the first: its first row, not the third.
    form->navigation_controller()->push_view_controller(std::make_shared<SampleForm>(), true);
    driver.settle();
    EXPECT_EQ(Focused(view), ">   Name  [(Required)]");
    Press(view, driver, Key::kDown);
    EXPECT_EQ(Focused(view), ">   Secure  [OFF]");
    // Back on the first (its own Cancel stands where a back button would).
    form->navigation_controller()->pop_view_controller(true);
    driver.settle();
    EXPECT_EQ(driver.title(), "Profile");
    EXPECT_EQ(Focused(view), ">   Name  [(Required)]");
}

TEST(TerminalView, SecureTextIsMaskedAndSmallTerminalsAreRefused) {
    UiDriver driver;
    auto form = std::make_shared<SampleForm>();
    driver.show(NavigationController::make(form));
    form->view();
    driver.focus("Required");
    driver.type("pw");
    auto field = driver.editing_field();
    ASSERT_TRUE(field);
    field->set_secure_text_entry(true);
    TerminalView view(driver);
    const std::string shown = Screen(view);
    EXPECT_NE(shown.find("[\xE2\x80\xA2\xE2\x80\xA2_]"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("pw"), std::string::npos);

    const std::vector<Line> small = view.render(59, 24);
    ASSERT_EQ(small.size(), 1u);
    EXPECT_NE(small[0].text.find("at least 60x20"), std::string::npos);
    EXPECT_EQ(view.render(80, 19).size(), 1u);
    EXPECT_EQ(view.render(60, 20).size(), 20u);
}

// Two field rows and a switch row, as in a profile form.
class TwoFieldForm : public ViewController, public TableViewDataSource {
public:
    std::shared_ptr<TableView> table;
    std::vector<std::shared_ptr<TextField>> fields;
    int returns = 0;

    void view_did_load() override {
        set_title("Form");
        table = std::make_shared<TableView>(view()->bounds(), TableStyle::kGrouped);
        table->set_data_source(weak_as<TableViewDataSource>());
        view()->add_subview(table);
    }
    void view_will_appear(bool) override { table->reload_data(); }
    long number_of_sections(TableView &) override { return 1; }
    long number_of_rows(TableView &, long) override { return 3; }
    std::shared_ptr<TableViewCell> cell_for_row(TableView &t, IndexPath p) override {
        const std::string id = std::to_string(p.row);
        if (auto cell = t.dequeue_reusable_cell(id))
            return cell;
        auto cell = std::make_shared<TableViewCell>(CellStyle::kDefault, id);
        cell->set_selection_style(CellSelectionStyle::kNone);
        auto title = std::make_shared<Label>(Rect(15, 12, 100, 20));
        cell->content_view()->add_subview(title);
        if (p.row < 2) {
            title->set_text(p.row == 0 ? "Name" : "Gateway");
            auto field = std::make_shared<TextField>(Rect(120, 7, 180, 30));
            std::weak_ptr<TwoFieldForm> self = shared_as<TwoFieldForm>();
            field->add_target(kEditingDidEndOnExit, [self](Control &) {
                if (auto s = self.lock())
                    ++s->returns;
            });
            fields.push_back(field);
            cell->content_view()->add_subview(field);
        } else {
            title->set_text("Secure");
            cell->content_view()->add_subview(std::make_shared<Switch>(Rect(250, 6, 0, 0)));
        }
        return cell;
    }
};

TEST(TerminalView, AMoveWhileEditingTakesTheEditAlongWithTheHighlight) {
    struct Case {
        const char *name;
        std::vector<KeyPress> keys;
        std::string name_text;
        std::string gateway_text;
        // The highlighted line afterwards.
        std::string focused;
        int returns;
    };
    const std::vector<Case> cases = {
        {"type, Tab, type",
         {{Key::kEnter, {}}, {Key::kText, "abc"}, {Key::kTab, {}}, {Key::kText, "X"}},
         "abc",
         "X",
         ">   Gateway  [X_]",
         0},
        {"type, Down, type",
         {{Key::kEnter, {}}, {Key::kText, "abc"}, {Key::kDown, {}}, {Key::kText, "X"}},
         "abc",
         "X",
         ">   Gateway  [X_]",
         0},
        {"Shift-Tab back into the first field",
         {{Key::kDown, {}},
          {Key::kEnter, {}},
          {Key::kText, "g"},
          {Key::kBackTab, {}},
          {Key::kText, "n"}},
         "n",
         "g",
         ">   Name  [n_]",
         0},
        {"a move onto a row without a field ends the edit",
         {{Key::kEnter, {}},
          {Key::kText, "a"},
          {Key::kTab, {}},
          {Key::kTab, {}},
          {Key::kText, "X"}},
         "a",
         "",
         ">   Secure  [OFF]",
         0},
        {"Up from the first field wraps to the switch row",
         {{Key::kEnter, {}}, {Key::kText, "a"}, {Key::kUp, {}}, {Key::kText, "X"}},
         "a",
         "",
         ">   Secure  [OFF]",
         0},
        {"Enter on a field row edits it; Enter again is Return",
         {{Key::kDown, {}}, {Key::kEnter, {}}, {Key::kText, "g"}, {Key::kEnter, {}}},
         "",
         "g",
         ">   Gateway  [g_]",
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UiDriver driver;
        auto form = std::make_shared<TwoFieldForm>();
        driver.show(NavigationController::make(form));
        TerminalView view(driver);
        for (const KeyPress &k : c.keys) {
            Press(view, driver, k.key, k.text);
        }
        ASSERT_EQ(form->fields.size(), 2u);
        EXPECT_EQ(form->fields[0]->text(), c.name_text);
        EXPECT_EQ(form->fields[1]->text(), c.gateway_text);
        EXPECT_EQ(Focused(view), c.focused) << Screen(view);
        EXPECT_EQ(form->returns, c.returns);
        EXPECT_EQ(view.status(), "");
    }
}

TEST(TerminalView, TheHighlightFollowsAnEditTheScreenStarts) {
    UiDriver driver;
    auto form = std::make_shared<TwoFieldForm>();
    driver.show(NavigationController::make(form));
    TerminalView view(driver);
    EXPECT_EQ(Focused(view), ">   Name  []");
    form->fields[1]->become_first_responder();
    driver.settle();
    EXPECT_EQ(Focused(view), ">   Gateway  [_]");
    Press(view, driver, Key::kText, "z");
    EXPECT_EQ(form->fields[1]->text(), "z");
}

class Dismisser : public MailComposeDelegate {
public:
    std::vector<MailComposeResult> results;
    void did_finish(MailComposeViewController &composer, MailComposeResult result) override {
        results.push_back(result);
        composer.dismiss(true);
    }
};

TEST(TerminalView, TheMailComposerCancelsOnEscAndSaysWhereASentMailWent) {
    pelk_test::TempDir home{"pelk-term-mail"};
    setenv("PELK_HOME", home.path().c_str(), 1);
    for (const bool send : {false, true}) {
        SCOPED_TRACE(send ? "send" : "esc");
        UiDriver driver;
        auto root = std::make_shared<SampleForm>();
        driver.show(NavigationController::make(root));
        auto delegate = std::make_shared<Dismisser>();
        auto composer = std::make_shared<MailComposeViewController>();
        composer->set_subject("Report");
        composer->set_to_recipients({"support@example.org"});
        composer->set_mail_compose_delegate(delegate);
        root->present(composer, true);
        driver.settle();
        TerminalView view(driver);
        ASSERT_NE(Screen(view).find("Subject: Report"), std::string::npos) << Screen(view);
        if (send) {
            Press(view, driver, Key::kDown);  // To, then Send
            Press(view, driver, Key::kEnter);
        } else {
            Press(view, driver, Key::kEscape);
        }
        EXPECT_FALSE(driver.mail());
        EXPECT_EQ(driver.title(), "Profile");
        ASSERT_EQ(delegate->results.size(), 1u);
        EXPECT_EQ(delegate->results[0],
                  send ? MailComposeResult::kSent : MailComposeResult::kCancelled);
        if (send) {
            const std::string prefix = "Sent to the local outbox: ";
            ASSERT_TRUE(view.status().starts_with(prefix)) << view.status();
            const std::string path = view.status().substr(prefix.size());
            EXPECT_EQ(path, composer->written_path());
            EXPECT_TRUE(std::filesystem::exists(path)) << path;
            EXPECT_NE(Screen(view).find(prefix), std::string::npos);
        } else {
            EXPECT_EQ(view.status(), "");
            EXPECT_TRUE(composer->written_path().empty());
        }
    }
    unsetenv("PELK_HOME");
}

TEST(TerminalView, AlertsHaveFourBordersAndSmallTerminalsAreToldInWords) {
    UiDriver driver;
    auto form = std::make_shared<SampleForm>();
    driver.show(NavigationController::make(form));
    driver.tap_row("Delete");
    TerminalView view(driver);
    const std::vector<Line> lines = view.render(60, 20);
    std::vector<std::string> box;
    for (const Line &l : lines) {
        if (l.text.starts_with("+") || l.text.starts_with("|"))
            box.push_back(l.text);
    }
    ASSERT_EQ(box.size(), 5u);  // rule, message, two buttons, rule
    for (const std::string &l : box) {
        EXPECT_EQ(display_width(l), 60u) << l;
        EXPECT_TRUE(l.ends_with(l.front() == '+' ? "+" : " |")) << l;
    }
    EXPECT_EQ(box[1], "| Delete the profile?" + std::string(37, ' ') + " |");

    // Too small: the message in words, on as many lines as it needs.
    const std::vector<Line> small = view.render(30, 10);
    std::string said;
    for (const Line &l : small) {
        EXPECT_LE(display_width(l.text), 30u) << l.text;
        said += (said.empty() ? "" : " ") + l.text;
    }
    EXPECT_EQ(said, "The terminal is too small: 30x10, at least 60x20 is needed.");
}

TEST(TerminalText, WrapsAtWordsAndBetweenCjkCharacters) {
    struct Case {
        const char *text;
        size_t width;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"All rights reserved.", 12, {"All rights", "reserved."}},
        {"All rights reserved.", 10, {"All rights", "reserved."}},
        {"one  two", 4, {"one", "two"}},
        {"abcdefgh ij", 4, {"abcd", "efgh", "ij"}},
        {"first\n\nthird", 20, {"first", "", "third"}},
        {"", 5, {""}},
        // Two columns a character: any place between two of them.
        {"版权所有保留权利", 6, {"版权所", "有保留", "权利"}},
        {"PelkClient 开发者。", 13, {"PelkClient 开", "发者。"}},
        {"a 中", 3, {"a", "中"}},
        {"a 中", 4, {"a 中"}},
        {"中", 1, {"中"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(wrap_text(c.text, c.width), c.lines) << c.text << " at " << c.width;
        for (const std::string &l : wrap_text(c.text, c.width)) {
            if (display_width(l) > c.width) {
                EXPECT_EQ(l, "中");  // a character wider than the line stands alone
            }
        }
    }
}

TEST(TerminalLocale, AMissingLocaleFallsBackToUtf8) {
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    for (const char *lang : {"xx_YY.UTF-8", "C"}) {
        SCOPED_TRACE(lang);
        setenv("LANG", lang, 1);
        std::setlocale(LC_ALL, "C");
        EXPECT_TRUE(use_utf8_locale());
        EXPECT_TRUE(locale_is_utf8());
        EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), kFallbackLocale);
    }
    std::setlocale(LC_ALL, "C");
    unsetenv("LANG");
}

TEST(TerminalText, WidthsAndCuts) {
    EXPECT_EQ(display_width("abc"), 3u);
    EXPECT_EQ(display_width("\xE4\xB8\xAD\xE6\x96\x87"), 4u);  // two CJK characters
    EXPECT_EQ(display_width("e\xCC\x81"), 1u);                 // e + combining acute
    EXPECT_EQ(fit_width("\xE4\xB8\xAD\xE6\x96\x87", 3), "\xE4\xB8\xAD");
    EXPECT_EQ(fit_width("abcdef", 4), "abcd");
    EXPECT_EQ(fit_width("ab", 10), "ab");
}

}  // namespace
}  // namespace pelk::ui::term
