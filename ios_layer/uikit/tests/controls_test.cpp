// Controls and text fields as a person uses them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ios_layer/uikit/control.h"
#include "ios_layer/uikit/text_field.h"
#include "ios_layer/uikit/ui_thread.h"
#include "ios_layer/uikit/window.h"

namespace pelk::ui {
namespace {

class ControlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        claim_ui_thread();
        window = std::make_shared<Window>();
    }
    template <typename T>
    std::shared_ptr<T> on_window(std::shared_ptr<T> v) {
        window->add_subview(v);
        return v;
    }
    std::shared_ptr<Window> window;
};

TEST_F(ControlsTest, SwitchActsAfterItFlipsAndSetOnSendsNothing) {
    auto sw = on_window(std::make_shared<Switch>(Rect(10, 10, 0, 0)));
    EXPECT_EQ(sw->frame().size, Switch::kSize);
    std::vector<std::string> seen;
    sw->add_target(kValueChanged, [&](Control &c) {
        seen.push_back(std::string("changed ") + (static_cast<Switch &>(c).is_on() ? "on" : "off"));
    });
    sw->add_target(kTouchUpInside, [&](Control &c) {
        seen.push_back(std::string("up ") + (static_cast<Switch &>(c).is_on() ? "on" : "off"));
    });
    sw->set_on(true);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(sw->handle_tap());
    EXPECT_EQ(seen, (std::vector<std::string>{"changed off", "up off"}));

    seen.clear();
    sw->set_enabled(false);
    EXPECT_TRUE(sw->handle_tap());  // touched, but nothing happens
    EXPECT_FALSE(sw->is_on());
    EXPECT_TRUE(seen.empty());

    sw->set_enabled(true);
    sw->set_hidden(true);
    EXPECT_FALSE(sw->handle_tap());
    EXPECT_TRUE(seen.empty());
}

TEST_F(ControlsTest, DisabledButtonSendsNothing) {
    auto button = on_window(std::make_shared<Button>());
    int taps = 0;
    button->add_target(kTouchUpInside, [&](Control &) { ++taps; });
    button->handle_tap();
    button->set_enabled(false);
    button->handle_tap();
    button->send_actions(kTouchUpInside);
    EXPECT_EQ(taps, 1);
    button->set_title("Save");
    button->set_title_color(Color::gray(), ControlState::kDisabled);
    EXPECT_EQ(button->current_title(), "Save");
    EXPECT_EQ(button->current_title_color(), Color::gray());
}

struct Change {
    TextRange range;
    std::string replacement;
};

class RecordingDelegate : public TextFieldDelegate {
public:
    bool should_change_characters(TextField &, TextRange range,
                                  std::string_view replacement) override {
        changes.push_back({range, std::string(replacement)});
        return accept;
    }
    std::vector<Change> changes;
    bool accept = true;
};

TEST_F(ControlsTest, FieldSendsOneEditingChangedPerAcceptedChange) {
    auto field = on_window(std::make_shared<TextField>(Rect(0, 0, 100, 30)));
    auto delegate = std::make_shared<RecordingDelegate>();
    field->set_delegate(delegate);
    std::vector<std::string> texts;
    field->add_target(kEditingChanged,
                      [&](Control &c) { texts.push_back(static_cast<TextField &>(c).text()); });
    // Not being edited: nothing types.
    EXPECT_FALSE(field->insert_text("x"));
    ASSERT_TRUE(field->handle_tap());
    ASSERT_TRUE(field->is_first_responder());

    EXPECT_TRUE(field->insert_text("a"));
    EXPECT_TRUE(field->insert_text("\xF0\x9F\x98\x80"));  // two UTF-16 units
    EXPECT_TRUE(field->insert_text("b"));
    delegate->accept = false;
    EXPECT_FALSE(field->insert_text("c"));
    delegate->accept = true;
    EXPECT_TRUE(field->delete_backward());
    EXPECT_TRUE(field->delete_backward());  // the whole emoji

    EXPECT_EQ(texts, (std::vector<std::string>{"a", "a\xF0\x9F\x98\x80",
                                               "a\xF0\x9F\x98\x80"
                                               "b",
                                               "a\xF0\x9F\x98\x80", "a"}));
    ASSERT_EQ(delegate->changes.size(), 6u);
    EXPECT_EQ(delegate->changes[1].range, (TextRange{1, 0}));
    EXPECT_EQ(delegate->changes[2].range, (TextRange{3, 0}));
    EXPECT_EQ(delegate->changes[3].range, (TextRange{4, 0}));  // the refused "c"
    EXPECT_EQ(delegate->changes[4].range, (TextRange{3, 1}));
    EXPECT_EQ(delegate->changes[5].range, (TextRange{1, 2}));
    EXPECT_EQ(delegate->changes[5].replacement, "");

    // From code: no delegate, no event.
    field->set_text("zz");
    EXPECT_EQ(texts.size(), 5u);
    EXPECT_TRUE(field->clear());
    EXPECT_EQ(texts.back(), "");
}

