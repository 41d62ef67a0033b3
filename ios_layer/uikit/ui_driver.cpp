/*
 * Turns the window's view tree into rows, fields, elements and text, and carries out a person's
 * acts on the same views. Reads start at top_screen(), which looks beneath an alert; the ones that
 * depend on frames lay the window out before they gather views by type and sort them by position.
 * An act usually checks that no alert is in the way, finds its target through those reads, calls
 * the view's own entry point and ends in after_action(), which for UiDriver is settle(). A step
 * that cannot be done throws through fail(), which adds the snapshot() text to the message.
 */
#include "ios_layer/uikit/ui_driver.h"

#include <algorithm>
#include <thread>

#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/uikit/ui_thread.h"
#include "ios_layer/uikit/unicode_text.h"

namespace pelk::ui {
namespace {

// Walks the tree depth first, parents before children, and goes on below a hit, so nested views of
// type T are found too. A hidden view drops its whole subtree, even children that are not hidden
// themselves. Hits are appended in tree order; a caller that needs reading order sorts them
// afterwards.
template <typename T>
void collect(const std::shared_ptr<View> &view, std::vector<std::shared_ptr<T>> &out) {
    if (!view || view->hidden()) {
        return;
    }
    if (auto hit = std::dynamic_pointer_cast<T>(view)) {
        out.push_back(hit);
    }
    for (const auto &sub : view->subviews()) {
        collect(sub, out);
    }
}

template <typename T>
void sort_reading_order(std::vector<std::shared_ptr<T>> &views) {
    // Compares positions in root coordinates, since views from different parents have unrelated
    // local frames. A view at y 10, x 200 comes before one at y 12, x 0, because x decides only
    // when the y values are equal. The stable sort leaves views with the same origin in tree
    // order.
    std::stable_sort(views.begin(), views.end(), [](const auto &a, const auto &b) {
        const Rect ra = a->frame_in_root();
        const Rect rb = b->frame_in_root();
        if (ra.y() != rb.y()) {
            return ra.y() < rb.y();
        }
        return ra.x() < rb.x();
    });
}

// The image views under view in reading order, leaving out buttons' own.
void collect_images(const std::shared_ptr<View> &view,
                    std::vector<std::shared_ptr<ImageView>> &out) {
    if (!view || view->hidden() || std::dynamic_pointer_cast<Button>(view)) {
        return;
    }
    if (auto image = std::dynamic_pointer_cast<ImageView>(view)) {
        out.push_back(image);
    }
    for (const auto &sub : view->subviews()) {
        collect_images(sub, out);
    }
}

std::string join(const std::vector<std::string> &parts, std::string_view sep) {
    std::string out;
    for (const auto &p : parts) {
        // The separator goes in once out holds text, so an empty list gives an empty string and a
        // single part stays as it is.
        if (!out.empty()) {
            out += sep;
        }
        out += p;
    }
    return out;
}

// Not named quoted: with <iomanip> in reach, a std::string argument would
// find std::quoted by argument-dependent lookup, a better match.
std::string in_quotes(std::string_view s) {
    return "\"" + std::string(s) + "\"";
}

// Reads one cell in a pass for each kind of view. The cell must not be null, and the frames must
// be current, because the sorting depends on them; rows() lays the window out first for that
// reason. The result is a copy of the texts and states at this moment, while info.cell still
// points at the live cell for later taps.
RowInfo describe_row(const std::shared_ptr<TableViewCell> &cell, IndexPath path) {
    RowInfo info;
    info.path = path;
    info.cell = cell;
    info.tag = cell->tag();
    info.accessory = cell->describe_self();
    std::vector<std::shared_ptr<Label>> labels;
    collect(std::static_pointer_cast<View>(cell), labels);
    sort_reading_order(labels);
    for (const auto &l : labels) {
        // Empty labels are left out, so they add no stray spaces to RowInfo::text(). Fields and
        // images below keep their empty entries, so a position in those lists matches the view's
        // place in the row.
        if (!l->text().empty()) {
            info.texts.push_back(l->text());
        }
    }
    std::vector<std::shared_ptr<TextField>> fields;
    collect(std::static_pointer_cast<View>(cell), fields);
    sort_reading_order(fields);
    for (const auto &f : fields) {
        info.fields.push_back(f->text());
    }
    std::vector<std::shared_ptr<ImageView>> images;
    collect_images(std::static_pointer_cast<View>(cell), images);
    sort_reading_order(images);
    for (const auto &i : images) {
        info.images.push_back(i->image());
    }
    std::vector<std::shared_ptr<Switch>> switches;
    collect(std::static_pointer_cast<View>(cell), switches);
    // A row is taken to have one switch: the first in tree order is reported, the same one
    // toggle() taps. Without a switch, switch_on stays unset, which differs from a switch that is
    // off.
    if (!switches.empty()) {
        info.switch_on = switches.front()->is_on();
        info.switch_enabled = switches.front()->enabled();
    }
    return info;
}

std::string row_line(const RowInfo &r) {
    std::vector<std::string> parts;
    for (const auto &t : r.texts) {
        parts.push_back(in_quotes(t));
    }
    // The fields are gathered again from the live cell because RowInfo holds just their texts, and
    // the line shows what each field says of itself through describe_self().
    std::vector<std::shared_ptr<TextField>> fields;
    collect(std::static_pointer_cast<View>(r.cell), fields);
    sort_reading_order(fields);
    for (const auto &f : fields) {
        parts.push_back(f->describe_self());
    }
    // This tests whether the row has a switch at all; the value inside is read on the next line. A
    // switch that is off and disabled gives "(off) (disabled)".
    if (r.switch_on) {
        parts.push_back(std::string(*r.switch_on ? "(on)" : "(off)") +
                        (r.switch_enabled ? "" : " (disabled)"));
    }
    if (!r.accessory.empty()) {
        parts.push_back(r.accessory);
    }
    return "[" + std::to_string(r.path.section) + "." + std::to_string(r.path.row) + "] " +
           join(parts, "  ");
}

// Appends one line for each visible view that describes itself, indented two spaces a level. A
// table is handled apart: its rows are read by section and row through cell_for_row() and written
// as single lines, so its subviews are not walked here and a row does not appear twice.
void describe_tree(const std::shared_ptr<View> &view, int depth, std::vector<std::string> &out) {
    if (!view || view->hidden()) {
        return;
    }
    const std::string indent(static_cast<size_t>(depth) * 2, ' ');
    if (auto table = std::dynamic_pointer_cast<TableView>(view)) {
        out.push_back(indent + "table");
        if (table->table_header_view()) {
            describe_tree(table->table_header_view(), depth + 1, out);
        }
        for (long s = 0; s < table->number_of_sections(); ++s) {
            out.push_back(indent + "  section " + std::to_string(s));
            // Headers and footers sit at depth + 2, which gives the same indent as the row lines:
            // for a table at depth 1, both start after six spaces. A section without a header or
            // footer view passes null, which describe_tree() ignores.
            describe_tree(table->header_view(s), depth + 2, out);
            for (long r = 0; r < table->number_of_rows(s); ++r) {
                out.push_back(indent + "    " +
                              row_line(describe_row(table->cell_for_row({s, r}), {s, r})));
            }
            describe_tree(table->footer_view(s), depth + 2, out);
        }
        if (table->table_footer_view()) {
            describe_tree(table->table_footer_view(), depth + 1, out);
        }
        return;
    }
    const std::string self = view->describe_self();
    if (!self.empty()) {
        out.push_back(indent + self);
    }
    // A button draws its own title.
    if (std::dynamic_pointer_cast<Button>(view)) {
        return;
    }
    for (const auto &sub : view->subviews()) {
        // A container that describes itself as nothing adds no line, so its children stay at its
        // depth and do not look nested under a missing parent.
        describe_tree(sub, self.empty() ? depth : depth + 1, out);
    }
}

// Declared ahead because element_tree() needs it for button texts and the definition comes after
// it.
std::string tap_name(const std::shared_ptr<View> &v);

FieldInfo describe_field(const std::shared_ptr<TextField> &f) {
    FieldInfo info;
    info.tag = f->tag();
    info.text = f->text();
    info.placeholder = f->placeholder();
    info.secure = f->secure_text_entry();
    info.editing = f->is_first_responder();
    // The field's own flag is not enough: a field that cannot be reached where it sits is reported
    // as not enabled too.
    info.enabled = f->enabled() && f->is_reachable();
    info.marked = f->marked_text_range();
    info.field = f;
    // Climbs to the nearest enclosing cell and takes its first non-empty label in reading order,
    // so focus() can find a field by the caption beside it. The search stops at that cell even if
    // it has no such label, and a field outside any cell keeps an empty row_label.
    for (auto p = f->superview(); p; p = p->superview()) {
        if (auto cell = std::dynamic_pointer_cast<TableViewCell>(p)) {
            std::vector<std::shared_ptr<Label>> labels;
            collect(std::static_pointer_cast<View>(cell), labels);
            sort_reading_order(labels);
            for (const auto &l : labels) {
                if (!l->text().empty()) {
                    info.row_label = l->text();
                    break;
                }
            }
            break;
        }
    }
    return info;
}

// Flattens the tree into a list for a renderer. The order of the type checks decides the kind: a
// table, field, button, web view or image with content ends the walk at that view, so its inner
// views do not show up as elements of their own. Depth grows only for table rows; other nested
// views keep the depth they were given.
void element_tree(const std::shared_ptr<View> &view, int depth, std::vector<ScreenElement> &out) {
    if (!view || view->hidden()) {
        return;
    }
    if (auto table = std::dynamic_pointer_cast<TableView>(view)) {
        element_tree(table->table_header_view(), depth, out);
        for (long s = 0; s < table->number_of_sections(); ++s) {
            element_tree(table->header_view(s), depth, out);
            for (long r = 0; r < table->number_of_rows(s); ++r) {
                ScreenElement e;
                e.kind = ScreenElement::Kind::kRow;
                e.depth = depth + 1;
                e.row = describe_row(table->cell_for_row({s, r}), {s, r});
                e.text = e.row.text();
                e.view = e.row.cell;
                // The text and the view are taken from e.row before e is moved into the list;
                // after the move e must not be read.
                out.push_back(std::move(e));
            }
            element_tree(table->footer_view(s), depth, out);
        }
        element_tree(table->table_footer_view(), depth, out);
        return;
    }
    ScreenElement e;
    e.depth = depth;
    e.view = view;
    if (auto f = std::dynamic_pointer_cast<TextField>(view)) {
        e.kind = ScreenElement::Kind::kField;
        e.field = describe_field(f);
        e.text = e.field.text;
        out.push_back(std::move(e));
        return;
    }
    if (auto b = std::dynamic_pointer_cast<Button>(view)) {
        e.kind = ScreenElement::Kind::kButton;
        e.text = tap_name(view);
        out.push_back(std::move(e));
        return;
    }
    if (auto w = std::dynamic_pointer_cast<WebView>(view)) {
        e.kind = ScreenElement::Kind::kPage;
        e.text = w->plain_text();
        out.push_back(std::move(e));
        return;
    }
    // An image view showing no image makes no element of its own and falls through, so its
    // subviews are still visited.
    if (auto i = std::dynamic_pointer_cast<ImageView>(view); i && i->image()) {
        e.kind = ScreenElement::Kind::kImage;
        e.image = i->image();
        e.text = e.image->text_glyph();
        out.push_back(std::move(e));
        return;
    }
    // Unlike the kinds above, a text view or label does not return here, so views placed inside it
    // are listed after it.
    if (auto t = std::dynamic_pointer_cast<TextView>(view)) {
        e.kind = ScreenElement::Kind::kPage;
        e.text = t->text();
        out.push_back(std::move(e));
    } else if (auto l = std::dynamic_pointer_cast<Label>(view)) {
        if (!l->text().empty()) {
            // A label with a tap handler counts as a button, by the same test tap() uses, so what
            // the renderer offers as tappable can also be tapped by its text.
            e.kind =
                view->has_tap_handler() ? ScreenElement::Kind::kButton : ScreenElement::Kind::kText;
            e.text = l->text();
            out.push_back(std::move(e));
        }
    }
    // Sorts a copy, because the view's own child order must not change just from being read.
    std::vector<std::shared_ptr<View>> subs(view->subviews().begin(), view->subviews().end());
    sort_reading_order(subs);
    for (const auto &sub : subs) {
        element_tree(sub, depth, out);
    }
}

// The text a tap by name may mean: a button's title or image name, a
// label's text.
std::string tap_name(const std::shared_ptr<View> &v) {
    if (auto b = std::dynamic_pointer_cast<Button>(v)) {
        std::string t = b->current_title();
        // The title wins; the image name stands in only for a button without one. A button with a
        // title "Send" and an image is therefore found as "Send", not by the image's name.
        if (t.empty() && b->current_image()) {
            t = b->current_image()->name();
        }
        return t;
    }
    if (auto l = std::dynamic_pointer_cast<Label>(v)) {
        return l->text();
    }
    return {};
}

}  // namespace

std::string RowInfo::text() const {
    return join(texts, " ");
}

bool RowInfo::has_text(std::string_view t) const {
    return std::find(texts.begin(), texts.end(), t) != texts.end();
}

UiDriver::UiDriver() : UiDriver(DriverOptions{}) {}

UiDriver::UiDriver(DriverOptions options) {
    ios::set_process_clock(std::make_shared<ios::ManualClock>());
    // Reads the clock back instead of keeping the one just made, so clock_ is the clock the
    // process really uses and advance() moves that one. If it is some other kind, time could not
    // be driven from here, and the constructor throws before it claims the thread or changes the
    // screen and device settings.
    clock_ = std::dynamic_pointer_cast<ios::ManualClock>(ios::process_clock());
    if (!clock_) {
        throw UiDriverError(
            "ui driver: the process clock is not a manual one; make the driver before the "
            "main queue or a delay is first used");
    }
    claim_ui_thread();
    Screen::configure(options.screen);
    Device::configure(options.device);
}

// The window and its screens go with the driver's last reference, without
// appearance calls: the test's own objects may be gone by then.
UiDriver::~UiDriver() = default;

std::shared_ptr<Window> UiDriver::show(std::shared_ptr<ViewController> root) {
    // The driver's reference to a window shown earlier is dropped here. The new one is held in
    // window_, and the settle below lets the work started by showing it finish before the caller
    // looks at the screen.
    window_ = std::make_shared<Window>();
    window_->set_root_view_controller(std::move(root));
    window_->make_key_and_visible();
    settle();
    return window_;
}

std::shared_ptr<Window> ScreenAccess::window() const {
    // A key window set by other code wins over the driver's own, so reads and acts follow the
    // window that has the focus.
    auto key = Application::shared().key_window();
    return key ? key : window_;
}

void ScreenAccess::layout() {
    if (auto w = window()) {
        w->layout_if_needed();
    }
}

// Repeats until one round finds nothing run on the main queue, nothing queued in the global pool
// and no worker busy. Work on either side can start work on the other, so a single pass over both
// would not be enough.
void UiDriver::settle() {
    // Measured on the steady clock, because the manual process clock stands still during the wait
    // and would never reach a deadline.
    const auto deadline = std::chrono::steady_clock::now() + kSettleBound;
    for (;;) {
        size_t ran = ios::main_run_loop().run_until_idle();
        // Layout comes between two runs because it can post to the main queue itself; the second
        // run picks that up and counts it in ran, which forces another round.
        layout();
        ran += ios::main_run_loop().run_until_idle();
        const ios::ThreadPool::Stats s = ios::global_pool().stats();
        // Blocked workers count as quiet along with idle ones: with 4 threads, 1 idle and 2
        // blocked, 1 is running. The std::min keeps the unsigned subtraction from wrapping around
        // if idle and blocked together exceed the thread count.
        const size_t running = s.threads - std::min(s.threads, s.idle + s.blocked);
        if (ran == 0 && s.queued == 0 && running == 0) {
            // A worker may have posted to the main queue after the last run
            // and before it went idle: the pool's lock orders that post
            // before the stats, so one more run finds it.
            if (ios::main_run_loop().run_until_idle() == 0) {
                return;
            }
            // The extra run did some work, which may have queued more, so the whole check starts
            // over.
            continue;
        }
        if (ran == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw UiDriverError("ui driver: the global queue never went quiet");
            }
            // Only the workers have something to do now, so this thread yields briefly instead of
            // spinning on the pool's lock.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void UiDriver::advance(std::chrono::duration<double> d) {
    // Work already due runs before time moves, so a delay it starts is counted from the present
    // time and not from a later one.
    settle();
    auto remaining = std::chrono::duration_cast<ios::Clock::Duration>(d);
    // Time moves in steps with a settle after each, so 25 ms becomes 10, 10 and 5. A timer that
    // sets another timer then has it start close to the right moment, where one big jump would run
    // them all at the end time. A zero or negative duration only settles.
    while (remaining > ios::Clock::Duration::zero()) {
        const auto step = std::min<ios::Clock::Duration>(remaining, kTimeStep);
        clock_->advance(step);
        remaining -= step;
        settle();
    }
}

// Callers rely on this not returning: several use a pointer or the front of a list right after the
// check that leads here. snapshot() must not call fail() in turn, or the two would call each other
// without end.
void ScreenAccess::fail(const std::string &what) {
    throw UiDriverError(what + "\n--- on screen ---\n" + snapshot());
}

std::shared_ptr<ViewController> ScreenAccess::top_screen() {
    auto w = window();
    if (!w) {
        return nullptr;
    }
    auto chain = w->presentation_chain();
    // Walks the presentation chain from its last entry back and passes over alerts, so the screen
    // below an alert can still be read. An ordinary screen found this way is asked for its visible
    // content, which is how a container gives the screen it is showing.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!std::dynamic_pointer_cast<AlertController>(*it)) {
            return (*it)->visible_content();
        }
    }
    return nullptr;
}

