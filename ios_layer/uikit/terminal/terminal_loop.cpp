#include "ios_layer/uikit/terminal/terminal_loop.h"

#include <fcntl.h>
#include <ncursesw/curses.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <langinfo.h>

#include <algorithm>
#include <cerrno>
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

// The write end of the pipe SIGWINCH writes to (-1 when none).
volatile sig_atomic_t g_resize_write = -1;

void OnResizeSignal(int) {
    const int saved = errno;
    const int fd = g_resize_write;
    if (fd >= 0) {
        const char one = 1;
        (void)!::write(fd, &one, 1);
    }
    errno = saved;
}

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

ResizeSignal::ResizeSignal() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        fds_[0] = fds_[1] = -1;
        return;
    }
    g_resize_write = fds_[1];
    struct sigaction action {};
    action.sa_handler = OnResizeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    installed_ = ::sigaction(SIGWINCH, &action, &old_) == 0;
}

ResizeSignal::~ResizeSignal() {
    if (installed_)
        ::sigaction(SIGWINCH, &old_, nullptr);
    g_resize_write = -1;
    for (int fd : fds_) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool ResizeSignal::drain(int fd) {
    bool any = false;
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0)
        any = true;
    return any;
}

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

TerminalLoop::~TerminalLoop() {
    if (expiry_)
        expiry_->invalidate();
    if (banner_timer_)
        banner_timer_->invalidate();
}

int TerminalLoop::run() {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        return 2;
    }
    use_utf8_locale();
    claim_ui_thread();
    // Ours before initscr(), so that ncurses leaves SIGWINCH to us.
    ResizeSignal resize;
    initscr();
    raw();
    noecho();
    // Cursor keys in application mode; the keys are read as bytes all the
    // same (key_splitter.h knows both forms).
    keypad(stdscr, TRUE);
    // The screen is drawn whole even while keys wait to be read.
    typeahead(-1);
    curs_set(0);
    WriteToTerminal(PasteMarks::kAsk);
    draw(true);
    ios::RunLoop &loop = ios::main_run_loop();
    quit_ = false;
    if (!loop.watch_input(STDIN_FILENO, [this] { read_input(); })) {
        // Without its wake-up descriptor the loop would never read a key.
        WriteToTerminal(PasteMarks::kGiveUp);
        endwin();
        return 2;
    }
    if (resize.read_fd() >= 0)
        loop.watch_input(resize.read_fd(), [this] { resized(); });
    loop.set_before_waiting([this] { before_waiting(); });
    resize_fd_ = resize.read_fd();
    loop.run();
    loop.set_before_waiting(nullptr);
    loop.unwatch_input(STDIN_FILENO);
    if (resize.read_fd() >= 0)
        loop.unwatch_input(resize.read_fd());
    resize_fd_ = -1;
    if (expiry_)
        expiry_->invalidate();
    if (banner_timer_)
        banner_timer_->invalidate();
    WriteToTerminal(PasteMarks::kGiveUp);
    endwin();
    return 0;
}

void TerminalLoop::stop() {
    ios::main_run_loop().stop();
}

void TerminalLoop::read_input() {
    if (quit_)
        return;
    // A resize signalled before these keys is taken first: the keys are
    // taken or ignored by what the new size shows.
    if (resize_fd_ >= 0 && ResizeSignal::drain(resize_fd_))
        resized();
    char buf[kReadSize];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        // The terminal went away (hang-up): nobody is left to answer.
        quit_ = true;
        stop();
        return;
    }
    take(keys_.feed(std::string_view(buf, static_cast<size_t>(n)),
                    std::chrono::steady_clock::now()));
    arm_expiry();
}

bool TerminalLoop::take(std::vector<TypedInput> inputs) {
    bool changed = false;
    // Characters side by side, printable ones joined, so that text typed
    // faster than the loop reads reaches a field as one edit.
    std::vector<std::string> chars;
    auto take_characters = [&] {
        for (const std::string &text : join_text_runs(chars)) {
            if (quit_)
                break;
            changed = handle_text(text) || changed;
        }
        chars.clear();
    };
    for (TypedInput &in : inputs) {
        if (quit_)
            return changed;
        switch (in.kind) {
            case TypedInput::Kind::kCharacter:
                chars.push_back(std::move(in.text));
                break;
            case TypedInput::Kind::kKey:
                take_characters();
                if (in.key == Key::kF10) {
                    quit_ = true;
                    stop();
                    return changed;
                }
                changed = view_.handle({in.key, {}}) || changed;
                break;
            case TypedInput::Kind::kPaste:
                take_characters();
                changed = view_.handle({Key::kPaste, std::move(in.text)}) || changed;
                break;
        }
    }
    take_characters();
    return changed;
}

void TerminalLoop::arm_expiry() {
    if (expiry_) {
        expiry_->invalidate();
        expiry_.reset();
    }
    const std::optional<KeySplitter::TimePoint> due = keys_.deadline();
    if (!due || quit_)
        return;
    const auto delay = std::max(std::chrono::steady_clock::duration::zero(),
                                *due - std::chrono::steady_clock::now());
    expiry_ = ios::main_run_loop().schedule_timer(delay, false, [this](ios::Timer &) {
        expiry_.reset();
        take(keys_.expire(std::chrono::steady_clock::now()));
        arm_expiry();
    });
}

void TerminalLoop::resized() {
    if (resize_fd_ >= 0)
        (void)ResizeSignal::drain(resize_fd_);
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
        resizeterm(size.ws_row, size.ws_col);
    draw(true);
}

void TerminalLoop::before_waiting() {
    if (quit_)
        return;
    draw(false);
    // A banner goes when its time is up: the loop wakes for that alone.
    const std::optional<std::chrono::steady_clock::time_point> ends = view_.banner_ends();
    if (!ends || (banner_timer_ && banner_timer_->is_valid()))
        return;
    const auto delay = *ends - std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    banner_timer_ = ios::main_run_loop().schedule_timer(delay, false, [](ios::Timer &) {});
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
