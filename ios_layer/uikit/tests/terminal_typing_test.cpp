// Typing on a field the highlight is on but that is not being edited: the
// edit begins with what was typed, as Enter and then that text would; keys
// a row gives a meaning of its own (Space on a switch, "i" on a detail
// button) keep it, and a field that takes no edit stays as it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ios_layer/uikit/terminal/terminal_view.h"

namespace pelk::ui::term {
namespace {

// A field that takes digits only, as a port field does.
class DigitsOnly : public TextFieldDelegate {
public:
    bool should_change_characters(TextField &, TextRange, std::string_view text) override {
        return text.find_first_not_of("0123456789") == std::string_view::npos;
    }
};

// A field whose screen does not let an edit begin.
class NoEdit : public TextFieldDelegate {
public:
    bool should_begin_editing(TextField &) override { return false; }
};

// One row of each kind a form has: a field, a switch, a field beside a
// detail button, a read-only field that says why, a disabled field, a
// digits field and a field that refuses to be edited.
class KindsForm : public ViewController, public TableViewDataSource, public TableViewDelegate {
public:
    static constexpr const char *kLockedHint = "The name of a saved profile cannot be changed.";
    static const std::vector<std::string> &labels() {
        static const std::vector<std::string> all = {"Name", "Secure", "Server", "Locked",
                                                     "Off",  "Port",   "Gate"};
        return all;
    }

    std::shared_ptr<TableView> table;
    std::map<std::string, std::shared_ptr<TextField>> fields;
    std::shared_ptr<Switch> secure;
    int name_changes = 0;
    int details = 0;

