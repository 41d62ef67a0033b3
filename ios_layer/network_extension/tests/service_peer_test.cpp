// The app's library against a socket where the service's would be, served
// by a process of another user: it learns who listens before it sends a
// byte, and the app hears why the service cannot be reached. And against a
// service end the test plays: only a request that never reached a service
// counts as "service unreachable", whatever a service's answer says.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "ios_layer/network_extension/tests/app_side.h"
#include "ios_layer/network_extension/tests/service_harness.h"
#include "ios_layer/network_extension/wire.h"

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

// The listening end at <dir>/pelkvpnd.sock of a service the test plays, and
// the thread that serves it: woken and joined when the end is destroyed. Its
// owner declares it last, so that the thread ends before what it uses.
class ServiceEnd {
public:
    explicit ServiceEnd(const std::string &dir) {
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = dir + "/" + ne::kServiceSocketName;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        int wake[2];
        if (!listener_ || path.size() >= sizeof addr.sun_path ||
            ::bind(listener_.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(listener_.get(), 4) != 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
            return;
        }
        wake_read_.reset(wake[0]);
        wake_write_.reset(wake[1]);
    }
    ~ServiceEnd() {
        if (thread_.joinable()) {
            (void)!::write(wake_write_.get(), "x", 1);
            thread_.join();
        }
    }
    ServiceEnd(const ServiceEnd &) = delete;
    ServiceEnd &operator=(const ServiceEnd &) = delete;

    // Runs serve on the thread; nothing when the end could not be made.
    template <typename Serve>
    void start(Serve serve) {
        if (wake_write_) {
            thread_ = std::thread(std::move(serve));
        }
    }
    bool ready() const { return thread_.joinable(); }
    // Readable when the end is being destroyed: the thread then returns.
    int wake() const { return wake_read_.get(); }
    int listener() const { return listener_.get(); }

private:
    ne::UniqueFd listener_;
    ne::UniqueFd wake_read_;
    ne::UniqueFd wake_write_;
    std::thread thread_;
};

// A service end at <dir>/pelkvpnd.sock, served by a thread of the test: a
// save gets a new identifier, every other request the error given. Gone
// (listener and peers closed) when destroyed.
class AnsweringService {
public:
    AnsweringService(const std::string &dir, NEError answer)
        : answer_(std::move(answer)), end_(dir) {
        end_.start([this] { serve(); });
    }
    bool ready() const { return end_.ready(); }

private:
    void serve() {
        std::map<int, std::pair<ne::UniqueFd, ne::FrameReader>> peers;
        for (;;) {
            std::vector<pollfd> fds{{end_.wake(), POLLIN, 0}, {end_.listener(), POLLIN, 0}};
            for (const auto &[fd, peer] : peers) {
                fds.push_back({fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0 || fds[0].revents != 0) {
                return;
            }
            if (fds[1].revents & POLLIN) {
                ne::UniqueFd peer(::accept4(end_.listener(), nullptr, nullptr, SOCK_CLOEXEC));
                if (peer) {
                    const int fd = peer.get();
                    peers.emplace(fd, std::make_pair(std::move(peer), ne::FrameReader()));
                }
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents != 0 && !answer(peers.at(fds[i].fd))) {
                    peers.erase(fds[i].fd);
                }
            }
        }
    }

    // Reads what the peer sent and answers each whole request; false when
    // the peer is gone.
    bool answer(std::pair<ne::UniqueFd, ne::FrameReader> &peer) {
        uint8_t buf[4096];
        const ssize_t n = ::recv(peer.first.get(), buf, sizeof buf, 0);
        if (n <= 0) {
            return false;
        }
        peer.second.append(buf, static_cast<size_t>(n));
        ne::Frame request;
        while (peer.second.next(request) == ne::FrameReader::Status::kFrame) {
            ne::Frame reply;
            reply.type = ne::MessageType::kResult;
            reply.id = request.id;
            if (request.type == ne::MessageType::kSave) {
                reply.body = {{"identifier", "0A1B2C3D-0000-4000-8000-00000000000" +
                                                 std::to_string(++saves_ % 10)},
                              {"generation", 1}};
            } else if (request.type != ne::MessageType::kHello) {
                reply.body = {{"error", ne::error_to_json(answer_)}};
            }
            const std::optional<std::vector<uint8_t>> bytes = ne::encode_frame(reply);
            if (!bytes || ::send(peer.first.get(), bytes->data(), bytes->size(), MSG_NOSIGNAL) !=
                              static_cast<ssize_t>(bytes->size())) {
                return false;
            }
        }
        return true;
    }

    NEError answer_;
    int saves_ = 0;
    ServiceEnd end_;
};

// A service end at <dir>/pelkvpnd.sock that refuses every connection as
// soon as it takes it, as pelkvpnd does for a user it does not serve: its
// refusal, and the end.
class RefusingService {
public:
    explicit RefusingService(const std::string &dir) : end_(dir) {
        end_.start([this] {
            for (;;) {
                pollfd fds[2] = {{end_.wake(), POLLIN, 0}, {end_.listener(), POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0 || fds[0].revents != 0) {
                    return;
                }
                ne::UniqueFd peer(::accept4(end_.listener(), nullptr, nullptr, SOCK_CLOEXEC));
                const std::vector<uint8_t> refusal = ne::refusal_frame();
                (void)!::send(peer.get(), refusal.data(), refusal.size(), MSG_NOSIGNAL);
            }
        });
    }
    bool ready() const { return end_.ready(); }

private:
    ServiceEnd end_;
};

// Runs task on a thread of its own that has given up the capabilities that
// let root pass any folder's permissions: there the folders of another
// user stop this process as they stop any user but their owner.
template <typename Task>
void without_folder_override(Task task) {
    std::thread([&task] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        task();
    }).join();
}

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

// A service that runs but does not serve this user: its socket lies in a
// folder this user cannot enter, or it ends the connection at once. The
// app is told that the service refuses this user and what to do about it,
// not that none runs.
TEST_F(ServicePeer, AServiceThatRefusesThisUserIsToldAsARefusalWithWhatToDo) {
    struct Case {
        const char *name;
        uid_t folder_owner;
        bool hangs_up;
        std::string why;
    };
    // The folder lets this user in; the socket in it does not.
    const std::vector<Case> cases = {
        {"its socket is out of this user's reach", kNobody, false,
         "cannot be reached by uid 0: Permission denied (its folder {dir} belongs to uid 65534)"},
        {"it refuses this user at accept", 0, true, "does not serve uid 0: it serves another user"},
    };
    for (const Case &c : cases) {
        const std::string dir = tmp_.file(std::string("run-") + (c.hangs_up ? "h" : "f"));
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << c.name;
        ASSERT_EQ(::chown(dir.c_str(), c.folder_owner, c.folder_owner), 0) << c.name;
        ScopedEnv env("PELK_RUNTIME_DIR", dir);
        ne::ServiceClient::shared().disconnect();
        std::unique_ptr<RefusingService> hanging;
        std::unique_ptr<AnsweringService> answering;
        if (c.hangs_up) {
            hanging = std::make_unique<RefusingService>(dir);
            ASSERT_TRUE(hanging->ready()) << c.name;
        } else {
            answering = std::make_unique<AnsweringService>(
                dir, NEError::vpn(NEVPNError::kConfigurationReadWriteFailed, "unused"));
            ASSERT_TRUE(answering->ready()) << c.name;
            // The socket is its user's alone, as a service's for another
            // user is.
            const std::string socket = dir + "/" + ne::kServiceSocketName;
            ASSERT_EQ(::chown(socket.c_str(), c.folder_owner, c.folder_owner), 0) << c.name;
            ASSERT_EQ(::chmod(socket.c_str(), 0600), 0) << c.name;
        }
        Loaded loaded;
        without_folder_override([&] { loaded = load_all(); });
        ASSERT_TRUE(loaded.error) << c.name;
        const std::string text = loaded.error->localized_description;
        std::string why = c.why;
        if (const size_t at = why.find("{dir}"); at != std::string::npos) {
            why.replace(at, 5, dir);
        }
        EXPECT_EQ(text.rfind("the VPN service refuses this user: ", 0), 0u)
            << c.name << ": " << text;
        EXPECT_NE(text.find(why), std::string::npos) << c.name << ": " << text;
        EXPECT_NE(text.find("Use the user it serves, or start pelkvpnd for this user "
                            "(pelkvpnd --user NAME)"),
                  std::string::npos)
            << c.name << ": " << text;
        EXPECT_TRUE(loaded.error->service_unreachable()) << c.name;
        EXPECT_TRUE(loaded.error->service_refused()) << c.name;
        EXPECT_TRUE(loaded.error->is(NEVPNError::kConfigurationReadWriteFailed)) << c.name;
        ne::ServiceClient::shared().disconnect();
    }
}

// A socket behind a folder this user may not enter: whether a service runs
// there cannot be told, with one there or none. The app is told the folder
// and its owner, and neither that a service refuses this user nor that one
// runs.
// Reached through a symbolic link (absolute or relative), the folder is
// named by its real path, and its owner is found.
TEST_F(ServicePeer, AFolderThisUserMayNotEnterIsToldWithItsOwnerNotAsARefusal) {
    enum class Way { kDirect, kAbsoluteLink, kRelativeLink };
    int made = 0;
    std::vector<std::pair<Way, bool>> cases;
    for (const Way way : {Way::kDirect, Way::kAbsoluteLink, Way::kRelativeLink}) {
        cases.emplace_back(way, false);
        cases.emplace_back(way, true);
    }
    for (const auto &[way, serviceThere] : cases) {
        const std::string name =
            std::string(serviceThere ? "a service there" : "no service there") +
            (way == Way::kDirect         ? ""
             : way == Way::kAbsoluteLink ? ", absolute link"
                                         : ", relative link");
        const std::string leaf = "run-closed-" + std::to_string(made++);
        const std::string dir = tmp_.file(leaf);
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << name;
        std::unique_ptr<AnsweringService> answering;
        if (serviceThere) {
            answering = std::make_unique<AnsweringService>(
                dir, NEError::vpn(NEVPNError::kConfigurationReadWriteFailed, "unused"));
            ASSERT_TRUE(answering->ready()) << name;
        }
        // A relative link is read against the real path of its folder.
        const std::string named =
            way == Way::kRelativeLink ? std::filesystem::canonical(dir).string() : dir;
        ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0) << name;
        std::string runtime = dir;
        if (way != Way::kDirect) {
            // The link sits in a folder of its own, one level below.
            const std::string links = tmp_.file("links-" + leaf);
            ASSERT_EQ(::mkdir(links.c_str(), 0755), 0) << name;
            runtime = links + "/run";
            const std::string to = way == Way::kAbsoluteLink ? dir : "../" + leaf;
            ASSERT_EQ(::symlink(to.c_str(), runtime.c_str()), 0) << name;
        }
        ScopedEnv env("PELK_RUNTIME_DIR", runtime);
        ne::ServiceClient::shared().disconnect();
        Loaded loaded;
        without_folder_override([&] { loaded = load_all(); });
        ASSERT_TRUE(loaded.error) << name;
        const NEError &error = *loaded.error;
        EXPECT_TRUE(error.service_unreachable()) << name;
        EXPECT_FALSE(error.service_refused()) << name << ": " << describe(error);
        EXPECT_TRUE(error.folder_forbidden()) << name << ": " << describe(error);
        EXPECT_EQ(error.forbidden_folder, named) << name;
        EXPECT_EQ(error.forbidden_folder_owner, "nobody (uid 65534)") << name;
        EXPECT_EQ(error.localized_description,
                  "the VPN service cannot be reached: uid 0 may not enter the folder " + named +
                      " (it belongs to nobody (uid 65534)) on the way to " + runtime + "/" +
                      ne::kServiceSocketName)
            << name;
        EXPECT_TRUE(error.is(NEVPNError::kConfigurationReadWriteFailed)) << name;
        ne::ServiceClient::shared().disconnect();
    }
}

TEST_F(ServicePeer, OnlyARequestThatNeverReachedTheServiceIsFlaggedUnreachable) {
    const std::string dir = tmp_.file("run");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ScopedEnv env("PELK_RUNTIME_DIR", dir);
    ne::ServiceClient::shared().disconnect();
    // A service's own refusal that happens to read like the library's text.
    const NEError answer =
        NEError::vpn(NEVPNError::kConfigurationReadWriteFailed,
                     std::string(kServiceUnreachableDescription) + " by the extension's store");
    auto service = std::make_unique<AnsweringService>(dir, answer);
    ASSERT_TRUE(service->ready());
    const ManagerPtr m = save("office");
    ASSERT_FALSE(m->identifier().empty());

    struct Call {
        const char *name;
        std::function<std::optional<NEError>()> run;
    };
    const std::vector<Call> calls = {
        {"load all", [&] { return load_all().error; }},
        {"start",
         [&] {
             NEError e;
             return m->connection().start_vpn_tunnel(std::nullopt, &e) ? std::nullopt
                                                                       : std::optional(e);
         }},
        {"provider message",
         [&] {
             NEError e;
             return m->connection().send_provider_message(text_data_of("x"), &e, nullptr)
                        ? std::nullopt
                        : std::optional(e);
         }},
    };
    for (const Call &c : calls) {
        const std::optional<NEError> e = c.run();
        ASSERT_TRUE(e) << c.name;
        EXPECT_FALSE(e->service_unreachable()) << c.name << ": " << describe(*e);
        EXPECT_EQ(*e, answer) << c.name << ": " << describe(*e);
    }

    service.reset();
    for (const Call &c : calls) {
        const std::optional<NEError> e = c.run();
        ASSERT_TRUE(e) << c.name;
        EXPECT_TRUE(e->service_unreachable()) << c.name << ": " << describe(*e);
        EXPECT_EQ(e->localized_description, kServiceUnreachableDescription) << c.name;
        EXPECT_EQ(e->domain, NEVPNErrorDomain) << c.name;
    }
}

}  // namespace
}  // namespace pelk::ios::test
