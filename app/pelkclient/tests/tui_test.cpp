// pelkclient in a real terminal: it runs in a tmux session of its own with
// a state folder of its own; keys go in with send-keys and what shows comes
// back with capture-pane, as a person would see it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "platform/tests/support/shell.h"
#include "platform/tests/support/temp_dir.h"

namespace {

constexpr std::chrono::seconds kBound{30};

std::string Shell(const std::string &command) {
    return pelk_test::RunCommand(command).output;
}

// Waits (bounded) until done.
bool WaitUntil(const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Tmux {
public:
    // The app as the pane's program, or typed into an interactive shell
    // (where job control can stop and continue it).
    enum class Start { kProgram, kInShell };

    // locale: the program's locale variables.
    Tmux(const std::string &home, int width, int height, Start start = Start::kProgram,
         const std::string &env = "", const std::string &locale = "LC_ALL=C.UTF-8")
        : name_("pelk-app-" + std::to_string(getpid())) {
        // The server's socket in the test's folder, which goes with it.
        socket_ = "-S " + home + "/tmux.sock";
        const std::string command =
            "env -u PELK_RESOURCES -u LANGUAGE -u LANG -u LC_MESSAGES -u LC_ALL -u LC_CTYPE " +
            locale + " PELK_HOME=" + home + " " + env + " " + PELK_CLIENT_PATH;
        const std::string program =
            start == Start::kProgram ? command : "bash --norc --noprofile -i";
        Shell("tmux " + socket_ + " -f /dev/null new-session -d -s " + name_ + " -x " +
              std::to_string(width) + " -y " + std::to_string(height) + " '" + program + "'");
        if (start == Start::kInShell) {
            Shell("tmux " + socket_ + " send-keys -t " + name_ + " -l '" + command + "'");
            Keys("Enter");
        }
    }
    ~Tmux() { Shell("tmux " + socket_ + " kill-server"); }

    void Keys(const std::string &keys) {
        Shell("tmux " + socket_ + " send-keys -t " + name_ + " " + keys);
    }
    void Resize(int width, int height) {
        Shell("tmux " + socket_ + " resize-window -t " + name_ + " -x " + std::to_string(width) +
              " -y " + std::to_string(height));
    }
    std::string Pane() { return Shell("tmux " + socket_ + " capture-pane -p -t " + name_); }

    // Waits (bounded) until the pane shows text.
    bool WaitFor(const std::string &text) {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Pane().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Moves the focus down until the focused line starts with text.
    bool FocusOn(const std::string &text) {
        for (int i = 0; i < 20; ++i) {
            const std::string before = Pane();
            if (before.find(">   " + text) != std::string::npos)
                return true;
            Keys("Down");
            // The move shows before the next look.
            WaitUntil([&] { return Pane() != before; });
        }
        return false;
    }

    // Enter on the focused item until the pane shows text. A list takes no
    // tap within half a second of its last one (a double tap must not open
    // two screens), so an Enter that came too soon is pressed again, as a
    // person would, once the pane shows it was not taken; never after the
    // pane changed.
    bool EnterUntil(const std::string &text) {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string before = Pane();
            Keys("Enter");
            const auto retry = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            std::string now = Pane();
            while (now.find(text) == std::string::npos && now == before &&
                   std::chrono::steady_clock::now() < retry) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                now = Pane();
            }
            if (now != before) {
                return WaitFor(text);
            }
        }
        return false;
    }

    bool WaitGone() {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Shell("tmux " + socket_ + " has-session -t " + name_ + " && echo alive")
                    .find("alive") == std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    std::string name_;
    std::string socket_;
};

// pelkvpnd in a network namespace of its own (only a loopback link: it
// saves configurations and starts nothing), for the profile forms' saves.
class VpnService {
public:
    // Empty when it can run here; else why not.
    static std::string Unavailable() {
        if (::geteuid() != 0) {
            return "the VPN service needs root for a network namespace of its own";
        }
        if (::access(PELK_VPND_PATH, X_OK) != 0 || ::access(PELK_PROVIDER_PATH, X_OK) != 0) {
            return "pelkvpnd or pelkclient-vpn is not built";
        }
        return {};
    }

    VpnService(const std::string &home, const std::string &runtime) : runtime_(runtime) {
        ::mkdir(home.c_str(), 0700);
        ::mkdir(runtime.c_str(), 0700);
        const std::string out =
            Shell("PELK_HOME=" + home + " PELK_RUNTIME_DIR=" + runtime + " unshare -n " +
                  PELK_VPND_PATH + " --provider " + PELK_PROVIDER_PATH + " --dns none >" + runtime +
                  "/../pelkvpnd.out 2>&1 & echo $!");
        pid_ = static_cast<pid_t>(std::atol(out.c_str()));
    }
    ~VpnService() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            WaitUntil([&] { return ::kill(pid_, 0) != 0; });
        }
    }
    bool Ready() {
        return pid_ > 0 &&
               WaitUntil([&] { return std::filesystem::exists(runtime_ + "/pelkvpnd.sock"); });
    }
    std::string Env() const { return "PELK_RUNTIME_DIR=" + runtime_; }

private:
    std::string runtime_;
    pid_t pid_ = -1;
};