TEST_F(ControlsTest, FieldHoldsComposingText) {
    auto field = on_window(std::make_shared<TextField>());
    field->handle_tap();
    field->insert_text("x");
    ASSERT_TRUE(field->set_marked_text("zh"));
    EXPECT_EQ(field->text(), "xzh");
    EXPECT_EQ(field->marked_text_range(), (TextRange{1, 2}));
    ASSERT_TRUE(field->set_marked_text("zhon"));
    EXPECT_EQ(field->text(), "xzhon");
    EXPECT_TRUE(field->delete_backward());
    EXPECT_EQ(field->marked_text_range(), (TextRange{1, 3}));
    ASSERT_TRUE(field->unmark_text("中"));
    EXPECT_EQ(field->text(), "x中");
    EXPECT_FALSE(field->marked_text_range());
    // A composition ends when the field stops being edited.
    field->set_marked_text("a");
    field->resign_first_responder();
    EXPECT_FALSE(field->marked_text_range());
    EXPECT_EQ(field->text(), "x中a");
}

TEST_F(ControlsTest, EditingChangedSeesTheCompositionOfThatChange) {
    auto field = on_window(std::make_shared<TextField>());
    std::vector<std::optional<TextRange>> seen;
    field->add_target(kEditingChanged, [&seen](Control &c) {
        seen.push_back(static_cast<TextField &>(c).marked_text_range());
    });
    field->handle_tap();
    ASSERT_TRUE(field->set_marked_text("z"));
    ASSERT_TRUE(field->set_marked_text("zh"));
    ASSERT_TRUE(field->delete_backward());
    ASSERT_TRUE(field->delete_backward());
    EXPECT_EQ(seen, (std::vector<std::optional<TextRange>>{TextRange{0, 1}, TextRange{0, 2},
                                                           TextRange{0, 1}, std::nullopt}));
    // A handler that sets the text ends the composition.
    field->remove_all_targets();
    field->add_target(kEditingChanged,
                      [](Control &c) { static_cast<TextField &>(c).set_text("cut"); });
    ASSERT_TRUE(field->set_marked_text("zhong"));
    EXPECT_EQ(field->text(), "cut");
    EXPECT_FALSE(field->marked_text_range());
}

TEST_F(ControlsTest, RespondersNeedAWindowAndLeaveWithTheirView) {
    auto loose = std::make_shared<TextField>();
    EXPECT_FALSE(loose->become_first_responder());
    auto box = on_window(std::make_shared<View>());
    auto field = std::make_shared<TextField>();
    box->add_subview(field);
    int ended = 0;
    field->add_target(kEditingDidEnd, [&](Control &) { ++ended; });
    ASSERT_TRUE(field->become_first_responder());
    EXPECT_EQ(first_responder(), field);
    box->remove_from_superview();
    EXPECT_FALSE(field->is_first_responder());
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(box->view_with_tag(0), box);
}

}  // namespace
}  // namespace pelk::ui