    void view_did_load() override {
        set_title("Kinds");
        table = std::make_shared<TableView>(view()->bounds(), TableStyle::kGrouped);
        table->set_data_source(weak_as<TableViewDataSource>());
        table->set_delegate(weak_as<TableViewDelegate>());
        view()->add_subview(table);
    }
    void view_will_appear(bool) override { table->reload_data(); }
    long number_of_sections(TableView &) override { return 1; }
    long number_of_rows(TableView &, long) override { return static_cast<long>(labels().size()); }
    std::shared_ptr<TableViewCell> cell_for_row(TableView &t, IndexPath p) override {
        const std::string &label = labels()[static_cast<size_t>(p.row)];
        if (auto cell = t.dequeue_reusable_cell(label))
            return cell;
        auto cell = std::make_shared<TableViewCell>(CellStyle::kDefault, label);
        cell->set_selection_style(CellSelectionStyle::kNone);
        auto title = std::make_shared<Label>(Rect(15, 12, 100, 20));
        title->set_text(label);
        cell->content_view()->add_subview(title);
        if (label == "Secure") {
            secure = std::make_shared<Switch>(Rect(250, 6, 0, 0));
            cell->content_view()->add_subview(secure);
            return cell;
        }
        auto field = std::make_shared<TextField>(Rect(120, 7, 150, 30));
        fields[label] = field;
        cell->content_view()->add_subview(field);
        std::weak_ptr<KindsForm> self = shared_as<KindsForm>();
        if (label == "Name") {
            field->add_target(kEditingChanged, [self](Control &) {
                if (auto s = self.lock())
                    ++s->name_changes;
            });
        } else if (label == "Server") {
            cell->set_accessory_type(CellAccessory::kDetailButton);
        } else if (label == "Locked") {
            field->set_user_interaction_enabled(false);
            cell->set_accessibility_hint(kLockedHint);
        } else if (label == "Off") {
            field->set_enabled(false);
        } else if (label == "Port") {
            field->set_delegate(digits_);
        } else if (label == "Gate") {
            field->set_delegate(no_edit_);
        }
        return cell;
    }
    void accessory_button_tapped(TableView &, IndexPath) override { ++details; }

private:
    std::shared_ptr<DigitsOnly> digits_ = std::make_shared<DigitsOnly>();
    std::shared_ptr<NoEdit> no_edit_ = std::make_shared<NoEdit>();
};

TEST(TerminalTyping, TypingOnAFieldNotBeingEditedBeginsItsEdit) {
    const KeyPress enter{Key::kEnter, {}};
    const KeyPress esc{Key::kEscape, {}};
    const KeyPress space{Key::kSpace, {}};
    auto text = [](std::string t) { return KeyPress{Key::kText, std::move(t)}; };
    auto paste = [](std::string t) { return KeyPress{Key::kPaste, std::move(t)}; };
    struct Case {
        const char *name;
        std::string row;  // the row the highlight is on
        std::vector<KeyPress> keys;
        std::string text;  // what the row's field holds afterwards
        bool editing;
        std::string status = "";
        int details = 0;
        bool secure_on = false;
    };
    const std::vector<Case> cases = {
        {"a letter", "Name", {text("a")}, "a", true},
        {"a CJK character", "Name", {text("\xE5\x90\x8D")}, "\xE5\x90\x8D", true},
        {"characters typed faster than read", "Name", {text("ab c")}, "ab c", true},
        {"a paste",
         "Name",
         {paste("\xE4\xB8\xAD\xE6\x96\x87 x")},
         "\xE4\xB8\xAD\xE6\x96\x87 x",
         true},
        {"Space: a space, where no switch takes it", "Name", {space}, " ", true},
        {"i: a letter, where no detail button takes it", "Name", {text("i")}, "i", true},
        {"after Esc the text goes on at its end",
         "Name",
         {enter, text("ab"), esc, text("c")},
         "abc",
         true},
        {"Enter still begins an empty edit", "Name", {enter}, "", true},
        {"Backspace begins none",
         "Name",
         {enter, text("ab"), esc, {Key::kBackspace, {}}},
         "ab",
         false},
        {"Space on the switch row switches", "Secure", {space}, "", false, "", 0, true},
        {"i beside a detail button taps it", "Server", {text("i")}, "", false, "", 1},
        {"a letter beside a detail button goes into the field", "Server", {text("x")}, "x", true},
        {"i typed quickly beside a detail button is still its key",
         "Server",
         {text("ix")},
         "x",
         true,
         "",
         1},
        {"a read-only field stays and says why",
         "Locked",
         {text("x")},
         "",
         false,
         KindsForm::kLockedHint},
        {"a paste on a read-only field: the same",
         "Locked",
         {paste("xyz")},
         "",
         false,
         KindsForm::kLockedHint},
        {"a disabled field stays", "Off", {text("x")}, "", false},
        {"a digits field begins the edit and refuses a letter", "Port", {text("x")}, "", true},
        {"a digits field takes a digit", "Port", {text("7")}, "7", true},
        {"a field that refuses to be edited stays", "Gate", {text("x")}, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UiDriver driver;
        auto form = std::make_shared<KindsForm>();
        driver.show(NavigationController::make(form));
        TerminalView view(driver);
        const auto &labels = KindsForm::labels();
        const auto at = std::find(labels.begin(), labels.end(), c.row) - labels.begin();
        // The highlight onto the row.
        for (long i = 0; i < at; ++i) {
            view.handle({Key::kDown, {}});
            driver.settle();
        }
        form->name_changes = 0;
        for (const KeyPress &k : c.keys) {
            view.handle(k);
            driver.settle();
        }
        const std::shared_ptr<TextField> field =
            form->fields.count(c.row) ? form->fields.at(c.row) : form->fields.at("Name");
        EXPECT_EQ(field->text(), c.text);
        EXPECT_EQ(field->is_first_responder(), c.editing);
        EXPECT_EQ(view.status(), c.status);
        EXPECT_EQ(form->details, c.details);
        EXPECT_EQ(form->secure->is_on(), c.secure_on);
        if (c.row == "Name" && c.keys.size() == 1 && c.editing) {
            // What came in one key is one edit: the screen checks it once.
            EXPECT_EQ(form->name_changes, c.text.empty() ? 0 : 1);
        }
    }
}

}  // namespace
}  // namespace pelk::ui::term
