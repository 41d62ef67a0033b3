#include "ios_layer/uikit/terminal/key_splitter.h"

#include <utility>

namespace pelk::ui::term {
namespace {

constexpr char kEsc = '\x1b';

TypedInput KeyInput(Key key) {
    return {TypedInput::Kind::kKey, key, {}};
}

// CSI parameter and intermediate bytes, and the final byte (ECMA-48 5.4).
bool IsCsiMiddle(unsigned char c) {
    return c >= 0x20 && c <= 0x3F;
}
bool IsFinal(unsigned char c) {
    return c >= 0x40 && c <= 0x7E;
}

// The key of "ESC O x" (SS3: cursor keys in application mode, F1-F4).
Key Ss3Key(char final) {
    switch (final) {
        case 'A':
            return Key::kUp;
        case 'B':
            return Key::kDown;
        case 'M':
            return Key::kEnter;
        case 'Q':
            return Key::kF2;
        case 'R':
            return Key::kF3;
        default:
            return Key::kNone;
    }
}

// The key of "ESC [ params final"; modifiers (";2" and the like) do not
// change which key it is.
Key CsiKey(std::string_view params, char final) {
    if (!params.empty() && params[0] == '[') {
        // The Linux console's F1-F5: ESC [ [ A...E.
        return final == 'B' ? Key::kF2 : final == 'C' ? Key::kF3 : Key::kNone;
    }
    const std::string_view first = params.substr(0, params.find(';'));
    switch (final) {
        case 'A':
            return Key::kUp;
        case 'B':
            return Key::kDown;
        case 'Z':
            return Key::kBackTab;
        case 'Q':
            return Key::kF2;
        case 'R':
            return Key::kF3;
        case '~':
            if (first == "5")
                return Key::kPageUp;
            if (first == "6")
                return Key::kPageDown;
            if (first == "12")
                return Key::kF2;
            if (first == "13")
                return Key::kF3;
            if (first == "21")
                return Key::kF10;
            return Key::kNone;
        default:
            return Key::kNone;
    }
}

}  // namespace

void KeySplitter::end_sequence(std::vector<TypedInput> &out) {
    // "ESC" and "ESC x" are what a person typed; a longer sequence cut
    // short is a key of the terminal's that never came whole, and goes.
    if (!skipping_ && !seq_.empty() && seq_.size() <= 2) {
        out.push_back(KeyInput(Key::kEscape));
        if (seq_.size() == 2)
            out.push_back({TypedInput::Kind::kCharacter, Key::kNone, seq_.substr(1)});
    }
    seq_.clear();
    skipping_ = false;
}

void KeySplitter::typed(const std::string &ch, std::vector<TypedInput> &out) {
    const auto c = static_cast<unsigned char>(ch[0]);
    const bool ascii = ch.size() == 1;
    if (seq_.empty()) {
        if (c == kEsc) {
            seq_ = ch;
        } else {
            out.push_back({TypedInput::Kind::kCharacter, Key::kNone, ch});
        }
        return;
    }
    if (seq_.size() == 1) {
        if (ascii && (c == '[' || c == 'O')) {
            seq_ += ch;
            return;
        }
        // Esc, then a character that begins no sequence (another Esc may).
        out.push_back(KeyInput(Key::kEscape));
        seq_.clear();
        typed(ch, out);
        return;
    }
    if (seq_[1] == 'O') {
        if (ascii && IsFinal(c)) {
            const Key key = Ss3Key(static_cast<char>(c));
            if (key != Key::kNone)
                out.push_back(KeyInput(key));
            seq_.clear();
            return;
        }
        end_sequence(out);
        typed(ch, out);
        return;
    }
    // ESC [ ...: the Linux console's "ESC [ [" takes one final letter.
    const std::string_view params = std::string_view(seq_).substr(2);
    const bool console = !params.empty() && params[0] == '[';
    if (ascii && IsFinal(c) && !(c == '[' && params.empty())) {
        const Key key = skipping_ ? Key::kNone : CsiKey(params, static_cast<char>(c));
        if (key != Key::kNone)
            out.push_back(KeyInput(key));
        seq_.clear();
        skipping_ = false;
        return;
    }
    if (ascii && !console && (IsCsiMiddle(c) || (c == '[' && params.empty()))) {
        if (seq_.size() < kMaxSequence) {
            seq_ += ch;
        } else {
            skipping_ = true;
        }
        return;
    }
    // A byte no sequence holds: the sequence goes, the byte is read afresh.
    end_sequence(out);
    typed(ch, out);
}

void KeySplitter::take_pieces(std::vector<PasteMarks::Piece> pieces, std::vector<TypedInput> &out) {
    for (PasteMarks::Piece &piece : pieces) {
        if (piece.pasted) {
            // A paste ends whatever sequence was open before it.
            end_sequence(out);
            out.push_back({TypedInput::Kind::kPaste, Key::kNone, std::move(piece.text)});
        } else {
            typed(piece.text, out);
        }
    }
}

std::vector<TypedInput> KeySplitter::feed(std::string_view bytes, TimePoint now) {
    std::vector<std::string> chars;
    for (const char b : bytes) {
        for (std::string &ch : utf8_.push(static_cast<uint8_t>(b)))
            chars.push_back(std::move(ch));
    }
    std::vector<TypedInput> out;
    if (bytes.empty())
        return out;
    last_ = now;
    take_pieces(paste_.feed(chars, false, now), out);
    return out;
}

std::optional<KeySplitter::TimePoint> KeySplitter::deadline() const {
    if (paste_.pasting())
        return last_ + PasteMarks::kQuiet;
    if (paste_.holds_mark() || !seq_.empty())
        return last_ + kEscWait;
    return std::nullopt;
}

std::vector<TypedInput> KeySplitter::expire(TimePoint now) {
    std::vector<TypedInput> out;
    const std::optional<TimePoint> due = deadline();
    if (!due || now < *due)
        return out;
    take_pieces(paste_.feed({}, true, now), out);
    if (!paste_.pasting())
        end_sequence(out);
    return out;
}

}  // namespace pelk::ui::term
