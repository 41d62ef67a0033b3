#include "ios_layer/uikit/terminal/fuzz/keys_fuzz_entry.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ios_layer/uikit/terminal/key_splitter.h"
#include "ios_layer/uikit/terminal/paste_marks.h"
#include "ios_layer/uikit/terminal/terminal_loop.h"
#include "ios_layer/uikit/terminal/utf8_keys.h"
#include "ios_layer/uikit/unicode_text.h"

namespace pelk::ui::term::fuzz {
namespace {

// text holds exactly one code point, well formed.
bool OneCodePoint(const std::string &text) {
    if (text.empty() || text.size() > 4 || valid_utf8(text) != text) {
        return false;
    }
    return to_utf16(text).size() == (text.size() == 4 ? 2u : 1u);
}

bool Printable(const std::string &text) {
    const auto c = static_cast<unsigned char>(text[0]);
    return c >= 32 && c != 127;
}

// The keys made of chars for the view: the same text in the same order,
// control characters alone, printable ones in runs that no neighbour
// continues.
bool JoinedSoundly(const std::vector<std::string> &chars) {
    const std::vector<std::string> keys = join_text_runs(chars);
    std::string in;
    std::string out;
    for (const std::string &ch : chars)
        in += ch;
    for (size_t k = 0; k < keys.size(); ++k) {
        if (keys[k].empty())
            return false;
        const bool printable = Printable(keys[k]);
        if (!printable && keys[k].size() != 1)
            return false;
        if (printable && k > 0 && Printable(keys[k - 1]))
            return false;
        out += keys[k];
    }
    return in == out;
}

// The characters read in two passes through the paste marks: each typed
// piece is one character given, each pasted one text without control
// characters within the bound; without an Esc nothing is pasted and every
// character comes out as it went in. A paste left open ends once quiet.
bool PastedSoundly(const std::vector<std::string> &chars) {
    PasteMarks marks;
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    const size_t half = chars.size() / 2;
    std::vector<PasteMarks::Piece> pieces =
        marks.feed({chars.begin(), chars.begin() + static_cast<long>(half)}, true, t0);
    for (auto &p : marks.feed({chars.begin() + static_cast<long>(half), chars.end()}, true, t0))
        pieces.push_back(std::move(p));
    for (auto &p : marks.feed({}, true, t0 + PasteMarks::kQuiet))
        pieces.push_back(std::move(p));
    if (marks.pasting())
        return false;
    bool esc = false;
    std::string in;
    for (const std::string &ch : chars) {
        esc = esc || ch == "\x1b";
        in += ch;
    }
    std::string typed;
    for (const PasteMarks::Piece &p : pieces) {
        if (p.text.empty())
            return false;
        if (!p.pasted) {
            typed += p.text;
            continue;
        }
        if (esc == false || p.text.size() > PasteMarks::kMaxPaste)
            return false;
        for (unsigned char c : p.text) {
            if (c < 32 || c == 127)
                return false;
        }
    }
    return esc || typed == in;
}

// The bytes in two reads through the key splitter, then its deadlines let
// pass: it ends with nothing open; each character is one code point, each
// key a key, each paste text without control characters; without an ESC
// the characters are the input's, in order.
bool SplitSoundly(std::string_view in, const std::vector<std::string> &chars) {
    KeySplitter keys;
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::vector<TypedInput> out = keys.feed(in.substr(0, in.size() / 2), now);
    for (auto &i : keys.feed(in.substr(in.size() / 2), now))
        out.push_back(std::move(i));
    // An open Esc, then a paste left open: two deadlines at most.
    for (int round = 0; round < 3; ++round) {
        const std::optional<KeySplitter::TimePoint> due = keys.deadline();
        if (!due)
            break;
        now = *due;
        for (auto &i : keys.expire(now))
            out.push_back(std::move(i));
    }
    if (keys.deadline())
        return false;
    std::string typed;
    for (const TypedInput &i : out) {
        switch (i.kind) {
            case TypedInput::Kind::kCharacter:
                if (!OneCodePoint(i.text))
                    return false;
                typed += i.text;
                break;
            case TypedInput::Kind::kKey:
                if (i.key == Key::kNone)
                    return false;
                break;
            case TypedInput::Kind::kPaste:
                if (i.text.empty())
                    return false;
                for (unsigned char c : i.text) {
                    if (c < 32 || c == 127)
                        return false;
                }
                break;
        }
    }
    std::string all;
    for (const std::string &ch : chars)
        all += ch;
    return all.find('\x1b') != std::string::npos || typed == all;
}

}  // namespace

Outcome keys_one_input(const uint8_t *data, size_t size) {
    Utf8Keys keys;
    std::string out;
    std::vector<std::string> chars;
    for (size_t i = 0; i < size; ++i) {
        for (const std::string &ch : keys.push(data[i])) {
            if (!OneCodePoint(ch)) {
                return {false};
            }
            out += ch;
            chars.push_back(ch);
        }
        if (data[i] < 0x80 && keys.pending()) {
            return {false};
        }
    }
    const std::string_view in(reinterpret_cast<const char *>(data), size);
    if (valid_utf8(in) == in && in != out) {
        return {false};
    }
    return {JoinedSoundly(chars) && PastedSoundly(chars) && SplitSoundly(in, chars)};
}

}  // namespace pelk::ui::term::fuzz
