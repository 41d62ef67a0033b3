// The app's library against a socket where the service's would be, served
// by a process of another user: it learns who listens before it sends a
// byte, and the app hears why the service cannot be reached.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "ios_layer/network_extension/tests/app_side.h"
#include "ios_layer/network_extension/tests/service_harness.h"

namespace pelk::ios::test {
namespace {

constexpr uid_t kNobody = 65534;

// A process of uid listening at <dir>/pelkvpnd.sock, as someone who put a
// socket in the service's place would. It tells the test how many bytes its
// first peer sent before going away.
class ForeignListener {
public:
    ForeignListener(const std::string &dir, uid_t uid) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        report_.reset(fds[0]);
        ne::UniqueFd to_test(fds[1]);
        pid_ = ::fork();
        if (pid_ == 0) {
            report_.reset();
            serve(dir, uid, to_test.get());
        }
    }
    ~ForeignListener() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // True once the socket listens.
    bool ready() {
        char byte = 0;
        return read_report(&byte, sizeof byte) && byte == 'r';
    }
    // The bytes the first peer sent; nullopt when no report came.
    std::optional<uint64_t> bytes_heard() {
        uint64_t count = 0;
        if (!read_report(&count, sizeof count)) {
            return std::nullopt;
        }
        return count;
    }

private:
    // In the child: only calls that are safe after a fork.
    [[noreturn]] static void serve(const std::string &dir, uid_t uid, int to_test) {
        // The folder is reached as root, the socket made as uid.
        if (::chdir(dir.c_str()) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            ::_exit(1);
        }
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, ne::kServiceSocketName);
        if (listener < 0 ||
            ::bind(listener, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(listener, 4) != 0 || ::write(to_test, "r", 1) != 1) {
            ::_exit(1);
        }
        const int bound = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kEventBound).count());
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, bound) != 1) {
            ::_exit(1);
        }
        const int peer = ::accept(listener, nullptr, nullptr);
        p = pollfd{peer, POLLIN, 0};
        if (peer < 0 || ::poll(&p, 1, bound) != 1) {
            ::_exit(1);
        }
        // The first read: the app's hello when it talks, the end when not.
        char buf[4096];
        const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
        const uint64_t count = n > 0 ? static_cast<uint64_t>(n) : 0;
        ::_exit(::write(to_test, &count, sizeof count) == sizeof count ? 0 : 1);
    }

    bool read_report(void *out, size_t size) {
        pollfd p{report_.get(), POLLIN, 0};
        const int bound = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kEventBound).count());
        return report_ && ::poll(&p, 1, bound) == 1 &&
               ::read(report_.get(), out, size) == static_cast<ssize_t>(size);
    }

    pid_t pid_ = -1;
    ne::UniqueFd report_;
};

class ServicePeer : public AppSideTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "listening as another user needs root";
        }
    }

    TempDir tmp_;
};

TEST_F(ServicePeer, ASocketServedByAnotherUserHearsNothingAndTheAppIsToldWhy) {
    struct Case {
        const char *name;
        uid_t listener;
        // Empty: the app talks to it (root is the service's user).
        std::string refused;
    };
    const std::vector<Case> cases = {
        {"another user", kNobody, "is served by uid 65534, not by root"},
        {"root", 0, ""},
    };
    for (const Case &c : cases) {
        const std::string dir = tmp_.file(std::string("run-") + std::to_string(c.listener));
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << c.name;
        ASSERT_EQ(::chown(dir.c_str(), c.listener, c.listener), 0) << c.name;
        ScopedEnv env("PELK_RUNTIME_DIR", dir);
        ne::ServiceClient::shared().disconnect();
        ForeignListener listener(dir, c.listener);
        ASSERT_TRUE(listener.ready()) << c.name;

        LogLines log;
        const Loaded loaded = load_all();
        ASSERT_TRUE(loaded.error) << c.name;
        EXPECT_TRUE(loaded.error->service_unreachable())
            << c.name << ": " << describe(*loaded.error);
        EXPECT_TRUE(loaded.error->is(NEVPNError::kConfigurationReadWriteFailed)) << c.name;
        const std::optional<uint64_t> heard = listener.bytes_heard();
        ASSERT_TRUE(heard) << c.name;
        if (c.refused.empty()) {
            // The service's socket in the test is root's: its hello went out.
            EXPECT_GT(*heard, 0u) << c.name;
            EXPECT_EQ(loaded.error->localized_description, "the VPN service cannot be reached")
                << c.name;
            continue;
        }
        EXPECT_EQ(*heard, 0u) << c.name;
        EXPECT_EQ(loaded.error->localized_description,
                  "the VPN service cannot be reached: its socket " + dir + "/" +
                      ne::kServiceSocketName + " " + c.refused)
            << c.name;
        EXPECT_TRUE(log.wait_for("VPN service: " + dir + "/" + ne::kServiceSocketName +
                                 " is served by uid 65534, neither root nor uid 0: nothing sent"))
            << c.name << "\n"
            << log.all();
    }
}

}  // namespace
}  // namespace pelk::ios::test
