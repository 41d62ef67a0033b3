// The fixture and script pieces the app's end-to-end suites share:
// pelkclient --script in the client's namespace of a World, its output in a
// file of its own that the tests wait on and read back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_env.h"

namespace pelk::e2e {

// A script's run ends well within this; a login with its waits takes
// seconds.
inline constexpr std::chrono::seconds kScriptBound{240};
// Every route through the tunnel (route mode 2): the tunnel-up the app then
// reports with the connected notice.
inline constexpr const char *kAllRoutes = R"("route_mode": 2)";

// The number of steps (lines) of a script.
int StepsIn(const std::string &script);
// The app's trace line of step n, a verb.
std::string Line(int n, const char *verb);
// Every file under folder, by path.
std::vector<std::string> FilesUnder(const std::string &folder);

// The new-profile form, filled and saved. The wait is for the main screen's
// state: the profile's name shows on the form itself before the save ends.
// tunnelMode: the localisation key of the tunnel mode to pick; empty keeps
// the form's default.
std::string AddProfile(const std::string &name, const std::string &port = "4433",
                       const std::string &tunnelMode = "");
// A new profile switched on, its login form filled in (not yet tapped).
std::string UpToTheFilledLoginForm(const std::string &profile, const std::string &tunnelMode = "");
// ... and then logged in, the tunnel up.
std::string UpToConnected(const std::string &profile, const std::string &tunnelMode = "");

class AppFixture : public ::testing::Test {
protected:
    // extra_tunnel: the gateway's tunnel members the world is made with.
    explicit AppFixture(std::string extra_tunnel = "") : extra_tunnel_(std::move(extra_tunnel)) {}

    void SetUp() override;
    void TearDown() override;

    // Starts pelkclient with the script text; its output goes to a file of
    // its own. env: more NAME=value pairs for the app (LC_ALL, say), each in place of
    // the one of its name.
    void StartApp(const std::string &name, const std::string &script,
                  const std::vector<std::string> &env = {});
    // Waits for the running script to its end; its output.
    std::string Finish();
    // Runs the app through the script to its end; its output.
    std::string RunApp(const std::string &name, const std::string &script,
                       const std::vector<std::string> &env = {});
    // Waits until the running app's output shows text.
    bool AppPrinted(const std::string &text);
    bool Ping();
    // What the extension wrote to its log files.
    std::string ExtensionLog();

    std::unique_ptr<World> world_;
    std::unique_ptr<Child> app_;
    std::string output_;

private:
    std::string extra_tunnel_;
    std::string name_;
};

}  // namespace pelk::e2e
