// The service's connections under peers that ask and do not read: a
// connection holding its reads hands out its next request only once the
// answer before it has left (and holds the peer to no frame bound
// meanwhile), and frames queued for several connections together stay
// within their shared bound by cutting the peer whose queue has stood still
// longest, never one that reads; a body shared by several frames counts
// once.
#include <poll.h>
#include <sys/ioctl.h>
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

// The load-all answer is one body for every app that asks: it is held once,
// so that many apps waiting for it are not cut for memory nobody holds.
TEST(FrameConnection, ABodySharedByManyQueuesIsChargedOnceUntilTheLastHasLeft) {
    LogLines log;
    LoopThread lt;
    const auto body =
        std::make_shared<const std::string>("{\"blob\":\"" + std::string(256 * 1024, 'x') + "\"}");
    const size_t head = ne::encode_frame_head(ne::MessageType::kResult, 1, body->size(), 0)->size();
    // Room for the body three times, and for twelve heads beside it once.
    ne::SendBudget budget(3 * body->size());
    constexpr size_t kPeers = 12;
    struct Peer {
        std::unique_ptr<ne::FrameConnection> conn;
        ne::UniqueFd fd;
        bool closed = false;
    };
    std::vector<Peer> peers(kPeers);
    for (size_t i = 0; i < kPeers; ++i) {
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
    // Nobody reads.
    for (size_t i = 0; i < kPeers; ++i) {
        ASSERT_TRUE(lt.call([&] {
            return peers[i].conn->send_shared(ne::MessageType::kResult,
                                              static_cast<uint32_t>(i + 1), body);
        })) << i;
    }
    for (size_t i = 0; i < kPeers; ++i) {
        EXPECT_FALSE(lt.call([&] { return peers[i].closed; })) << i;
    }
    EXPECT_EQ(lt.call([&] { return budget.queued(); }), body->size() + kPeers * head);
    EXPECT_EQ(log.all().find("closing"), std::string::npos) << log.all();

    // Each peer reads its answer; the body stays charged until the last
    // frame carrying it has left.
    for (size_t i = 0; i < kPeers; ++i) {
        const std::vector<ne::Frame> got = read_frames(peers[i].fd.get(), 1);
        ASSERT_EQ(got.size(), 1u) << i;
        EXPECT_EQ(got[0].id, i + 1);
        EXPECT_EQ(ne::dump_json(got[0].body), *body);
        ASSERT_TRUE(
            eventually([&] { return lt.call([&] { return peers[i].conn->queued(); }) == 0; }));
        const size_t left = kPeers - 1 - i;
        EXPECT_EQ(lt.call([&] { return budget.queued(); }),
                  left == 0 ? 0 : body->size() + left * head)
            << i;
    }
    // A peer cut while it holds the body gives back its part alone.
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(lt.call(
            [&] { return peers[i].conn->send_shared(ne::MessageType::kResult, 100, body); }));
    }
    lt.call([&] { peers[0].conn->close(); });
    EXPECT_EQ(lt.call([&] { return budget.queued(); }), body->size() + head);
    lt.call([&] { peers[1].conn->close(); });
    EXPECT_EQ(lt.call([&] { return budget.queued(); }), 0u);
    lt.call([&] { peers.clear(); });
}

