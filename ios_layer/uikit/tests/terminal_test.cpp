// The terminal renderer's screen model and keys, on the sample form through
// the test driver (no terminal is needed for what is drawn and done).
#include "ios_layer/uikit/terminal/terminal_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ios_layer/uikit/tests/sample_form.h"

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
