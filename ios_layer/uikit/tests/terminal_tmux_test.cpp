// The terminal renderer in a real terminal: the sample program runs in a
// tmux session of its own; keys go in with send-keys and what shows comes
// back with capture-pane.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "platform/tests/support/shell.h"
#include "platform/tests/support/temp_dir.h"

namespace {

std::string Shell(const std::string &command) {
    return pelk_test::RunCommand(command).output;
}

class TmuxSession {
public:
    // env: what the program runs under (an env(1) command line), if anything.
    explicit TmuxSession(const std::string &env = "")
        : name_("pelk-term-" + std::to_string(getpid())) {
        // The server's socket in a folder of the test's own, which goes with it.
        socket_ = "-S " + dir_.path() + "/tmux.sock";
        Shell("tmux " + socket_ + " -f /dev/null new-session -d -s " + name_ + " -x 100 -y 40 '" +
              "env PELK_SAMPLE_REPORT=" + ReportPath() + " " + env + " " +
              std::string(PELK_TERMINAL_SAMPLE) + "'");
    }

    // What the program wrote at its end: "wakeups N", then "event ..." lines.
    std::string ReportPath() const { return dir_.path() + "/report.txt"; }
    std::string Report() const {
        std::ifstream in(ReportPath());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ~TmuxSession() { Shell("tmux " + socket_ + " kill-server"); }

    void Keys(const std::string &keys) {
        Shell("tmux " + socket_ + " send-keys -t " + name_ + " " + keys);
    }
    std::string Pane() { return Shell("tmux " + socket_ + " capture-pane -p -t " + name_); }

    // Waits (bounded) until the pane shows text.
    bool WaitFor(const std::string &text) {
        return Until([&] { return Pane().find(text) != std::string::npos; });
    }

    // Waits (bounded) until the pane no longer shows text.
    bool WaitWithout(const std::string &text) {
        return Until([&] { return Pane().find(text) == std::string::npos; });
    }

    // Pastes text as a terminal does: between paste marks when the program
    // asked for them.
    void Paste(const std::string &text) {
        const std::string file = dir_.path() + "/paste.txt";
        {
            std::ofstream out(file, std::ios::binary);
            out << text;
        }
        Shell("tmux " + socket_ + " load-buffer " + file);
        Shell("tmux " + socket_ + " paste-buffer -p -t " + name_);
    }

    // Writes bytes to the terminal itself, as another program on it would.
    void WriteToTerminal(const std::string &printf_format) {
        const std::string tty =
            Shell("tmux " + socket_ + " display -p -t " + name_ + " '#{pane_tty}'");
        Shell("printf '" + printf_format + "' > " + tty.substr(0, tty.find('\n')));
    }

    // Waits (bounded) until the program ended and its session with it.
    bool WaitGone() {
        return Until([&] {
            return Shell("tmux " + socket_ + " has-session -t " + name_ + " && echo alive")
                       .find("alive") == std::string::npos;
        });
    }

private:
    // Polls done until it holds, for at most 30 s.
    static bool Until(const std::function<bool()> &done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    pelk_test::TempDir dir_{"pelk-term"};
    std::string name_;
    std::string socket_;
};

TEST(TerminalTmux, APersonWorksTheSampleForm) {
    if (Shell("command -v tmux").empty()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    TmuxSession tmux;
    ASSERT_TRUE(tmux.WaitFor("Profile   [F2] Cancel   [F3] Save")) << tmux.Pane();
    tmux.Keys("Enter");
    tmux.Keys("-l 'hi 名'");
    ASSERT_TRUE(tmux.WaitFor("Name  [hi 名_]")) << tmux.Pane();
    tmux.Keys("Escape");
    tmux.Keys("Down");
    tmux.Keys("Space");
    ASSERT_TRUE(tmux.WaitFor("Secure  [ON]")) << tmux.Pane();
    tmux.Keys("Down Enter");
    ASSERT_TRUE(tmux.WaitFor("[Esc] < Back   Detail")) << tmux.Pane();
    tmux.Keys("Escape");
    ASSERT_TRUE(tmux.WaitFor("Profile   [F2]")) << tmux.Pane();
    tmux.Keys("F10");
    EXPECT_TRUE(tmux.WaitGone()) << tmux.Pane();
}

// On the highlighted field, before any Enter, what is typed (UTF-8 and a
// space among it) and what is pasted begin the edit and go in.
TEST(TerminalTmux, TypingOnTheHighlightedFieldBeginsItsEdit) {
    if (Shell("command -v tmux").empty()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    TmuxSession tmux;
    ASSERT_TRUE(tmux.WaitFor(">   Name  [(Required)]")) << tmux.Pane();
    tmux.Keys("-l '名 a'");
    ASSERT_TRUE(tmux.WaitFor(">   Name  [名 a_]")) << tmux.Pane();
    tmux.Keys("Escape");
    ASSERT_TRUE(tmux.WaitFor(">   Name  [名 a]")) << tmux.Pane();
    tmux.Paste("中文");
    ASSERT_TRUE(tmux.WaitFor(">   Name  [名 a中文_]")) << tmux.Pane();
    tmux.Keys("F10");
    ASSERT_TRUE(tmux.WaitGone()) << tmux.Pane();
    EXPECT_NE(tmux.Report().find("event changed 名 a中文"), std::string::npos) << tmux.Report();
}

// Under a locale the machine lacks the program still draws UTF-8; typing,
// Tab, typing leaves the first field and types nowhere on a switch row.
TEST(TerminalTmux, TabEndsTheEditUnderAMissingLocale) {
    if (Shell("command -v tmux").empty()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    TmuxSession tmux("env -u LC_ALL -u LC_CTYPE LANG=xx_YY.UTF-8");
    ASSERT_TRUE(tmux.WaitFor("Profile   [F2] Cancel   [F3] Save")) << tmux.Pane();
    tmux.Keys("Enter");
    tmux.Keys("-l '名a'");
    ASSERT_TRUE(tmux.WaitFor(">   Name  [名a_]")) << tmux.Pane();
    tmux.Keys("Tab");
    tmux.Keys("-l X");
    // Space after X: once the switch shows on, X has been taken too.
    tmux.Keys("Space");
    ASSERT_TRUE(tmux.WaitFor(">   Secure  [ON]")) << tmux.Pane();
    EXPECT_TRUE(tmux.WaitFor("    Name  [名a]")) << tmux.Pane();
    EXPECT_EQ(tmux.Pane().find("X"), std::string::npos) << tmux.Pane();
    tmux.Keys("F10");
    EXPECT_TRUE(tmux.WaitGone()) << tmux.Pane();
}

// A byte that is no UTF-8, typed between letters, is dropped alone: the
// letters after it arrive, and so do characters of several bytes.
TEST(TerminalTmux, AByteThatIsNoUtf8TakesNothingWithIt) {
    if (Shell("command -v tmux").empty()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    TmuxSession tmux;
    ASSERT_TRUE(tmux.WaitFor("Profile   [F2] Cancel   [F3] Save")) << tmux.Pane();
    tmux.Keys("Enter");
    ASSERT_TRUE(tmux.WaitFor("Name  [_]")) << tmux.Pane();
    tmux.Keys("-H 61 ff 62 63 e5 90 8d c0 af 64");
    EXPECT_TRUE(tmux.WaitFor("Name  [abc名d_]")) << tmux.Pane();
    tmux.Keys("F10");
    EXPECT_TRUE(tmux.WaitGone()) << tmux.Pane();
}

// A paste is text, not keys: into the field it goes as one line (its line
// break does not end the edit), and on the switch row it toggles nothing.
TEST(TerminalTmux, APasteIsTextAndNotKeys) {
    if (Shell("command -v tmux").empty()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    TmuxSession tmux;
    ASSERT_TRUE(tmux.WaitFor("Profile   [F2] Cancel   [F3] Save")) << tmux.Pane();
    tmux.Keys("Enter");
    ASSERT_TRUE(tmux.WaitFor("Name  [_]")) << tmux.Pane();
    tmux.Paste("ab\ncd");
    ASSERT_TRUE(tmux.WaitFor("Name  [ab cd_]")) << tmux.Pane();
    tmux.Keys("Escape");
    tmux.Keys("Down");
    ASSERT_TRUE(tmux.WaitFor(">   Secure  [OFF]")) << tmux.Pane();
    tmux.Paste(" i ");
    // A key after the paste: once it shows, the paste has been read.
    tmux.Keys("Up");
    ASSERT_TRUE(tmux.WaitFor(">   Name  [ab cd]")) << tmux.Pane();
    EXPECT_NE(tmux.Pane().find("    Secure  [OFF]"), std::string::npos) << tmux.Pane();
    tmux.Keys("F10");
    EXPECT_TRUE(tmux.WaitGone()) << tmux.Pane();
}

// Ctrl-L repaints the whole terminal: what another program wrote over the
// screen goes, the screen stays as it was.
TEST(TerminalTmux, CtrlLRepaintsOverWhatAnotherProgramWrote) {
    if (Shell("command -v tmux").empty()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    TmuxSession tmux;
    ASSERT_TRUE(tmux.WaitFor("Profile   [F2] Cancel   [F3] Save")) << tmux.Pane();
    tmux.WriteToTerminal("\\033[6;20HSTRAY-TEXT");
    ASSERT_TRUE(tmux.WaitFor("STRAY-TEXT")) << tmux.Pane();
    tmux.Keys("C-l");
    EXPECT_TRUE(tmux.WaitWithout("STRAY-TEXT")) << tmux.Pane();
    EXPECT_TRUE(tmux.WaitFor("Profile   [F2] Cancel   [F3] Save")) << tmux.Pane();
    EXPECT_NE(tmux.Pane().find("Secure  [OFF]"), std::string::npos) << tmux.Pane();
    tmux.Keys("F10");
    EXPECT_TRUE(tmux.WaitGone()) << tmux.Pane();
}

// Esc and the next key in one read, as tmux's send-keys and fast typing
// send them: Esc ends the edit, the key after it moves on; neither leaves
// the form. In both cursor-key forms (ESC O B, ESC [ B).
TEST(TerminalTmux, EscAndTheNextKeyInOneReadAreTwoKeys) {
    if (Shell("command -v tmux").empty()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    TmuxSession tmux;
    ASSERT_TRUE(tmux.WaitFor("Profile   [F2] Cancel   [F3] Save")) << tmux.Pane();
    tmux.Keys("Enter");
    tmux.Keys("-l hi");
    ASSERT_TRUE(tmux.WaitFor("Name  [hi_]")) << tmux.Pane();
    tmux.Keys("Escape Down");
    ASSERT_TRUE(tmux.WaitFor(">   Secure  [OFF]")) << tmux.Pane();
    EXPECT_NE(tmux.Pane().find("    Name  [hi]"), std::string::npos) << tmux.Pane();
    tmux.Keys("Up Enter");
    ASSERT_TRUE(tmux.WaitFor("Name  [hi_]")) << tmux.Pane();
    tmux.Keys("-H 1b 1b 5b 42");
    ASSERT_TRUE(tmux.WaitFor(">   Secure  [OFF]")) << tmux.Pane();
    EXPECT_NE(tmux.Pane().find("    Name  [hi]"), std::string::npos) << tmux.Pane();
    tmux.Keys("F10");
    ASSERT_TRUE(tmux.WaitGone()) << tmux.Pane();
    EXPECT_EQ(tmux.Report().find("event cancel"), std::string::npos) << tmux.Report();
}

// At rest the program sleeps until a key comes: no timer looks for keys.
// Time passes on purpose here (the loop is watched doing nothing); the
// count is of wake-ups, not of time.
TEST(TerminalTmux, TheLoopSleepsAtRest) {
    if (Shell("command -v tmux").empty()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    TmuxSession tmux;
    ASSERT_TRUE(tmux.WaitFor("Profile   [F2] Cancel   [F3] Save")) << tmux.Pane();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    tmux.Keys("F10");
    ASSERT_TRUE(tmux.WaitGone()) << tmux.Pane();
    const std::string report = tmux.Report();
    ASSERT_EQ(report.rfind("wakeups ", 0), 0u) << report;
    // F10's read, and whatever the terminal itself sent at the start; a
    // 30 ms key poll would have woken 50 times.
    EXPECT_LE(std::stoul(report.substr(8)), 5u) << report;
}

}  // namespace