class Tui : public ::testing::Test {
protected:
    void SetUp() override {
        if (Shell("command -v tmux").empty()) {
            GTEST_SKIP() << "tmux is not installed";
        }
        ASSERT_FALSE(home_.path().empty());
    }
    pelk_test::TempDir home_{"pelk-app-tui"};
};

TEST_F(Tui, ATooSmallTerminalSaysSoUntilItIsResized) {
    Tmux tmux(home_.path(), 50, 15);
    ASSERT_TRUE(tmux.WaitFor("The terminal is too small: 50x15, at least 60x20")) << tmux.Pane();
    tmux.Resize(100, 40);
    ASSERT_TRUE(tmux.WaitFor("Add VPN connection")) << tmux.Pane();
    tmux.Keys("C-c");
    EXPECT_TRUE(tmux.WaitGone()) << tmux.Pane();
}

TEST_F(Tui, APersonChangesTheLanguage) {
    {
        Tmux tmux(home_.path(), 100, 40);
        ASSERT_TRUE(tmux.WaitFor("PelkClient   [F3] \u2699 Settings")) << tmux.Pane();
        ASSERT_TRUE(tmux.WaitFor("Add VPN connection")) << tmux.Pane();
        tmux.Keys("F3");
        ASSERT_TRUE(tmux.WaitFor("Fault Report")) << tmux.Pane();
        tmux.Keys("Enter");
        ASSERT_TRUE(tmux.WaitFor("[Esc] < Back   Language")) << tmux.Pane();
        tmux.Keys("Enter");
        tmux.Keys("Escape");
        ASSERT_TRUE(tmux.WaitFor("设置")) << tmux.Pane();
        EXPECT_TRUE(tmux.WaitFor("界面语言  中文简体")) << tmux.Pane();
        EXPECT_TRUE(tmux.WaitFor("故障上报")) << tmux.Pane();
        // The terminal's own words too: the help line, the back button,
        // a switch's state and the mail composer's labels.
        EXPECT_TRUE(tmux.WaitFor("方向键/Tab 移动")) << tmux.Pane();
        ASSERT_TRUE(tmux.FocusOn("故障上报")) << tmux.Pane();
        // The list's last tap (the language) may be less than half a second ago.
        ASSERT_TRUE(tmux.EnterUntil("[Esc] < 返回   故障上报")) << tmux.Pane();
        EXPECT_TRUE(tmux.WaitFor("详细日志  [关]")) << tmux.Pane();
        ASSERT_TRUE(tmux.FocusOn("通过邮件发送日志")) << tmux.Pane();
        tmux.Keys("Enter");
        ASSERT_TRUE(tmux.WaitFor("主题： PelkClient 故障上报")) << tmux.Pane();
        for (const char *label : {"收件人：", "[发送]", "[保存]", "[取消]"}) {
            EXPECT_NE(tmux.Pane().find(label), std::string::npos) << label << "\n" << tmux.Pane();
        }
        EXPECT_EQ(tmux.Pane().find("Esc back"), std::string::npos) << tmux.Pane();
        tmux.Keys("Escape");
        ASSERT_TRUE(tmux.WaitFor("[Esc] < 返回   故障上报")) << tmux.Pane();
        tmux.Keys("Escape");
        ASSERT_TRUE(tmux.WaitFor("[Esc] < 返回   设置")) << tmux.Pane();
        tmux.Keys("Escape");
        EXPECT_TRUE(tmux.WaitFor("添加VPN连接")) << tmux.Pane();
        // Every text of the main screen at once, the ones made at its start
        // too.
        EXPECT_TRUE(tmux.WaitFor("PelkClient   [F3] \u2699 设置")) << tmux.Pane();
        EXPECT_TRUE(tmux.WaitFor("版权所有 © 2025 PelkClient 开发者。保留一切权利。"))
            << tmux.Pane();
        tmux.Keys("F10");
        EXPECT_TRUE(tmux.WaitGone()) << tmux.Pane();
    }

    // The choice outlives the run.
    Tmux again(home_.path(), 100, 40);
    EXPECT_TRUE(again.WaitFor("添加VPN连接")) << again.Pane();
    again.Keys("F10");
    EXPECT_TRUE(again.WaitGone()) << again.Pane();
}

