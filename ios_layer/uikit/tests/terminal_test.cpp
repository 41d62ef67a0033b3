// The terminal renderer's screen model and keys, on the sample form through
// the test driver (no terminal is needed for what is drawn and done).
#include "ios_layer/uikit/terminal/terminal_view.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/uikit/terminal/fuzz/keys_fuzz_entry.h"
#include "ios_layer/uikit/terminal/paste_marks.h"
#include "ios_layer/uikit/terminal/terminal_loop.h"
#include "ios_layer/uikit/terminal/utf8_keys.h"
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

// The view shows every text by its key, in angle brackets, so that a test
// sees which message a screen chose.
void ShowKeys(TerminalView &view) {
    view.set_text_lookup([](std::string_view key) -> std::optional<std::string> {
        return "<" + std::string(key) + ">";
    });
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

    // Back, the focus is on the row that opened Detail; Up from the first
    // row wraps to the last.
    EXPECT_EQ(Focused(view), ">   Mode  >");
    for (int i = 0; i < 3; ++i) {
        Press(view, driver, Key::kUp);
    }

    // The alert takes the focus; Tab then Enter answers it.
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

    // Esc on the root, where no back button shows: its left bar button
    // (Cancel) takes it, as on every presented form.
    Press(view, driver, Key::kEscape);
    EXPECT_EQ(form->events.back(), "cancel");
    EXPECT_EQ(view.status(), "");
}

// Keys with nothing to act on (Esc on a screen with neither a back button
// nor a left bar button, "i" on a row without a detail button) do nothing,
// as on the device: the status line keeps the help in the person's
// language, and the driver's reason goes to the log only.
TEST(TerminalView, KeysWithNothingToActOnLeaveTheDriversWordsInTheLog) {
    std::vector<std::string> logged;
    ios::set_foundation_log_hook(
        [&logged](ios::LogLevel, std::string_view line) { logged.emplace_back(line); });
    struct Case {
        const char *name;
        bool detail_screen;  // else the sample form, on its switch row
        KeyPress key;
        std::string reason;  // what the log gets
    };
    const std::vector<Case> cases = {
        {"Esc where there is no way back", true, {Key::kEscape, {}}, "no back button"},
        {"i on a row without a detail button", false, {Key::kText, "i"}, "no accessory to tap"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        UiDriver driver;
        std::shared_ptr<ViewController> root;
        if (c.detail_screen)
            root = std::make_shared<testing_screens::DetailScreen>();
        else
            root = std::make_shared<SampleForm>();
        driver.show(NavigationController::make(root));
        TerminalView view(driver);
        ShowKeys(view);
        if (!c.detail_screen) {
            Press(view, driver, Key::kDown);
            ASSERT_EQ(Focused(view), ">   Secure  [<UI_TERMINAL_OFF>]");
        }
        Press(view, driver, c.key.key, c.key.text);
        EXPECT_EQ(view.status(), "");
        const std::vector<Line> lines = view.render(80, 24);
        EXPECT_EQ(lines.back().text, "<UI_TERMINAL_HELP>");
        EXPECT_EQ(Screen(view).find(c.reason), std::string::npos) << Screen(view);
        EXPECT_EQ(driver.title(), root->title());
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find(c.reason), std::string::npos) << logged[0];
        EXPECT_EQ(logged[0].find("--- on screen ---"), std::string::npos) << logged[0];
    }
    ios::set_foundation_log_hook({});
}

std::shared_ptr<TextField> FirstTextField(const std::shared_ptr<View> &v) {
    if (auto f = std::dynamic_pointer_cast<TextField>(v))
        return f;
    for (const auto &sub : v->subviews()) {
        if (auto f = FirstTextField(sub))
            return f;
    }
    return nullptr;
}

// Enter on a row whose field is read-only, or on a disabled button, does
// nothing, as a tap does on the device: the status line gets no words meant
// for developers.
TEST(TerminalView, EnterOnWhatTakesNoTapDoesNothing) {
    UiDriver driver;
    auto form = std::make_shared<SampleForm>();
    driver.show(NavigationController::make(form));
    TerminalView view(driver);
    const std::shared_ptr<TextField> field = FirstTextField(form->table);
    ASSERT_TRUE(field);
    field->set_enabled(false);
    EXPECT_EQ(Focused(view), ">   Name  [(Required)]");
    Press(view, driver, Key::kEnter);
    EXPECT_EQ(view.status(), "");
    EXPECT_FALSE(field->is_first_responder());
    EXPECT_EQ(Screen(view).find("takes no"), std::string::npos) << Screen(view);
    EXPECT_EQ(Focused(view), ">   Name  [(Required)]");
    // The screen still takes what it can.
    Press(view, driver, Key::kF2);
    EXPECT_EQ(form->events.back(), "cancel");
}