std::string ScreenAccess::title() {
    auto top = top_screen();
    return top ? top->title() : std::string();
}

std::vector<std::string> ScreenAccess::bar_buttons() {
    std::vector<std::string> out;
    auto top = top_screen();
    if (!top) {
        return out;
    }
    auto nav = top->navigation_controller();
    if (nav && nav->shows_back_button()) {
        out.push_back("< Back");
    }
    if (const auto &left = top->navigation_item().left_bar_button_item) {
        out.push_back(left->display_text());
    }
    if (const auto &right = top->navigation_item().right_bar_button_item) {
        out.push_back(right->display_text());
    }
    return out;
}

// Tables come in tree order and are not sorted by position. With more than one on screen, rows()
// lists all rows of the first before those of the next.
std::vector<std::shared_ptr<TableView>> ScreenAccess::tables() {
    std::vector<std::shared_ptr<TableView>> out;
    if (auto top = top_screen()) {
        collect(top->view(), out);
    }
    return out;
}

std::vector<RowInfo> ScreenAccess::rows() {
    layout();
    std::vector<RowInfo> out;
    for (const auto &table : tables()) {
        for (const IndexPath &p : table->index_paths()) {
            out.push_back(describe_row(table->cell_for_row(p), p));
        }
    }
    return out;
}

