// Controls: views that send actions for events to handlers registered with
// add_target. A disabled control sends nothing and ignores taps. Buttons
// carry a title, title colour and image per state; a switch flips when a
// person taps it and then sends ValueChanged and TouchUpInside, so that a
// handler reads the new position; set_on sends nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ios_layer/uikit/view.h"

namespace pelk::ui {

enum ControlEvent : uint32_t {
    kTouchDown = 1u << 0,
    kTouchUpInside = 1u << 6,
    kValueChanged = 1u << 12,
    kEditingDidBegin = 1u << 16,
    kEditingChanged = 1u << 17,
    kEditingDidEnd = 1u << 18,
    kEditingDidEndOnExit = 1u << 19,
};

enum class ControlState { kNormal, kHighlighted, kDisabled, kSelected };

enum class ContentHorizontalAlignment { kCenter, kLeft, kRight, kFill };

class Control : public View {
public:
    using Action = std::function<void(Control &sender)>;

    using View::View;

    bool enabled() const { return enabled_; }
    void set_enabled(bool enabled) { enabled_ = enabled; }
    bool selected() const { return selected_; }
    void set_selected(bool selected) { selected_ = selected; }
    ContentHorizontalAlignment content_horizontal_alignment() const { return h_align_; }
    void set_content_horizontal_alignment(ContentHorizontalAlignment a) { h_align_ = a; }
    ControlState state() const;

    // Registers action for every event in events (a mask of ControlEvent).
    void add_target(uint32_t events, Action action);
    void remove_all_targets() { targets_.clear(); }
    bool has_target_for(uint32_t events) const;
    // Calls, in registration order, every action registered for an event of
    // events. Disabled controls send nothing.
    void send_actions(uint32_t events);

    bool handle_tap() override;

private:
    struct Target {
        uint32_t events;
        Action action;
    };
    bool enabled_ = true;
    bool selected_ = false;
    ContentHorizontalAlignment h_align_ = ContentHorizontalAlignment::kCenter;
    std::vector<Target> targets_;
};

enum class ButtonType { kCustom, kSystem };

class Button : public Control {
public:
    explicit Button(ButtonType type = ButtonType::kCustom);

    ButtonType button_type() const { return type_; }

    // Title, title colour and image for a state; a state without its own
    // falls back to the normal state's.
    void set_title(std::string title, ControlState state = ControlState::kNormal);
    std::string title(ControlState state = ControlState::kNormal) const;
    void set_title_color(Color color, ControlState state = ControlState::kNormal);
    Color title_color(ControlState state = ControlState::kNormal) const;
    void set_image(std::shared_ptr<const Image> image, ControlState state = ControlState::kNormal);
    std::shared_ptr<const Image> image(ControlState state = ControlState::kNormal) const;
    // What the button shows in its present state.
    std::string current_title() const { return title(state()); }
    Color current_title_color() const { return title_color(state()); }
    std::shared_ptr<const Image> current_image() const { return image(state()); }

    // The label that draws the title (font, alignment); its text follows the
    // current state's title at each layout.
    const std::shared_ptr<Label> &title_label() const { return title_label_; }
    const std::shared_ptr<ImageView> &image_view() const { return image_view_; }

    EdgeInsets title_edge_insets() const { return title_insets_; }
    void set_title_edge_insets(EdgeInsets i) { title_insets_ = i; }
    EdgeInsets image_edge_insets() const { return image_insets_; }
    void set_image_edge_insets(EdgeInsets i) { image_insets_ = i; }

    void layout_subviews() override;
    // Title and image side by side.
    Size size_that_fits(Size size) const override;
    std::string describe_self() const override;

private:
    template <typename T>
    static T for_state(const std::map<ControlState, T> &m, ControlState s, T fallback);

    ButtonType type_;
    std::map<ControlState, std::string> titles_;
    std::map<ControlState, Color> colors_;
    std::map<ControlState, std::shared_ptr<const Image>> images_;
    std::shared_ptr<Label> title_label_;
    std::shared_ptr<ImageView> image_view_;
    EdgeInsets title_insets_;
    EdgeInsets image_insets_;
};

class Switch : public Control {
public:
    // A switch keeps its own size whatever frame it is given.
    static constexpr Size kSize{51, 31};

    Switch();
    explicit Switch(Rect frame);

    bool is_on() const { return on_; }
    // Sends nothing.
    void set_on(bool on, bool animated = false);
    void set_frame(Rect frame) override;

    // A person's tap: the switch flips, then sends ValueChanged and
    // TouchUpInside.
    bool handle_tap() override;
    std::string describe_self() const override;

private:
    bool on_ = false;
};

}  // namespace pelk::ui
