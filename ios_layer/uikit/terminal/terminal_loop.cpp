#include "ios_layer/uikit/terminal/terminal_loop.h"

#include <ncursesw/curses.h>
#include <signal.h>
#include <unistd.h>

#include <langinfo.h>

#include <chrono>
#include <clocale>
#include <string_view>

#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/foundation/run_loop.h"
#include "ios_layer/uikit/ui_thread.h"
#include "platform/base/write_all.h"

namespace pelk::ui::term {
namespace {

constexpr int kCtrlL = 12;
constexpr int kCtrlZ = 26;

// A control sequence for the terminal itself, past ncurses' buffer.
void WriteToTerminal(std::string_view sequence) {
    refresh();
    (void)pelk::write_all(STDOUT_FILENO, sequence);
}

// A character that goes into text as it is (no control character).
bool IsPrintable(const std::string &ch) {
    const auto c = static_cast<unsigned char>(ch[0]);
    return c >= 32 && c != 127;
}

// A function or cursor key of ncurses (keypad mode).
KeyPress TranslateKeyCode(int c) {
    switch (c) {
        case KEY_UP:
            return {Key::kUp, {}};
        case KEY_DOWN:
            return {Key::kDown, {}};
        case KEY_BTAB:
            return {Key::kBackTab, {}};
        case KEY_ENTER:
            return {Key::kEnter, {}};
        case KEY_BACKSPACE:
            return {Key::kBackspace, {}};
        case KEY_PPAGE:
            return {Key::kPageUp, {}};
        case KEY_NPAGE:
            return {Key::kPageDown, {}};
        default:
            if (c == KEY_F(2))
                return {Key::kF2, {}};
            if (c == KEY_F(3))
                return {Key::kF3, {}};
            return {};
    }
}

// One character typed (its UTF-8), or a control key.
KeyPress TranslateCharacter(const std::string &ch) {
    const auto c = static_cast<unsigned char>(ch[0]);
    switch (c) {
        case '\t':
            return {Key::kTab, {}};
        case '\n':
        case '\r':
            return {Key::kEnter, {}};
        case ' ':
            return {Key::kSpace, {}};
        case 127:
        case 8:
            return {Key::kBackspace, {}};
        case 21:
            return {Key::kClearLine, {}};
        case 27:
            return {Key::kEscape, {}};
        default:
            if (c < 32)
                return {};
            return {Key::kText, ch};
    }
}

}  // namespace

std::vector<std::string> join_text_runs(const std::vector<std::string> &chars) {
    std::vector<std::string> out;
    bool in_run = false;
    for (const std::string &ch : chars) {
        if (ch.empty())
            continue;
        const bool printable = IsPrintable(ch);
        if (printable && in_run) {
            out.back() += ch;
        } else {
            out.push_back(ch);
        }
        in_run = printable;
    }
    return out;
}

bool use_utf8_locale() {
    // The screens' texts are UTF-8: a locale the machine lacks, or one of
    // another character set, would leave ncurses drawing them as ASCII
    // (blanks for "©" and Chinese). C.UTF-8 is on every machine with glibc.
    const bool from_environment = std::setlocale(LC_ALL, "") != nullptr;
    if (from_environment && locale_is_utf8())
        return true;
    if (!from_environment)
        std::setlocale(LC_ALL, kFallbackLocale);
    else
        std::setlocale(LC_CTYPE, kFallbackLocale);
    return locale_is_utf8();
}

bool locale_is_utf8() {
    const char *set = nl_langinfo(CODESET);
    return set != nullptr && std::string_view(set) == "UTF-8";
}

TerminalLoop::TerminalLoop() : view_(screen_) {}

int TerminalLoop::run() {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        return 2;
    }
    use_utf8_locale();
    claim_ui_thread();
    initscr();
    raw();
    noecho();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    set_escdelay(25);
    curs_set(0);
    WriteToTerminal(PasteMarks::kAsk);
    draw(true);
    auto timer = ios::main_run_loop().schedule_timer(std::chrono::milliseconds(kTickMs), true,
                                                     [this](ios::Timer &) { tick(); });
    ios::main_run_loop().run();
    if (timer)
        timer->invalidate();
    WriteToTerminal(PasteMarks::kGiveUp);
    endwin();
    return 0;
}