RowInfo ScreenAccess::row(std::string_view text) {
    std::vector<RowInfo> hits;
    // The temporary list from rows() lives until the loop ends, so its entries can be moved out. A
    // row matches when one of its labels equals the text exactly: "Mail" does not find a row that
    // shows "Mail settings". Several matches fail like none does, so that a test cannot act on the
    // wrong row by chance.
    for (RowInfo &r : rows()) {
        if (r.has_text(text)) {
            hits.push_back(std::move(r));
        }
    }
    if (hits.empty()) {
        fail("ui driver: no row shows " + in_quotes(text));
    }
    if (hits.size() > 1) {
        fail("ui driver: " + std::to_string(hits.size()) + " rows show " + in_quotes(text));
    }
    return hits.front();
}

RowInfo ScreenAccess::row(long section, long row_index) {
    // With several tables on screen the same section and row can occur in each; the first table's
    // row is returned.
    for (RowInfo &r : rows()) {
        if (r.path == IndexPath{section, row_index}) {
            return r;
        }
    }
    fail("ui driver: no row " + std::to_string(section) + "." + std::to_string(row_index));
}

std::vector<FieldInfo> ScreenAccess::fields() {
    layout();
    std::vector<FieldInfo> out;
    auto top = top_screen();
    if (!top) {
        return out;
    }
    std::vector<std::shared_ptr<TextField>> found;
    collect(top->view(), found);
    sort_reading_order(found);
    for (const auto &f : found) {
        out.push_back(describe_field(f));
    }
    return out;
}

