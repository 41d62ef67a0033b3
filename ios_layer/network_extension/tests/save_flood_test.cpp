// Saves that keep the disk busy: 31 apps saving into a store near its 1 MiB
// bound while another app says hello and runs a tunnel. The service answers
// the others while the file is written; each save is answered once it is on
// disk, after the requests its app sent before it and before those after.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "ios_layer/network_extension/configuration_record.h"
#include "ios_layer/network_extension/json_body.h"
#include "ios_layer/network_extension/tests/in_process_platform.h"
#include "ios_layer/network_extension/tests/service_harness.h"
#include "platform/core/pelk_state_dir.h"

namespace pelk::ios::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kSavers = ne::kMaxAppClients - 1;
// Far above what the service needs; reached only when a save holds the
// others up.
constexpr auto kGenerousBound = 5s;

ne::ConfigurationRecord record_of(const std::string &name, bool enabled, size_t blob) {
    ne::ConfigurationRecord r;
    r.identifier = ne::make_configuration_identifier();
    r.generation = 1;
    r.enabled = enabled;
    r.localized_description = name;
    r.protocol = NETunnelProviderProtocol{
        "198.18.200.1", "", "", {{"blob", Value(std::string(blob, 'x'))}}, false};
    return r;
}

// One app's raw connection: requests out, its answers in (status events
// skipped), each waited for with a generous bound.
class RawApp {
public:
    explicit RawApp(const std::string &socket) : fd_(ne::connect_unix(socket)) {}

    bool valid() const { return fd_.valid(); }