void TerminalLoop::stop() {
    ios::main_run_loop().stop();
}

void TerminalLoop::tick() {
    bool changed = false;
    // The characters read since the last key code, taken together so that
    // a paste reaches a field as one edit.
    std::vector<std::string> chars;
    auto take_characters = [&](bool end_of_pass) {
        std::vector<std::string> typed;
        auto take_typed = [&] {
            for (const std::string &text : join_text_runs(typed)) {
                changed = handle_text(text) || changed;
            }
            typed.clear();
        };
        for (PasteMarks::Piece &piece :
             paste_.feed(chars, end_of_pass, std::chrono::steady_clock::now())) {
            if (!piece.pasted) {
                typed.push_back(std::move(piece.text));
                continue;
            }
            take_typed();
            changed = view_.handle({Key::kPaste, std::move(piece.text)}) || changed;
        }
        take_typed();
        chars.clear();
    };
    // Bytes, not wide characters: ncurses' own decoding keeps reading after
    // a byte that is no UTF-8 until its buffer is full, losing the keys
    // typed after it.
    for (;;) {
        const int c = getch();
        if (c == ERR)
            break;
        if (c == KEY_RESIZE) {
            // Drawn at once: the keys read next are taken or ignored by
            // what the new size shows.
            take_characters(false);
            draw(true);
            continue;
        }
        if (c == KEY_F(10)) {
            stop();
            return;
        }
        if (c > 0xFF) {
            take_characters(false);
            changed = view_.handle(TranslateKeyCode(c)) || changed;
            continue;
        }
        for (std::string &ch : keys_.push(static_cast<uint8_t>(c))) {
            chars.push_back(std::move(ch));
        }
    }
    take_characters(true);
    draw(changed);
}

bool TerminalLoop::handle_text(const std::string &text) {
    if (text.size() > 1 && IsPrintable(text)) {
        // Several characters, or one of several bytes: text for the view.
        return view_.handle({Key::kText, text});
    }
    const auto c = static_cast<unsigned char>(text[0]);
    if (c == kCtrlZ) {
        suspend();
        return true;
    }
    if (c == kCtrlL) {
        // Repaint everything, whatever another program wrote to the
        // terminal meanwhile.
        clearok(curscr, TRUE);
        draw(true);
        return true;
    }
    const KeyPress key = TranslateCharacter(text);
    if (c >= 1 && c < 27 && key.key == Key::kNone) {
        return control_key_ && control_key_(static_cast<char>('a' + c - 1));
    }
    return view_.handle(key);
}

void TerminalLoop::suspend() {
    if (before_suspend_)
        before_suspend_();
    WriteToTerminal(PasteMarks::kGiveUp);
    endwin();
    ::raise(SIGTSTP);
    // Going on: take the terminal again and draw everything.
    WriteToTerminal(PasteMarks::kAsk);
    refresh();
    draw(true);
}

void TerminalLoop::draw(bool force) {
    int rows = 0;
    int cols = 0;
    getmaxyx(stdscr, rows, cols);
    std::vector<Line> lines = view_.render(cols, rows);
    if (!force && rows == rows_ && cols == cols_ && lines.size() == shown_.size() &&
        std::equal(lines.begin(), lines.end(), shown_.begin(), [](const Line &a, const Line &b) {
            return a.text == b.text && a.focused == b.focused && a.heading == b.heading;
        })) {
        return;
    }
    rows_ = rows;
    cols_ = cols;
    erase();
    for (size_t y = 0; y < lines.size() && static_cast<int>(y) < rows; ++y) {
        const attr_t attr = lines[y].focused ? A_REVERSE : lines[y].heading ? A_BOLD : A_NORMAL;
        attron(attr);
        mvaddstr(static_cast<int>(y), 0, lines[y].text.c_str());
        attroff(attr);
    }
    refresh();
    shown_ = std::move(lines);
}

}  // namespace pelk::ui::term
