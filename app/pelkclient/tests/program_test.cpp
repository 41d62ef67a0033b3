// The program itself, run as a user runs it: a passing script and its exit
// status, the files a run leaves (console.log, the log file, the user
// defaults, all private), a failing wait that names its text and prints the
// screen, bad scripts refused with their line, and the clear refusals of a
// missing resource folder, of a missing terminal and of unknown arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/tests/support/shell.h"
#include "platform/tests/support/temp_dir.h"

namespace {

class Program : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(home_.path().empty()); }

    std::string write(const std::string &name, const std::string &text) {
        const std::string path = home_.path() + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    // pelkclient with its own state folder; stdin from /dev/null.
    pelk_test::CommandResult run(const std::string &args, const std::string &env = "") {
        return pelk_test::RunCommand("env -u PELK_RESOURCES PELK_HOME=" + home_.path() + "/state " +
                                     env + " " + PELK_CLIENT_PATH + " " + args + " </dev/null");
    }

    std::string read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static unsigned mode(const std::string &path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
    }

    std::string state() const { return home_.path() + "/state"; }

    pelk_test::TempDir home_{"pelk-client-program"};
};

TEST_F(Program, APassingScriptExitsZeroAndLeavesPrivateFiles) {
    ::mkdir(state().c_str(), 0700);
    const std::string script =
        write("s", "# the first screen\ndump\nexpect-not Nowhere\nbackground\nexpect-badge 0\n");
    const pelk_test::CommandResult r = run("--script " + script);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("> line 2: dump\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("> line 5: expect-badge 0\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("script passed\n"), std::string::npos) << r.output;

    const std::string console = state() + "/containers/PelkClient/console.log";
    EXPECT_NE(read(console).find("requestAuthorizationWithOptions success"), std::string::npos)
        << read(console);
    EXPECT_EQ(mode(console), 0600u);
    const std::string log =
        state() + "/PelkClient/Documents/PelkClient/log/PelkClient_PelkClientUI.log";
    EXPECT_NE(read(log).find("setLogLevel : 3"), std::string::npos) << read(log);
    EXPECT_EQ(mode(log), 0600u);
    const std::string defaults =
        state() + "/containers/PelkClient/Library/Preferences/user_defaults.json";
    EXPECT_NE(read(defaults).find("\"NotFirstTimeInstall\""), std::string::npos) << read(defaults);
    EXPECT_NE(read(defaults).find("\"appLanguage\""), std::string::npos);
    // Nothing the app made is readable by others.
    for (const auto &e : std::filesystem::recursive_directory_iterator(state())) {
        EXPECT_EQ(mode(e.path()) & 077, 0u) << e.path();
    }
}

