// The service's folders against the user it serves, who owns the state
// folder and may rename any entry in it at any moment: a thread of that
// user swaps names while the service starts again and again, and never gets
// the service's own folder or a say in it. A pipe planted where the
// service reads a file never holds it up, and a second service never takes
// over a runtime folder being served.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ios_layer/network_extension/service/private_dir.h"
#include "ios_layer/network_extension/service/vpnd_service.h"
#include "ios_layer/network_extension/tests/ne_test_util.h"
#include "ios_layer/network_extension/unix_socket.h"

namespace pelk::ios::ne {
namespace {

using test::TempDir;

constexpr uid_t kUser = 65534;
// A file only the service's own folder holds.
constexpr const char *kStateLock = "pelkvpnd.lock";

// Enough for a service that only listens: no session is started here.
class NoTun final : public TunFactory {
public:
    std::optional<TunDevice> create(std::string *why) override {
        *why = "no devices here";
        return std::nullopt;
    }
};
class NoLauncher final : public ProviderLauncher {
public:
    std::unique_ptr<ProviderProcess> launch(UniqueFd, std::string *why) override {
        *why = "no extensions here";
        return nullptr;
    }
};

ServicePlatform listening_platform(const PrivateDir &) {
    ServicePlatform p;
    p.tun = std::make_unique<NoTun>();
    p.launcher = std::make_unique<NoLauncher>();
    p.make_applier = [] { return std::unique_ptr<NetworkApplier>(); };
    return p;
}

ServiceOptions options_for(const std::string &state, const std::string &runtime, uid_t user) {
    ServiceOptions o;
    o.state_dir = state;
    o.runtime_dir = runtime;
    o.user = user;
    o.group = user;
    return o;
}

// Becomes user on the calling thread alone (the raw calls change one
// thread's credentials, unlike the C library's, which change them all).
bool become_on_this_thread(uid_t user) {
    return ::syscall(SYS_setgroups, 0, nullptr) == 0 &&
           ::syscall(SYS_setresgid, user, user, user) == 0 &&
           ::syscall(SYS_setresuid, user, user, user) == 0 && ::geteuid() == user;
}

std::vector<std::string> entries_of(const std::string &folder) {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(folder)) {
        out.push_back(e.path().filename().string());
    }
    return out;
}

// The user's side: swaps the name the runtime folder is made under, and
// every other entry (the names of chance included), with the service's
// folder, as fast as it can. Held while the test looks.
class Renamer {
public:
    explicit Renamer(const std::string &state) {
        thread_ = std::thread([this, state] { run(state); });
        while (!ready_) {
            std::this_thread::yield();
        }
    }
    ~Renamer() {
        stop_ = true;
        thread_.join();
    }
    bool became_user() const { return became_user_; }
    uint64_t swaps() const { return swaps_; }
    void hold() {
        hold_ = true;
        while (!held_) {
            std::this_thread::yield();
        }
    }
    void release() {
        hold_ = false;
        while (held_) {
            std::this_thread::yield();
        }
    }

private:
    void run(const std::string &state) {
        became_user_ = become_on_this_thread(kUser);
        UniqueFd folder(::open(state.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ready_ = true;
        if (!became_user_ || !folder) {
            return;
        }
        const int fd = folder.get();
        while (!stop_) {
            if (hold_) {
                held_ = true;
                std::this_thread::yield();
                continue;
            }
            held_ = false;
            if (::renameat2(fd, "run", fd, "vpnd", RENAME_EXCHANGE) == 0) {
                ++swaps_;
            }
            UniqueFd copy(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            DIR *dir = copy ? ::fdopendir(copy.get()) : nullptr;
            if (dir == nullptr) {
                continue;
            }
            copy.release();
            while (const dirent *e = ::readdir(dir)) {
                const std::string name = e->d_name;
                if (name != "." && name != ".." && name != "vpnd" &&
                    ::renameat2(fd, name.c_str(), fd, "vpnd", RENAME_EXCHANGE) == 0) {
                    ++swaps_;
                }
            }
            ::closedir(dir);
        }
        held_ = true;
    }

    std::thread thread_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> became_user_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> hold_{false};
    std::atomic<bool> held_{false};
    std::atomic<uint64_t> swaps_{0};
};

TEST(ServiceFolders, AUserRenamingEntriesNeverGetsTheServicesFolder) {
    ASSERT_EQ(::geteuid(), 0u) << "the service serves another user only as root";
    constexpr int kStarts = 400;
    TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
    const std::string state = tmp.file("state");
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(::chown(state.c_str(), kUser, kUser), 0);
    Renamer renamer(state);
    ASSERT_TRUE(renamer.became_user());

    int served = 0;
    for (int i = 0; i < kStarts; ++i) {
        std::string why;
        {
            Service service(options_for(state, state + "/run", kUser));
            served += service.open(listening_platform, &why) ? 1 : 0;
            renamer.hold();
        }
        // Wherever the names went: the folder holding the service's lock is
        // root's alone, mode 0700, and nothing the user owns holds it.
        std::string ours;
        for (const std::string &name : entries_of(state)) {
            const std::string path = state + "/" + name;
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
            if (S_ISDIR(st.st_mode) && std::filesystem::exists(path + "/" + kStateLock)) {
                EXPECT_EQ(st.st_uid, 0u) << "start " << i << ": " << name << " (" << why << ")";
                EXPECT_EQ(st.st_mode & 07777, 0700u) << "start " << i << ": " << name;
                ours = name;
            }
        }
        if (::testing::Test::HasFailure()) {
            break;
        }
        // Back to the service's folder alone, under its name, for the next
        // start; every tenth start makes it anew.
        for (const std::string &name : entries_of(state)) {
            if (name != ours || i % 10 == 9) {
                std::filesystem::remove_all(state + "/" + name);
            }
        }
        if (!ours.empty() && ours != "vpnd" && i % 10 != 9) {
            ASSERT_EQ(::rename((state + "/" + ours).c_str(), (state + "/vpnd").c_str()), 0);
        }
        renamer.release();
    }
    // The swaps landed, and most starts went through all the same.
    EXPECT_GT(renamer.swaps(), 0u);
    EXPECT_GT(served, 0);
}

// A pipe where the service reads or locks a file: the start goes on.
TEST(ServiceFolders, APipeInPlaceOfAFileNeverHoldsTheServiceUp) {
    for (const char *name : {"configurations.json", kStateLock}) {
        TempDir tmp;
        ASSERT_EQ(::mkdir(tmp.file("vpnd").c_str(), 0700), 0);
        ASSERT_EQ(::mkfifo(tmp.file(std::string("vpnd/") + name).c_str(), 0600), 0);
        std::future<bool> opened = std::async(std::launch::async, [&] {
            Service service(options_for(tmp.path(), tmp.file("run"), ::geteuid()));
            std::string why;
            const bool ok = service.open(listening_platform, &why);
            EXPECT_TRUE(ok) << name << ": " << why;
            return ok;
        });
        if (opened.wait_for(test::kEventBound) != std::future_status::ready) {
            // Frees the open that waits for a writer, so that the test ends.
            ::close(::open(tmp.file(std::string("vpnd/") + name).c_str(), O_WRONLY | O_NONBLOCK));
            ADD_FAILURE() << name << ": the start hangs";
        }
        opened.get();
    }
    TempDir tmp;
    std::string why;
    std::optional<PrivateDir> dir =
        PrivateDir::open(tmp.file("d"), ::geteuid(), ::getegid(), ::geteuid(), &why);
    ASSERT_TRUE(dir) << why;
    ASSERT_EQ(::mkfifo(tmp.file("d/f").c_str(), 0600), 0);
    const FileContents read = dir->read("f", 100);
    EXPECT_EQ(read.status, FileContents::Status::kError);
    EXPECT_EQ(read.error, EINVAL);
}

// The runtime folder turns out to be the service's own folder (its name
// swapped in, or configured so): refused, and nothing of it changes.
TEST(ServiceFolders, TheServicesOwnFolderIsNeverTakenForTheRuntimeFolder) {
    TempDir tmp;
    Service service(options_for(tmp.path(), tmp.file("vpnd"), ::geteuid()));
    std::string why;
    EXPECT_FALSE(service.open(listening_platform, &why));
    EXPECT_EQ(why, tmp.file("vpnd") + ": is the service's own folder");
    EXPECT_FALSE(std::filesystem::exists(tmp.file("vpnd/") + kServiceSocketName));
}

// Two services with their own state folders and one runtime folder: the
// second is refused and the first keeps its socket.
TEST(ServiceFolders, ASecondServiceNeverTakesOverASocketBeingServed) {
    TempDir tmp;
    ASSERT_EQ(::mkdir(tmp.file("a").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tmp.file("b").c_str(), 0700), 0);
    const std::string runtime = tmp.file("run");
    Service first(options_for(tmp.file("a"), runtime, ::geteuid()));
    std::string why;
    ASSERT_TRUE(first.open(listening_platform, &why)) << why;
    struct stat before {};
    ASSERT_EQ(::stat(first.socket_path().c_str(), &before), 0);
    {
        Service second(options_for(tmp.file("b"), runtime, ::geteuid()));
        EXPECT_FALSE(second.open(listening_platform, &why));
        EXPECT_EQ(why, "another pelkvpnd serves the socket in " + runtime);
    }
    // The very socket of the first, still taking connections (the backlog
    // takes them while nobody runs the loop).
    struct stat after {};
    ASSERT_EQ(::stat(first.socket_path().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(connect_unix(first.socket_path()).valid()) << std::strerror(errno);
}

}  // namespace
}  // namespace pelk::ios::ne
