#include "tests/e2e/e2e_app_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace pelk::e2e {

int StepsIn(const std::string &script) {
    return static_cast<int>(std::count(script.begin(), script.end(), '\n'));
}

std::string Line(int n, const char *verb) {
    return "> line " + std::to_string(n) + ": " + verb;
}

std::vector<std::string> FilesUnder(const std::string &folder) {
    std::vector<std::string> files;
    for (const auto &e : std::filesystem::recursive_directory_iterator(folder)) {
        if (e.is_regular_file()) {
            files.push_back(e.path().string());
        }
    }
    return files;
}

std::string AddProfile(const std::string &name, const std::string &port,
                       const std::string &tunnelMode) {
    const std::string mode = tunnelMode.empty() ? std::string()
                                                : "tap @UI_PROFILEINFO_LABEL_TUNNELMODE\n"
                                                  "tap @" +
                                                      tunnelMode + "\nback\n";
    return "tap @UI_STATES_ADDVPNCONFIG\n"
           "type \"Connection Name\" " +
           name +
           "\n"
           "type \"Gateway Address\" " +
           std::string(kGatewayTls) +
           "\n"
           "type Port " +
           port + "\n" + mode +
           "tap Save\n"
           "wait-for @UI_STATES_DISCONNECTED 30\n"
           "wait-for " +
           name + " 30\n";
}

std::string UpToTheFilledLoginForm(const std::string &profile, const std::string &tunnelMode) {
    return AddProfile(profile, "4433", tunnelMode) +
           "pause 1\n"
           "toggle @UI_STATES\n"
           "wait-for @UI_LOGIN 60\n"
           "type @UI_LOGINKEY_LABEL_USERNAME e2e\n"
           "type @UI_LOGINKEY_LABEL_PASSWORD E2e-pass1\n";
}

std::string UpToConnected(const std::string &profile, const std::string &tunnelMode) {
    return UpToTheFilledLoginForm(profile, tunnelMode) +
           "tap @UI_LOGIN\n"
           "wait-for @UI_STATES_CONNECTED 60\n";
}

void AppFixture::SetUp() {
    const std::string unavailable = World::Unavailable();
    if (!unavailable.empty()) {
        GTEST_SKIP() << unavailable;
    }
    if (::access(PELK_CLIENT_PATH, X_OK) != 0) {
        GTEST_SKIP() << PELK_CLIENT_PATH << " is missing: build target pelkclient";
    }
    std::string why;
    world_ = World::Create(&why, extra_tunnel_);
    ASSERT_TRUE(world_) << why;
}

void AppFixture::TearDown() {
    if (HasFailure() && world_) {
        std::printf("---- pelkvpnd ----\n%s\n---- gateway ----\n%s\n",
                    world_->ReadFile(world_->folder() + "/pelkvpnd.out").c_str(),
                    world_->ReadFile(world_->folder() + "/gateway.log").c_str());
    }
    app_.reset();
    world_.reset();
}

void AppFixture::StartApp(const std::string &name, const std::string &script,
                          const std::vector<std::string> &env) {
    const std::string file = world_->folder() + "/" + name + ".pelk";
    std::ofstream(file) << script;
    name_ = name;
    output_ = world_->folder() + "/" + name + ".out";
    std::string why;
    std::vector<std::string> environment = {
        "PELK_HOME=" + world_->home(), "PELK_RUNTIME_DIR=" + world_->runtime(), "LC_ALL=C.UTF-8"};
    for (const std::string &pair : env) {
        // A pair given replaces the one of the same name.
        const std::string name = pair.substr(0, pair.find('=') + 1);
        std::erase_if(environment, [&](const std::string &e) { return e.starts_with(name); });
        environment.push_back(pair);
    }
    app_ = Child::Start(
        {world_->client_ns(), {PELK_CLIENT_PATH, "--script", file}, environment, output_, "", ""},
        &why);
    ASSERT_TRUE(app_) << why;
}

// The ended app stays in app_ (its process reaped): a test may look at
// whether one ran.
std::string AppFixture::Finish() {
    if (!app_) {
        return {};
    }
    const int status = app_->Wait(kScriptBound);
    const std::string out = world_->ReadFile(output_);
    EXPECT_EQ(status, 0) << name_ << ":\n" << out;
    return out;
}

std::string AppFixture::RunApp(const std::string &name, const std::string &script,
                               const std::vector<std::string> &env) {
    StartApp(name, script, env);
    return Finish();
}

bool AppFixture::AppPrinted(const std::string &text) {
    const auto deadline = std::chrono::steady_clock::now() + kEventBound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Contains(world_->ReadFile(output_), text)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool AppFixture::Ping() {
    return world_
               ->Exec(world_->client_ns(),
                      {"/usr/bin/ping", "-c", "2", "-W", "5", std::string(kHostBehind)})
               .status == 0;
}

std::string AppFixture::ExtensionLog() {
    std::string text;
    for (const std::string &f : FilesUnder(world_->home())) {
        if (Contains(f, "PelkClient_PelkClientCS.log")) {
            text += world_->ReadFile(f);
        }
    }
    return text;
}

}  // namespace pelk::e2e