std::shared_ptr<TextField> ScreenAccess::editing_field() {
    // Looks at the first responder and not at the top screen's fields; the result is null when
    // nothing is being edited or the responder is not a text field.
    return std::dynamic_pointer_cast<TextField>(first_responder());
}

std::optional<AlertInfo> ScreenAccess::alert() {
    auto w = window();
    if (!w) {
        return std::nullopt;
    }
    // An alert counts only while it is the window's top controller. require_no_alert() depends on
    // this to decide whether acts on the screen below are blocked.
    auto alert = std::dynamic_pointer_cast<AlertController>(w->top_controller());
    if (!alert) {
        return std::nullopt;
    }
    AlertInfo info{alert->alert_title(), alert->message(), {}};
    for (const auto &a : alert->actions()) {
        info.actions.push_back(a.title);
    }
    return info;
}

std::shared_ptr<MailComposeViewController> ScreenAccess::mail() {
    return std::dynamic_pointer_cast<MailComposeViewController>(top_screen());
}

std::string ScreenAccess::snapshot() {
    std::vector<std::string> lines;
    auto top = top_screen();
    // Answered before anything else, so a failure that happens before a window is shown still gets
    // a readable message.
    if (!top) {
        return "(no screen)\n";
    }
    layout();
    lines.push_back("screen " + in_quotes(top->title()));
    std::vector<std::string> bar;
    for (const auto &b : bar_buttons()) {
        bar.push_back("[" + b + "]");
    }
    if (!bar.empty()) {
        lines.push_back("bar " + join(bar, " "));
    }
    if (auto m = mail()) {
        lines.push_back("mail subject " + in_quotes(m->subject()) + ", " +
                        std::to_string(m->attachments().size()) + " attachment(s)");
    }
    describe_tree(top->view(), 0, lines);
    if (auto a = alert()) {
        std::string line = "alert";
        if (a->title) {
            line += " title " + in_quotes(*a->title);
        }
        if (a->message) {
            line += " " + in_quotes(*a->message);
        }
        for (const auto &act : a->actions) {
            line += " [" + act + "]";
        }
        lines.push_back(line);
    }
    return join(lines, "\n") + "\n";
}

