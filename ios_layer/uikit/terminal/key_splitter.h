// The bytes a terminal sends, split into what was typed, in the order it
// was typed: characters, the keys of escape sequences, Esc, and pastes.
//
// Several keys may arrive in one read (keys typed faster than the program
// reads, tmux's send-keys, a slow machine): "ESC ESC O B" is Esc, then Down;
// "ESC [ B" is Down. An ESC followed by a character that begins no sequence
// is Esc, then that character: the screens have no Alt keys, so a person who
// typed Esc and a letter quickly gets both. An ESC that ends a read may be
// the start of a sequence whose rest is still on its way: it waits
// kEscWait for more bytes before it counts as Esc (expire()).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ios_layer/uikit/terminal/paste_marks.h"
#include "ios_layer/uikit/terminal/terminal_view.h"
#include "ios_layer/uikit/terminal/utf8_keys.h"

namespace pelk::ui::term {

struct TypedInput {
    enum class Kind {
        kCharacter,  // text: one character (UTF-8), printable or control
        kKey,        // key: Esc, or the key of an escape sequence
        kPaste,      // text: what the terminal marked as pasted
    };
    Kind kind = Kind::kCharacter;
    Key key = Key::kNone;
    std::string text;

    bool operator==(const TypedInput &) const = default;
};

class KeySplitter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // How long an ESC that ended a read waits for the rest of a sequence.
    // Terminals write a sequence at once; this only bridges a read that
    // split one.
    static constexpr std::chrono::milliseconds kEscWait{50};
    // A sequence longer than this is no key of any terminal: it is dropped
    // up to its final byte.
    static constexpr size_t kMaxSequence = 32;

    // What the bytes of one read complete, in order.
    std::vector<TypedInput> feed(std::string_view bytes, TimePoint now);
    // When expire() is due: an ESC or a paste mark begun and not yet whole,
    // or a paste not yet ended. Nothing when nothing is open.
    std::optional<TimePoint> deadline() const;
    // What stays open once its time has passed: a lone ESC is Esc, a
    // sequence cut short goes, a paste quiet for PasteMarks::kQuiet ends.
    std::vector<TypedInput> expire(TimePoint now);

private:
    void typed(const std::string &ch, std::vector<TypedInput> &out);
    void take_pieces(std::vector<PasteMarks::Piece> pieces, std::vector<TypedInput> &out);
    // The open sequence, cut short: Esc (and the character after it for
    // "ESC [" and "ESC O", which begin nothing yet), or nothing.
    void end_sequence(std::vector<TypedInput> &out);

    Utf8Keys utf8_;
    PasteMarks paste_;
    // The escape sequence begun, from its ESC.
    std::string seq_;
    // A sequence grown past kMaxSequence: the bytes up to its final go.
    bool skipping_ = false;
    TimePoint last_{};
};

}  // namespace pelk::ui::term