    bool send(const std::vector<ne::Frame> &frames) {
        std::vector<uint8_t> bytes;
        for (const ne::Frame &f : frames) {
            const std::optional<std::vector<uint8_t>> one = ne::encode_frame(f);
            if (!one) {
                return false;
            }
            bytes.insert(bytes.end(), one->begin(), one->end());
        }
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // The next answer (a result frame), or nullopt when none came in time.
    std::optional<ne::Frame> answer() {
        const Clock::time_point until = Clock::now() + kEventBound;
        for (;;) {
            ne::Frame f;
            const ne::FrameReader::Status st = reader_.next(f);
            if (st == ne::FrameReader::Status::kFrame) {
                if (f.type == ne::MessageType::kResult) {
                    return f;
                }
                continue;
            }
            if (st != ne::FrameReader::Status::kNeedMore) {
                return std::nullopt;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            pollfd p{fd_.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
                return std::nullopt;
            }
            uint8_t buf[65536];
            const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
            if (n <= 0) {
                return std::nullopt;
            }
            reader_.append(buf, static_cast<size_t>(n));
        }
    }

private:
    ne::UniqueFd fd_;
    ne::FrameReader reader_;
};

ne::Frame request(ne::MessageType type, uint32_t id, ne::Json body = ne::Json::object()) {
    ne::Frame f;
    f.type = type;
    f.id = id;
    f.body = std::move(body);
    return f;
}

// The longest of the waits it was told of.
struct Longest {
    Clock::duration value{};
    void add(Clock::duration d) { value = std::max(value, d); }
    double seconds() const { return std::chrono::duration<double>(value).count(); }
};

// The owner's thread of a store writing on its worker: the test's own,
// running what the worker hands over.
class OwnerQueue {
public:
    ne::ConfigStore::Post post() {
        return [this](std::function<void()> task) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                tasks_.push_back(std::move(task));
            }
            cv_.notify_all();
        };
    }
    // Runs tasks until done() holds.
    bool run_until(const std::function<bool()> &done) {
        const Clock::time_point until = Clock::now() + kEventBound;
        while (!done()) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mu_);
                if (!cv_.wait_until(lock, until, [&] { return !tasks_.empty(); })) {
                    return false;
                }
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
        return true;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
};

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A write that fails answers every change it carried with the error, in
// order, and the store still holds what the file holds; the next write
// that succeeds carries only what came after.
TEST(ConfigStoreWorker, AFailedWriteAnswersEveryChangeItCarriedAndChangesNothing) {
    TempDir tmp;
    std::string why;
    std::optional<ne::PrivateDir> dir =
        ne::PrivateDir::open(tmp.file("vpnd"), ::geteuid(), ::getegid(), ::geteuid(), &why);
    ASSERT_TRUE(dir) << why;
    OwnerQueue owner;
    ne::ConfigStore store(*dir);
    store.load();
    store.write_on_worker(owner.post());

    std::vector<std::string> answers;
    auto answer = [&](const std::string &name) {
        return [&answers, name](ne::ConfigStore::SaveResult r) {
            answers.push_back(name + ": " + (r.error ? describe(*r.error) : r.saved.identifier));
        };
    };
    ne::ConfigurationRecord a = record_of("a", true, 16);
    a.identifier.clear();
    store.save_later(a, answer("a"));
    ASSERT_TRUE(owner.run_until([&] { return answers.size() == 1; }));
    ASSERT_EQ(store.all().size(), 1u) << answers[0];
    a = store.all()[0];
    const uint64_t version = store.version();
    const std::string file = read_text(dir->path() + "/configurations.json");

    // A folder where the new file is made: every write fails.
    const std::string blocker = dir->path() + "/.configurations.json.tmp";
    ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);
    ne::ConfigurationRecord b = record_of("b", true, 16);
    b.identifier.clear();
    ne::ConfigurationRecord a2 = a;
    a2.localized_description = "a again";
    store.save_later(b, answer("b"));
    store.save_later(a2, answer("a2"));
    std::optional<NEError> removal = NEError{};
    store.remove_later(a.identifier, [&](std::optional<NEError> e) {
        removal = std::move(e);
        answers.push_back("removal");
    });
    ASSERT_TRUE(owner.run_until([&] { return answers.size() == 4; }));
    const std::string failed = "the configurations could not be written";
    EXPECT_EQ(answers[1],
              "b: " + describe(NEError::vpn(NEVPNError::kConfigurationReadWriteFailed, failed)));
    EXPECT_EQ(answers[2],
              "a2: " + describe(NEError::vpn(NEVPNError::kConfigurationReadWriteFailed, failed)));
    EXPECT_EQ(answers[3], "removal");
    ASSERT_TRUE(removal);
    EXPECT_TRUE(removal->is(NEVPNError::kConfigurationReadWriteFailed)) << describe(*removal);
    ASSERT_EQ(store.all().size(), 1u);
    EXPECT_EQ(store.all()[0], a);
    EXPECT_EQ(store.version(), version);
    EXPECT_EQ(read_text(dir->path() + "/configurations.json"), file);

    // The next write carries a2 alone, checked against what the file holds.
    ASSERT_EQ(::rmdir(blocker.c_str()), 0);
    store.save_later(a2, answer("a2 later"));
    ASSERT_TRUE(owner.run_until([&] { return answers.size() == 5; }));
    EXPECT_EQ(answers[4], "a2 later: " + a.identifier);
    ASSERT_EQ(store.all().size(), 1u);
    EXPECT_EQ(store.all()[0].localized_description, "a again");
    EXPECT_EQ(store.all()[0].generation, a.generation + 1);
    ne::ConfigStore fresh(*dir);
    fresh.load();
    EXPECT_EQ(fresh.all(), store.all());
}

class SaveFlood : public ServiceHarness {
protected:
    // Writes the service's file: records, near the bound of one answer.
    void write_store(const std::vector<ne::ConfigurationRecord> &records) {
        ASSERT_TRUE(pelk::make_private_dirs(tmp_.file("vpnd")));
        ne::Json file = ne::configurations_body(records);
        file["version"] = 1;
        const std::string text = ne::dump_json(file);
        ASSERT_LT(text.size(), ne::kMaxJsonBody);
        ASSERT_GT(text.size(), ne::kMaxJsonBody * 9 / 10);
        std::ofstream(tmp_.file("vpnd/configurations.json")) << text;
    }

    // Starts the tunnel of record and waits until it is up.
    void start_tunnel(const ne::ConfigurationRecord &record, size_t round = 1) {
        const ne::Json options = ne::dictionary_to_json({{"remote", Value("198.18.200.1")},
                                                         {"address", Value("198.18.100.2")},
                                                         {"mask", Value("255.255.255.0")}})
                                     .value();
        const ne::Reply started = ne::ServiceClient::shared().request_sync(request(
            ne::MessageType::kStart, 0, {{"identifier", record.identifier}, {"options", options}}));
        ASSERT_TRUE(started.delivered);
        ASSERT_EQ(started.error, std::nullopt) << describe(*started.error);
        ASSERT_TRUE(wait_status(NEVPNStatus::kConnected, round));
    }

