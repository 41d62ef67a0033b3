// Views: a tree of rectangles with a tag, a background, an optional tap
// handler and a layout pass; and the plain leaf views (labels, image views,
// scroll and text views, a web view). Views are held by shared_ptr: a view
// holds its subviews, a subview knows its superview weakly. Every call that
// changes a view belongs to the main executor (ui_thread.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ios_layer/foundation/value.h"
#include "ios_layer/uikit/color.h"
#include "ios_layer/uikit/geometry.h"
#include "ios_layer/uikit/image.h"
#include "ios_layer/uikit/text_measure.h"

namespace pelk::ui {

class Window;

enum class ContentMode { kScaleToFill, kScaleAspectFit, kScaleAspectFill, kCenter, kLeft, kRight };
enum class TextAlignment { kLeft, kCenter, kRight, kNatural };

class View : public std::enable_shared_from_this<View> {
public:
    View();
    explicit View(Rect frame);
    View(const View &) = delete;
    View &operator=(const View &) = delete;
    virtual ~View();

    // Geometry in the superview's coordinates.
    Rect frame() const { return frame_; }
    virtual void set_frame(Rect frame);
    Rect bounds() const { return Rect(Point{}, frame_.size); }
    Point center() const { return Point{frame_.mid_x(), frame_.mid_y()}; }
    void set_center(Point c);

    // The tree.
    std::shared_ptr<View> superview() const { return superview_.lock(); }
    const std::vector<std::shared_ptr<View>> &subviews() const { return subviews_; }
    // Adds view on top of the others; it leaves its old superview first.
    void add_subview(std::shared_ptr<View> view);
    void insert_subview(std::shared_ptr<View> view, size_t index);
    void remove_from_superview();
    // This view or the first descendant (depth first, in subview order) whose
    // tag is tag.
    std::shared_ptr<View> view_with_tag(long tag);
    bool is_descendant_of(const View &ancestor) const;
    // The window at the root of the tree, nullptr when the view is in none.
    Window *window() const;
    // The frame converted to the window's (or the root's) coordinates.
    Rect frame_in_root() const;

    long tag() const { return tag_; }
    void set_tag(long tag) { tag_ = tag; }
    // The words that name the view where its picture cannot be seen (an
    // image-only button read out or drawn as text).
    const std::string &accessibility_label() const { return accessibility_label_; }
    void set_accessibility_label(std::string label) { accessibility_label_ = std::move(label); }
    // What the view does or, for a control that takes no tap now, what it
    // waits for; a text screen says it when the person tries it.
    const std::string &accessibility_hint() const { return accessibility_hint_; }
    void set_accessibility_hint(std::string hint) { accessibility_hint_ = std::move(hint); }
    bool hidden() const { return hidden_; }
    void set_hidden(bool hidden);
    double alpha() const { return alpha_; }
    void set_alpha(double alpha) { alpha_ = alpha; }
    const std::optional<Color> &background_color() const { return background_; }
    void set_background_color(std::optional<Color> color) { background_ = color; }
    bool user_interaction_enabled() const { return interaction_; }
    void set_user_interaction_enabled(bool enabled) { interaction_ = enabled; }
    ContentMode content_mode() const { return content_mode_; }
    void set_content_mode(ContentMode mode) { content_mode_ = mode; }
    // The layer's corner radius and border.
    double corner_radius() const { return corner_radius_; }
    void set_corner_radius(double r) { corner_radius_ = r; }
    bool clips_to_bounds() const { return clips_; }
    void set_clips_to_bounds(bool clips) { clips_ = clips; }

    // A tap recogniser on the view; it fires only while the view takes
    // touches (user_interaction_enabled).
    void set_tap_handler(std::function<void()> handler) { tap_handler_ = std::move(handler); }
    bool has_tap_handler() const { return static_cast<bool>(tap_handler_); }

    // Layout: layout_subviews places the subviews; layout_if_needed runs it
    // over the whole tree below this view, parents before children. Views lay
    // out again at every pass, so layout_subviews must only set frames.
    virtual void layout_subviews() {}
    void layout_if_needed();
    virtual Size size_that_fits(Size size) const;
    void size_to_fit();

    // Responders. Only views in a window become first responder.
    virtual bool can_become_first_responder() const { return false; }
    bool become_first_responder();
    bool resign_first_responder();
    bool is_first_responder() const;
    // Makes the first responder inside this view resign; force: also when it
    // would rather not. True when no responder inside is left.
    bool end_editing(bool force);

    // A person's tap on the view, as the driver and the renderer deliver it.
    // False when the view does not take it (hidden, not interactive, a
    // disabled control, nothing handles taps).
    virtual bool handle_tap();
    // Visible and taking touches here and in every superview.
    bool is_reachable() const;

    // Draws the view's background into a context at origin, then its
    // subviews (snapshots; text is not drawn).
    virtual void draw_hierarchy(GraphicsContext &context, Point origin) const;

    // Values a category attaches to this object, by key.
    ios::Dictionary &associated_values() { return associated_; }

