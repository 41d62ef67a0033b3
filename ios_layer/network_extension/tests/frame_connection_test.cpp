// The service's connections under peers that ask and do not read: a
// connection holding its reads hands out its next request only once the
// answer before it has left, and frames queued for several connections
// together stay within their shared bound by cutting the peer whose queue
// has stood still longest, never one that reads.
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "ios_layer/network_extension/service/frame_connection.h"
#include "ios_layer/network_extension/tests/service_harness.h"

namespace pelk::ios::test {
namespace {

using namespace std::chrono_literals;

// An event loop on a thread of its own; everything that touches the
// connections runs on it through call().
class LoopThread {
public:
    LoopThread() : thread_([this] { loop_.run(); }) {}
    ~LoopThread() {
        loop_.post([this] { loop_.quit(); });
        thread_.join();
    }

    ne::EventLoop &loop() { return loop_; }

    template <typename F>
    auto call(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        loop_.post([&task] { task(); });
        return result.get();
    }

private:
    ne::EventLoop loop_;
    std::thread thread_;
};

struct SocketPair {
    ne::UniqueFd ours;
    ne::UniqueFd peer;
};

SocketPair socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {ne::UniqueFd(fds[0]), ne::UniqueFd(fds[1])};
}

ne::Frame request(uint32_t id) {
    ne::Frame f;
    f.type = ne::MessageType::kLoadAll;
    f.id = id;
    return f;
}

// An answer larger than any socket's buffer: it waits in the queue until
// the peer reads.
ne::Frame big_answer(uint32_t id, size_t size) {
    ne::Frame f;
    f.type = ne::MessageType::kResult;
    f.id = id;
    f.payload.assign(size, 0x5a);
    return f;
}

bool send_all(int fd, const std::vector<uint8_t> &bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

bool readable(int fd, std::chrono::milliseconds bound) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
}

// Reads frames from fd until count have come or the stream ends.
std::vector<ne::Frame> read_frames(int fd, size_t count) {
    ne::FrameReader reader;
    std::vector<ne::Frame> out;
    std::vector<uint8_t> buf(64 * 1024);
    while (out.size() < count && readable(fd, std::chrono::milliseconds(kEventBound))) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
            break;
        }
        reader.append(buf.data(), static_cast<size_t>(n));
        ne::Frame f;
        while (reader.next(f) == ne::FrameReader::Status::kFrame) {
            out.push_back(std::move(f));
        }
    }
    return out;
}

// Reads and drops everything until the stream ends; the bytes read.
size_t drain_to_end(int fd) {
    size_t total = 0;
    std::vector<uint8_t> buf(64 * 1024);
    while (readable(fd, std::chrono::milliseconds(kEventBound))) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
            break;
        }
        total += static_cast<size_t>(n);
    }
    return total;
}

TEST(FrameConnection, HoldsTheNextRequestUntilTheAnswerBeforeItHasLeft) {
    LoopThread lt;
    SocketPair sp = socket_pair();
    constexpr size_t kRequests = 10;
    constexpr size_t kAnswerSize = 1024 * 1024;
    std::vector<uint32_t> handled;  // loop thread only
    ne::ConnectionLimits limits;
    limits.hold_reads_while_sending = true;
    auto conn = std::make_unique<ne::FrameConnection>(lt.loop(), std::move(sp.ours), "app", limits);
    ASSERT_TRUE(lt.call([&] {
        return conn->start(
            [&](ne::Frame f) {
                handled.push_back(f.id);
                conn->send(big_answer(f.id, kAnswerSize));
            },
            [](const std::string &) {});
    }));
    std::vector<uint8_t> requests;
    for (uint32_t id = 1; id <= kRequests; ++id) {
        const std::vector<uint8_t> bytes = ne::encode_frame(request(id)).value();
        requests.insert(requests.end(), bytes.begin(), bytes.end());
    }
    // One write: the connection reads every request at once.
    ASSERT_TRUE(send_all(sp.peer.get(), requests));
    ASSERT_TRUE(readable(sp.peer.get(), std::chrono::milliseconds(kEventBound)));
    // The read that brought the requests has ended: one answer is out, the
    // other nine requests wait in the connection.
    EXPECT_EQ(lt.call([&] { return handled; }), std::vector<uint32_t>{1});
    EXPECT_GT(lt.call([&] { return conn->queued(); }), 0u);

    // Read, and each request is answered in turn.
    const std::vector<ne::Frame> answers = read_frames(sp.peer.get(), kRequests);
    ASSERT_EQ(answers.size(), kRequests);
    for (uint32_t i = 0; i < kRequests; ++i) {
        EXPECT_EQ(answers[i].id, i + 1);
        EXPECT_EQ(answers[i].payload.size(), kAnswerSize);
    }
    EXPECT_EQ(lt.call([&] { return handled.size(); }), kRequests);
    lt.call([&] { conn.reset(); });
}