    std::shared_ptr<PlatformLog> log_ = std::make_shared<PlatformLog>();
};

// The line of lines holding text first, or npos.
size_t line_of(const std::string &lines, const std::string &text) {
    const size_t at = lines.find(text);
    return at == std::string::npos ? at : std::count(lines.begin(), lines.begin() + at, '\n');
}

// An app that saves a change disabling the running tunnel and closes its
// connection at once: the file is written after it has left, and the
// tunnel stops all the same, which every other app hears.
TEST_F(SaveFlood, ADisablingSaveStopsTheTunnelAfterItsAppHasLeft) {
    // The store near its bound: the write takes long enough for the service
    // to see the app leave before it ends.
    std::vector<ne::ConfigurationRecord> records;
    for (int i = 0; i < 15; ++i) {
        records.push_back(record_of("big " + std::to_string(i), false, 63 * 1024));
    }
    const ne::ConfigurationRecord tunnel = record_of("office", true, 16);
    records.push_back(tunnel);
    write_store(records);
    LogLines lines;
    start_service([this] { return in_process_platform(log_); });
    start_tunnel(tunnel);

    ne::ConfigurationRecord off = tunnel;
    off.enabled = false;
    {
        RawApp app(socket_path());
        ASSERT_TRUE(app.valid());
        ASSERT_TRUE(app.send(
            {request(ne::MessageType::kSave, 1, {{"configuration", ne::record_to_json(off)}})}));
    }
    ASSERT_TRUE(wait_status(NEVPNStatus::kDisconnected)) << lines.all();
    const std::string saved = "configuration " + tunnel.identifier + " saved (generation 2)";
    ASSERT_TRUE(lines.wait_for(saved)) << lines.all();
    // What the test is about: the answer found its app gone.
    const std::string all = lines.all();
    const size_t left =
        std::min(line_of(all, "closing: the peer hung up"), line_of(all, "closing: end of stream"));
    ASSERT_LT(left, line_of(all, saved)) << all;

    const ne::Reply said =
        ne::ServiceClient::shared().request_sync(request(ne::MessageType::kHello, 0));
    ASSERT_TRUE(said.delivered);
    bool listed = false;
    for (const ne::Json &st : *ne::json_array(said.body, "statuses")) {
        if (ne::json_string(st, "identifier") != nullptr &&
            *ne::json_string(st, "identifier") == tunnel.identifier) {
            listed = true;
            EXPECT_EQ(ne::json_integer(st, "status"),
                      static_cast<int64_t>(NEVPNStatus::kDisconnected));
        }
    }
    EXPECT_TRUE(listed) << ne::dump_json(said.body);
    const ne::Reply loaded = ne::ServiceClient::shared().request_sync(
        request(ne::MessageType::kLoad, 0, {{"identifier", tunnel.identifier}}));
    ASSERT_TRUE(loaded.delivered);
    const ne::Json *c = ne::json_object(loaded.body, "configuration");
    ASSERT_NE(c, nullptr) << ne::dump_json(loaded.body);
    const std::optional<ne::ConfigurationRecord> back = ne::record_from_json(*c, nullptr);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->enabled);
    EXPECT_EQ(back->generation, 2);
}

// Watches the service's folder for the store's writes: a write is under
// way from the creation of the file's temporary copy until its rename (or
// its removal, when the write failed).
class WriteWatch {
public:
    explicit WriteWatch(const std::string &folder)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ok_ = fd_.valid() && ::inotify_add_watch(fd_.get(), folder.c_str(),
                                                 IN_CREATE | IN_MOVED_FROM | IN_DELETE) >= 0;
        if (ok_) {
            thread_ = std::thread([this] { run(); });
        }
    }
    ~WriteWatch() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool ok() const { return ok_; }

    // Waits until a write is under way; false when none was within the bound.
    bool wait_under_way() {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, kEventBound, [this] { return begun_ > ended_; });
    }
    // Waits until more than n writes have begun.
    bool wait_begun(size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, kEventBound, [&] { return begun_ > n; });
    }
    size_t begun() const {
        std::lock_guard<std::mutex> lock(mu_);
        return begun_;
    }