// A paste goes into a field as one edit: the screen checks (and logs) it
// once, not once per character. A field that keeps part of it (one that
// cuts, as the name field does) is said once, in the person's language; a
// field that refuses it whole (one that undoes an edit leaving 128 bytes or
// more, as the login form's password does, or a digits field) says it was
// refused and why. Keys typed quickly where no text goes stay keys of
// their own.
TEST(TerminalView, APasteIsOneEditAndWhatTheFieldRefusesIsSaidOnce) {
    const std::string big(10 * 1024, 'p');
    const std::string bound(127, 'q');
    const std::string refused = "<UI_TERMINAL_PASTE_REFUSED> <UI_TERMINAL_PASTE_NOT_ALLOWED>";
    struct Case {
        const char *name;
        bool digits;                            // a number-pad field that refuses the rest
        size_t cut_at;                          // a field that keeps this many bytes (0: all)
        std::vector<std::string> typed_before;  // one key each
        std::string pasted;
        std::string kept;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"10 KB into an empty field, refused whole", false, 0, {}, big, "", refused},
        {"up to the bound", false, 0, {}, bound, bound, ""},
        {"past the bound after typed text, refused whole",
         false,
         0,
         {"a", "b"},
         bound,
         "ab",
         refused},
        {"a paste cut short", false, 8, {"a"}, "bcdefghijk", "abcdefgh", "<UI_TERMINAL_PASTE_CUT>"},
        {"CJK and spaces",
         false,
         0,
         {"x"},
         "\xE5\x90\x8D \xE5\xAD\x97 a",
         "x\xE5\x90\x8D \xE5\xAD\x97 a",
         ""},
        {"letters into a digits field",
         true,
         0,
         {},
         "12a",
         "",
         "<UI_TERMINAL_PASTE_REFUSED> <UI_TERMINAL_PASTE_DIGITS_ONLY>"},
        {"digits into a digits field", true, 0, {"1"}, "234", "1234", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UiDriver driver;
        auto form = std::make_shared<SampleForm>();
        driver.show(NavigationController::make(form));
        TerminalView view(driver);
        ShowKeys(view);
        const std::shared_ptr<TextField> field = FirstTextField(form->table);
        ASSERT_TRUE(field);
        if (c.digits)
            field->set_keyboard_type(KeyboardType::kNumberPad);
        std::string accepted;
        field->add_target(kEditingChanged, [&accepted, &c](Control &control) {
            auto &f = static_cast<TextField &>(control);
            const bool bad =
                c.digits && f.text().find_first_not_of("0123456789") != std::string::npos;
            if (f.text().size() >= 128 || bad)
                f.set_text(accepted);
            else if (c.cut_at != 0 && f.text().size() > c.cut_at)
                f.set_text(f.text().substr(0, c.cut_at));
            accepted = f.text();
        });
        Press(view, driver, Key::kEnter);
        for (const std::string &k : c.typed_before)
            Press(view, driver, Key::kText, k);
        form->events.clear();
        Press(view, driver, Key::kText, c.pasted);
        EXPECT_EQ(field->text(), c.kept);
        EXPECT_EQ(form->events.size(), 1u);
        EXPECT_EQ(view.status(), c.said);
        EXPECT_TRUE(field->is_first_responder());
        // The next key clears what was said.
        Press(view, driver, Key::kBackspace);
        EXPECT_EQ(view.status(), "");
    }

    // On the switch row, where no text goes, "x " is two keys: the space
    // toggles.
    UiDriver driver;
    auto form = std::make_shared<SampleForm>();
    driver.show(NavigationController::make(form));
    TerminalView view(driver);
    Press(view, driver, Key::kDown);
    Press(view, driver, Key::kText, "x ");
    EXPECT_EQ(Focused(view), ">   Secure  [ON]");
    EXPECT_EQ(form->events, std::vector<std::string>{"secure on"});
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
    // Back on the first (its own Cancel stands where a back button would),
    // the focus is where it was left there.
    form->navigation_controller()->pop_view_controller(true);
    driver.settle();
    EXPECT_EQ(driver.title(), "Profile");
    EXPECT_EQ(Focused(view), ">   Mode  >");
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
    int submits = 0;

    void view_did_load() override {
        set_title("Form");
        std::weak_ptr<TwoFieldForm> self = shared_as<TwoFieldForm>();
        navigation_item().right_bar_button_item = BarButtonItem::with_title("Done", [self] {
            if (auto s = self.lock())
                ++s->submits;
        });
        // The left button turns Done off, as a form does while incomplete.
        navigation_item().left_bar_button_item = BarButtonItem::with_title("Lock", [self] {
            if (auto s = self.lock())
                s->navigation_item().right_bar_button_item->set_enabled(false);
        });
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
        int submits = 0;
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
        {"Enter in the last field is Return, then submits",
         {{Key::kDown, {}}, {Key::kEnter, {}}, {Key::kText, "g"}, {Key::kEnter, {}}},
         "",
         "g",
         ">   Gateway  [g]",
         1,
         1},
        {"Enter in the first field is Return, then edits the next",
         {{Key::kEnter, {}}, {Key::kText, "n"}, {Key::kEnter, {}}, {Key::kText, "g"}},
         "n",
         "g",
         ">   Gateway  [g_]",
         1,
         0},
        {"Enter in the last field of a form that cannot submit keeps the edit",
         {{Key::kDown, {}},
          {Key::kEnter, {}},
          {Key::kText, "g"},
          {Key::kF2, {}},
          {Key::kEnter, {}},
          {Key::kText, "h"}},
         "",
         "gh",
         ">   Gateway  [gh_]",
         1,
         0},
        // Backspace after Esc deletes nothing: the edit has ended (a letter
        // would begin it again).
        {"Esc ends the edit and keeps the text",
         {{Key::kEnter, {}}, {Key::kText, "n"}, {Key::kEscape, {}}, {Key::kBackspace, {}}},
         "n",
         "",
         ">   Name  [n]",
         0,
         0},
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
        EXPECT_EQ(form->submits, c.submits);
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

// A mail "Report" to to with body, reporting to delegate, presented over
// the sample form on driver's screen.
std::shared_ptr<MailComposeViewController> ShowMail(UiDriver &driver,
                                                    const std::shared_ptr<Dismisser> &delegate,
                                                    std::vector<std::string> to,
                                                    std::string body = {}) {
    auto root = std::make_shared<SampleForm>();
    driver.show(NavigationController::make(root));
    auto composer = std::make_shared<MailComposeViewController>();
    composer->set_subject("Report");
    composer->set_to_recipients(std::move(to));
    composer->set_message_body(std::move(body), false);
    composer->set_mail_compose_delegate(delegate);
    root->present(composer, true);
    driver.settle();
    return composer;
}

TEST(TerminalView, TheMailComposerCancelsOnEscAndSaysWhereASentMailWent) {
    pelk_test::TempDir home{"pelk-term-mail"};
    setenv("PELK_HOME", home.path().c_str(), 1);
    for (const bool send : {false, true}) {
        SCOPED_TRACE(send ? "send" : "esc");
        UiDriver driver;
        auto delegate = std::make_shared<Dismisser>();
        auto composer = ShowMail(driver, delegate, {"support@example.org"});
        TerminalView view(driver);
        ASSERT_NE(Screen(view).find("Subject: Report"), std::string::npos) << Screen(view);
        if (send) {
            Press(view, driver, Key::kDown);  // To, the body's one line, then Send
            Press(view, driver, Key::kDown);
            EXPECT_EQ(Focused(view), "> [Send]");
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
            // The path may go on the next line: the message wraps.
            EXPECT_NE(Screen(view).find("Sent to the local outbox:"), std::string::npos);
        } else {
            EXPECT_EQ(view.status(), "");
            EXPECT_TRUE(composer->written_path().empty());
        }
    }
    unsetenv("PELK_HOME");
}

// Leaving a mail that holds what the person typed (Esc, or Enter on
// Cancel) asks first, in the person's language: Discard drops it, Save as
// draft keeps it in the drafts and says where, Keep writing goes back to it
// as it was. A mail left as it was shown, or typed back to that, goes at
// once.
TEST(TerminalView, LeavingAMailWithTypedTextAsksFirst) {
    pelk_test::TempDir home{"pelk-term-mail-ask"};
    setenv("PELK_HOME", home.path().c_str(), 1);
    const std::string body = "\nDescription:\nSteps:";
    enum class Leave { kEsc, kCancelItem };
    struct Case {
        const char *name;
        std::vector<KeyPress> typing;  // from the To line
        Leave leave;
        // The buttons pressed in turn while the question shows (an empty
        // list: no question is asked).
        std::vector<std::string> answers;
        std::optional<MailComposeResult> result;  // how the composer ended
    };
    const std::vector<Case> cases = {
        {"nothing typed, Esc", {}, Leave::kEsc, {}, MailComposeResult::kCancelled},
        {"a line typed back to what it was, Esc",
         {{Key::kDown, {}},
          {Key::kDown, {}},
          {Key::kText, "x"},
          {Key::kBackspace, {}},
          {Key::kEscape, {}}},
         Leave::kEsc,
         {},
         MailComposeResult::kCancelled},
        {"details typed, Esc, Discard",
         {{Key::kDown, {}}, {Key::kDown, {}}, {Key::kText, " it hangs"}, {Key::kEscape, {}}},
         Leave::kEsc,
         {"<UI_TERMINAL_MAIL_DISCARD>"},
         MailComposeResult::kCancelled},
        {"details typed, Esc, Keep writing, then Cancel and Save as draft",
         {{Key::kDown, {}}, {Key::kDown, {}}, {Key::kText, " it hangs"}, {Key::kEscape, {}}},
         Leave::kEsc,
         {"<UI_TERMINAL_MAIL_KEEP_WRITING>", "<UI_TERMINAL_MAIL_SAVE_DRAFT>"},
         MailComposeResult::kSaved},
        {"a recipient typed, Cancel, Discard",
         {{Key::kText, "a@b.c"}, {Key::kEscape, {}}},
         Leave::kCancelItem,
         {"<UI_TERMINAL_MAIL_DISCARD>"},
         MailComposeResult::kCancelled},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UiDriver driver;
        auto delegate = std::make_shared<Dismisser>();
        auto composer = ShowMail(driver, delegate, {}, body);
        TerminalView view(driver);
        ShowKeys(view);
        Screen(view);
        for (const KeyPress &k : c.typing) {
            Press(view, driver, k.key, k.text);
            Screen(view);
        }
        const std::string typedBody = composer->message_body();
        const std::vector<std::string> typedTo = composer->to_recipients();
        auto leave = [&] {
            if (c.leave == Leave::kEsc) {
                Press(view, driver, Key::kEscape);
                return;
            }
            for (int i = 0; i < 10 && Focused(view) != "> [<UI_TERMINAL_MAIL_CANCEL>]"; ++i)
                Press(view, driver, Key::kUp);
            Press(view, driver, Key::kEnter);
        };
        leave();
        for (size_t i = 0; i < c.answers.size(); ++i) {
            ASSERT_TRUE(driver.alert()) << "nothing asked\n" << Screen(view);
            EXPECT_EQ(driver.alert()->message,
                      std::optional<std::string>("<UI_TERMINAL_MAIL_DISCARD_QUESTION>"));
            EXPECT_EQ(driver.alert()->actions,
                      (std::vector<std::string>{"<UI_TERMINAL_MAIL_KEEP_WRITING>",
                                                "<UI_TERMINAL_MAIL_SAVE_DRAFT>",
                                                "<UI_TERMINAL_MAIL_DISCARD>"}));
            EXPECT_NE(Screen(view).find("<UI_TERMINAL_MAIL_DISCARD_QUESTION>"), std::string::npos);
            EXPECT_TRUE(delegate->results.empty()) << "finished while it asks";
            for (int k = 0;
                 k < 3 && Focused(view).find("> [" + c.answers[i] + "]") == std::string::npos;
                 ++k) {
                Press(view, driver, Key::kDown);
            }
            ASSERT_NE(Focused(view).find("> [" + c.answers[i] + "]"), std::string::npos);
            Press(view, driver, Key::kEnter);
            if (c.answers[i] == "<UI_TERMINAL_MAIL_KEEP_WRITING>") {
                // Back to the mail as the person left it.
                EXPECT_TRUE(driver.mail());
                EXPECT_FALSE(driver.alert());
                EXPECT_EQ(composer->message_body(), typedBody);
                EXPECT_EQ(composer->to_recipients(), typedTo);
                leave();
            }
        }
        EXPECT_FALSE(driver.alert());
        EXPECT_FALSE(driver.mail()) << Screen(view);
        EXPECT_EQ(driver.title(), "Profile");
        ASSERT_EQ(delegate->results.size(), 1u);
        EXPECT_EQ(delegate->results[0], c.result);
        if (c.result == MailComposeResult::kSaved) {
            const std::string prefix = "<UI_TERMINAL_MAIL_SAVED> ";
            ASSERT_TRUE(view.status().starts_with(prefix)) << view.status();
            EXPECT_EQ(view.status().substr(prefix.size()), composer->written_path());
            std::ifstream draft(composer->written_path());
            const std::string text((std::istreambuf_iterator<char>(draft)),
                                   std::istreambuf_iterator<char>());
            EXPECT_NE(text.find("Report"), std::string::npos) << text;
        } else {
            EXPECT_EQ(view.status(), "");
            EXPECT_TRUE(composer->written_path().empty());
        }
    }
    unsetenv("PELK_HOME");
}

// Send with no recipient, or one that is no address, keeps the mail open
// with every word typed and says why in the person's language (no
// developer's words); put right, it goes. Save as draft, chosen on
// leaving, is refused the same way for a recipient that is no address.
// At the smallest size the mail's last lines (what the attachment holds)
// lie below the fold: PgDn brings them into view and takes the focus along,
// also from a line being edited; PgUp goes back to the top. Every line of
// the mail shows on one page or another.
TEST(TerminalView, PgUpAndPgDnScrollTheMailAtTheSmallestSize) {
    UiDriver driver;
    auto delegate = std::make_shared<Dismisser>();
    std::string body;
    for (int i = 1; i <= 30; ++i)
        body += "line " + std::to_string(i) + (i == 30 ? "" : "\n");
    ShowMail(driver, delegate, {"support@example.org"}, body);
    TerminalView view(driver);
    const int w = TerminalView::kMinWidth, h = TerminalView::kMinHeight;
    auto page = [&] { return Screen(view, w, h); };
    const std::string top = page();
    ASSERT_NE(top.find("To: support@example.org"), std::string::npos) << top;
    ASSERT_EQ(top.find("line 30"), std::string::npos) << top;
    std::string seen = top;
    for (int i = 0; i < 6 && page().find("[Cancel]") == std::string::npos; ++i) {
        const std::string before = page();
        Press(view, driver, Key::kPageDown);
        ASSERT_NE(page(), before) << "PgDn left the view where it was:\n" << before;
        EXPECT_NE(page().find("\n> "), std::string::npos) << "no focus on the page:\n" << page();
        seen += page();
    }
    EXPECT_NE(page().find("line 30"), std::string::npos) << page();
    EXPECT_NE(page().find("[Cancel]"), std::string::npos) << page();
    for (int i = 1; i <= 30; ++i)
        EXPECT_NE(seen.find("line " + std::to_string(i) + "\n"), std::string::npos) << i;
    for (int i = 0; i < 6 && page().find("To: ") == std::string::npos; ++i)
        Press(view, driver, Key::kPageUp);
    EXPECT_NE(page().find("To: support@example.org"), std::string::npos) << page();

    // From a line being edited: the edit ends with its text kept.
    Press(view, driver, Key::kDown);
    Press(view, driver, Key::kText, "x");
    Press(view, driver, Key::kPageDown);
    EXPECT_EQ(page().find("line 1x_"), std::string::npos) << page();
    ASSERT_NE(driver.mail(), nullptr);
    EXPECT_TRUE(driver.mail()->message_body().starts_with("line 1x\n"))
        << driver.mail()->message_body();
    EXPECT_EQ(page().find("To: "), std::string::npos) << page();
}

// A screen's word on why a key did nothing goes to the status line, also
// when it comes after the key (from the screen's work on the main queue),
// and goes with the next key.
TEST(TerminalView, AScreensAnnouncementShowsOnTheStatusLine) {
    UiDriver driver;
    auto form = std::make_shared<SampleForm>();
    driver.show(NavigationController::make(form));
    TerminalView view(driver);
    Screen(view);
    Application::shared().announce("Switch the connection off first.");
    const std::string shown = Screen(view);
    EXPECT_EQ(view.status(), "Switch the connection off first.");
    EXPECT_NE(shown.find("Switch the connection off first."), std::string::npos) << shown;
    Press(view, driver, Key::kDown);
    EXPECT_EQ(view.status(), "");
    EXPECT_EQ(Screen(view).find("Switch the connection off first."), std::string::npos);
}

// A word the screen takes back (the wait it asked for is over) leaves the
// status line at the next drawing; any other text there stays, and a word
// said again after it was taken back shows.
TEST(TerminalView, AWithdrawnAnnouncementLeavesTheStatusLine) {
    UiDriver driver;
    auto form = std::make_shared<SampleForm>();
    driver.show(NavigationController::make(form));
    TerminalView view(driver);
    Screen(view);
    const std::string wait = "The connection is changing: wait.";
    Application::shared().announce(wait);
    Screen(view);
    ASSERT_EQ(view.status(), wait);
    Application::shared().withdraw_announcement(wait);
    EXPECT_EQ(Screen(view).find(wait), std::string::npos);
    EXPECT_EQ(view.status(), "");

    // Another text on the line stays.
    Application::shared().announce("Switch the connection off first.");
    Screen(view);
    Application::shared().withdraw_announcement(wait);
    Screen(view);
    EXPECT_EQ(view.status(), "Switch the connection off first.");

    // Withdrawn before it was shown: it never shows; said again: it does.
    Application::shared().announce(wait);
    Application::shared().withdraw_announcement(wait);
    Screen(view);
    EXPECT_EQ(view.status(), "Switch the connection off first.");
    Application::shared().withdraw_announcement(wait);
    Application::shared().announce(wait);
    Screen(view);
    EXPECT_EQ(view.status(), wait);
    Press(view, driver, Key::kDown);
    EXPECT_EQ(view.status(), "");
}

TEST(TerminalView, AMailWithoutAGoodRecipientStaysOpenAndSaysWhy) {
    pelk_test::TempDir home{"pelk-term-mail-to"};
    setenv("PELK_HOME", home.path().c_str(), 1);
    const std::string body = "\nDescription:";
    struct Case {
        const char *name;
        std::string to;  // typed on the To line
        bool leave_and_save;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"Send, no recipient", "", false, "<UI_TERMINAL_MAIL_NO_RECIPIENT>"},
        {"Send, no address", "support", false, "<UI_TERMINAL_MAIL_BAD_RECIPIENT>"},
        {"Save as draft, no address", "support", true, "<UI_TERMINAL_MAIL_BAD_RECIPIENT>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UiDriver driver;
        auto delegate = std::make_shared<Dismisser>();
        auto composer = ShowMail(driver, delegate, {}, body);
        TerminalView view(driver);
        ShowKeys(view);
        auto focusOn = [&](const std::string &line) {
            for (int i = 0; i < 10 && Focused(view) != line; ++i)
                Press(view, driver, Key::kDown);
            ASSERT_EQ(Focused(view), line) << Screen(view);
        };
        if (!c.to.empty()) {
            Press(view, driver, Key::kText, c.to);
            Press(view, driver, Key::kEscape);
        }
        focusOn("> Description:");
        Press(view, driver, Key::kText, " it hangs");
        Press(view, driver, Key::kEscape);
        if (c.leave_and_save) {
            Press(view, driver, Key::kEscape);
            ASSERT_TRUE(driver.alert());
            Press(view, driver, Key::kDown);  // Keep writing, then Save as draft
            Press(view, driver, Key::kEnter);
            EXPECT_FALSE(driver.alert());
        } else {
            focusOn("> [<UI_TERMINAL_MAIL_SEND>]");
            Press(view, driver, Key::kEnter);
            EXPECT_EQ(Focused(view), "> [<UI_TERMINAL_MAIL_SEND>]");
        }
        EXPECT_EQ(driver.mail(), composer) << Screen(view);
        EXPECT_TRUE(delegate->results.empty());
        EXPECT_EQ(view.status(), c.said);
        EXPECT_NE(Screen(view).find(c.said), std::string::npos) << Screen(view);
        EXPECT_EQ(composer->message_body(), "\nDescription: it hangs");
        EXPECT_EQ(composer->to_recipients(),
                  c.to.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.to});
        EXPECT_TRUE(composer->written_path().empty());

        // Put right, the mail goes.
        for (int i = 0; i < 10 && !Focused(view).starts_with("> <UI_TERMINAL_MAIL_TO>"); ++i)
            Press(view, driver, Key::kUp);
        Press(view, driver, Key::kEnter);
        Press(view, driver, Key::kClearLine);
        Press(view, driver, Key::kText, "support@example.org");
        Press(view, driver, Key::kEscape);
        focusOn("> [<UI_TERMINAL_MAIL_SEND>]");
        Press(view, driver, Key::kEnter);
        EXPECT_FALSE(driver.mail());
        ASSERT_EQ(delegate->results, std::vector<MailComposeResult>{MailComposeResult::kSent});
        EXPECT_TRUE(view.status().starts_with("<UI_TERMINAL_MAIL_SENT> ")) << view.status();
        EXPECT_TRUE(std::filesystem::exists(composer->written_path()));
    }
    unsetenv("PELK_HOME");
}

TEST(TerminalView, ALongMessageShowsEveryWordAndTheHelpKeepsWholeHints) {
    pelk_test::TempDir home{"pelk-term-long-status"};
    setenv("PELK_HOME", home.path().c_str(), 1);
    UiDriver driver;
    auto delegate = std::make_shared<Dismisser>();
    auto composer = ShowMail(driver, delegate, {"support"});
    TerminalView view(driver);
    // The smallest terminal: the help drops the hint that does not fit
    // instead of cutting it.
    std::vector<Line> lines = view.render(60, 20);
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines.back().text, "Arrows/Tab move  Enter tap  Space toggle  i detail  Esc back");
    EXPECT_EQ(view.render(100, 30).back().text,
              "Arrows/Tab move  Enter tap  Space toggle  i detail  Esc back  PgUp/PgDn scroll");
    {
        TerminalView chinese(driver);
        chinese.set_text_lookup([](std::string_view key) -> std::optional<std::string> {
            if (key != "UI_TERMINAL_HELP")
                return std::nullopt;
            return "方向键/Tab 移动  Enter 点按  空格 开关  i 详情  Esc 返回  PgUp/PgDn 翻页";
        });
        EXPECT_EQ(chinese.render(60, 20).back().text,
                  "方向键/Tab 移动  Enter 点按  空格 开关  i 详情  Esc 返回");
    }

    Press(view, driver, Key::kDown);
    Press(view, driver, Key::kDown);
    ASSERT_EQ(Focused(view), "> [Send]");
    Press(view, driver, Key::kEnter);
    ASSERT_EQ(driver.mail(), composer);
    const std::string said = view.status();
    ASSERT_GT(display_width(said), 60u) << said;
    // The message wraps over the bottom lines, the focus still shows, and
    // the screen keeps its height.
    lines = view.render(60, 20);
    ASSERT_EQ(lines.size(), 20u);
    std::string bottom;
    for (size_t i = lines.size() - wrap_text(said, 60).size(); i < lines.size(); ++i) {
        EXPECT_LE(display_width(lines[i].text), 60u);
        bottom += (bottom.empty() ? "" : " ") + lines[i].text;
    }
    EXPECT_EQ(bottom, said);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const Line &l) {
        return l.focused && l.text == "> [Send]";
    })) << Screen(view, 60, 20);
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