std::vector<ScreenElement> ScreenAccess::elements() {
    std::vector<ScreenElement> out;
    auto top = top_screen();
    if (!top) {
        return out;
    }
    layout();
    element_tree(top->view(), 0, out);
    return out;
}

void ScreenAccess::tap_view(const std::shared_ptr<View> &view) {
    if (!tap_view_if_taken(view)) {
        fail("ui driver: that view takes no tap now");
    }
}

bool ScreenAccess::tap_view_if_taken(const std::shared_ptr<View> &view) {
    // An alert still throws here; the false result is only for a null view or one that refuses the
    // tap. In that case after_action() is not run, since nothing has changed.
    require_no_alert("tap");
    if (!view || !view->handle_tap()) {
        return false;
    }
    after_action();
    return true;
}

// Keeps a test from acting on views a person could not touch behind the alert. The step text goes
// into the message, as in "cannot go back while an alert is on screen". tap_alert_action() leaves
// this check out because it needs the alert.
void ScreenAccess::require_no_alert(std::string_view step) {
    if (alert()) {
        fail("ui driver: cannot " + std::string(step) + " while an alert is on screen");
    }
}

void ScreenAccess::tap_row(std::string_view text) {
    require_no_alert("tap a row");
    RowInfo r = row(text);
    // The path is meaningful only within the row's own table, so the table is taken from the
    // cell's superview and not from the list of tables. The r copy keeps the cell alive even if
    // the tap reloads the table.
    auto table = std::dynamic_pointer_cast<TableView>(r.cell->superview());
    if (!table || !table->tap_row(r.path)) {
        fail("ui driver: the row " + in_quotes(text) + " takes no tap");
    }
    after_action();
}

