#include "ios_layer/uikit/terminal/key_splitter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace pelk::ui::term {
namespace {

using std::chrono::milliseconds;

// One input as a test names it: a key by its name, a character in quotes,
// a paste as "paste:" and its text.
std::string Name(const TypedInput &in) {
    switch (in.kind) {
        case TypedInput::Kind::kCharacter:
            return "'" + in.text + "'";
        case TypedInput::Kind::kPaste:
            return "paste:" + in.text;
        case TypedInput::Kind::kKey:
            break;
    }
    switch (in.key) {
        case Key::kUp:
            return "Up";
        case Key::kDown:
            return "Down";
        case Key::kBackTab:
            return "BackTab";
        case Key::kEnter:
            return "Enter";
        case Key::kF2:
            return "F2";
        case Key::kF3:
            return "F3";
        case Key::kF10:
            return "F10";
        case Key::kEscape:
            return "Esc";
        case Key::kPageUp:
            return "PgUp";
        case Key::kPageDown:
            return "PgDn";
        default:
            return "key?";
    }
}

// The reads given one after another, then every deadline let pass.
std::vector<std::string> Split(const std::vector<std::string> &reads) {
    KeySplitter keys;
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::vector<std::string> out;
    for (const std::string &read : reads) {
        for (const TypedInput &in : keys.feed(read, now))
            out.push_back(Name(in));
        now += milliseconds(1);
    }
    while (std::optional<KeySplitter::TimePoint> due = keys.deadline()) {
        now = *due;
        for (const TypedInput &in : keys.expire(now))
            out.push_back(Name(in));
    }
    return out;
}

TEST(KeySplitter, KeysReadTogetherComeApartAsTheyWereTyped) {
    using Names = std::vector<std::string>;
    const struct {
        const char *name;
        std::vector<std::string> reads;
        Names inputs;
    } cases[] = {
        {"Esc then Down, cursor keys in application mode", {"\x1b\x1bOB"}, {"Esc", "Down"}},
        {"Esc then Down, cursor keys in normal mode", {"\x1b\x1b[B"}, {"Esc", "Down"}},
        {"Down then Esc", {"\x1b[B\x1b"}, {"Down", "Esc"}},
        {"Down alone, both forms", {"\x1b[B", "\x1bOB"}, {"Down", "Down"}},
        {"Esc alone", {"\x1b"}, {"Esc"}},
        {"two Escs", {"\x1b\x1b"}, {"Esc", "Esc"}},
        {"Esc then a letter (no Alt keys here)", {"\x1bx"}, {"Esc", "'x'"}},
        {"Esc then a CJK character", {"\x1b\xE5\x90\x8D"}, {"Esc", "'\xE5\x90\x8D'"}},
        {"Esc then Enter", {"\x1b\r"}, {"Esc", "'\r'"}},
        {"Esc then [ typed alone", {"\x1b["}, {"Esc", "'['"}},
        {"a sequence split over two reads", {"\x1b", "[B"}, {"Down"}},
        {"a sequence split after its introducer", {"\x1b[", "A"}, {"Up"}},
        {"letters around a key", {"a\x1b[Ab"}, {"'a'", "Up", "'b'"}},
        {"function keys of xterm and tmux",
         {"\x1bOQ\x1bOR\x1b[12~\x1b[13~\x1b[21~"},
         {"F2", "F3", "F2", "F3", "F10"}},
        {"function keys of the Linux console", {"\x1b[[B\x1b[[C\x1b[[A"}, {"F2", "F3"}},
        {"pages, Shift-Tab, keypad Enter",
         {"\x1b[5~\x1b[6~\x1b[Z\x1bOM"},
         {"PgUp", "PgDn", "BackTab", "Enter"}},
        {"modifiers keep the key", {"\x1b[1;5B\x1b[1;2Q"}, {"Down", "F2"}},
        {"keys the screens do not use go", {"\x1b[C\x1b[D\x1b[3~\x1bOH"}, {}},
        {"a sequence cut short by a control character goes", {"\x1b[12\x01"}, {"'\x01'"}},
        {"a sequence too long goes up to its final byte",
         {"\x1b[" + std::string(100, '1') + "~x"},
         {"'x'"}},
        {"control keys stay characters", {"\t\x7f\x15"}, {"'\t'", "'\x7f'", "'\x15'"}},
        {"a paste between keys", {"\x1b[B\x1b[200~ab\x1b[201~\x1b"}, {"Down", "paste:ab", "Esc"}},
        {"Esc just before a paste", {"\x1b\x1b[200~ab\x1b[201~"}, {"Esc", "paste:ab"}},
        {"what looks like a key inside a paste is text",
         {"\x1b[200~\x1b[B\x1b[201~"},
         {"paste:[B"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Split(c.reads), c.inputs) << c.name;
    }
}

// An ESC at the end of a read waits kEscWait for the rest of a sequence,
// and is Esc once that time has passed; nothing else is left waiting.
TEST(KeySplitter, ALoneEscWaitsBrieflyForTheRestOfASequence) {
    KeySplitter keys;
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    EXPECT_FALSE(keys.deadline().has_value());
    EXPECT_TRUE(keys.feed("\x1b", t0).empty());
    ASSERT_TRUE(keys.deadline().has_value());
    EXPECT_EQ(*keys.deadline(), t0 + KeySplitter::kEscWait);
    EXPECT_TRUE(keys.expire(t0 + milliseconds(1)).empty());
    const std::vector<TypedInput> down = keys.feed("[B", t0 + milliseconds(10));
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(Name(down[0]), "Down");
    EXPECT_FALSE(keys.deadline().has_value());

    EXPECT_TRUE(keys.feed("ab", t0).size() == 2 && !keys.deadline().has_value());
    EXPECT_TRUE(keys.feed("\x1b", t0 + milliseconds(20)).empty());
    const std::vector<TypedInput> esc = keys.expire(t0 + milliseconds(20) + KeySplitter::kEscWait);
    ASSERT_EQ(esc.size(), 1u);
    EXPECT_EQ(Name(esc[0]), "Esc");
    EXPECT_FALSE(keys.deadline().has_value());
}

}  // namespace
}  // namespace pelk::ui::term