    // One line about the view for the driver's snapshot; empty for views that
    // only hold others.
    virtual std::string describe_self() const { return {}; }

protected:
    virtual void will_move_to_window(Window *window) { (void)window; }
    // Called on the responder by become/resign.
    virtual void did_become_first_responder() {}
    virtual void did_resign_first_responder() {}
    virtual bool should_resign_first_responder() { return true; }

private:
    friend class Window;
    void detach_responder_inside();

    Rect frame_;
    std::weak_ptr<View> superview_;
    std::vector<std::shared_ptr<View>> subviews_;
    long tag_ = 0;
    std::string accessibility_label_;
    std::string accessibility_hint_;
    bool hidden_ = false;
    double alpha_ = 1;
    std::optional<Color> background_;
    bool interaction_ = true;
    ContentMode content_mode_ = ContentMode::kScaleToFill;
    double corner_radius_ = 0;
    bool clips_ = false;
    std::function<void()> tap_handler_;
    ios::Dictionary associated_;
};

class Label : public View {
public:
    Label();
    explicit Label(Rect frame);

    const std::string &text() const { return text_; }
    void set_text(std::string text) { text_ = std::move(text); }
    const Font &font() const { return font_; }
    void set_font(Font font) { font_ = font; }
    const Color &text_color() const { return color_; }
    void set_text_color(Color color) { color_ = color; }
    TextAlignment alignment() const { return alignment_; }
    void set_alignment(TextAlignment a) { alignment_ = a; }
    // 0: as many lines as needed.
    int number_of_lines() const { return lines_; }
    void set_number_of_lines(int n) { lines_ = n; }

    // The text's size: one line unless more are allowed, wrapped at
    // size.width then.
    Size size_that_fits(Size size) const override;
    std::string describe_self() const override;

private:
    std::string text_;
    Font font_ = Font::system(17);
    Color color_ = Color::black();
    TextAlignment alignment_ = TextAlignment::kNatural;
    int lines_ = 1;
};

class ImageView : public View {
public:
    ImageView();
    explicit ImageView(std::shared_ptr<const Image> image);

    const std::shared_ptr<const Image> &image() const { return image_; }
    void set_image(std::shared_ptr<const Image> image) { image_ = std::move(image); }
    Size size_that_fits(Size size) const override;
    void draw_hierarchy(GraphicsContext &context, Point origin) const override;
    std::string describe_self() const override;

private:
    std::shared_ptr<const Image> image_;
};

class ScrollView : public View {
public:
    using View::View;

    Size content_size() const { return content_size_; }
    void set_content_size(Size s) { content_size_ = s; }
    Point content_offset() const { return content_offset_; }
    void set_content_offset(Point p) { content_offset_ = p; }
    bool shows_horizontal_scroll_indicator() const { return h_indicator_; }
    void set_shows_horizontal_scroll_indicator(bool on) { h_indicator_ = on; }
    bool shows_vertical_scroll_indicator() const { return v_indicator_; }
    void set_shows_vertical_scroll_indicator(bool on) { v_indicator_ = on; }

private:
    Size content_size_;
    Point content_offset_;
    bool h_indicator_ = true;
    bool v_indicator_ = true;
};

// A scrolling block of text. Screens show tips and notices in it; nothing
// types into one.
class TextView : public ScrollView {
public:
    using ScrollView::ScrollView;

    const std::string &text() const { return text_; }
    void set_text(std::string text) { text_ = std::move(text); }
    const Font &font() const { return font_; }
    void set_font(Font font) { font_ = font; }
    const Color &text_color() const { return color_; }
    void set_text_color(Color color) { color_ = color; }
    TextAlignment alignment() const { return alignment_; }
    void set_alignment(TextAlignment a) { alignment_ = a; }
    bool editable() const { return editable_; }
    void set_editable(bool e) { editable_ = e; }
    EdgeInsets text_container_inset() const { return inset_; }
    void set_text_container_inset(EdgeInsets i) { inset_ = i; }
    std::string describe_self() const override;

private:
    std::string text_;
    Font font_ = Font::system(12);
    Color color_ = Color::black();
    TextAlignment alignment_ = TextAlignment::kNatural;
    bool editable_ = true;
    EdgeInsets inset_{8, 0, 8, 0};
};

// Shows one HTML document. Headless it keeps the document and its base
// address for whoever renders or checks it.
class WebView : public View {
public:
    using View::View;

    void load_html_string(std::string html, std::string base_url);
    const std::string &html() const { return html_; }
    const std::string &base_url() const { return base_url_; }
    int load_count() const { return loads_; }
    std::string describe_self() const override;

    // The page as plain text for a terminal: block elements on lines of
    // their own, entities decoded, a link shown by its text; scripts,
    // styles and the head are left out. Nothing is loaded or run.
    std::string plain_text() const;

private:
    std::string html_;
    std::string base_url_;
    int loads_ = 0;
};

// The view that is first responder now (a text field being edited), if any.
std::shared_ptr<View> first_responder();

}  // namespace pelk::ui