void ScreenAccess::tap_row(long section, long row_index) {
    require_no_alert("tap a row");
    RowInfo r = row(section, row_index);
    auto table = std::dynamic_pointer_cast<TableView>(r.cell->superview());
    if (!table || !table->tap_row(r.path)) {
        fail("ui driver: the row takes no tap");
    }
    after_action();
}

void ScreenAccess::tap_accessory(std::string_view text) {
    require_no_alert("tap an accessory");
    RowInfo r = row(text);
    auto table = std::dynamic_pointer_cast<TableView>(r.cell->superview());
    // The accessory text is tested before the tap, so a row that shows none fails here and the
    // table is not asked.
    if (!table || r.accessory.empty() || !table->tap_accessory(r.path)) {
        fail("ui driver: the row " + in_quotes(text) + " has no accessory to tap");
    }
    after_action();
}

void ScreenAccess::tap_accessory(long section, long row_index) {
    require_no_alert("tap an accessory");
    RowInfo r = row(section, row_index);
    auto table = std::dynamic_pointer_cast<TableView>(r.cell->superview());
    if (!table || r.accessory.empty() || !table->tap_accessory(r.path)) {
        fail("ui driver: the row has no accessory to tap");
    }
    after_action();
}

void ScreenAccess::tap_bar_button(std::string_view text) {
    require_no_alert("tap a bar button");
    auto top = top_screen();
    if (top) {
        // The braced list holds copies of both items, so a handler that replaces the bar items
        // during the tap does not disturb the loop. The back button is not one of them; back()
        // taps that.
        for (const auto &item : {top->navigation_item().left_bar_button_item,
                                 top->navigation_item().right_bar_button_item}) {
            if (item && item->display_text() == text) {
                item->tap();
                after_action();
                return;
            }
        }
    }
    fail("ui driver: no bar button " + in_quotes(text));
}