// At the smallest size, under a locale the machine lacks: the notice fits
// on its line with its "©", a move while typing takes the typing along, and
// Esc cancels the mail composer.
TEST_F(Tui, APersonTabsBetweenFieldsAndCancelsTheMailWithEsc) {
    Tmux tmux(home_.path(), 60, 20, Tmux::Start::kProgram, "", "LANG=xx_YY.UTF-8");
    ASSERT_TRUE(tmux.WaitFor("  \u00a9 2025 The PelkClient developers. All rights reserved."))
        << tmux.Pane();
    ASSERT_TRUE(tmux.WaitFor(">   Add VPN connection")) << tmux.Pane();
    tmux.Keys("Enter");
    ASSERT_TRUE(tmux.WaitFor("Add VPN   [F2] Cancel   [F3] Save")) << tmux.Pane();
    ASSERT_TRUE(tmux.FocusOn("Connection Name  [")) << tmux.Pane();
    tmux.Keys("Enter");
    tmux.Keys("-l abc");
    ASSERT_TRUE(tmux.WaitFor("Connection Name  [abc_]")) << tmux.Pane();
    tmux.Keys("Tab");
    tmux.Keys("-l X");
    ASSERT_TRUE(tmux.WaitFor(">   Gateway Address  [X_]")) << tmux.Pane();
    EXPECT_TRUE(tmux.WaitFor("    Connection Name  [abc]")) << tmux.Pane();
    // Shift-Tab goes back into the name; Enter there is Return.
    tmux.Keys("BTab");
    tmux.Keys("-l d");
    ASSERT_TRUE(tmux.WaitFor(">   Connection Name  [abcd_]")) << tmux.Pane();
    EXPECT_TRUE(tmux.WaitFor("    Gateway Address  [X]")) << tmux.Pane();
    tmux.Keys("F2");
    // The form asks in a box framed on all four sides.
    ASSERT_TRUE(tmux.WaitFor("| > [Yes]" + std::string(50, ' ') + "|")) << tmux.Pane();
    tmux.Keys("Down");
    ASSERT_TRUE(tmux.WaitFor("| > [No]")) << tmux.Pane();
    tmux.Keys("Enter");
    ASSERT_TRUE(tmux.WaitFor("PelkClient   [F3]")) << tmux.Pane();

    tmux.Keys("F3");
    ASSERT_TRUE(tmux.WaitFor("Fault Report")) << tmux.Pane();
    ASSERT_TRUE(tmux.FocusOn("Fault Report")) << tmux.Pane();
    tmux.Keys("Enter");
    ASSERT_TRUE(tmux.FocusOn("Send logs by mail")) << tmux.Pane();
    tmux.Keys("Enter");
    ASSERT_TRUE(tmux.WaitFor("Subject: ")) << tmux.Pane();
    tmux.Keys("Escape");
    ASSERT_TRUE(tmux.WaitFor("[Esc] < Back   Fault Report")) << tmux.Pane();
    EXPECT_TRUE(WaitUntil([&] { return tmux.Pane().find("Subject: ") == std::string::npos; }))
        << tmux.Pane();
    EXPECT_TRUE(std::filesystem::is_empty(home_.path() + "/mail/outbox") ||
                !std::filesystem::exists(home_.path() + "/mail/outbox"));
    tmux.Keys("F10");
    EXPECT_TRUE(tmux.WaitGone()) << tmux.Pane();
}

