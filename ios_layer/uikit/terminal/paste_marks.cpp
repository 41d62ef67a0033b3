/*
 * Tells pasted text from typing by matching characters against the start or end mark. feed() holds
 * a possible mark in mark_ across calls; what cannot be one goes through take(), which hands it
 * out as typed or, within a paste, filters it into paste_. The end mark, or a quiet spell seen at
 * the end of a pass, has end_paste() give the gathered text as one piece.
 */
#include "ios_layer/uikit/terminal/paste_marks.h"

#include <array>
#include <utility>

namespace pelk::ui::term {
namespace {

constexpr std::array<std::string_view, 6> kStart = {"\033", "[", "2", "0", "0", "~"};
constexpr std::array<std::string_view, 6> kEnd = {"\033", "[", "2", "0", "1", "~"};

bool BeginsMark(const std::vector<std::string> &chars,
                const std::array<std::string_view, 6> &mark) {
    if (chars.size() > mark.size())
        return false;
    for (size_t i = 0; i < chars.size(); ++i) {
        if (chars[i] != mark[i])
            return false;
    }
    return true;
}

}  // namespace

void PasteMarks::take(const std::string &ch, std::vector<Piece> &out) {
    if (!pasting_) {
        out.push_back({ch, false});
        return;
    }
    const auto c = static_cast<unsigned char>(ch[0]);
    // Updated for each pasted character, dropped ones too: CR LF LF gives two spaces, as only the
    // LF right after the CR is swallowed.
    const bool after_cr = std::exchange(last_was_cr_, c == '\r');
    if (c == '\n' && after_cr)
        return;  // CR LF is one line break
    std::string_view keep = ch;
    if (c == '\r' || c == '\n' || c == '\t')
        keep = " ";
    else if (c < 32 || c == 127)
        return;
    // A character that does not fit is left out whole, so the bound never splits a UTF-8 sequence.
    if (paste_.size() + keep.size() <= kMaxPaste)
        paste_ += keep;
}

void PasteMarks::end_paste(std::vector<Piece> &out) {
    if (!paste_.empty())
        out.push_back({std::move(paste_), true});
    paste_.clear();
    pasting_ = false;
    last_was_cr_ = false;
}

std::vector<PasteMarks::Piece> PasteMarks::feed(const std::vector<std::string> &chars,
                                                bool end_of_pass,
                                                std::chrono::steady_clock::time_point now) {
    std::vector<Piece> out;
    if (!chars.empty())
        last_ = now;
    for (const std::string &ch : chars) {
        mark_.push_back(ch);
        // Chosen anew for each character, since a mark completed earlier in the same read flips
        // pasting_.
        const auto &mark = pasting_ ? kEnd : kStart;
        // What cannot be a mark is text: from the front, so that an Esc
        // among it may still begin one.
        while (!mark_.empty() && !BeginsMark(mark_, mark)) {
            // ESC ESC [ lets go of the first ESC only; ESC [ stays held.
            take(mark_.front(), out);
            mark_.erase(mark_.begin());
        }
        if (mark_.size() == mark.size()) {
            mark_.clear();
            if (pasting_) {
                end_paste(out);
            } else {
                pasting_ = true;
                paste_.clear();
            }
        }
    }
    if (end_of_pass) {
        if (!pasting_) {
            for (const std::string &ch : mark_)
                take(ch, out);
            mark_.clear();
        } else if (now - last_ >= kQuiet) {
            // The rest of a mark that never came whole is pasted text too.
            for (const std::string &ch : mark_)
                take(ch, out);
            mark_.clear();
            end_paste(out);
        }
    }
    return out;
}

}  // namespace pelk::ui::term
