// The profile steps against the real VPN service: pelkvpnd runs as a child
// in a network namespace of its own (it starts no tunnel here, and the
// fresh namespace keeps the host's interfaces out of reach anyway), with
// the test's state folder; the manager talks to it through the framework.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/services/tests/app_keychain_fixture.h"
#include "app/services/vpn_manager.h"
#include "ios_layer/network_extension/service_client.h"
#include "ios_layer/network_extension/tunnel_provider_manager.h"
#include "ios_layer/network_extension/unix_socket.h"

namespace pelk::app::test {
namespace {

using ManagerPtr = std::shared_ptr<ios::NETunnelProviderManager>;

constexpr std::chrono::seconds kEventBound{60};

class VpndProcess {
public:
    // Starts pelkvpnd and waits until its socket answers; why on failure.
    bool start(const std::string &state, const std::string &runtime, std::string *why) {
        std::vector<std::string> args = {PELK_VPND_PATH, "--runtime-dir", runtime, "--provider",
                                         "/bin/false",   "--dns",         "none"};
        std::vector<std::string> env = {"PELK_HOME=" + state, "PELK_RUNTIME_DIR=" + runtime,
                                        "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char *v = getenv(keep)) {
                env.push_back(std::string(keep) + "=" + v);
            }
        }
        std::vector<char *> argv;
        std::vector<char *> envp;
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        for (std::string &e : env) {
            envp.push_back(e.data());
        }
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            if (unshare(CLONE_NEWNET) != 0) {
                _exit(120);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(121);
        }
        if (pid_ < 0) {
            *why = "fork failed";
            return false;
        }
        const std::string socket = runtime + "/" + ios::ne::kServiceSocketName;
        const auto deadline = std::chrono::steady_clock::now() + kEventBound;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                *why = "pelkvpnd ended at start, status " + std::to_string(status);
                return false;
            }
            if (ios::ne::connect_unix(socket).valid()) {
                return true;
            }
            // The service announces nothing: its socket answering is the sign.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        *why = "pelkvpnd did not come up";
        return false;
    }

    // SIGTERM and the exit status (-1 when it had to be killed).
    int stop() {
        if (pid_ <= 0) {
            return -1;
        }
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kEventBound;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    ~VpndProcess() { stop(); }

private:
    pid_t pid_ = -1;
};

std::vector<ManagerPtr> loadAll() {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::vector<ManagerPtr>> result;
    ios::NETunnelProviderManager::load_all_from_preferences(
        [&](std::vector<ManagerPtr> list, std::optional<ios::NEError> error) {
            EXPECT_FALSE(error) << ios::describe(*error);
            std::lock_guard<std::mutex> lock(mu);
            result = std::move(list);
            cv.notify_all();
        });
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, kEventBound, [&] { return result.has_value(); }));
    return result.value_or(std::vector<ManagerPtr>{});
}

ConnectionConfiguration profile(const std::string &name, const std::string &server) {
    ConnectionConfiguration c;
    c.setConnectionName(name);
    c.setConnectionType(std::string("SSL"));
    c.setServerAddress(server);
    c.setServerPort(std::string("443"));
    return c;
}

class ProfileVpndTest : public AppKeychainTest {
public:
    void SetUp() override {
        AppKeychainTest::SetUp();
        if (geteuid() != 0) {
            GTEST_SKIP() << "the service runs in a network namespace of its own: needs root";
        }
        runtime_ = home_.file("run");
        setenv("PELK_RUNTIME_DIR", runtime_.c_str(), 1);
        std::string why;
        ASSERT_TRUE(vpnd_.start(home_.path(), runtime_, &why)) << why;
    }

    void TearDown() override {
        ios::ne::ServiceClient::shared().disconnect();
        EXPECT_EQ(vpnd_.stop(), 0);
        unsetenv("PELK_RUNTIME_DIR");
        AppKeychainTest::TearDown();
    }

    std::string runtime_;
    VpndProcess vpnd_;
};

TEST_F(ProfileVpndTest, ProfilesLiveInTheServicesConfigurations) {
    auto manager = VPNManager::shareInstance();
    const ConnectionConfiguration lab = profile("lab", "198.18.20.1");
    ASSERT_EQ(manager->saveConnectionConfiguration(&lab), kSaveSucceeded);
    const ConnectionConfiguration office = profile("office", "198.18.20.2");
    ASSERT_EQ(manager->saveConnectionConfiguration(&office), kSaveSucceeded);
    EXPECT_EQ(manager->saveConnectionConfiguration(&office), kSaveNameTaken);

    // Named like the profile, naming its gateway and, as user name, the
    // profile; the last saved is the one enabled.
    std::vector<ManagerPtr> all = loadAll();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->localized_description(), "lab");
    EXPECT_EQ(all[1]->localized_description(), "office");
    EXPECT_EQ(all[1]->protocol_configuration()->server_address, "198.18.20.2");
    EXPECT_EQ(all[1]->protocol_configuration()->username, "office");
    EXPECT_FALSE(all[0]->is_enabled());
    EXPECT_TRUE(all[1]->is_enabled());

    // An edit keeps the user name and makes its configuration the enabled one.
    ASSERT_TRUE(manager->modifyConnectionConfiguration(profile("lab", "198.18.21.1")));
    all = loadAll();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->protocol_configuration()->server_address, "198.18.21.1");
    EXPECT_EQ(all[0]->protocol_configuration()->username, "lab");
    EXPECT_TRUE(all[0]->is_enabled());
    EXPECT_FALSE(all[1]->is_enabled());

    ASSERT_TRUE(manager->deleteConnectionConfigurationByConnectionName("lab"));
    all = loadAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->localized_description(), "office");
    const auto profiles = manager->getAllConnnectionConfigurations();
    ASSERT_TRUE(profiles);
    ASSERT_EQ(profiles->size(), 1u);
    EXPECT_EQ(profiles->front(), office);
}

}  // namespace
}  // namespace pelk::app::test