// What one pass of the loop read: printable characters in a row are one
// text (a paste); control characters stay keys of their own, in order.
TEST(TerminalKeys, PrintableRunsAreJoinedAndControlsStayAlone) {
    using Chars = std::vector<std::string>;
    const struct {
        const char *name;
        Chars read;
        Chars keys;
    } cases[] = {
        {"a paste",
         {"a", "b", " ", "\xE5\x90\x8D", "c"},
         {"ab \xE5\x90\x8D"
          "c"}},
        {"one key", {"i"}, {"i"}},
        {"Tab between words", {"a", "b", "\t", "c"}, {"ab", "\t", "c"}},
        {"Enter after a line", {"x", "y", "\r"}, {"xy", "\r"}},
        {"Esc, Backspace, Ctrl-L, Ctrl-Z alone",
         {"\x1b", "\x7f", "\x0c", "a", "\x1a", "\x1a"},
         {"\x1b", "\x7f", "\x0c", "a", "\x1a", "\x1a"}},
        {"nothing", {}, {}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(join_text_runs(c.read), c.keys) << c.name;
    }
}

// The terminal's paste marks: what comes between ESC [200~ and ESC [201~ is
// one pasted text (line breaks and tabs as spaces, other controls dropped),
// however many reads it takes; an Esc typed alone stays a key; a paste
// whose end never comes ends once quiet.
TEST(TerminalKeys, PasteMarksMakeOnePasteOfWhatLiesBetweenThem) {
    using Chars = std::vector<std::string>;
    using Piece = PasteMarks::Piece;
    const Chars start = {"\x1b", "[", "2", "0", "0", "~"};
    const Chars end = {"\x1b", "[", "2", "0", "1", "~"};
    auto cat = [](std::initializer_list<Chars> parts) {
        Chars all;
        for (const Chars &p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    auto typed = [](const Chars &chars) {
        std::vector<Piece> out;
        for (const std::string &c : chars)
            out.push_back({c, false});
        return out;
    };
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    struct Read {
        Chars chars;
        std::chrono::milliseconds at;  // after t0
    };
    const struct {
        const char *name;
        std::vector<Read> reads;  // each one pass of the loop
        std::vector<Piece> pieces;
    } cases[] = {
        {"typing alone", {{{"a", "\x1b", "b"}, {}}}, typed({"a", "\x1b", "b"})},
        {"a paste in one read",
         {{cat({{"x"},
                start,
                {"a", "\r", "\n", "b", "\t", "c", "\n", "\x07", "\xE5\x90\x8D"},
                end,
                {"y"}}),
           {}}},
         {{"x", false}, {"a b c \xE5\x90\x8D", true}, {"y", false}}},
        {"a paste and its marks over three reads",
         {{cat({start, {"a", "\x1b", "["}}), {}},
          {{"2", "0", "b"}, std::chrono::milliseconds(30)},
          {cat({{"c"}, end, {"\x1b"}}), std::chrono::milliseconds(60)}},
         {{"a[20bc", true}, {"\x1b", false}}},
        {"Esc pressed alone before a start",
         {{{"\x1b"}, {}}, {cat({start, {"z"}, end}), std::chrono::milliseconds(30)}},
         {{"\x1b", false}, {"z", true}}},
        {"an end that never comes",
         {{cat({start, {"q"}}), {}},
          {{}, std::chrono::milliseconds(100)},
          {{}, std::chrono::milliseconds(600)}},
         {{"q", true}}},
        {"an empty paste", {{cat({start, end}), {}}}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PasteMarks marks;
        std::vector<Piece> got;
        for (const Read &r : c.reads) {
            for (Piece &p : marks.feed(r.chars, true, t0 + r.at))
                got.push_back(std::move(p));
        }
        ASSERT_EQ(got.size(), c.pieces.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, c.pieces[i].text) << i;
            EXPECT_EQ(got[i].pasted, c.pieces[i].pasted) << i;
        }
        EXPECT_FALSE(marks.pasting());
    }
}

TEST(TerminalKeys, OnlyBytesThatAreNoUtf8AreDropped) {
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<std::string> typed;
    };
    const std::vector<Case> cases = {
        {"ASCII", "ab", {"a", "b"}},
        {"a stray byte between letters",
         "a\xFF"
         "bc",
         {"a", "b", "c"}},
        {"a lone continuation byte", "\x80z", {"z"}},
        {"a CJK character", "\xE5\x90\x8D", {"\xE5\x90\x8D"}},
        {"four bytes", "\xF0\x9F\x98\x80", {"\xF0\x9F\x98\x80"}},
        {"a sequence cut short by a letter", "\xE5\x90x", {"x"}},
        {"a sequence cut short by another lead", "\xE5\xE5\x90\x8D", {"\xE5\x90\x8D"}},
        {"an overlong slash", "\xC0\xAF/", {"/"}},
        {"an overlong three-byte form", "\xE0\x80\xAFq", {"q"}},
        {"a surrogate", "\xED\xA0\x80q", {"q"}},
        {"past U+10FFFF", "\xF4\x90\x80\x80q", {"q"}},
        {"bytes that start nothing", "\xF5\xFE\xC1q", {"q"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Utf8Keys keys;
        std::vector<std::string> typed;
        for (char b : c.bytes) {
            for (std::string &ch : keys.push(static_cast<uint8_t>(b)))
                typed.push_back(std::move(ch));
        }
        EXPECT_EQ(typed, c.typed);
        EXPECT_FALSE(keys.pending());
    }
    // A character whose bytes come in two reads is still one character.
    Utf8Keys keys;
    EXPECT_TRUE(keys.push(0xE5).empty());
    EXPECT_TRUE(keys.pending());
    EXPECT_TRUE(keys.push(0x90).empty());
    EXPECT_EQ(keys.push(0x8D), std::vector<std::string>{"\xE5\x90\x8D"});
}

// Every seed, each byte with each bit flipped and cut at every length:
// the characters given are whole and well formed, and well-formed text
// comes through unchanged.
TEST(TerminalKeys, DamagedSeedsGiveOnlyWholeCharacters) {
    size_t seeds = 0;
    for (const auto &entry : std::filesystem::directory_iterator(PELK_KEYS_CORPUS_DIR)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string seed((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        ++seeds;
        auto sound = [](const std::string &bytes) {
            return fuzz::keys_one_input(reinterpret_cast<const uint8_t *>(bytes.data()),
                                        bytes.size())
                .sound;
        };
        EXPECT_TRUE(sound(seed)) << entry.path();
        for (size_t len = 0; len < seed.size(); ++len) {
            EXPECT_TRUE(sound(seed.substr(0, len))) << entry.path() << " cut at " << len;
        }
        for (size_t i = 0; i < seed.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                std::string damaged = seed;
                damaged[i] = static_cast<char>(damaged[i] ^ (1 << bit));
                EXPECT_TRUE(sound(damaged)) << entry.path() << " byte " << i << " bit " << bit;
            }
        }
    }
    EXPECT_GE(seeds, 4u);
}

TEST(TerminalView, KeysAreIgnoredWhileTheTerminalIsTooSmall) {
    UiDriver driver;
    auto form = std::make_shared<SampleForm>();
    driver.show(NavigationController::make(form));
    TerminalView view(driver);
    view.render(80, 24);
    view.render(59, 24);  // the person sees only the message
    for (Key k : {Key::kEnter, Key::kText, Key::kDown, Key::kSpace, Key::kF2, Key::kEscape}) {
        EXPECT_FALSE(view.handle({k, k == Key::kText ? "x" : ""}));
        driver.settle();
    }
    EXPECT_TRUE(form->events.empty()) << form->events.front();
    EXPECT_FALSE(driver.editing_field());
    EXPECT_EQ(driver.row("Name").fields, std::vector<std::string>{""});
    // Large enough again: keys count.
    EXPECT_EQ(Focused(view), ">   Name  [(Required)]");
    Press(view, driver, Key::kEnter);
    Press(view, driver, Key::kText, "x");
    EXPECT_EQ(form->events.back(), "changed x");
}

TEST(TerminalView, ALongTitleIsCutSoThatTheBarButtonsShow) {
    struct Case {
        int width;
        std::string title;
        std::string bar;
    };
    const std::string cjk = "\xE5\x90\x8D";  // two columns
    // The sample form's Save takes no tap yet: it says so, and the title
    // gives it the room.
    const std::string buttons = "   [F2] Cancel   [F3] Save (disabled)";
    const std::vector<Case> cases = {
        {80, "Profile", "Profile" + buttons},
        {60, std::string(50, 'n'), std::string(22, 'n') + "\xE2\x80\xA6" + buttons},
        // A wide character that would cross the cut goes whole.
        {60, "a" + cjk + cjk + std::string(40, 'x'),
         "a" + cjk + cjk + std::string(17, 'x') + "\xE2\x80\xA6" + buttons},
        {60, "b" + std::string(20, 'y') + cjk + std::string(30, 'z'),
         "b" + std::string(20, 'y') + "\xE2\x80\xA6" + buttons},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        UiDriver driver;
        auto form = std::make_shared<SampleForm>();
        driver.show(NavigationController::make(form));
        form->set_title(c.title);
        TerminalView view(driver);
        const std::vector<Line> lines = view.render(c.width, 24);
        EXPECT_EQ(lines.front().text, c.bar);
        EXPECT_LE(display_width(lines.front().text), static_cast<size_t>(c.width));
    }
}

TEST(TerminalView, TheChromeIsInTheChosenLanguage) {
    pelk_test::TempDir home{"pelk-term-chrome"};
    setenv("PELK_HOME", home.path().c_str(), 1);
    UiDriver driver;
    auto form = std::make_shared<SampleForm>();
    driver.show(NavigationController::make(form));
    driver.tap_row("Mode");  // a screen with a back button
    TerminalView view(driver);
    std::map<std::string, std::string, std::less<>> table;
    view.set_text_lookup([&table](std::string_view key) -> std::optional<std::string> {
        const auto it = table.find(key);
        return it == table.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    // Without a text of its own every key keeps its English.
    EXPECT_NE(Screen(view).find("[Esc] < Back   Detail"), std::string::npos) << Screen(view);
    for (const ChromeText &c : TerminalView::chrome_texts())
        table[std::string(c.key)] = "<" + std::string(c.key) + ">";
    std::string shown = Screen(view);
    EXPECT_NE(shown.find("[Esc] <UI_TERMINAL_BACK>   Detail"), std::string::npos) << shown;
    EXPECT_NE(shown.find("<UI_TERMINAL_HELP>"), std::string::npos) << shown;
    Press(view, driver, Key::kEscape);
    shown = Screen(view);
    EXPECT_NE(shown.find("Secure  [<UI_TERMINAL_OFF>]"), std::string::npos) << shown;
    Press(view, driver, Key::kDown);
    Press(view, driver, Key::kSpace);
    EXPECT_NE(Screen(view).find("Secure  [<UI_TERMINAL_ON>]"), std::string::npos);
    shown.clear();
    for (const Line &l : view.render(30, 10))
        shown += l.text;
    EXPECT_NE(shown.find("<UI_TERMINAL_TOO_SMALL>"), std::string::npos) << shown;
    view.render(80, 24);

    auto delegate = std::make_shared<Dismisser>();
    auto composer = std::make_shared<MailComposeViewController>();
    composer->set_subject("Report");
    composer->add_attachment({1, 2, 3}, "application/zip", "logs.zip");
    composer->set_mail_compose_delegate(delegate);
    form->present(composer, true);
    driver.settle();
    shown = Screen(view);
    for (const char *part : {"<UI_TERMINAL_MAIL_TO> ", "<UI_TERMINAL_MAIL_SUBJECT> Report",
                             "<UI_TERMINAL_MAIL_ATTACHMENT> logs.zip (3 <UI_TERMINAL_MAIL_BYTES>)",
                             "[<UI_TERMINAL_MAIL_SEND>]", "[<UI_TERMINAL_MAIL_SAVE>]",
                             "[<UI_TERMINAL_MAIL_CANCEL>]"}) {
        EXPECT_NE(shown.find(part), std::string::npos) << part << "\n" << shown;
    }
    Press(view, driver, Key::kUp);  // from To round to Cancel, then Save
    Press(view, driver, Key::kUp);
    EXPECT_EQ(Focused(view), "> [<UI_TERMINAL_MAIL_SAVE>]");
    Press(view, driver, Key::kEnter);
    EXPECT_TRUE(view.status().starts_with("<UI_TERMINAL_MAIL_SAVED> ")) << view.status();
    unsetenv("PELK_HOME");
}

TEST(TerminalView, TheMailsLinesAreEditedLikeFields) {
    struct Case {
        const char *name;
        std::vector<KeyPress> keys;
        std::vector<std::string> to;
        std::string body;
        std::string focused;
    };
    const std::string body = "\nDescription:\nSteps:\n\nThe logs are attached.";
    const std::vector<Case> cases = {
        {"Esc keeps the typed address",
         {{Key::kEnter, {}}, {Key::kClearLine, {}}, {Key::kText, "a@b.c"}, {Key::kEscape, {}}},
         {"a@b.c"},
         body,
         "> To: a@b.c"},
        {"Tab keeps the address and takes the edit to the body",
         {{Key::kEnter, {}},
          {Key::kClearLine, {}},
          {Key::kText, "a@b.c"},
          {Key::kTab, {}},
          {Key::kText, "x"}},
         {"a@b.c"},
         body,
         "> x_"},
        {"typing on a line of the body edits it",
         {{Key::kDown, {}},
          {Key::kDown, {}},
          {Key::kText, " it"},
          {Key::kSpace, {}},
          {Key::kText, "hangs"},
          {Key::kDown, {}},
          {Key::kText, " 1"},
          {Key::kEscape, {}}},
         {"old@b.c"},
         "\nDescription: it hangs\nSteps: 1\n\nThe logs are attached.",
         "> Steps: 1"},
        {"Backspace and Ctrl-U in a line, Enter ends the edit",
         {{Key::kDown, {}},
          {Key::kDown, {}},
          {Key::kEnter, {}},
          {Key::kBackspace, {}},
          {Key::kBackspace, {}},
          {Key::kEnter, {}}},
         {"old@b.c"},
         "\nDescriptio\nSteps:\n\nThe logs are attached.",
         "> Descriptio"},
        {"Ctrl-U clears a line",
         {{Key::kDown, {}},
          {Key::kDown, {}},
          {Key::kText, "z"},
          {Key::kClearLine, {}},
          {Key::kUp, {}}},
         {"old@b.c"},
         "\n\nSteps:\n\nThe logs are attached.",
         "> _"},  // Up takes the edit along to the line above
        {"text typed after a label stands a space apart",
         {{Key::kDown, {}},
          {Key::kDown, {}},
          {Key::kText, "it hangs"},
          {Key::kDown, {}},
          {Key::kText, "\xE6\xAD\xA5"},
          {Key::kEscape, {}}},
         {"old@b.c"},
         "\nDescription: it hangs\nSteps: \xE6\xAD\xA5\n\nThe logs are attached.",
         "> Steps: \xE6\xAD\xA5"},
        {"a paste after a label too; deleting it takes the space with it",
         {{Key::kDown, {}},
          {Key::kDown, {}},
          {Key::kPaste, "a b"},
          {Key::kDown, {}},
          {Key::kText, "x"},
          {Key::kBackspace, {}},
          {Key::kEscape, {}}},
         {"old@b.c"},
         "\nDescription: a b\nSteps:\n\nThe logs are attached.",
         "> Steps:"},
        {"a line without a label takes the text as typed",
         {{Key::kDown, {}}, {Key::kText, "Hi"}, {Key::kEscape, {}}},
         {"old@b.c"},
         "Hi" + body,
         "> Hi"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UiDriver driver;
        auto delegate = std::make_shared<Dismisser>();
        auto composer = ShowMail(driver, delegate, {"old@b.c"}, body);
        TerminalView view(driver);
        Screen(view);
        for (const KeyPress &k : c.keys) {
            Press(view, driver, k.key, k.text);
            Screen(view);
        }
        EXPECT_EQ(composer->to_recipients(), c.to);
        EXPECT_EQ(Focused(view), c.focused) << Screen(view);
        if (std::string(c.name).starts_with("Tab")) {
            // The edit of the body's first line is still open.
            Press(view, driver, Key::kEscape);
            EXPECT_EQ(composer->message_body(), "x" + body);
        } else {
            EXPECT_EQ(composer->message_body(), c.body);
        }
        EXPECT_FALSE(composer->body_is_html());
        EXPECT_TRUE(driver.mail()) << "the composer went";
        EXPECT_TRUE(delegate->results.empty());
        EXPECT_EQ(view.status(), "");
    }

    // A label that ends in a full-width colon, as the Chinese texts' do,
    // stands a space apart from what is typed after it as well.
    {
        UiDriver driver;
        auto delegate = std::make_shared<Dismisser>();
        const std::string zh_body = "\n\xE6\x95\x85\xE9\x9A\x9C\xEF\xBC\x9A\n";  // 故障：
        auto composer = ShowMail(driver, delegate, {"old@b.c"}, zh_body);
        TerminalView view(driver);
        Screen(view);
        for (const Key key : {Key::kDown, Key::kDown}) {
            Press(view, driver, key);
        }
        Press(view, driver, Key::kText, "\xE6\x96\xAD");  // 断
        Press(view, driver, Key::kEscape);
        EXPECT_EQ(composer->message_body(),
                  "\n\xE6\x95\x85\xE9\x9A\x9C\xEF\xBC\x9A \xE6\x96\xAD\n");
    }

    // A composer that goes while a line is edited leaves no edit behind:
    // the keys go to the screen beneath.
    UiDriver driver;
    auto root = std::make_shared<SampleForm>();
    driver.show(NavigationController::make(root));
    auto composer = std::make_shared<MailComposeViewController>();
    root->present(composer, true);
    driver.settle();
    TerminalView view(driver);
    Press(view, driver, Key::kText, "a@b.c");
    EXPECT_EQ(Focused(view), "> To: a@b.c_");
    composer->dismiss(true);
    driver.settle();
    Press(view, driver, Key::kEnter);
    Press(view, driver, Key::kText, "n");
    EXPECT_EQ(root->events.back(), "changed n");
}

// A bar button that takes no tap shows so, and its key says why instead of
// doing nothing without a word: the screen's own reason when its button
// has one, in the person's language.
TEST(TerminalView, ADisabledBarButtonShowsSoAndSaysWhyWhenPressed) {
    UiDriver driver;
    auto form = std::make_shared<SampleForm>();
    driver.show(NavigationController::make(form));
    TerminalView view(driver);
    ShowKeys(view);
    EXPECT_EQ(view.render(80, 24).front().text,
              "Profile   [F2] Cancel   [F3] <UI_TERMINAL_DISABLED>");
    Press(view, driver, Key::kF3);
    EXPECT_EQ(view.status(), "<UI_TERMINAL_BUTTON_OFF>");
    EXPECT_TRUE(form->events.empty());
    form->save->set_accessibility_hint("Type a name first.");
    Press(view, driver, Key::kF3);
    EXPECT_EQ(view.status(), "<UI_TERMINAL_BUTTON_OFF> Type a name first.");
    EXPECT_NE(Screen(view).find("Type a name first."), std::string::npos) << Screen(view);

    form->save->set_enabled(true);
    EXPECT_EQ(view.render(80, 24).front().text, "Profile   [F2] Cancel   [F3] Save");
    Press(view, driver, Key::kF3);
    EXPECT_EQ(view.status(), "");
    EXPECT_EQ(form->events, std::vector<std::string>{"save"});

    // In words: the button's name where the text marks it; a sentence
    // that ends in a full-width mark runs on without a space.
    view.set_text_lookup([](std::string_view key) -> std::optional<std::string> {
        if (key == "UI_TERMINAL_DISABLED")
            return std::string("{button}\xEF\xBC\x88-\xEF\xBC\x89");
        if (key == "UI_TERMINAL_BUTTON_OFF")
            return std::string(
                "\xE2\x80\x9C{button}\xE2\x80\x9D\xE4\xB8\x8D\xE5\x8F\xAF\xE7\x94\xA8");
        return std::nullopt;
    });
    form->save->set_enabled(false);
    form->save->set_accessibility_hint("");
    EXPECT_EQ(view.render(80, 24).front().text,
              "Profile   [F2] Cancel   [F3] Save\xEF\xBC\x88-\xEF\xBC\x89");
    Press(view, driver, Key::kF3);
    EXPECT_EQ(view.status(), "\xE2\x80\x9CSave\xE2\x80\x9D\xE4\xB8\x8D\xE5\x8F\xAF\xE7\x94\xA8");
    form->save->set_accessibility_hint("\xE5\x85\x88\xE5\xA1\xAB\xE3\x80\x82");
    Press(view, driver, Key::kF3);
    EXPECT_EQ(view.status(),
              "\xE2\x80\x9CSave\xE2\x80\x9D\xE4\xB8\x8D\xE5\x8F\xAF\xE7\x94\xA8"
              "\xE5\x85\x88\xE5\xA1\xAB\xE3\x80\x82");
}

// An item that wraps carries the focus mark on its first line only; the
// lines it wraps onto are highlighted with it, behind blanks.
TEST(TerminalView, AWrappedItemCarriesTheMarkOnItsFirstLineOnly) {
    UiDriver driver;
    auto form = std::make_shared<SampleForm>();
    driver.show(NavigationController::make(form));
    TerminalView view(driver);
    Press(view, driver, Key::kEnter);
    Press(view, driver, Key::kText, std::string(70, 'w'));
    std::vector<std::string> focused;
    for (const Line &l : view.render(60, 20)) {
        if (l.focused)
            focused.push_back(l.text);
    }
    ASSERT_GE(focused.size(), 2u) << Screen(view, 60, 20);
    EXPECT_TRUE(focused[0].starts_with(">   Name")) << focused[0];
    for (size_t k = 1; k < focused.size(); ++k)
        EXPECT_TRUE(focused[k].starts_with("  ") && focused[k][2] != ' ') << focused[k];

    // Scrolled down to a wrapped item, every line of it shows.
    UiDriver mail_driver;
    auto delegate = std::make_shared<Dismisser>();
    std::string body;
    for (int i = 0; i < 30; ++i)
        body += "line " + std::to_string(i) + "\n";
    body += "The attached archive holds the logs of the app and of the extension.";
    ShowMail(mail_driver, delegate, {"a@b.c"}, body);
    TerminalView mail_view(mail_driver);
    for (int i = 0; i < 4; ++i)  // from To round to Cancel, Save, Send, the last line
        Press(mail_view, mail_driver, Key::kUp);
    std::vector<std::string> shown;
    for (const Line &l : mail_view.render(60, 20)) {
        if (l.focused)
            shown.push_back(l.text);
    }
    ASSERT_EQ(shown.size(), 2u) << Screen(mail_view, 60, 20);
    EXPECT_TRUE(shown[0].starts_with("> The attached")) << shown[0];
    EXPECT_TRUE(shown[1].starts_with("  ")) << shown[1];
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
        // A closing mark stays with the character before it.
        {"地址、端口", 4, {"地", "址、", "端口"}},
        {"端口、网络和证书。", 16, {"端口、网络和证", "书。"}},
        {"读取网关的应答。请检查", 14, {"读取网关的应", "答。请检查"}},
        {"。。。", 2, {"。", "。", "。"}},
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