void ScreenAccess::tap(std::string_view text) {
    require_no_alert("tap");
    auto top = top_screen();
    std::vector<std::shared_ptr<View>> all;
    if (top) {
        collect(top->view(), all);
    }
    std::vector<std::shared_ptr<View>> hits;
    for (const auto &v : all) {
        // Plain labels are left out, so a caption with the same text as a button does not make the
        // name ambiguous.
        const bool tappable = std::dynamic_pointer_cast<Button>(v) != nullptr ||
                              (std::dynamic_pointer_cast<Label>(v) && v->has_tap_handler());
        if (tappable && tap_name(v) == text) {
            hits.push_back(v);
        }
    }
    // Exactly one match is required. Zero and several share one message whose count tells them
    // apart, for example "0 tappable views show" or "2 tappable views show".
    if (hits.size() != 1) {
        fail("ui driver: " + std::to_string(hits.size()) + " tappable views show " +
             in_quotes(text));
    }
    if (!hits.front()->handle_tap()) {
        fail("ui driver: " + in_quotes(text) + " takes no tap now");
    }
    after_action();
}

void ScreenAccess::tap_alert_action(std::string_view title) {
    auto w = window();
    auto alert = w ? std::dynamic_pointer_cast<AlertController>(w->top_controller()) : nullptr;
    if (!alert) {
        fail("ui driver: no alert to tap " + in_quotes(title) + " in");
    }
    for (size_t i = 0; i < alert->actions().size(); ++i) {
        if (alert->actions()[i].title == title) {
            alert->press(i);
            after_action();
            // Leaves the loop at once, because the press may dismiss the alert or change the
            // screen; with two equal titles the first one is pressed.
            return;
        }
    }
    fail("ui driver: the alert has no button " + in_quotes(title));
}

void ScreenAccess::back() {
    require_no_alert("go back");
    auto top = top_screen();
    auto nav = top ? top->navigation_controller() : nullptr;
    if (!nav || !nav->tap_back()) {
        fail("ui driver: no back button");
    }
    after_action();
}

void ScreenAccess::toggle(std::string_view row_text) {
    require_no_alert("toggle a switch");
    RowInfo r = row(row_text);
    std::vector<std::shared_ptr<Switch>> switches;
    // Hidden switches are not collected, so a row whose only switch is hidden fails as having
    // none.
    collect(std::static_pointer_cast<View>(r.cell), switches);
    if (switches.empty()) {
        fail("ui driver: the row " + in_quotes(row_text) + " has no switch");
    }
    if (!switches.front()->handle_tap()) {
        fail("ui driver: the switch of " + in_quotes(row_text) + " cannot be reached");
    }
    after_action();
}

