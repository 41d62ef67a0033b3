#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/core/evloop/evloop.h"
#include "sdk/core/evloop/evloop_internal.h"
#include "sdk/core/tests/evloop/evloop_test_util.h"

namespace {

using evloop::event;
using evloop::evtimeval;
using evtest::Eventually;
using evtest::LogRecorder;
using evtest::RunningLoop;
using evtest::UdpSocket;

// What a test callback records; passed as the event's argument.
struct Probe {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> last_events{0};
    std::atomic<bool> drain{true};
};

Probe *ProbeOf(const event *ev) {
    return reinterpret_cast<Probe *>(evloop::event_get_arg(ev));
}

// Counts a call once its datagrams are drained: a test that sends the next
// datagram after seeing the count must not have it swallowed by this drain.
void CountAndDrain(event *ev) {
    Probe *probe = ProbeOf(ev);
    probe->last_events.store(evloop::event_get_actevents(ev));
    if (probe->drain.load() && (evloop::event_get_actevents(ev) & evloop::EV_READ) != 0) {
        char buf[64];
        while (::recv(static_cast<int>(evloop::event_get_fd(ev)), buf, sizeof buf, MSG_DONTWAIT) >
               0) {
        }
    }
    probe->calls.fetch_add(1);
}

uint64_t ArgOf(Probe *probe) {
    return reinterpret_cast<uint64_t>(probe);
}

// Timer callbacks see no argument: they report through globals.
std::atomic<int> g_timer_calls{0};
std::atomic<uint32_t> g_timer_events{0};
void CountTimer(event *ev) {
    g_timer_events.store(evloop::event_get_actevents(ev));
    g_timer_calls.fetch_add(1);
}

TEST(EvloopIo, ReadableDatagramsReachTheCallbackAndDeleteStopsThem) {
    RunningLoop loop;
    ASSERT_NE(loop.base(), nullptr);
    UdpSocket rx;
    UdpSocket tx;
    Probe probe;
    ASSERT_EQ(evloop::event_ioev_add(loop.base(), rx.fd, evloop::EV_READ | evloop::EV_PERSIST,
                                     CountAndDrain, ArgOf(&probe)),
              0);
    ASSERT_TRUE(tx.SendTo(rx.port, "one"));
    ASSERT_TRUE(Eventually([&] { return probe.calls.load() >= 1; }));
    EXPECT_EQ(probe.last_events.load(), evloop::EV_READ);
    ASSERT_TRUE(tx.SendTo(rx.port, "two"));
    ASSERT_TRUE(Eventually([&] { return probe.calls.load() >= 2; })) << "persist stays armed";

    ASSERT_EQ(evloop::event_ioev_del(loop.base(), rx.fd), 0);
    const int before = probe.calls.load();
    ASSERT_TRUE(tx.SendTo(rx.port, "three"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(probe.calls.load(), before);
}

TEST(EvloopIo, ReadAndWriteOfOneDescriptorShareAnEntry) {
    RunningLoop loop;
    UdpSocket rx;
    UdpSocket tx;
    Probe reader;
    Probe writer;
    ASSERT_EQ(evloop::event_ioev_add(loop.base(), rx.fd, evloop::EV_READ | evloop::EV_PERSIST,
                                     CountAndDrain, ArgOf(&reader)),
              0);
    ASSERT_EQ(evloop::event_ioev_add(loop.base(), rx.fd, evloop::EV_WRITE | evloop::EV_PERSIST,
                                     CountAndDrain, ArgOf(&writer)),
              0);
    // A UDP socket is always writable; the writer fires without the reader.
    ASSERT_TRUE(Eventually([&] { return writer.calls.load() >= 3; }));
    EXPECT_EQ(reader.calls.load(), 0);
    EXPECT_EQ(writer.last_events.load(), evloop::EV_WRITE);
    ASSERT_TRUE(tx.SendTo(rx.port, "x"));
    ASSERT_TRUE(Eventually([&] { return reader.calls.load() >= 1; }));
    EXPECT_EQ(reader.last_events.load(), evloop::EV_READ) << "each event sees only its own bits";

    ASSERT_EQ(evloop::event_ioev_del(loop.base(), rx.fd), 0);
    const int writes = writer.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(writer.calls.load(), writes) << "both interest bits cleared";
}

TEST(EvloopIo, NonPersistEventFiresOnce) {
    RunningLoop loop;
    UdpSocket rx;
    UdpSocket tx;
    Probe probe;
    probe.drain = false;
    ASSERT_EQ(
        evloop::event_ioev_add(loop.base(), rx.fd, evloop::EV_READ, CountAndDrain, ArgOf(&probe)),
        0);
    ASSERT_TRUE(tx.SendTo(rx.port, "a"));
    ASSERT_TRUE(Eventually([&] { return probe.calls.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(probe.calls.load(), 1) << "freed after its callback although still readable";
}

TEST(EvloopIo, DescriptorAbove1023Works) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur <= 1100) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
        (void)setrlimit(RLIMIT_NOFILE, &lim);
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    if (lim.rlim_cur <= 1100) {
        GTEST_SKIP() << "descriptor limit " << lim.rlim_cur;
    }
    RunningLoop loop;
    UdpSocket rx;
    UdpSocket tx;
    for (int fd : {1024, 1100}) {
        ASSERT_EQ(::dup2(rx.fd, fd), fd);
        Probe probe;
        ASSERT_EQ(evloop::event_ioev_add(loop.base(), fd, evloop::EV_READ | evloop::EV_PERSIST,
                                         CountAndDrain, ArgOf(&probe)),
                  0)
            << fd;
        ASSERT_TRUE(tx.SendTo(rx.port, "high"));
        EXPECT_TRUE(Eventually([&] { return probe.calls.load() >= 1; })) << fd;
        ASSERT_EQ(evloop::event_ioev_del(loop.base(), fd), 0);
        ::close(fd);
    }
}

TEST(EvloopIo, ManyAddDeleteCyclesLeaveNothingBehind) {
    RunningLoop loop;
    UdpSocket rx;
    UdpSocket tx;
    Probe probe;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(evloop::event_ioev_add(loop.base(), rx.fd, evloop::EV_READ | evloop::EV_PERSIST,
                                         CountAndDrain, ArgOf(&probe)),
                  0)
            << i;
        ASSERT_EQ(evloop::event_ioev_del(loop.base(), rx.fd), 0) << i;
    }
    // Still usable afterwards; the leak checker covers the freed events.
    ASSERT_EQ(evloop::event_ioev_add(loop.base(), rx.fd, evloop::EV_READ | evloop::EV_PERSIST,
                                     CountAndDrain, ArgOf(&probe)),
              0);
    ASSERT_TRUE(tx.SendTo(rx.port, "after"));
    EXPECT_TRUE(Eventually([&] { return probe.calls.load() >= 1; }));
    EXPECT_EQ(evloop::event_ioev_del(loop.base(), rx.fd), 0);
}

TEST(EvloopIo, SelectArraysGrowByDoublingToFitTheDescriptor) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur <= 5000) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
        (void)setrlimit(RLIMIT_NOFILE, &lim);
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    if (lim.rlim_cur <= 5000) {
        GTEST_SKIP() << "descriptor limit " << lim.rlim_cur;
    }
    struct Case {
        int fd;
        int32_t bytes;  // size of each bit array afterwards
    };
    const std::vector<Case> cases = {{1023, 4096}, {1024, 8192}, {5000, 32768}, {40, 32768}};
    RunningLoop loop;
    UdpSocket sock;
    Probe probe;
    for (const Case &c : cases) {
        if (c.fd != 40) {
            ASSERT_EQ(::dup2(sock.fd, c.fd), c.fd);
        }
        const int fd = c.fd == 40 ? sock.fd : c.fd;
        ASSERT_EQ(
            evloop::event_ioev_add(loop.base(), fd, evloop::EV_READ, CountAndDrain, ArgOf(&probe)),
            0)
            << c.fd;
        // The request's completion orders the loop's writes before this read.
        EXPECT_EQ(loop.base()->sel->size, c.bytes) << c.fd;
        EXPECT_EQ(loop.base()->sel->read_in.size() * sizeof(uint32_t), static_cast<size_t>(c.bytes))
            << c.fd;
        ASSERT_EQ(evloop::event_ioev_del(loop.base(), fd), 0) << c.fd;
        if (c.fd != 40) {
            ::close(c.fd);
        }
    }
}

TEST(EvloopIo, EveryReadyDescriptorIsServedBeyondOnePassWorth) {
    RunningLoop loop;
    constexpr int kSockets = 40;  // more than the 32 callbacks of one pass
    std::vector<std::unique_ptr<UdpSocket>> socks;
    std::vector<Probe> probes(kSockets);
    UdpSocket tx;
    for (int i = 0; i < kSockets; ++i) {
        socks.push_back(std::make_unique<UdpSocket>());
        ASSERT_EQ(
            evloop::event_ioev_add(loop.base(), socks[i]->fd, evloop::EV_READ | evloop::EV_PERSIST,
                                   CountAndDrain, ArgOf(&probes[i])),
            0);
    }
    for (int i = 0; i < kSockets; ++i) {
        ASSERT_TRUE(tx.SendTo(socks[i]->port, "go"));
    }
    for (int i = 0; i < kSockets; ++i) {
        EXPECT_TRUE(Eventually([&] { return probes[i].calls.load() >= 1; })) << i;
    }
    for (int i = 0; i < kSockets; ++i) {
        ASSERT_EQ(evloop::event_ioev_del(loop.base(), socks[i]->fd), 0);
    }
}

TEST(EvloopTimer, OneShotFiresOnceAndPeriodicRepeatsUntilDeleted) {
    struct Case {
        const char *name;
        uint32_t persist;
        uint32_t timerid;
    };
    const std::vector<Case> cases = {{"one-shot", 0, 7}, {"periodic", 1, 8}};
    for (const Case &c : cases) {
        RunningLoop loop;
        g_timer_calls = 0;
        g_timer_events = 0;
        const evtimeval timeout{0, 50000};
        ASSERT_EQ(
            evloop::event_timerev_add(loop.base(), c.timerid, &timeout, CountTimer, c.persist), 0)
            << c.name;
        ASSERT_TRUE(Eventually([] { return g_timer_calls.load() >= 1; })) << c.name;
        EXPECT_EQ(g_timer_events.load(), evloop::EV_TIMEOUT) << c.name;
        if (c.persist == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(g_timer_calls.load(), 1) << c.name;
            continue;
        }
        ASSERT_TRUE(Eventually([] { return g_timer_calls.load() >= 3; })) << c.name;
        ASSERT_EQ(evloop::event_timerev_del(loop.base(), c.timerid), 0) << c.name;
        const int stopped = g_timer_calls.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(g_timer_calls.load(), stopped) << c.name;
    }
}

// Timers started from inside a callback share that pass's cached time, so
// their deadlines differ exactly by their timeouts: they must fire in that
// order whatever order they were added in.
std::mutex g_order_mu;
std::vector<uint32_t> g_order;
void RecordOrder(event *ev) {
    std::lock_guard<std::mutex> lock(g_order_mu);
    g_order.push_back(evloop::event_get_fd(ev));
}

void StartShuffledTimers(event *ev) {
    auto *base = reinterpret_cast<evloop::event_base *>(evloop::event_get_arg(ev));
    // Timer id i waits i * 7 ms; added in a fixed scrambled order.
    constexpr uint32_t kCount = 31;
    for (uint32_t k = 0; k < kCount; ++k) {
        const uint32_t id = 1 + (k * 17) % kCount;
        const evtimeval timeout{0, static_cast<int32_t>(id * 7000)};
        (void)evloop::event_timerev_add(base, id, &timeout, RecordOrder, 0);
    }
}

TEST(EvloopTimer, TimersFireInDeadlineOrder) {
    RunningLoop loop;
    {
        std::lock_guard<std::mutex> lock(g_order_mu);
        g_order.clear();
    }
    UdpSocket rx;
    UdpSocket tx;
    ASSERT_EQ(evloop::event_ioev_add(loop.base(), rx.fd, evloop::EV_READ, StartShuffledTimers,
                                     reinterpret_cast<uint64_t>(loop.base())),
              0);
    ASSERT_TRUE(tx.SendTo(rx.port, "start"));
    ASSERT_TRUE(Eventually([] {
        std::lock_guard<std::mutex> lock(g_order_mu);
        return g_order.size() == 31;
    }));
    std::lock_guard<std::mutex> lock(g_order_mu);
    for (uint32_t i = 0; i < g_order.size(); ++i) {
        EXPECT_EQ(g_order[i], i + 1) << "position " << i;
    }
}

TEST(EvloopTimer, TimerIdsCountFromOne) {
    RunningLoop loop;
    EXPECT_EQ(evloop::evutil_time_timerid(loop.base()), 1u);
    EXPECT_EQ(evloop::evutil_time_timerid(loop.base()), 2u);
    EXPECT_EQ(evloop::evutil_time_timerid(nullptr), 0u);
}

// A wall clock that tests can step; counts its readings.
std::atomic<int64_t> g_clock_offset_sec{0};
std::atomic<int> g_clock_reads{0};
void SteppableClock(evtimeval *out) {
    g_clock_reads.fetch_add(1);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    out->sec = usec / 1000000 + g_clock_offset_sec.load();
    out->usec = static_cast<int32_t>(usec % 1000000);
}

struct ClockGuard {
    ClockGuard() {
        g_clock_offset_sec = 0;
        g_clock_reads = 0;
        evloop::evutil_set_clock(SteppableClock);
    }
    ~ClockGuard() { evloop::evutil_set_clock(nullptr); }
};

TEST(EvloopTimer, ClockSteppedBackKeepsRemainingTime) {
    ClockGuard clock;
    RunningLoop loop;
    g_timer_calls = 0;
    const evtimeval timeout{2, 0};
    ASSERT_EQ(evloop::event_timerev_add(loop.base(), 9, &timeout, CountTimer, 0), 0);
    g_clock_offset_sec = -3600;
    // Without the correction the timer would be due in an hour.
    EXPECT_TRUE(Eventually([] { return g_timer_calls.load() == 1; }));
}

TEST(EvloopTimer, ClockSteppedForwardMakesTimersDue) {
    ClockGuard clock;
    RunningLoop loop;
    g_timer_calls = 0;
    const evtimeval timeout{3600, 0};
    ASSERT_EQ(evloop::event_timerev_add(loop.base(), 10, &timeout, CountTimer, 0), 0);
    g_clock_offset_sec = 3601;
    EXPECT_TRUE(Eventually([] { return g_timer_calls.load() == 1; }));
}

TEST(EvloopPass, IdleLoopPassesAboutOnceASecond) {
    ClockGuard clock;
    RunningLoop loop;
    ASSERT_TRUE(Eventually([] { return g_clock_reads.load() > 0; }));
    const int start = g_clock_reads.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // Two clock readings per pass: two or three passes, not a busy loop.
    const int passes = (g_clock_reads.load() - start) / 2;
    EXPECT_GE(passes, 1);
    EXPECT_LE(passes, 6);
}

TEST(EvloopPass, RequestWhileSleepingIsCarriedOutWithinThePass) {
    RunningLoop loop;
    UdpSocket rx;
    Probe probe;
    // Without the wake-up every request would wait for the end of the loop's
    // one-second sleep: 40 requests would take about 40 seconds.
    constexpr int kRounds = 20;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(evloop::event_ioev_add(loop.base(), rx.fd, evloop::EV_READ | evloop::EV_PERSIST,
                                         CountAndDrain, ArgOf(&probe)),
                  0);
        ASSERT_EQ(evloop::event_ioev_del(loop.base(), rx.fd), 0);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
}

// A callback that deletes its own descriptor and starts a timer from the loop
// thread: both are carried out directly.
struct SelfUnbind {
    evloop::event_base *base;
    std::atomic<int> calls{0};
    std::atomic<int32_t> del_result{-2};
    std::atomic<int32_t> timer_result{-2};
};

void UnbindSelf(event *ev) {
    auto *ctx = reinterpret_cast<SelfUnbind *>(evloop::event_get_arg(ev));
    const evtimeval timeout{0, 1000};
    ctx->del_result =
        evloop::event_ioev_del(ctx->base, static_cast<int32_t>(evloop::event_get_fd(ev)));
    ctx->timer_result = evloop::event_timerev_add(ctx->base, 77, &timeout, CountTimer, 0);
    ctx->calls.fetch_add(1);  // last: the test reads the results once it sees the call
}

TEST(EvloopPass, CallbackMayUnbindItselfAndStartATimer) {
    RunningLoop loop;
    UdpSocket rx;
    UdpSocket tx;
    SelfUnbind ctx;
    ctx.base = loop.base();
    g_timer_calls = 0;
    ASSERT_EQ(evloop::event_ioev_add(loop.base(), rx.fd, evloop::EV_READ | evloop::EV_PERSIST,
                                     UnbindSelf, reinterpret_cast<uint64_t>(&ctx)),
              0);
    ASSERT_TRUE(tx.SendTo(rx.port, "bye"));
    ASSERT_TRUE(Eventually([&] { return ctx.calls.load() == 1; }));
    EXPECT_EQ(ctx.del_result.load(), 0);
    EXPECT_EQ(ctx.timer_result.load(), 0);
    EXPECT_TRUE(Eventually([] { return g_timer_calls.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ctx.calls.load(), 1) << "the datagram is still unread, but the event is gone";
}

TEST(EvloopPass, RequestsFromManyThreadsAllComplete) {
    RunningLoop loop;
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            UdpSocket rx;
            Probe probe;
            for (int i = 0; i < kRounds; ++i) {
                if (evloop::event_ioev_add(loop.base(), rx.fd, evloop::EV_READ | evloop::EV_PERSIST,
                                           CountAndDrain, ArgOf(&probe)) != 0 ||
                    evloop::event_ioev_del(loop.base(), rx.fd) != 0) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

TEST(EvloopPass, LoopEndsOnStopAndASecondLoopCallReturns) {
    evloop::event_base *base = evloop::event_base_new();
    ASSERT_NE(base, nullptr);
    std::atomic<bool> ended{false};
    std::thread runner([&] {
        evloop::event_base_loop(base);
        ended = true;
    });
    // The second call must find the loop running, or it would run it itself.
    ASSERT_TRUE(evtest::Eventually([&] { return base->running.load(); }));
    evloop::event_base_loop(base);  // already running: returns at once
    EXPECT_FALSE(ended.load());
    evloop::event_base_loopexit(base);
    runner.join();
    EXPECT_TRUE(ended.load());
    evloop::event_base_free(base);
}

TEST(EvloopBadInput, RejectedWithALogLine) {
    LogRecorder log;
    RunningLoop loop;
    const evtimeval timeout{1, 0};
    const evtimeval bad_usec{0, 1000000};
    struct Case {
        const char *name;
        std::function<int32_t()> call;
        const char *line;
    };
    const std::vector<Case> cases = {
        {"add without read or write",
         [&] { return evloop::event_ioev_add(loop.base(), 3, evloop::EV_PERSIST, nullptr, 0); },
         "[add IO event][reason:invalid parameter]"},
        {"add without base",
         [&] { return evloop::event_ioev_add(nullptr, 3, evloop::EV_READ, nullptr, 0); },
         "[add IO event][reason:invalid parameter]"},
        {"add of a negative descriptor",
         [&] { return evloop::event_ioev_add(loop.base(), -1, evloop::EV_READ, nullptr, 0); },
         "[add IO event][reason:invalid parameter]"},
        {"delete of -1", [&] { return evloop::event_ioev_del(loop.base(), -1); },
         "[delete IO event][reason:invalid parameter]"},
        {"delete without base", [&] { return evloop::event_ioev_del(nullptr, 5); },
         "[delete IO event][reason:invalid parameter]"},
        {"null timeout",
         [&] { return evloop::event_timerev_add(loop.base(), 1, nullptr, CountTimer, 0); },
         "[add timeout timer failed][reason:invalid parameter]"},
        {"timeout microseconds out of range",
         [&] { return evloop::event_timerev_add(loop.base(), 1, &bad_usec, CountTimer, 0); },
         "[add timeout timer failed][reason:invalid parameter]"},
        {"timer without base",
         [&] { return evloop::event_timerev_add(nullptr, 1, &timeout, CountTimer, 0); },
         "[add timeout timer failed][reason:invalid parameter]"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(), -1) << c.name;
        EXPECT_TRUE(log.Contains(c.line)) << c.name;
    }
    // A descriptor that is not open is refused, and the loop keeps serving.
    UdpSocket rx;
    UdpSocket tx;
    const int closed = ::dup(rx.fd);
    ASSERT_GE(closed, 0);
    ::close(closed);
    EXPECT_EQ(evloop::event_ioev_add(loop.base(), closed, evloop::EV_READ, nullptr, 0), -1);
    EXPECT_TRUE(log.Contains("[Add IO event failed][reason:invalid parameter]"));
    Probe probe;
    ASSERT_EQ(evloop::event_ioev_add(loop.base(), rx.fd, evloop::EV_READ | evloop::EV_PERSIST,
                                     CountAndDrain, ArgOf(&probe)),
              0);
    ASSERT_TRUE(tx.SendTo(rx.port, "still"));
    EXPECT_TRUE(Eventually([&] { return probe.calls.load() >= 1; }));
    EXPECT_EQ(evloop::event_ioev_del(loop.base(), rx.fd), 0);

    // Deleting a descriptor that never had an event is no failure.
    EXPECT_EQ(evloop::event_ioev_del(loop.base(), 5000), 0);
}

}  // namespace