private:
    void run() {
        static const std::string tmp = std::string(".") + ne::ConfigStore::kFileName + ".tmp";
        alignas(inotify_event) char buf[4096];
        while (!stop_) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) {
                continue;
            }
            const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            for (ssize_t at = 0; n > 0 && at < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->len == 0 || tmp != e->name) {
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    ((e->mask & IN_CREATE) != 0 ? begun_ : ended_) += 1;
                }
                cv_.notify_all();
            }
        }
    }

    ne::UniqueFd fd_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    size_t begun_ = 0;
    size_t ended_ = 0;
};

// Each saver sends this many saves of its record in a row, then a load: an
// app that writes ahead of its answers, as a script may.
constexpr uint32_t kChain = 8;

TEST_F(SaveFlood, OtherAppsAndTheTunnelAreAnsweredWhileThirtyOneAppsSaveANearlyFullStore) {
    // Fifteen profiles of 63 KiB fill the store to near its bound; each saver
    // saves a small one of its own, which writes the whole file each time.
    std::vector<ne::ConfigurationRecord> records;
    for (int i = 0; i < 15; ++i) {
        records.push_back(record_of("big " + std::to_string(i), false, 63 * 1024));
    }
    std::vector<ne::ConfigurationRecord> mine;
    for (size_t i = 0; i < kSavers; ++i) {
        mine.push_back(record_of("saver " + std::to_string(i), false, 16));
        records.push_back(mine.back());
    }
    const ne::ConfigurationRecord tunnel = record_of("office", true, 16);
    records.push_back(tunnel);
    write_store(records);
    start_service([this] { return in_process_platform(log_); });
    WriteWatch writes(tmp_.file("vpnd"));
    ASSERT_TRUE(writes.ok()) << std::strerror(errno);

    std::atomic<bool> stop{false};
    std::atomic<size_t> answered{0};
    std::vector<std::string> failures(kSavers);
    std::vector<int64_t> last_generation(kSavers, 1);
    std::vector<std::thread> savers;
    // Stops and joins the savers on every way out of the test.
    struct Joiner {
        std::atomic<bool> &stop;
        std::vector<std::thread> &threads;
        ~Joiner() {
            stop = true;
            for (std::thread &t : threads) {
                t.join();
            }
        }
    } joiner{stop, savers};
    for (size_t i = 0; i < kSavers; ++i) {
        savers.emplace_back([&, i] {
            RawApp app(socket_path());
            if (!app.valid()) {
                failures[i] = "no connection";
                return;
            }
            ne::ConfigurationRecord r = mine[i];
            for (uint32_t id = 1; !stop.load(); id += kChain + 1) {
                // Saves in a row, each of the generation the one before it
                // makes, and a load right behind them: answered in order,
                // the load after the last save, and seeing it.
                std::vector<ne::Frame> frames;
                ne::ConfigurationRecord next = r;
                for (uint32_t k = 0; k < kChain; ++k) {
                    next.localized_description =
                        "saver " + std::to_string(i) + " #" + std::to_string(id + k);
                    frames.push_back(request(ne::MessageType::kSave, id + k,
                                             {{"configuration", ne::record_to_json(next)}}));
                    ++next.generation;
                }
                frames.push_back(
                    request(ne::MessageType::kLoad, id + kChain, {{"identifier", r.identifier}}));
                if (!app.send(frames)) {
                    failures[i] = "send failed";
                    return;
                }
                for (uint32_t k = 0; k < kChain; ++k) {
                    const std::optional<ne::Frame> saved = app.answer();
                    if (!saved || saved->id != id + k ||
                        ne::json_integer(saved->body, "generation") != r.generation + k + 1) {
                        failures[i] = "save " + std::to_string(id + k) + " answered " +
                                      (saved ? ne::dump_json(saved->body) : "never");
                        return;
                    }
                }
                const std::optional<ne::Frame> loaded = app.answer();
                const ne::Json *c =
                    loaded ? ne::json_object(loaded->body, "configuration") : nullptr;
                const std::optional<ne::ConfigurationRecord> back =
                    c != nullptr ? ne::record_from_json(*c, nullptr) : std::nullopt;
                if (!loaded || loaded->id != id + kChain || !back || *back != next) {
                    failures[i] = "load " + std::to_string(id + kChain) + " answered " +
                                  (loaded ? ne::dump_json(loaded->body) : "never");
                    return;
                }
                r = next;
                last_generation[i] = r.generation;
                answered += kChain;
            }
        });
    }

    // Each probe is sent while the store has a write under way; the flood
    // goes on until the last probe has its answer.
    Longest hello, start, stop_answer;
    auto timed = [&](Longest &longest, ne::Frame frame) {
        const char *name = ne::message_type_name(frame.type);
        EXPECT_TRUE(writes.wait_under_way()) << name << ": no write under way";
        const Clock::time_point begun = Clock::now();
        const ne::Reply reply = ne::ServiceClient::shared().request_sync(std::move(frame));
        longest.add(Clock::now() - begun);
        std::printf("%s answered after %.3f s%s\n", name,
                    std::chrono::duration<double>(Clock::now() - begun).count(),
                    reply.delivered ? "" : " (not delivered)");
        return reply;
    };
    const ne::Json options = ne::dictionary_to_json({{"remote", Value("198.18.200.1")},
                                                     {"address", Value("198.18.100.2")},
                                                     {"mask", Value("255.255.255.0")}})
                                 .value();
    const size_t writes_before = writes.begun();
    for (size_t round = 1; round <= 3; ++round) {
        const ne::Reply said = timed(hello, request(ne::MessageType::kHello, 0));
        ASSERT_TRUE(said.delivered);
        EXPECT_EQ(ne::json_array(said.body, "statuses")->size(), records.size());
        const ne::Reply started =
            timed(start, request(ne::MessageType::kStart, 0,
                                 {{"identifier", tunnel.identifier}, {"options", options}}));
        ASSERT_TRUE(started.delivered);
        ASSERT_EQ(started.error, std::nullopt) << describe(*started.error);
        ASSERT_TRUE(wait_status(NEVPNStatus::kConnected, round));
        const ne::Reply stopped = timed(
            stop_answer, request(ne::MessageType::kStop, 0, {{"identifier", tunnel.identifier}}));
        ASSERT_TRUE(stopped.delivered);
        ASSERT_TRUE(wait_status(NEVPNStatus::kDisconnected, round));
    }
    // Still flooding once the probes have ended.
    const size_t writes_probed = writes.begun();
    EXPECT_TRUE(writes.wait_begun(writes_probed));
    stop = true;
    for (std::thread &t : savers) {
        t.join();
    }
    savers.clear();
    const double slowest = std::max({hello.seconds(), start.seconds(), stop_answer.seconds()});
    std::printf(
        "saves answered: %zu; writes while probing: %zu; slowest wait %.3f s (hello %.3f "
        "s, start %.3f s, stop %.3f s)\n",
        answered.load(), writes_probed - writes_before, slowest, hello.seconds(), start.seconds(),
        stop_answer.seconds());
    for (size_t i = 0; i < kSavers; ++i) {
        EXPECT_EQ(failures[i], "") << "saver " << i;
    }
    EXPECT_LT(hello.value, kGenerousBound);
    EXPECT_LT(start.value, kGenerousBound);
    EXPECT_LT(stop_answer.value, kGenerousBound);
    // What was answered is what the file holds.
    ne::ServiceClient::shared().disconnect();
    service_->request_shutdown();
    thread_.join();
    service_.reset();
    std::ifstream in(tmp_.file("vpnd/configurations.json"));
    const std::string stored((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    std::string why;
    const std::optional<ne::Json> back = ne::parse_json_object(stored, &why, 64);
    ASSERT_TRUE(back) << why;
    const ne::Json *list = ne::json_array(*back, "configurations");
    ASSERT_NE(list, nullptr);
    for (size_t i = 0; i < kSavers; ++i) {
        const auto it = std::find_if(list->begin(), list->end(), [&](const ne::Json &j) {
            return ne::json_string(j, "identifier") != nullptr &&
                   *ne::json_string(j, "identifier") == mine[i].identifier;
        });
        ASSERT_NE(it, list->end());
        EXPECT_EQ(ne::json_integer(*it, "generation"), last_generation[i]) << "saver " << i;
    }
}

}  // namespace
}  // namespace pelk::ios::test