// An app that pipelines its next request and reads a large answer slowly is
// reading, not stalling: while the connection holds its reads no frame
// bound runs, and the next request is answered once the answer has left.
TEST(FrameConnection, NoFrameBoundRunsWhileReadsAreHeld) {
    LoopThread lt;
    constexpr auto kBound = 1000ms;
    constexpr size_t kAnswerSize = 1024 * 1024;
    const std::vector<uint8_t> first = ne::encode_frame(request(1)).value();
    const std::vector<uint8_t> second = ne::encode_frame(request(2)).value();
    auto concat = [](std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<uint8_t> first_half(first.begin(), first.begin() + 7);
    const std::vector<uint8_t> first_rest(first.begin() + 7, first.end());
    const std::vector<uint8_t> second_half(second.begin(), second.begin() + 7);
    const std::vector<uint8_t> second_rest(second.begin() + 7, second.end());
    struct Case {
        const char *name;
        // Sent at once; the rest once the connection holds its reads.
        std::vector<uint8_t> sent;
        std::vector<uint8_t> rest;
        // A large frame queued by the service itself (a relayed reply)
        // rather than in answer to a request.
        bool event = false;
        // The ids of the frames the peer reads, in order.
        std::vector<uint32_t> answers;
    };
    const std::vector<Case> cases = {
        {"a whole request pipelined behind the answer", concat(first, second), {}, false, {1, 2}},
        {"half a request pipelined behind the answer",
         concat(first, second_half),
         second_rest,
         false,
         {1, 2}},
        {"half the first request when a large event is queued",
         first_half,
         first_rest,
         true,
         {99, 1}},
    };
    struct Peer {
        std::unique_ptr<ne::FrameConnection> conn;
        ne::UniqueFd fd;
        std::optional<std::string> closed;
    };
    std::vector<Peer> peers(cases.size() + 1);
    auto open = [&](size_t i) {
        SocketPair sp = socket_pair();
        peers[i].fd = std::move(sp.peer);
        ne::ConnectionLimits limits;
        limits.hold_reads_while_sending = true;
        peers[i].conn = std::make_unique<ne::FrameConnection>(lt.loop(), std::move(sp.ours),
                                                              "app " + std::to_string(i), limits);
        return lt.call([&] {
            ne::FrameConnection &conn = *peers[i].conn;
            const bool started =
                conn.start([&conn](ne::Frame f) { conn.send(big_answer(f.id, kAnswerSize)); },
                           [&peers, i](const std::string &why) { peers[i].closed = why; });
            conn.set_frame_bound(kBound);
            return started;
        });
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        ASSERT_TRUE(open(i)) << c.name;
        ASSERT_TRUE(send_all(peers[i].fd.get(), c.sent)) << c.name;
        // The connection has taken in all that was sent.
        ASSERT_TRUE(eventually([&] {
            return lt.call([&] {
                int unread = -1;
                return ::ioctl(peers[i].conn->fd(), FIONREAD, &unread) == 0 && unread == 0;
            });
        })) << c.name;
        if (c.event) {
            ASSERT_TRUE(lt.call([&] { return peers[i].conn->send(big_answer(99, kAnswerSize)); }))
                << c.name;
        }
        ASSERT_TRUE(readable(peers[i].fd.get(), std::chrono::milliseconds(kEventBound))) << c.name;
        if (!c.rest.empty()) {
            ASSERT_TRUE(send_all(peers[i].fd.get(), c.rest)) << c.name;
        }
    }
    // A peer opened after them that sends nothing is cut at the bound: by
    // then any bound the others were held to has passed too.
    const size_t witness = cases.size();
    ASSERT_TRUE(open(witness));
    ASSERT_TRUE(
        eventually([&] { return lt.call([&] { return peers[witness].closed.has_value(); }); }));
    EXPECT_EQ(*lt.call([&] { return peers[witness].closed; }), "no whole frame within 1000 ms");

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        EXPECT_EQ(lt.call([&] { return peers[i].closed; }), std::nullopt) << c.name;
        const std::vector<ne::Frame> got = read_frames(peers[i].fd.get(), c.answers.size());
        ASSERT_EQ(got.size(), c.answers.size()) << c.name;
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].id, c.answers[k]) << c.name;
            EXPECT_EQ(got[k].payload.size(), kAnswerSize) << c.name;
        }
        EXPECT_EQ(lt.call([&] { return peers[i].closed; }), std::nullopt) << c.name;
    }
    lt.call([&] { peers.clear(); });
}

}  // namespace
}  // namespace pelk::ios::test
