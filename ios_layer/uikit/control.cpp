/*
 * Runs the handlers of interactive views when they are tapped, and lays out a button's picture and
 * title. A tap enters through handle_tap, which turns it down if the control is unreachable,
 * swallows it if disabled, and otherwise has send_actions call the handlers whose mask matches.
 * The enabled and selected flags decide state(), which picks the title, colour and image a Button
 * shows. Button's setters refresh its label and image view at once, but a changed flag shows only
 * at the next layout_subviews. A control must be owned by a shared_ptr before it sends actions,
 * because send_actions calls shared_from_this.
 */
#include "ios_layer/uikit/control.h"

#include "ios_layer/uikit/ui_thread.h"

namespace pelk::ui {

// Disabled wins over selected, and kHighlighted is never returned, so values set for that state
// are not shown.
ControlState Control::state() const {
    if (!enabled_) {
        return ControlState::kDisabled;
    }
    return selected_ ? ControlState::kSelected : ControlState::kNormal;
}

void Control::add_target(uint32_t events, Action action) {
    PELK_UI_ASSERT_MAIN();
    // An empty std::function would throw when called, so it is dropped here, as is a mask that
    // could match nothing.
    if (events != 0 && action) {
        targets_.push_back(Target{events, std::move(action)});
    }
}

bool Control::has_target_for(uint32_t events) const {
    for (const Target &t : targets_) {
        if ((t.events & events) != 0) {
            return true;
        }
    }
    return false;
}

void Control::send_actions(uint32_t events) {
    PELK_UI_ASSERT_MAIN();
    if (!enabled_) {
        return;
    }
    // An action may add targets or release this control: work on copies.
    auto keep = shared_from_this();
    // A target added by a handler first runs at the next send, and clearing the targets does not
    // stop the rest of this round.
    const std::vector<Target> targets = targets_;
    for (const Target &t : targets) {
        if ((t.events & events) != 0) {
            t.action(*this);
        }
    }
}

bool Control::handle_tap() {
    PELK_UI_ASSERT_MAIN();
    if (!is_reachable()) {
        return false;
    }
    if (!enabled_) {
        // A person can touch a disabled control; nothing happens.
        return true;
    }
    send_actions(kTouchDown);
    send_actions(kTouchUpInside);
    return true;
}

Button::Button(ButtonType type)
    : type_(type),
      title_label_(std::make_shared<Label>()),
      image_view_(std::make_shared<ImageView>()) {
    title_label_->set_font(Font::system(type == ButtonType::kSystem ? 15 : 18));
    title_label_->set_alignment(TextAlignment::kCenter);
    // With the normal colour always present, title_color finds an entry for every state.
    colors_[ControlState::kNormal] =
        type == ButtonType::kSystem ? Color::rgb255(0, 122, 255) : Color::white();
}

// Looks up s, then the normal state, then takes fallback. With only a normal title "Send", the
// disabled state also gives "Send".
template <typename T>
T Button::for_state(const std::map<ControlState, T> &m, ControlState s, T fallback) {
    auto it = m.find(s);
    if (it == m.end()) {
        it = m.find(ControlState::kNormal);
    }
    return it != m.end() ? it->second : fallback;
}

void Button::set_title(std::string title, ControlState state) {
    PELK_UI_ASSERT_MAIN();
    titles_[state] = std::move(title);
    // Shows the title of the present state, which need not be the one just set.
    title_label_->set_text(current_title());
}

std::string Button::title(ControlState state) const {
    return for_state(titles_, state, std::string());
}

void Button::set_title_color(Color color, ControlState state) {
    PELK_UI_ASSERT_MAIN();
    colors_[state] = color;
    title_label_->set_text_color(current_title_color());
}

Color Button::title_color(ControlState state) const {
    return for_state(colors_, state, Color::white());
}

void Button::set_image(std::shared_ptr<const Image> image, ControlState state) {
    PELK_UI_ASSERT_MAIN();
    images_[state] = std::move(image);
    image_view_->set_image(current_image());
}

std::shared_ptr<const Image> Button::image(ControlState state) const {
    return for_state(images_, state, std::shared_ptr<const Image>());
}

void Button::layout_subviews() {
    title_label_->set_text(current_title());
    title_label_->set_text_color(current_title_color());
    image_view_->set_image(current_image());
    const Rect b = bounds();
    const Size text = title_label_->size_that_fits(b.size);
    const Size picture = image_view_->size_that_fits(b.size);
    double x = 0;
    switch (content_horizontal_alignment()) {
        case ContentHorizontalAlignment::kLeft:
        case ContentHorizontalAlignment::kFill:
            x = 0;
            break;
        case ContentHorizontalAlignment::kRight:
            x = b.width() - text.width - picture.width;
            break;
        case ContentHorizontalAlignment::kCenter:
            // In a button 100 wide with a picture of 20 and text of 40, x is 20: the picture
            // starts at 20 and the title at 40. Insets then shift each without resizing it.
            // Content wider than the button makes x negative.
            x = (b.width() - text.width - picture.width) / 2;
            break;
    }
    image_view_->set_frame(Rect(x + image_insets_.left - image_insets_.right,
                                (b.height() - picture.height) / 2, picture.width, picture.height));
    title_label_->set_frame(Rect(x + picture.width + title_insets_.left - title_insets_.right,
                                 (b.height() - text.height) / 2, text.width, text.height));
    // The first layout attaches both views; later ones find the label in place and skip this.
    if (title_label_->superview().get() != this) {
        add_subview(image_view_);
        add_subview(title_label_);
    }
}

Size Button::size_that_fits(Size size) const {
    // Measures with a separate label, since title_label_ may still hold the text of an earlier
    // state. Insets are not counted.
    Label probe;
    probe.set_font(title_label_->font());
    probe.set_text(current_title());
    const Size text = probe.size_that_fits(size);
    const auto picture = current_image();
    const Size p = picture ? picture->size() : Size{};
    return Size{text.width + p.width, std::max(text.height, p.height)};
}

std::string Button::describe_self() const {
    std::string what = current_title();
    if (what.empty()) {
        auto picture = current_image();
        what = picture ? "<" + picture->name() + ">" : "button";
    }
    return "[" + what + "]" + (enabled() ? "" : " (disabled)");
}

Switch::Switch() : Switch(Rect{}) {}

// Forces the size here too, because virtual calls made during the base constructor don't reach
// Switch::set_frame.
Switch::Switch(Rect frame) : Control(Rect(frame.origin, kSize)) {}

void Switch::set_on(bool on, bool animated) {
    PELK_UI_ASSERT_MAIN();
    (void)animated;
    on_ = on;
}

void Switch::set_frame(Rect frame) {
    Control::set_frame(Rect(frame.origin, kSize));
}

bool Switch::handle_tap() {
    PELK_UI_ASSERT_MAIN();
    if (!is_reachable()) {
        return false;
    }
    if (!enabled()) {
        return true;
    }
    on_ = !on_;
    send_actions(kValueChanged);
    send_actions(kTouchUpInside);
    return true;
}

std::string Switch::describe_self() const {
    return std::string(on_ ? "(on)" : "(off)") + (enabled() ? "" : " (disabled)");
}

}  // namespace pelk::ui