// A new profile typed field after field with Enter, the last Enter saving,
// while no VPN service runs: the alert names the missing service.
TEST_F(Tui, EnterGoesFromFieldToFieldAndSavingWithoutTheServiceSaysWhy) {
    const std::string runtime = home_.path() + "/no-service";
    ASSERT_TRUE(std::filesystem::create_directory(runtime));
    Tmux tmux(home_.path(), 80, 24, Tmux::Start::kProgram, "PELK_RUNTIME_DIR=" + runtime);
    ASSERT_TRUE(tmux.FocusOn("Add VPN connection")) << tmux.Pane();
    tmux.Keys("Enter");
    ASSERT_TRUE(tmux.WaitFor("Add VPN   [F2] Cancel   [F3] Save")) << tmux.Pane();
    ASSERT_TRUE(tmux.FocusOn("Connection Name  [")) << tmux.Pane();
    tmux.Keys("Enter");
    tmux.Keys("-l office");
    ASSERT_TRUE(tmux.WaitFor("Connection Name  [office_]")) << tmux.Pane();
    tmux.Keys("Enter");
    tmux.Keys("-l 198.18.1.1");
    ASSERT_TRUE(tmux.WaitFor(">   Gateway Address  [198.18.1.1_]")) << tmux.Pane();
    tmux.Keys("Enter");
    ASSERT_TRUE(tmux.WaitFor(">   Port  [443_]")) << tmux.Pane();
    tmux.Keys("Enter");
    EXPECT_TRUE(tmux.WaitFor("saved: the VPN service (pelkvpnd) cannot be")) << tmux.Pane();
    tmux.Keys("Enter");
    EXPECT_TRUE(tmux.WaitFor("    Connection Name  [office]")) << tmux.Pane();
    tmux.Keys("F10");
    EXPECT_TRUE(tmux.WaitGone()) << tmux.Pane();
}

TEST_F(Tui, CtrlZStopsTheAppAndItDrawsAgainWhenItGoesOn) {
    Tmux tmux(home_.path(), 100, 40, Tmux::Start::kInShell);
    ASSERT_TRUE(tmux.WaitFor("Add VPN connection")) << tmux.Pane();
    tmux.Keys("C-z");
    ASSERT_TRUE(tmux.WaitFor("Stopped")) << tmux.Pane();
    tmux.Keys("-l fg");
    tmux.Keys("Enter");
    ASSERT_TRUE(tmux.WaitFor("Add VPN connection")) << tmux.Pane();
    // It takes keys again.
    tmux.Keys("F3");
    EXPECT_TRUE(tmux.WaitFor("Fault Report")) << tmux.Pane();
    tmux.Keys("F10");
    // The shell's prompt is back ("bash-5.2$ ", "#" for root).
    EXPECT_TRUE(tmux.WaitFor("bash-")) << tmux.Pane();
}

