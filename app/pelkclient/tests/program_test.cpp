// The program itself, run as a user runs it: a passing script and its exit
// status, the files a run leaves (console.log, the log file, the user
// defaults, all private), a failing wait that names its text and prints the
// screen, bad scripts refused with their line, and the clear refusals of a
// missing resource folder, of a missing terminal and of unknown arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
