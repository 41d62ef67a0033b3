// The service's folders against the user it serves, who owns the state
// folder and may rename any entry in it at any moment: a thread of that
// user swaps names while the service starts again and again, and never gets
// the service's own folder or a say in it. A pipe planted where the
// service reads a file never holds it up, and a second service never takes
// over a runtime folder being served, while nobody but root can hold the
// locks that keep it so.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <grp.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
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

// ---- a user at the widest window ----

// The mark of a folder the test or the user put there, kept by the folder
// itself (an inode number may come back for a new folder).
constexpr const char *kPlanted = "user.pelk-planted";

void plant(const std::string &path, uid_t owner, const char *mark) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::setxattr(path.c_str(), kPlanted, mark, std::strlen(mark), 0), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
}

// The folder's mark; empty for one nobody planted.
std::string mark_of(const std::string &path) {
    char buf[32] = {};
    const ssize_t n = ::lgetxattr(path.c_str(), kPlanted, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A name of chance the service could have given, for what the user plants.
std::string chance_name(const std::string &name, int i) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016x", i + 0x5eed);
    return "." + name + ".new-" + hex;
}

// Holds the calling thread on one processor while it lives.
class OnOneProcessor {
public:
    OnOneProcessor() {
        ::sched_getaffinity(0, sizeof before_, &before_);
        while (cpu_ < CPU_SETSIZE - 1 && !CPU_ISSET(cpu_, &before_)) {
            ++cpu_;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu_, &one);
        pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OnOneProcessor() { ::sched_setaffinity(0, sizeof before_, &before_); }
    bool pinned() const { return pinned_; }
    int cpu() const { return cpu_; }

private:
    cpu_set_t before_{};
    int cpu_ = 0;
    bool pinned_ = false;
};

// What the user does while the service makes the folder target in the
// state folder.
enum class Attack {
    // When the room the folder is made in appears, swaps in a root-owned
    // empty folder an earlier start left (kept under a name of its own).
    kLeftoverForTheRoom,
    // Swaps in an empty folder of its own for the room, and whatever
    // appears in that for the leftover.
    kOwnFolderForTheRoom,
    // When the room appears, makes a folder of its own under the name.
    kFolderUnderTheName,
    // When the folder has been moved to its name, swaps in a folder of its
    // own kept under a name of chance.
    kSwapAfterTheMove,
};

struct Plan {
    Attack attack;
    std::string target;
    std::string leftover;  // a name in the state folder
    std::string own;       // a name in the state folder
};

// The user's side at the widest window a race can give: on the service's
// processor with a real-time priority, it runs on each inotify event the
// service's own step raises, before the service's next step.
class Swapper {
public:
    Swapper(const std::string &state, int cpu) : state_(state) {
        inotify_.reset(::inotify_init1(IN_CLOEXEC));
        wake_.reset(::eventfd(0, EFD_CLOEXEC));
        state_fd_.reset(::open(state.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        state_wd_ = ::inotify_add_watch(inotify_.get(), state.c_str(),
                                        IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        thread_ = std::thread([this, cpu] { run(cpu); });
        while (!ready_) {
            std::this_thread::yield();
        }
    }
    ~Swapper() {
        const uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
        thread_.join();
    }
    bool ready() const { return became_user_ && realtime_ && state_wd_ >= 0; }

    // For the next start; the own folder is watched for what appears in it.
    void arm(const Plan &plan) {
        std::lock_guard<std::mutex> lock(mu_);
        plan_ = plan;
        own_fd_.reset(
            ::open((state_ + "/" + plan.own).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        own_wd_ = ::inotify_add_watch(inotify_.get(), (state_ + "/" + plan.own).c_str(), IN_CREATE);
        armed_ = true;
        landed_ = false;
        finished_ = false;
    }
    // Stops acting; true when the attack was made.
    bool disarm() {
        std::lock_guard<std::mutex> lock(mu_);
        armed_ = false;
        if (own_wd_ >= 0) {
            ::inotify_rm_watch(inotify_.get(), own_wd_);
            own_wd_ = -1;
        }
        return landed_;
    }

private:
    void run(int cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_param param{};
        param.sched_priority = 1;
        realtime_ = ::sched_setaffinity(0, sizeof one, &one) == 0 &&
                    ::sched_setscheduler(0, SCHED_FIFO, &param) == 0;
        became_user_ = become_on_this_thread(kUser);
        ready_ = true;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
                return;
            }
            const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto *ev = reinterpret_cast<const inotify_event *>(buf + at);
                act(*ev, ev->len > 0 ? std::string(ev->name) : std::string());
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    }

    void act(const inotify_event &ev, const std::string &name) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!armed_ || finished_) {
            return;
        }
        const int state = state_fd_.get();
        const bool room = ev.wd == state_wd_ && (ev.mask & IN_CREATE) != 0 &&
                          name.starts_with("." + plan_.target + ".new-") && name != plan_.own;
        auto swap = [](int from, const std::string &a, int to, const std::string &b) {
            return ::renameat2(from, a.c_str(), to, b.c_str(), RENAME_EXCHANGE) == 0;
        };
        switch (plan_.attack) {
            case Attack::kLeftoverForTheRoom:
                landed_ = room && swap(state, name, state, plan_.leftover);
                break;
            case Attack::kOwnFolderForTheRoom:
                // The service is to make nothing in the user's folder: the
                // attack is made with the first swap.
                if (room && !landed_) {
                    landed_ = swap(state, name, state, plan_.own);
                } else if (ev.wd == own_wd_ && (ev.mask & IN_CREATE) != 0 && landed_) {
                    finished_ = swap(own_fd_.get(), name, state, plan_.leftover);
                }
                return;
            case Attack::kFolderUnderTheName:
                if (room && ::mkdirat(state, plan_.target.c_str(), 0700) == 0) {
                    const std::string path = state_ + "/" + plan_.target;
                    landed_ = ::setxattr(path.c_str(), kPlanted, "under the name", 14, 0) == 0;
                }
                break;
            case Attack::kSwapAfterTheMove:
                landed_ = ev.wd == state_wd_ && (ev.mask & IN_MOVED_TO) != 0 &&
                          name == plan_.target && swap(state, name, state, plan_.own);
                break;
        }
        finished_ = landed_;
    }

    std::string state_;
    UniqueFd inotify_;
    UniqueFd wake_;
    UniqueFd state_fd_;
    int state_wd_ = -1;
    std::thread thread_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> became_user_{false};
    std::atomic<bool> realtime_{false};
    std::mutex mu_;
    Plan plan_;
    UniqueFd own_fd_;
    int own_wd_ = -1;
    bool armed_ = false;
    bool landed_ = false;
    bool finished_ = false;
};

// The user owns the state folder and may rename any entry in it: whatever
// it swaps in, the folder the service serves is one it made in that very
// call (or, under its name before the service's move, a folder it finds
// there and takes by the rules for folders it did not make), and the rooms
// it makes folders in do not pile up.
TEST(ServiceFolders, TheServiceServesOnlyAFolderItMadeInThatCall) {
    ASSERT_EQ(::geteuid(), 0u) << "the service serves another user only as root";
    TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
    const std::string state = tmp.file("state");
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(::chown(state.c_str(), kUser, kUser), 0);
    OnOneProcessor pinned;
    ASSERT_TRUE(pinned.pinned());
    std::optional<Swapper> swapper;
    swapper.emplace(state, pinned.cpu());
    ASSERT_TRUE(swapper->ready());

    struct Case {
        Attack attack;
        const char *target;
        // Empty: served.
        const char *refusal;
    };
    const Case cases[] = {
        {Attack::kLeftoverForTheRoom, "run", ""},
        {Attack::kLeftoverForTheRoom, "vpnd", ""},
        {Attack::kOwnFolderForTheRoom, "run", "replaced while it was made"},
        {Attack::kOwnFolderForTheRoom, "vpnd", "replaced while it was made"},
        // The user's own runtime folder is the user's to give.
        {Attack::kFolderUnderTheName, "run", ""},
        {Attack::kFolderUnderTheName, "vpnd",
         "owned by uid 65534, not by uid 0 (a folder the service did not make is left as it "
         "is)"},
        {Attack::kSwapAfterTheMove, "run", "replaced while it was made"},
        {Attack::kSwapAfterTheMove, "vpnd", "replaced while it was made"},
    };
    constexpr int kRounds = 4;
    int n = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (const Case &c : cases) {
            ++n;
            const std::string target = state + "/" + c.target;
            const std::string label = "round " + std::to_string(round) + ", " + c.target + " " +
                                      std::to_string(static_cast<int>(c.attack));
            Plan plan{c.attack, c.target, "stolen-" + std::to_string(n), chance_name(c.target, n)};
            plant(state + "/" + plan.leftover, 0, "leftover");
            plant(state + "/" + plan.own, kUser, "own");
            // The folder attacked is made anew; the service's own folder
            // stays for the runtime folder's cases unless a refused start
            // left the user's there.
            std::filesystem::remove_all(state + "/run");
            if (c.target == std::string("vpnd") || !mark_of(state + "/vpnd").empty()) {
                std::filesystem::remove_all(state + "/vpnd");
            }
            swapper->arm(plan);
            std::string why;
            bool served = false;
            {
                Service service(options_for(state, state + "/run", kUser));
                served = service.open(listening_platform, &why);
                EXPECT_TRUE(swapper->disarm()) << label << ": the attack was not made";
                if (std::string(c.refusal).empty()) {
                    EXPECT_TRUE(served) << label << ": " << why;
                } else {
                    EXPECT_FALSE(served) << label;
                    EXPECT_EQ(why, target + ": " + c.refusal) << label;
                }
                if (c.attack == Attack::kFolderUnderTheName) {
                    // Never replaced, served or not.
                    EXPECT_EQ(mark_of(target), "under the name") << label;
                } else if (served) {
                    EXPECT_EQ(mark_of(target), "") << label << ": a planted folder is served";
                }
                if (served) {
                    // The name leads to the folder the service holds.
                    struct stat st {};
                    EXPECT_EQ(::lstat((state + "/run/" + kServiceSocketName).c_str(), &st), 0)
                        << label;
                    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << label;
                    EXPECT_TRUE(std::filesystem::exists(state + "/vpnd/" + kStateLock)) << label;
                }
            }
            if (c.attack == Attack::kFolderUnderTheName) {
                // Nor removed at the end.
                EXPECT_EQ(mark_of(target), "under the name") << label;
            }
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
    swapper.reset();
    // A start in peace sweeps what the refused ones left under names of
    // chance: nothing of root's stays there.
    std::filesystem::remove_all(state + "/vpnd");
    {
        Service service(options_for(state, state + "/run", kUser));
        std::string why;
        ASSERT_TRUE(service.open(listening_platform, &why)) << why;
    }
    for (const std::string &name : entries_of(state)) {
        struct stat st {};
        ASSERT_EQ(::lstat((state + "/" + name).c_str(), &st), 0);
        EXPECT_FALSE(st.st_uid == 0 &&
                     (name.starts_with(".run.new-") || name.starts_with(".vpnd.new-")))
            << name << " left behind";
    }
}

// Rooms left by earlier starts (refused after their room was swapped away,
// or ended mid-way) go at the next start: root's empty ones, with the empty
// folder made inside; never another owner's, one holding anything else, a
// link or where it leads, or a name the service does not make.
TEST(ServiceFolders, RoomsLeftByEarlierStartsGoAtTheNextStart) {
    TempDir tmp;
    const std::string state = tmp.file("state");
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tmp.file("elsewhere").c_str(), 0700), 0);
    struct Entry {
        std::string name;
        bool goes;
    };
    const std::vector<Entry> entries = {
        {".run.new-0123456789abcdef", true},
        {".vpnd.new-0123456789abcdef", true},    // with its folder inside
        {".run.new-1123456789abcdef", false},    // the user's
        {".run.new-2123456789abcdef", false},    // with a file inside
        {".run.new-3123456789abcdef", false},    // a link
        {".run.new-0123", false},                // not a name the service gives
        {".other.new-0123456789abcdef", false},  // for a folder not made here
    };
    for (const Entry &e : entries) {
        const std::string path = state + "/" + e.name;
        if (e.name.ends_with("3123456789abcdef")) {
            ASSERT_EQ(::symlink(tmp.file("elsewhere").c_str(), path.c_str()), 0);
        } else {
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        }
    }
    ASSERT_EQ(::mkdir((state + "/" + entries[1].name + "/new").c_str(), 0700), 0);
    ASSERT_EQ(::chown((state + "/" + entries[2].name).c_str(), kUser, kUser), 0);
    UniqueFd file(::open((state + "/" + entries[3].name + "/f").c_str(),
                         O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
    {
        Service service(options_for(state, state + "/run", ::geteuid()));
        std::string why;
        ASSERT_TRUE(service.open(listening_platform, &why)) << why;
    }
    for (const Entry &e : entries) {
        struct stat st {};
        EXPECT_EQ(::lstat((state + "/" + e.name).c_str(), &st) != 0, e.goes) << e.name;
    }
    EXPECT_TRUE(std::filesystem::is_directory(tmp.file("elsewhere")));
}

// ---- locks ----

// A child process that runs fn, which reports one byte and waits there
// until the test lets the child end.
class Child {
public:
    using Report = std::function<void(char)>;
    explicit Child(const std::function<void(const Report &)> &fn) {
        int up[2];
        int down[2];
        if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            fn([&](char c) {
                (void)!::write(up[1], &c, 1);
                char ignored;
                (void)!::read(down[0], &ignored, 1);
            });
            std::_Exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        up_.reset(up[0]);
        down_.reset(down[1]);
        if (::read(up_.get(), &reported_, 1) != 1) {
            reported_ = 0;
        }
    }
    ~Child() { end(); }
    pid_t pid() const { return pid_; }
    char reported() const { return reported_; }
    // Lets the child end and waits for it.
    void end() {
        if (pid_ > 0) {
            down_.reset();
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    UniqueFd up_;
    UniqueFd down_;
    char reported_ = 0;
};

// A user (or, where the runtime folder lets others read it, anyone) may
// lock the runtime folder: the service's lock is elsewhere, root's alone.
TEST(ServiceLocks, ALockOnTheRuntimeFolderByAUserNeverStopsTheService) {
    ASSERT_EQ(::geteuid(), 0u) << "the service serves another user only as root";
    struct Case {
        mode_t runtime_mode;
        uid_t holder;
    };
    for (const Case c : {Case{0700, kUser}, Case{0755, kUser - 1}}) {
        TempDir tmp;
        ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
        const std::string state = tmp.file("state");
        const std::string runtime = state + "/run";
        ASSERT_EQ(::mkdir(state.c_str(), 0711), 0);
        ASSERT_EQ(::chown(state.c_str(), kUser, kUser), 0);
        ASSERT_EQ(::mkdir(runtime.c_str(), c.runtime_mode), 0);
        ASSERT_EQ(::chown(runtime.c_str(), kUser, kUser), 0);
        Child holder([&](const Child::Report &report) {
            const bool as_holder = ::setgroups(0, nullptr) == 0 &&
                                   ::setresgid(c.holder, c.holder, c.holder) == 0 &&
                                   ::setresuid(c.holder, c.holder, c.holder) == 0;
            const int fd = ::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            report(as_holder && fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n');
        });
        ASSERT_EQ(holder.reported(), 'y') << "uid " << c.holder << " cannot lock the folder";
        Service service(options_for(state, runtime, kUser));
        std::string why;
        EXPECT_TRUE(service.open(listening_platform, &why)) << "uid " << c.holder << ": " << why;
    }
}

// Two services on one state folder, or with their own state folders on one
// runtime folder: the second is refused naming the first one's process,
// and the first keeps its socket. Its lock file goes when it ends, and the
// next service starts.
TEST(ServiceLocks, ASecondServiceIsRefusedNamingTheFirstOnesProcess) {
    struct Case {
        const char *second_state;
        const char *second_runtime;
        const char *held;  // what the refusal names
    };
    for (const Case &c : {Case{"b", "run", "the socket in "}, Case{"a", "run2", ""}}) {
        TempDir tmp;
        ASSERT_EQ(::mkdir(tmp.file("a").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(tmp.file("b").c_str(), 0700), 0);
        const std::string locks = tmp.file("locks");
        const std::string runtime = tmp.file("run");
        auto options = [&](const std::string &state, const std::string &run) {
            ServiceOptions o = options_for(state, run, ::geteuid());
            o.lock_dir = locks;
            return o;
        };
        Child first([&](const Child::Report &report) {
            Service service(options(tmp.file("a"), runtime));
            std::string why;
            report(service.open(listening_platform, &why) ? 'y' : 'n');
        });
        ASSERT_EQ(first.reported(), 'y');
        const std::string served = runtime + "/" + kServiceSocketName;
        struct stat before {};
        ASSERT_EQ(::stat(served.c_str(), &before), 0);
        const std::string second_state = tmp.file(c.second_state);
        const std::string second_runtime = tmp.file(c.second_runtime);
        {
            Service second(options(second_state, second_runtime));
            std::string why;
            EXPECT_FALSE(second.open(listening_platform, &why));
            const std::string held = std::string(c.held).empty() ? second_state : c.held + runtime;
            EXPECT_EQ(why, "another pelkvpnd (process " + std::to_string(first.pid()) +
                               ") serves " + held);
        }
        // The very socket of the first, still taking connections (the
        // backlog takes them while nobody runs the loop).
        struct stat after {};
        ASSERT_EQ(::stat(served.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_TRUE(connect_unix(served).valid()) << std::strerror(errno);
        first.end();
        EXPECT_TRUE(entries_of(locks).empty());
        Service next(options(second_state, second_runtime));
        std::string why;
        EXPECT_TRUE(next.open(listening_platform, &why)) << why;
    }
}

// Asking whether a lock is held takes nothing: it tells the holder's
// process while a lock is held, makes no file where there is none, finds a
// file its dead holder left free, and never makes another's take fail, so
// that a service's start that asks whether the host's network is claimed
// cannot refuse another service's settings at that instant.
TEST(ServiceLocks, AskingWhetherALockIsHeldNeverTakesItNorMakesAFile) {
    TempDir tmp;
    std::string why;
    std::optional<PrivateDir> locks =
        PrivateDir::open(tmp.file("locks"), ::geteuid(), ::getegid(), ::geteuid(), &why);
    ASSERT_TRUE(locks) << why;
    pid_t holder = -1;
    EXPECT_FALSE(locks->held("netns.claim", &holder));
    EXPECT_EQ(holder, 0);
    EXPECT_FALSE(locks->exists("netns.claim"));

    // Held by a process of its own, which then dies and leaves the file.
    Child owner([&](const Child::Report &report) {
        pid_t h = 0;
        UniqueFd fd = locks->lock("netns.claim", &h);
        // Holds it until the test lets the child end.
        report(fd ? 'y' : 'n');
    });
    ASSERT_EQ(owner.reported(), 'y');
    EXPECT_TRUE(locks->held("netns.claim", &holder));
    EXPECT_EQ(holder, owner.pid());
    EXPECT_FALSE(locks->lock("netns.claim", &holder));
    EXPECT_EQ(holder, owner.pid());
    owner.end();
    ASSERT_TRUE(locks->exists("netns.claim"));
    EXPECT_FALSE(locks->held("netns.claim", &holder));

    // One thread asks without pause while this one takes and lets go.
    std::atomic<bool> done{false};
    std::atomic<uint64_t> asked{0};
    std::thread asker([&] {
        pid_t h = 0;
        while (!done) {
            (void)locks->held("netns.claim", &h);
            ++asked;
        }
    });
    ASSERT_TRUE(test::eventually([&] { return asked > 0; }));
    int refused = 0;
    for (int i = 0; i < 2000; ++i) {
        pid_t h = 0;
        UniqueFd fd = locks->lock("netns.claim", &h);
        refused += fd ? 0 : 1;
        locks->remove_lock("netns.claim", std::move(fd));
    }
    done = true;
    asker.join();
    std::printf("2000 takes while %llu questions were asked\n",
                static_cast<unsigned long long>(asked.load()));
    EXPECT_EQ(refused, 0);
    EXPECT_FALSE(locks->exists("netns.claim"));
}

// A state or runtime folder that others may write to (another user could
// swap the service's folder or socket): refused with the fix.
TEST(ServiceLocks, AFolderOthersMayWriteToIsRefusedWithTheFix) {
    ASSERT_EQ(::geteuid(), 0u) << "the service serves another user only as root";
    struct Case {
        const char *folder;  // "state" or "run"
        mode_t mode;
        gid_t group;
        const char *refusal;  // after the folder's path
    };
    const std::string kept = " (a folder the service did not make is left as it is)";
    const Case cases[] = {
        {"state", 0777, kUser, ": mode 0777 lets others write; fix: chmod go-w "},
        {"state", 0770, kUser - 1, ": mode 0770 lets others write; fix: chmod go-w "},
        {"run", 0777, kUser, ": mode 0777 lets others write; fix: chmod go-w "},
        {"run", 0730, kUser - 1, ": mode 0730 lets others write; fix: chmod go-w "},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        const std::string state = tmp.file("state");
        ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
        ASSERT_EQ(::chown(state.c_str(), kUser, kUser), 0);
        ASSERT_EQ(::mkdir((state + "/run").c_str(), 0700), 0);
        ASSERT_EQ(::chown((state + "/run").c_str(), kUser, kUser), 0);
        const std::string folder =
            c.folder == std::string("state") ? state : state + "/" + c.folder;
        ASSERT_EQ(::chown(folder.c_str(), kUser, c.group), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        Service service(options_for(state, state + "/run", kUser));
        std::string why;
        EXPECT_FALSE(service.open(listening_platform, &why)) << c.folder;
        if (c.folder == std::string("state")) {
            EXPECT_EQ(why, "state folder refused: " + folder + c.refusal + folder);
            EXPECT_FALSE(std::filesystem::exists(state + "/vpnd"));
        } else {
            EXPECT_EQ(why, folder + c.refusal + folder + kept);
        }
    }
}

// A folder above the state or runtime folder that others may write to:
// another user could move the service's folder away and put one of theirs
// in its place. The start is refused, naming the folder and the fix; a
// sticky folder (as /tmp) and the user's own folder closed to others serve.
TEST(ServiceLocks, AFolderAboveOthersMayMoveThingsInIsRefusedWithTheFix) {
    ASSERT_EQ(::geteuid(), 0u) << "the service serves another user only as root";
    struct Case {
        const char *name;
        // The folder above: "state" puts the state folder in it, "run" the
        // runtime folder.
        const char *holds;
        uid_t owner;
        mode_t mode;
        bool refused;
    };
    const Case cases[] = {
        {"root's, open to all", "state", 0, 0777, true},
        {"the user's, open to all", "state", kUser, 0777, true},
        {"root's, open to its group", "state", 0, 0775, true},
        {"root's, open to all, for the runtime folder", "run", 0, 0777, true},
        {"the user's, open to all, for the runtime folder", "run", kUser, 0757, true},
        {"root's, sticky, open to all", "state", 0, 01777, false},
        {"root's, sticky, for the runtime folder", "run", 0, 01777, false},
        {"the user's, closed to others", "state", kUser, 0755, false},
        {"the user's, closed to others, for the runtime folder", "run", kUser, 0755, false},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        const std::string above = tmp.file("above");
        ASSERT_EQ(::mkdir(above.c_str(), 0700), 0);
        ASSERT_EQ(::chown(above.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(above.c_str(), c.mode), 0);
        const bool holds_state = c.holds == std::string("state");
        const std::string state = holds_state ? above + "/state" : tmp.file("state");
        ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
        ASSERT_EQ(::chown(state.c_str(), kUser, kUser), 0);
        const std::string runtime = holds_state ? state + "/run" : above + "/run";
        Service service(options_for(state, runtime, kUser));
        std::string why;
        const bool served = service.open(listening_platform, &why);
        if (!c.refused) {
            EXPECT_TRUE(served) << c.name << ": " << why;
            continue;
        }
        EXPECT_FALSE(served) << c.name;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
        EXPECT_EQ(why, std::string(holds_state ? "state folder refused: " : "") + above +
                           ": mode " + mode +
                           " lets others move what it holds away; fix: " + "chmod go-w " + above +
                           " (or chmod +t " + above + " for a folder all may write to)")
            << c.name;
        // Nothing was made below the folder refused.
        if (holds_state) {
            EXPECT_FALSE(std::filesystem::exists(state + "/vpnd")) << c.name;
        }
        EXPECT_FALSE(std::filesystem::exists(runtime)) << c.name;
    }
}

}  // namespace
}  // namespace pelk::ios::ne
