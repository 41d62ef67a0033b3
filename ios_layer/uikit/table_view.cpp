/*
 * Builds the whole table at once: load() asks the data source for every section and row, stacks
 * them from top to bottom and records each cell with its frame in sections_. Earlier cells with a
 * reuse identifier first return to pool_, where dequeue_reusable_cell() finds them while the data
 * source answers. reload_data() loads at once inside a window and otherwise leaves a flag for
 * layout_subviews(). Lookups, selection and taps work on sections_, so they reflect the last load
 * and not the data source's present state.
 */
#include "ios_layer/uikit/table_view.h"

#include <algorithm>

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/uikit/ui_thread.h"

namespace pelk::ui {
namespace {

// More sections or rows than any screen has: a data source answering with
// more is broken, and loading millions of cells would only exhaust memory.
constexpr long kMaxSections = 1000;
constexpr long kMaxRows = 100000;

}  // namespace

// The content view is created but not attached; the first layout_subviews() does that. The frame
// is provisional until load() sets the row's own.
TableViewCell::TableViewCell(CellStyle style, std::string reuse_identifier)
    : style_(style),
      reuse_identifier_(std::move(reuse_identifier)),
      content_view_(std::make_shared<View>()) {
    set_frame(Rect(0, 0, 320, TableView::kDefaultRowHeight));
}

// Made on first request. If the content view is not attached yet, the label waits and
// layout_subviews() adds both; afterwards it must be added here, because layout attaches labels
// only once.
std::shared_ptr<Label> TableViewCell::text_label() {
    if (!text_label_) {
        text_label_ = std::make_shared<Label>();
        if (content_view_->superview().get() == this) {
            content_view_->add_subview(text_label_);
        }
    }
    return text_label_;
}

// Null for the default style, so callers must check.
std::shared_ptr<Label> TableViewCell::detail_text_label() {
    if (style_ == CellStyle::kDefault) {
        return nullptr;
    }
    if (!detail_label_) {
        detail_label_ = std::make_shared<Label>();
        detail_label_->set_text_color(Color::gray());
        if (style_ == CellStyle::kValue1) {
            detail_label_->set_alignment(TextAlignment::kRight);
        }
        if (content_view_->superview().get() == this) {
            content_view_->add_subview(detail_label_);
        }
    }
    return detail_label_;
}

void TableViewCell::set_selected(bool s, bool animated) {
    (void)animated;
    selected_ = s;
}

void TableViewCell::layout_subviews() {
    // The content view comes first, so a cell's own subviews lie above it.
    if (content_view_->superview().get() != this) {
        insert_subview(content_view_, 0);
        if (text_label_) {
            content_view_->add_subview(text_label_);
        }
        if (detail_label_) {
            content_view_->add_subview(detail_label_);
        }
    }
    const Rect b = bounds();
    content_view_->set_frame(b);
    const double w = b.width();
    if (text_label_) {
        // In a 320 wide kValue1 cell the title runs from 15 to 160 and the detail from 160 to 305,
        // which leaves 15 at either side. In the other styles the title takes the full height and
        // all the width but the margins.
        text_label_->set_frame(style_ == CellStyle::kValue1 ? Rect(15, 12, w / 2 - 15, 20)
                                                            : Rect(15, 0, w - 30, b.height()));
    }
    if (detail_label_) {
        detail_label_->set_frame(Rect(w / 2, 12, w / 2 - 15, 20));
    }
    // The accessory keeps its own size, 15 from the right edge and centred vertically: one of 30 x
    // 20 in a 320 x 44 cell lands at (275, 12).
    if (accessory_view_) {
        const Size s = accessory_view_->frame().size;
        accessory_view_->set_frame(
            Rect(w - 15 - s.width, (b.height() - s.height) / 2, s.width, s.height));
        if (accessory_view_->superview().get() != this) {
            add_subview(accessory_view_);
        }
    }
}

std::string TableViewCell::describe_self() const {
    switch (accessory_) {
        case CellAccessory::kNone:
            return {};
        case CellAccessory::kDisclosureIndicator:
            return ">";
        case CellAccessory::kDetailDisclosureButton:
            return "(i) >";
        case CellAccessory::kCheckmark:
            return "\xE2\x9C\x93";  // check mark
        case CellAccessory::kDetailButton:
            return "(i)";
    }
    return {};
}

// A negative height means no opinion, and load() then uses the table's own value. The header and
// footer defaults work the same way.
double TableViewDelegate::height_for_row(TableView &, IndexPath) {
    return -1;
}
double TableViewDelegate::height_for_header(TableView &, long) {
    return -1;
}
double TableViewDelegate::height_for_footer(TableView &, long) {
    return -1;
}
std::shared_ptr<View> TableViewDelegate::view_for_header(TableView &, long) {
    return nullptr;
}
std::shared_ptr<View> TableViewDelegate::view_for_footer(TableView &, long) {
    return nullptr;
}
void TableViewDelegate::will_display_cell(TableView &, TableViewCell &, IndexPath) {}
// Returning the path accepts the tap, another path redirects it and nullopt refuses it; see
// tap_row().
std::optional<IndexPath> TableViewDelegate::will_select_row(TableView &, IndexPath path) {
    return path;
}
void TableViewDelegate::did_select_row(TableView &, IndexPath) {}
void TableViewDelegate::accessory_button_tapped(TableView &, IndexPath) {}

TableView::TableView(Rect frame, TableStyle style)
    : ScrollView(frame),
      style_(style),
      header_height_(style == TableStyle::kGrouped ? kGroupedSectionSpacing : 0),
      footer_height_(style == TableStyle::kGrouped ? kGroupedSectionSpacing : 0) {
    if (style == TableStyle::kGrouped) {
        set_background_color(Color::group_table_background());
    }
}

// This only swaps the subview. Its width and the offset of the rows below it are worked out in
// load().
void TableView::set_table_header_view(std::shared_ptr<View> v) {
    PELK_UI_ASSERT_MAIN();
    if (header_view_) {
        header_view_->remove_from_superview();
    }
    header_view_ = std::move(v);
    if (header_view_) {
        add_subview(header_view_);
    }
}

void TableView::set_table_footer_view(std::shared_ptr<View> v) {
    PELK_UI_ASSERT_MAIN();
    if (footer_view_) {
        footer_view_->remove_from_superview();
    }
    footer_view_ = std::move(v);
    if (footer_view_) {
        add_subview(footer_view_);
    }
}

void TableView::reload_data() {
    PELK_UI_ASSERT_MAIN();
    reload_pending_ = true;
    // A data source or delegate may call this during load(). The flag then stays set and a later
    // layout pass loads again, instead of load() re-entering itself while it fills sections_.
    if (window() != nullptr && !loading_) {
        load();
    }
}

// Hands out the cell that has waited longest under this identifier, reset by prepare_for_reuse().
// Null means the data source has to make a new one.
std::shared_ptr<TableViewCell> TableView::dequeue_reusable_cell(const std::string &identifier) {
    PELK_UI_ASSERT_MAIN();
    auto it = pool_.find(identifier);
    if (it == pool_.end() || it->second.empty()) {
        return nullptr;
    }
    std::shared_ptr<TableViewCell> cell = std::move(it->second.front());
    it->second.pop_front();
    cell->prepare_for_reuse();
    return cell;
}

void TableView::load() {
    loading_ = true;
    // Cleared before any callback runs, so that a reload requested during this load is not lost.
    reload_pending_ = false;
    loaded_ = true;
    // Callbacks may release the table, the data source or the delegate; these references keep all
    // three alive until the load is done.
    auto keep = shared_from_this();
    auto ds = data_source_.lock();
    auto dg = delegate_.lock();

    // Every cell goes back to its pool in row order, to come out in the same
    // order when the rows are asked for again.
    for (Section &s : sections_) {
        for (Row &r : s.rows) {
            // A cell that has since been moved into another view is not pulled out of it.
            if (r.cell->superview().get() == this) {
                r.cell->remove_from_superview();
            }
            // Cells without an identifier are not pooled, and the table lets go of them when
            // sections_ is cleared.
            if (!r.cell->reuse_identifier().empty()) {
                auto &pool = pool_[r.cell->reuse_identifier()];
                // One cell may have served several rows. Pooling it twice would let two later
                // requests receive the same object.
                if (std::find(pool.begin(), pool.end(), r.cell) == pool.end()) {
                    pool.push_back(r.cell);
                }
            }
        }
        if (s.header) {
            s.header->remove_from_superview();
        }
        if (s.footer) {
            s.footer->remove_from_superview();
        }
    }
    sections_.clear();

    const double width = bounds().width();
    double y = 0;
    if (header_view_) {
        header_view_->set_frame(Rect(0, 0, width, header_view_->frame().height()));
        y = header_view_->frame().height();
    }
    // A negative answer takes the fallback. Zero does too in a grouped table, while a plain one
    // accepts it and collapses the row, header or footer to nothing.
    auto pick = [this](double asked, double fallback) {
        if (asked < 0 || (asked == 0 && style_ == TableStyle::kGrouped)) {
            return fallback;
        }
        return asked;
    };
    // No data source means no sections, so the loop body can use ds without a check. Counts
    // outside the limits are clamped, a negative one to 0.
    const long sections = ds ? std::clamp(ds->number_of_sections(*this), 0L, kMaxSections) : 0;
    for (long si = 0; si < sections; ++si) {
        Section section;
        const double hh = pick(dg ? dg->height_for_header(*this, si) : -1, header_height_);
        section.header = dg ? dg->view_for_header(*this, si) : nullptr;
        if (section.header) {
            section.header->set_frame(Rect(0, y, width, hh));
            add_subview(section.header);
        }
        // The header's height is used up even when there is no header view, which is how grouped
        // sections get their spacing.
        y += hh;
        const long rows = std::clamp(ds->number_of_rows(*this, si), 0L, kMaxRows);
        for (long ri = 0; ri < rows; ++ri) {
            const IndexPath path{si, ri};
            std::shared_ptr<TableViewCell> cell = ds->cell_for_row(*this, path);
            // A blank cell takes the place of a missing one, so later rows keep their index. Its
            // empty identifier keeps it out of the pool.
            if (!cell) {
                ios::foundation_log(ios::LogLevel::kError, "table: no cell for section %ld row %ld",
                                    si, ri);
                cell = std::make_shared<TableViewCell>(CellStyle::kDefault, "");
            }
            const double h = pick(dg ? dg->height_for_row(*this, path) : -1, row_height_);
            // Rows stack without gaps: below a table header 50 high in a plain table with no
            // section header, rows of 44 start at 50, 94 and 138.
            cell->set_frame(Rect(0, y, width, h));
            // Selection is kept by index path and not by content, so after a reload it marks
            // whatever row now has that position. This also clears the mark on a recycled cell.
            cell->set_selected(selected_ == path);
            add_subview(cell);
            section.rows.push_back(Row{cell, cell->frame()});
            y += h;
        }
        const double fh = pick(dg ? dg->height_for_footer(*this, si) : -1, footer_height_);
        section.footer = dg ? dg->view_for_footer(*this, si) : nullptr;
        if (section.footer) {
            section.footer->set_frame(Rect(0, y, width, section.footer->frame().height()));
            add_subview(section.footer);
        }
        y += fh;
        // A section is added only when complete, so lookups made by the data source during a load
        // see just the sections before the current one.
        sections_.push_back(std::move(section));
    }
    if (footer_view_) {
        Rect f = footer_view_->frame();
        footer_view_->set_frame(Rect(f.x(), y + f.y(), width, f.height()));
        y += f.height();
    }
    set_content_size(Size{width, y});
    // A selection past the end of the new data is dropped.
    if (selected_ && !row_at(*selected_)) {
        selected_.reset();
    }
    // Runs after all frames and the content size are set, so the delegate can query the finished
    // table. loading_ is still true, which puts off any reload it asks for and keeps sections_
    // unchanged during the loop.
    if (dg) {
        for (long si = 0; si < number_of_sections(); ++si) {
            for (long ri = 0; ri < number_of_rows(si); ++ri) {
                if (const Row *r = row_at({si, ri})) {
                    dg->will_display_cell(*this, *r->cell, {si, ri});
                }
            }
        }
    }
    loading_ = false;
}

// An unknown section counts as having 0 rows, and row_at() relies on that to reject bad paths.
long TableView::number_of_rows(long section) const {
    if (section < 0 || section >= number_of_sections()) {
        return 0;
    }
    return static_cast<long>(sections_[static_cast<size_t>(section)].rows.size());
}

// The bounds check behind the row lookups, selection and taps. The pointer leads into sections_,
// so it is good only until the next load().
const TableView::Row *TableView::row_at(IndexPath path) const {
    if (path.row < 0 || path.row >= number_of_rows(path.section)) {
        return nullptr;
    }
    return &sections_[static_cast<size_t>(path.section)].rows[static_cast<size_t>(path.row)];
}

std::shared_ptr<TableViewCell> TableView::cell_for_row(IndexPath path) const {
    const Row *r = row_at(path);
    return r ? r->cell : nullptr;
}

// Compares addresses, row by row, and returns the first match; a cell that is waiting in the pool
// gives nullopt.
std::optional<IndexPath> TableView::index_path_for_cell(const TableViewCell &cell) const {
    for (long si = 0; si < number_of_sections(); ++si) {
        for (long ri = 0; ri < number_of_rows(si); ++ri) {
            if (row_at({si, ri})->cell.get() == &cell) {
                return IndexPath{si, ri};
            }
        }
    }
    return std::nullopt;
}

std::vector<IndexPath> TableView::index_paths() const {
    std::vector<IndexPath> out;
    for (long si = 0; si < number_of_sections(); ++si) {
        for (long ri = 0; ri < number_of_rows(si); ++ri) {
            out.push_back({si, ri});
        }
    }
    return out;
}

std::shared_ptr<View> TableView::header_view(long section) const {
    if (section < 0 || section >= number_of_sections()) {
        return nullptr;
    }
    return sections_[static_cast<size_t>(section)].header;
}

std::shared_ptr<View> TableView::footer_view(long section) const {
    if (section < 0 || section >= number_of_sections()) {
        return nullptr;
    }
    return sections_[static_cast<size_t>(section)].footer;
}

// Uses the frame recorded by the table and not the cell's current one; an unknown path gives an
// empty rectangle.
Rect TableView::rect_for_row(IndexPath path) const {
    const Row *r = row_at(path);
    return r ? r->frame : Rect{};
}

// Does not tell the delegate; only tap_row() does. The old row is unmarked first, so a path that
// does not exist ends with nothing selected.
void TableView::select_row(IndexPath path, bool animated) {
    PELK_UI_ASSERT_MAIN();
    if (selected_) {
        if (const Row *old = row_at(*selected_)) {
            old->cell->set_selected(false, animated);
        }
    }
    const Row *r = row_at(path);
    if (!r) {
        selected_.reset();
        return;
    }
    selected_ = path;
    r->cell->set_selected(true, animated);
}

void TableView::deselect_row(IndexPath path, bool animated) {
    PELK_UI_ASSERT_MAIN();
    // The cell is unmarked even if the table's selection is another row, which then stays
    // selected.
    if (const Row *r = row_at(path)) {
        r->cell->set_selected(false, animated);
    }
    if (selected_ == path) {
        selected_.reset();
    }
}

// The result says whether the row exists, not whether it was selected: a refusal by the delegate
// still returns true. If will_select_row() answers {0, 1} to a tap on {0, 2}, row 1 is selected
// and reported.
bool TableView::tap_row(IndexPath path) {
    PELK_UI_ASSERT_MAIN();
    if (!row_at(path)) {
        return false;
    }
    auto keep = shared_from_this();
    auto dg = delegate_.lock();
    std::optional<IndexPath> target = dg ? dg->will_select_row(*this, path) : path;
    // Checked again because the delegate may name a missing row or reload the table in
    // will_select_row().
    if (!target || !row_at(*target)) {
        return true;
    }
    select_row(*target, false);
    if (dg) {
        dg->did_select_row(*this, *target);
    }
    return true;
}

bool TableView::tap_accessory(IndexPath path) {
    PELK_UI_ASSERT_MAIN();
    const Row *r = row_at(path);
    if (!r) {
        return false;
    }
    const CellAccessory a = r->cell->accessory_type();
    // Only the two detail types have a button of their own. With a checkmark, a disclosure
    // indicator or no accessory, the tap counts as one on the row.
    if (a != CellAccessory::kDetailButton && a != CellAccessory::kDetailDisclosureButton) {
        return tap_row(path);
    }
    auto keep = shared_from_this();
    if (auto dg = delegate_.lock()) {
        dg->accessory_button_tapped(*this, path);
    }
    return true;
}

void TableView::layout_subviews() {
    // A pending load comes first and already uses the current width. Otherwise only widths change
    // here, and each row keeps the position and height of the last load.
    if (reload_pending_ && !loading_) {
        load();
        return;
    }
    // Rows follow the table's width.
    const double width = bounds().width();
    for (Section &s : sections_) {
        for (Row &r : s.rows) {
            r.frame.size.width = width;
            if (r.cell->superview().get() == this) {
                r.cell->set_frame(r.frame);
            }
        }
    }
}

}  // namespace pelk::ui
