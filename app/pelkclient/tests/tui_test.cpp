// pelkclient in a real terminal: it runs in a tmux session of its own with
// a state folder of its own; keys go in with send-keys and what shows comes
// back with capture-pane, as a person would see it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/tests/support/shell.h"
#include "platform/tests/support/temp_dir.h"

namespace {

constexpr std::chrono::seconds kBound{30};

std::string Shell(const std::string &command) {
    return pelk_test::RunCommand(command).output;
}

class Tmux {
public:
    // The app as the pane's program, or typed into an interactive shell
    // (where job control can stop and continue it).
    enum class Start { kProgram, kInShell };

    Tmux(const std::string &home, int width, int height, Start start = Start::kProgram)
        : name_("pelk-app-" + std::to_string(getpid())) {
        socket_ = "-L " + name_;
        const std::string command =
            "env -u PELK_RESOURCES -u LANGUAGE -u LANG -u LC_MESSAGES LC_ALL=C.UTF-8 PELK_HOME=" +
            home + " " + PELK_CLIENT_PATH;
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
    tmux.Keys("F10");
    EXPECT_TRUE(tmux.WaitGone()) << tmux.Pane();
}

TEST_F(Tui, APersonChangesTheLanguage) {
    {
        Tmux tmux(home_.path(), 100, 40);
        ASSERT_TRUE(tmux.WaitFor("PelkClient   [F3] Settings")) << tmux.Pane();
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
        tmux.Keys("Escape");
        EXPECT_TRUE(tmux.WaitFor("添加VPN连接")) << tmux.Pane();
        tmux.Keys("F10");
        EXPECT_TRUE(tmux.WaitGone()) << tmux.Pane();
    }

    // The choice outlives the run.
    Tmux again(home_.path(), 100, 40);
    EXPECT_TRUE(again.WaitFor("添加VPN连接")) << again.Pane();
    again.Keys("F10");
    EXPECT_TRUE(again.WaitGone()) << again.Pane();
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

}  // namespace