TEST_F(Tui, APersonAddsProfilesSelectsOneAndChangesTheLanguage) {
    const std::string unavailable = VpnService::Unavailable();
    if (!unavailable.empty()) {
        GTEST_SKIP() << unavailable;
    }
    const std::string state = home_.path() + "/state";
    VpnService service(state, home_.path() + "/run");
    ASSERT_TRUE(service.Ready()) << ReadFile(home_.path() + "/pelkvpnd.out");
    Tmux tmux(state, 100, 40, Tmux::Start::kProgram, service.Env());
    ASSERT_TRUE(tmux.WaitFor("Add VPN connection")) << tmux.Pane();
    for (const std::string name : {"tui1", "tui2"}) {
        ASSERT_TRUE(tmux.FocusOn("Add VPN connection")) << tmux.Pane();
        tmux.Keys("Enter");
        ASSERT_TRUE(tmux.WaitFor("Add VPN   [F2] Cancel   [F3] Save")) << tmux.Pane();
        // Each key once its screen shows, as a person reads before typing.
        tmux.Keys("Down");
        ASSERT_TRUE(tmux.WaitFor(">   Connection Name  [")) << tmux.Pane();
        tmux.Keys("Enter");
        ASSERT_TRUE(tmux.WaitFor("Connection Name  [_]")) << tmux.Pane();
        tmux.Keys("-l " + name);
        ASSERT_TRUE(tmux.WaitFor("Connection Name  [" + name + "_]")) << tmux.Pane();
        tmux.Keys("Escape");
        tmux.Keys("Down");
        ASSERT_TRUE(tmux.WaitFor(">   Gateway Address  [")) << tmux.Pane();
        tmux.Keys("Enter");
        tmux.Keys("-l 198.18.1.1");
        ASSERT_TRUE(tmux.WaitFor("Gateway Address  [198.18.1.1_]")) << tmux.Pane();
        tmux.Keys("Escape");
        ASSERT_TRUE(tmux.WaitFor("Connection Name  [" + name + "]")) << tmux.Pane();
        tmux.Keys("F3");
        // A new profile is the selected one: its row carries the mark.
        ASSERT_TRUE(tmux.WaitFor("\u2713 " + name + "  (i)")) << tmux.Pane();
        ASSERT_TRUE(tmux.WaitFor("PelkClient   [F3] \u2699 Settings")) << tmux.Pane();
    }
    EXPECT_TRUE(tmux.WaitFor("VPN  Disconnected  [OFF]")) << tmux.Pane();
    EXPECT_TRUE(tmux.WaitFor("      tui1  (i)")) << tmux.Pane();
    // The new profile is the selected one; the person selects the first.
    const std::string defaults =
        state + "/containers/PelkClient/Library/Preferences/user_defaults.json";
    EXPECT_TRUE(WaitUntil([&] {
        return ReadFile(defaults).find("\"lastSelected\": \"1\"") != std::string::npos;
    })) << ReadFile(defaults);
    ASSERT_TRUE(tmux.FocusOn("  tui1  (i)")) << tmux.Pane();
    // The screen takes no tap for a moment after a form closed: tap again
    // until the selection moved.
    EXPECT_TRUE(WaitUntil([&] {
        tmux.Keys("Enter");
        return ReadFile(defaults).find("\"lastSelected\": \"0\"") != std::string::npos;
    })) << ReadFile(defaults);
    // The mark moved with the selection.
    EXPECT_TRUE(tmux.WaitFor(">   \u2713 tui1  (i)")) << tmux.Pane();
    EXPECT_TRUE(tmux.WaitFor("      tui2  (i)")) << tmux.Pane();
    EXPECT_EQ(tmux.Pane().find("\u2713 tui2"), std::string::npos) << tmux.Pane();

    // The language, from the settings.
    tmux.Keys("F3");
    ASSERT_TRUE(tmux.WaitFor("Fault Report")) << tmux.Pane();
    tmux.Keys("Enter");
    ASSERT_TRUE(tmux.WaitFor("[Esc] < Back   Language")) << tmux.Pane();
    tmux.Keys("Enter");
    tmux.Keys("Escape");
    ASSERT_TRUE(tmux.WaitFor("设置")) << tmux.Pane();
    tmux.Keys("Escape");
    EXPECT_TRUE(tmux.WaitFor("添加VPN连接")) << tmux.Pane();
    EXPECT_TRUE(tmux.WaitFor("\u2713 tui1  (i)")) << tmux.Pane();
    EXPECT_TRUE(tmux.WaitFor("      tui2  (i)")) << tmux.Pane();
    tmux.Keys("F10");
    EXPECT_TRUE(tmux.WaitGone()) << tmux.Pane();
}

}  // namespace