void ScreenAccess::toggle(long section, long row_index) {
    require_no_alert("toggle a switch");
    RowInfo r = row(section, row_index);
    std::vector<std::shared_ptr<Switch>> switches;
    collect(std::static_pointer_cast<View>(r.cell), switches);
    if (switches.empty() || !switches.front()->handle_tap()) {
        fail("ui driver: the row has no switch to toggle");
    }
    after_action();
}

void ScreenAccess::focus(std::string_view name) {
    require_no_alert("focus a field");
    std::vector<FieldInfo> hits;
    for (FieldInfo &f : fields()) {
        // A field whose placeholder and row label both equal the name is still one hit. Two fields
        // in the same row share the row's label, so that label alone is ambiguous and fails; use a
        // distinct placeholder or focus_tag() there.
        if (f.placeholder == name || f.row_label == name) {
            hits.push_back(std::move(f));
        }
    }
    if (hits.size() != 1) {
        fail("ui driver: " + std::to_string(hits.size()) + " fields are named " + in_quotes(name));
    }
    hits.front().field->handle_tap();
    after_action();
}

void ScreenAccess::focus_tag(long tag) {
    require_no_alert("focus a field");
    // Tags are not checked for duplicates: the first field in reading order with this tag is
    // tapped.
    for (FieldInfo &f : fields()) {
        if (f.tag == tag) {
            f.field->handle_tap();
            after_action();
            return;
        }
    }
    fail("ui driver: no field with tag " + std::to_string(tag));
}

// The common entry check for key input. The alert is tested first, so a covered screen is reported
// as such and not as a missing field.
std::shared_ptr<TextField> ScreenAccess::require_editing(std::string_view step) {
    require_no_alert(step);
    auto f = editing_field();
    if (!f) {
        fail("ui driver: cannot " + std::string(step) + ": no field is being edited");
    }
    return f;
}

void ScreenAccess::type(std::string_view text) {
    // The field is looked up once, before the first key. Each composed character, such as a letter
    // with its combining accent, is one insert followed by after_action(), so work started by one
    // key is done before the next arrives.
    auto f = require_editing("type");
    for (const std::string &key : composed_character_sequences(text)) {
        f->insert_text(key);
        after_action();
    }
}

void ScreenAccess::paste(std::string_view text) {
    require_editing("paste")->insert_text(text);
    after_action();
}

void ScreenAccess::backspace(int times) {
    auto f = require_editing("delete");
    // A count of zero or less deletes nothing, though a field must still be in editing for the
    // call to pass.
    for (int i = 0; i < times; ++i) {
        f->delete_backward();
        after_action();
    }
}

void ScreenAccess::clear_field() {
    require_editing("clear a field")->clear();
    after_action();
}

void ScreenAccess::compose(std::string_view marked) {
    require_editing("compose")->set_marked_text(marked);
    after_action();
}

void ScreenAccess::commit(std::string_view final_text) {
    auto f = require_editing("commit a composition");
    // A commit needs marked text set by an earlier compose(); without this check it would pass for
    // ordinary typing and hide a test's missing step.
    if (!f->marked_text_range()) {
        fail("ui driver: nothing is being composed");
    }
    f->unmark_text(final_text);
    after_action();
}

bool ScreenAccess::press_return() {
    // The answer is saved first because after_action() has to run before returning, also when the
    // press was refused.
    const bool taken = require_editing("press return")->press_return();
    after_action();
    return taken;
}

void ScreenAccess::finish_mail(MailComposeResult result) {
    // The local reference keeps the composer alive while finish() runs, even if finishing removes
    // it from the screen.
    auto m = mail();
    if (!m) {
        fail("ui driver: no mail composer on screen");
    }
    m->finish(result);
    after_action();
}

bool ScreenAccess::cancel_mail(const MailComposeViewController::DiscardQuestion &question) {
    require_no_alert("cancel a mail");
    auto m = mail();
    if (!m) {
        fail("ui driver: no mail composer on screen");
    }
    const bool finished = m->cancel(question);
    // Runs for both answers, so whatever the question put on screen has settled before the caller
    // looks for it.
    after_action();
    return finished;
}

}  // namespace pelk::ui