TEST(FrameConnection, ASharedBoundCutsTheQueueThatStoodStillLongestAndNeverAReader) {
    LogLines log;
    LoopThread lt;
    constexpr size_t kFrame = 2 * 1024 * 1024;
    // Room for two such frames, not three.
    ne::SendBudget budget(kFrame * 2 + kFrame / 2);
    struct Peer {
        std::unique_ptr<ne::FrameConnection> conn;
        ne::UniqueFd fd;
        bool closed = false;
    };
    std::vector<Peer> peers(3);
    for (size_t i = 0; i < peers.size(); ++i) {
        SocketPair sp = socket_pair();
        peers[i].fd = std::move(sp.peer);
        ne::ConnectionLimits limits;
        limits.budget = &budget;
        peers[i].conn = std::make_unique<ne::FrameConnection>(lt.loop(), std::move(sp.ours),
                                                              "app " + std::to_string(i), limits);
        ASSERT_TRUE(lt.call([&] {
            return peers[i].conn->start(
                [](ne::Frame) {}, [&peers, i](const std::string &) { peers[i].closed = true; });
        }));
    }
    auto send_to = [&](size_t i, uint32_t id) {
        return lt.call([&] { return peers[i].conn->send(big_answer(id, kFrame)); });
    };
    auto closed = [&](size_t i) { return lt.call([&] { return peers[i].closed; }); };

    // Nobody reads: the third frame makes room by cutting the first peer,
    // whose queue has waited longest.
    ASSERT_TRUE(send_to(0, 1));
    ASSERT_TRUE(send_to(1, 2));
    ASSERT_TRUE(send_to(2, 3));
    EXPECT_TRUE(closed(0));
    EXPECT_FALSE(closed(1));
    EXPECT_FALSE(closed(2));
    EXPECT_LE(lt.call([&] { return budget.queued(); }), budget.bound());
    EXPECT_TRUE(log.wait_for("app 0: closing: frames queued for all apps would pass " +
                             std::to_string(budget.bound()) + " bytes"))
        << log.all();
    // The cut peer gets less than its frame, then the end.
    EXPECT_LT(drain_to_end(peers[0].fd.get()), kFrame);

    // The second peer reads its frame; another one for the third peer fits,
    // and one more for the reader cuts the third, which still reads nothing.
    EXPECT_EQ(read_frames(peers[1].fd.get(), 1).size(), 1u);
    ASSERT_TRUE(eventually([&] { return lt.call([&] { return peers[1].conn->queued(); }) == 0; }));
    ASSERT_TRUE(send_to(2, 4));
    ASSERT_TRUE(send_to(1, 5));
    EXPECT_FALSE(closed(1));
    EXPECT_TRUE(closed(2));
    const std::vector<ne::Frame> got = read_frames(peers[1].fd.get(), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 5u);
    EXPECT_EQ(got[0].payload.size(), kFrame);

    // A frame that could fit only by cutting its own sender cuts the sender.
    ASSERT_FALSE(lt.call([&] { return peers[1].conn->send(big_answer(6, budget.bound())); }));
    EXPECT_TRUE(closed(1));
    EXPECT_TRUE(log.wait_for("app 1: closing: frames queued for all apps would pass")) << log.all();
    EXPECT_EQ(lt.call([&] { return budget.queued(); }), 0u);
    lt.call([&] { peers.clear(); });
}

}  // namespace
}  // namespace pelk::ios::test