TEST_F(Program, AFailingWaitNamesItsTextAndPrintsTheScreen) {
    const std::string script = write("s", "dump\nwait-for \"Not there\" 0.3\ndump\n");
    const pelk_test::CommandResult r = run("--script " + script);
    EXPECT_EQ(r.status, 1) << r.output;
    const std::string failure =
        "line 2: wait-for \"Not there\" 0.3: \"Not there\" did not show within 0.3 s";
    EXPECT_NE(r.output.find("FAILED " + failure + "\n  "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("pelkclient: " + failure + "\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("> line 3"), std::string::npos) << r.output;
}

TEST_F(Program, RefusalsAreClearAndCarryTheirStatus) {
    struct Case {
        const char *name;
        std::string args;
        std::string env;
        int status;
        std::string message;
    };
    const std::string verb = write("verb", "dump\n\nclick OK\n");
    const std::string key = write("key", "tap @UI_NO_SUCH_KEY\n");
    const std::vector<Case> cases = {
        {"unknown verb", "--script " + verb, "", 2,
         "pelkclient: " + verb + ":3: unknown verb \"click\"\n"},
        {"unknown key", "--script " + key, "", 2,
         "pelkclient: " + key + ":1: unknown text key @UI_NO_SUCH_KEY\n"},
        {"missing script", "--script " + home_.path() + "/none", "", 2,
         "pelkclient: " + home_.path() + "/none: No such file or directory\n"},
        {"a folder as script", "--script " + home_.path(), "", 2,
         "pelkclient: " + home_.path() + ": not a regular file\n"},
        {"no terminal", "", "", 2,
         "pelkclient: standard input and output are no terminal; run it in a terminal, or act "
         "it out with --script FILE\n"},
        {"no resources", "--script " + verb, "PELK_RESOURCES=/nonexistent/res", 3,
         "pelkclient: no resource folder at /nonexistent/res (set PELK_RESOURCES to the app's "
         "resources)\n"},
        {"unknown argument", "--verbose", "", 2, "pelkclient: unknown argument \"--verbose\"\n"},
        {"script twice", "--script a --script=b", "", 2, "pelkclient: --script is given twice\n"},
        {"script without file", "--script", "", 2, "pelkclient: --script needs a file\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const pelk_test::CommandResult r = run(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_EQ(r.output.rfind(c.message, 0), 0u) << r.output;
    }
    // Nothing was started for any of them.
    EXPECT_FALSE(std::filesystem::exists(state()));
    const pelk_test::CommandResult help = run("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output.rfind("usage: pelkclient", 0), 0u) << help.output;
}

// A state folder this user cannot enter is named with the folder at fault
// and the system's cause, not taken for a missing one.
TEST_F(Program, AStateFolderThatCannotBeEnteredIsNamedWithItsCause) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a folder of another user needs root to make";
    }
    const std::string locked = home_.path() + "/locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
    ASSERT_EQ(::chown(locked.c_str(), 65534, 65534), 0);
    const std::string script = write("dump", "dump\n");
    // Root without the capabilities that pass every folder's permissions
    // meets the folder as any user but its owner does.
    const pelk_test::CommandResult r =
        pelk_test::RunCommand("env -u PELK_RESOURCES PELK_HOME=" + locked +
                              " /usr/bin/setpriv --bounding-set=-dac_override,-dac_read_search " +
                              PELK_CLIENT_PATH + " --script " + script + " </dev/null");
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_EQ(r.output, "pelkclient: the state folder " + locked +
                            " cannot be used: cannot make or reach " + locked +
                            "/containers: Permission denied (set PELK_HOME to a folder of this "
                            "user's own)\n");
}

// A second pelkclient on the state folder of a running one is refused with
// the first one's process id, and starts once the first has gone.
// SIGTERM, SIGHUP and SIGINT end the app as F10 does: its end runs (the
// log says so) and its status tells the signal, as a shell reports it.
TEST_F(Program, AQuitSignalEndsTheAppThroughItsOwnEnd) {
    const std::string hold = write("hold", "wait-for \"Not there\" 120\n");
    for (const char *signal : {"TERM", "HUP", "INT"}) {
        SCOPED_TRACE(signal);
        const std::string out = home_.path() + "/" + signal + ".out";
        const pelk_test::CommandResult r = pelk_test::RunCommand(
            "env -u PELK_RESOURCES PELK_HOME=" + state() + " " + std::string(PELK_CLIENT_PATH) +
            " --script " + hold + " </dev/null >" + out + " 2>&1 & app=$!; " +
            "for i in $(seq 600); do grep -q '> line 1' " + out + " && break; sleep 0.1; done; " +
            "kill -" + signal + " $app; wait $app; echo \"status=$?\"");
        const int number = std::string(signal) == "TERM"  ? 15
                           : std::string(signal) == "HUP" ? 1
                                                          : 2;
        EXPECT_NE(r.output.find("status=" + std::to_string(128 + number) + "\n"), std::string::npos)
            << r.output << read(out);
        const std::string log =
            state() + "/PelkClient/Documents/PelkClient/log/PelkClient_PelkClientUI.log";
        EXPECT_NE(read(log).find("ending on signal " + std::to_string(number)), std::string::npos)
            << read(log);
    }
}

TEST_F(Program, ASecondAppOnTheSameStateFolderIsRefused) {
    const std::string hold = write("hold", "wait-for \"Not there\" 120\n");
    const std::string quick = write("quick", "dump\n");
    const std::string first_out = home_.path() + "/first.out";
    const std::string env =
        "env -u PELK_RESOURCES PELK_HOME=" + state() + " " + std::string(PELK_CLIENT_PATH);
    // The first app runs its wait in the background; the second starts once
    // the first has begun its script (its claim is made before that).
    const pelk_test::CommandResult r = pelk_test::RunCommand(
        env + " --script " + hold + " </dev/null >" + first_out + " 2>&1 & first=$!; " +
        "for i in $(seq 600); do grep -q '> line 1' " + first_out + " && break; sleep 0.1; done; " +
        env + " --script " + quick +
        " </dev/null; echo \"second=$? first=$first\"; kill $first; wait $first");
    const size_t at = r.output.find("second=");
    ASSERT_NE(at, std::string::npos) << r.output;
    const std::string pid = r.output.substr(r.output.find("first=", at) + 6);
    EXPECT_NE(r.output.find("second=4 "), std::string::npos) << r.output;
    EXPECT_EQ(r.output.rfind("pelkclient: another pelkclient (process " +
                                 pid.substr(0, pid.find_first_not_of("0123456789")) +
                                 ") runs on the state folder " + state() +
                                 "; use that one, or quit it first\n",
                             0),
              0u)
        << r.output;
    EXPECT_EQ(r.output.find("> line 1: dump"), std::string::npos) << r.output;
    EXPECT_NE(read(first_out).find("> line 1: wait-for"), std::string::npos) << read(first_out);

    const pelk_test::CommandResult after = run("--script " + quick);
    EXPECT_EQ(after.status, 0) << after.output;
    EXPECT_NE(after.output.find("script passed"), std::string::npos) << after.output;
}

}  // namespace
