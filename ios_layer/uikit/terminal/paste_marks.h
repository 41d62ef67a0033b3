// Bracketed paste (the terminal's private mode 2004): once the program asks
// for it, the terminal sends a paste between ESC [ 2 0 0 ~ and ESC [ 2 0 1 ~,
// so that a paste is told from typing however many reads it takes to
// arrive, and reaches a field as one edit.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::ui::term {

class PasteMarks {
public:
    // What the program writes to the terminal to ask for the marks, and to
    // give them up (before it leaves or stops).
    static constexpr std::string_view kAsk = "\033[?2004h";
    static constexpr std::string_view kGiveUp = "\033[?2004l";
    // A paste whose end mark does not come within this time ends as it is
    // (a terminal that lost it, or the start mark typed by hand).
    static constexpr std::chrono::milliseconds kQuiet{500};
    // What one paste keeps; a field holds far less, the rest is dropped.
    static constexpr size_t kMaxPaste = 64 * 1024;

    struct Piece {
        std::string text;
        bool pasted = false;
    };

    // The characters of one read (each a whole UTF-8 character), in order:
    // each one typed outside a paste as a piece of its own, and each paste
    // that ended as one piece of its text, its line breaks and tabs as
    // spaces and other control characters dropped. At the end of a pass
    // (end_of_pass) the start of a mark that came alone is typed text (Esc
    // pressed by itself), and a paste quiet for kQuiet ends.
    std::vector<Piece> feed(const std::vector<std::string> &chars, bool end_of_pass,
                            std::chrono::steady_clock::time_point now);

    bool pasting() const { return pasting_; }
    // A mark has begun and is not yet whole (an Esc may be one).
    bool holds_mark() const { return !mark_.empty(); }

private:
    void take(const std::string &ch, std::vector<Piece> &out);
    void end_paste(std::vector<Piece> &out);

    bool pasting_ = false;
    // The characters of a mark begun and not yet whole.
    std::vector<std::string> mark_;
    std::string paste_;
    bool last_was_cr_ = false;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace pelk::ui::term
