// Tables: sections of rows, each row a cell the data source makes or takes
// back from the reuse pool by identifier. Every row of a loaded table has its
// cell in the table's subviews (headless, the whole table is "visible"), so
// viewWithTag finds rows, and a cell handed back to its pool at a reload is
// handed out again in the same order: with one identifier per row, a row
// keeps its cell and whatever a person typed into it.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ios_layer/uikit/view.h"

namespace pelk::ui {

struct IndexPath {
    long section = 0;
    long row = 0;
    friend auto operator<=>(const IndexPath &, const IndexPath &) = default;
};

enum class CellStyle { kDefault, kValue1, kValue2, kSubtitle };
enum class CellAccessory {
    kNone,
    kDisclosureIndicator,
    kDetailDisclosureButton,
    kCheckmark,
    kDetailButton
};
enum class CellSelectionStyle { kNone, kBlue, kGray, kDefault };

class TableViewCell : public View {
public:
    TableViewCell(CellStyle style, std::string reuse_identifier);

    CellStyle style() const { return style_; }
    const std::string &reuse_identifier() const { return reuse_identifier_; }
    // Where a cell's own subviews go; it fills the cell.
    const std::shared_ptr<View> &content_view() const { return content_view_; }
    // The built-in labels, made on first use (the detail label for the
    // value and subtitle styles only; nullptr for the default style).
    std::shared_ptr<Label> text_label();
    std::shared_ptr<Label> detail_text_label();

    CellAccessory accessory_type() const { return accessory_; }
    void set_accessory_type(CellAccessory a) { accessory_ = a; }
    const std::shared_ptr<View> &accessory_view() const { return accessory_view_; }
    void set_accessory_view(std::shared_ptr<View> v) { accessory_view_ = std::move(v); }
    CellSelectionStyle selection_style() const { return selection_style_; }
    void set_selection_style(CellSelectionStyle s) { selection_style_ = s; }
    bool is_selected() const { return selected_; }
    void set_selected(bool s, bool animated = false);
    EdgeInsets separator_inset() const { return separator_inset_; }
    void set_separator_inset(EdgeInsets i) { separator_inset_ = i; }

    // Called when the pool hands the cell out again.
    virtual void prepare_for_reuse() {}
    void layout_subviews() override;
    std::string describe_self() const override;

private:
    CellStyle style_;
    std::string reuse_identifier_;
    std::shared_ptr<View> content_view_;
    std::shared_ptr<Label> text_label_;
    std::shared_ptr<Label> detail_label_;
    CellAccessory accessory_ = CellAccessory::kNone;
    std::shared_ptr<View> accessory_view_;
    CellSelectionStyle selection_style_ = CellSelectionStyle::kDefault;
    bool selected_ = false;
    EdgeInsets separator_inset_{0, 15, 0, 0};
};

class TableView;

class TableViewDataSource {
public:
    virtual ~TableViewDataSource() = default;
    virtual long number_of_sections(TableView &table) {
        (void)table;
        return 1;
    }
    virtual long number_of_rows(TableView &table, long section) = 0;
    virtual std::shared_ptr<TableViewCell> cell_for_row(TableView &table, IndexPath path) = 0;
};

// Heights: a negative answer (the default) takes the table's own value.
class TableViewDelegate {
public:
    virtual ~TableViewDelegate() = default;
    virtual double height_for_row(TableView &table, IndexPath path);
    virtual double height_for_header(TableView &table, long section);
    virtual double height_for_footer(TableView &table, long section);
    virtual std::shared_ptr<View> view_for_header(TableView &table, long section);
    virtual std::shared_ptr<View> view_for_footer(TableView &table, long section);
    virtual void will_display_cell(TableView &table, TableViewCell &cell, IndexPath path);
    // The row to select instead, or nullopt for none.
    virtual std::optional<IndexPath> will_select_row(TableView &table, IndexPath path);
    virtual void did_select_row(TableView &table, IndexPath path);
    virtual void accessory_button_tapped(TableView &table, IndexPath path);
};

enum class TableStyle { kPlain, kGrouped };

class TableView : public ScrollView {
public:
    static constexpr double kDefaultRowHeight = 44;
    // A grouped table's header and footer where the delegate names none.
    static constexpr double kGroupedSectionSpacing = 18;

    TableView(Rect frame, TableStyle style);

    TableStyle style() const { return style_; }
    // Both are held weakly.
    void set_data_source(std::weak_ptr<TableViewDataSource> ds) { data_source_ = std::move(ds); }
    void set_delegate(std::weak_ptr<TableViewDelegate> d) { delegate_ = std::move(d); }
    double row_height() const { return row_height_; }
    void set_row_height(double h) { row_height_ = h; }
    double section_header_height() const { return header_height_; }
    void set_section_header_height(double h) { header_height_ = h; }
    double section_footer_height() const { return footer_height_; }
    void set_section_footer_height(double h) { footer_height_ = h; }
    const std::shared_ptr<View> &table_header_view() const { return header_view_; }
    void set_table_header_view(std::shared_ptr<View> v);
    const std::shared_ptr<View> &table_footer_view() const { return footer_view_; }
    void set_table_footer_view(std::shared_ptr<View> v);

    // Asks the data source again for every section, row and cell. In a
    // window it reloads at once, otherwise at the next layout.
    void reload_data();
    bool is_loaded() const { return loaded_; }

    // A cell from the pool of identifier, or nullptr when the pool is empty.
    std::shared_ptr<TableViewCell> dequeue_reusable_cell(const std::string &identifier);
    template <typename T>
    std::shared_ptr<T> dequeue(const std::string &identifier) {
        return std::dynamic_pointer_cast<T>(dequeue_reusable_cell(identifier));
    }

    // The loaded table's shape and cells.
    long number_of_sections() const { return static_cast<long>(sections_.size()); }
    long number_of_rows(long section) const;
    std::shared_ptr<TableViewCell> cell_for_row(IndexPath path) const;
    std::optional<IndexPath> index_path_for_cell(const TableViewCell &cell) const;
    std::vector<IndexPath> index_paths() const;
    std::shared_ptr<View> header_view(long section) const;
    std::shared_ptr<View> footer_view(long section) const;
    Rect rect_for_row(IndexPath path) const;

    std::optional<IndexPath> index_path_for_selected_row() const { return selected_; }
    void select_row(IndexPath path, bool animated);
    void deselect_row(IndexPath path, bool animated);

    // A person's taps: the row itself, or its detail (accessory) button.
    // False when the table has no such row.
    bool tap_row(IndexPath path);
    bool tap_accessory(IndexPath path);

    void layout_subviews() override;

private:
    struct Row {
        std::shared_ptr<TableViewCell> cell;
        Rect frame;
    };
    struct Section {
        std::vector<Row> rows;
        std::shared_ptr<View> header;
        std::shared_ptr<View> footer;
    };

    void load();
    const Row *row_at(IndexPath path) const;

    TableStyle style_;
    std::weak_ptr<TableViewDataSource> data_source_;
    std::weak_ptr<TableViewDelegate> delegate_;
    double row_height_ = kDefaultRowHeight;
    double header_height_;
    double footer_height_;
    std::shared_ptr<View> header_view_;
    std::shared_ptr<View> footer_view_;
    std::vector<Section> sections_;
    std::map<std::string, std::deque<std::shared_ptr<TableViewCell>>> pool_;
    std::optional<IndexPath> selected_;
    bool loaded_ = false;
    bool reload_pending_ = true;
    bool loading_ = false;
};

}  // namespace pelk::ui
