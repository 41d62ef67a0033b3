/*
 * Tests the channel manager with real UDP sockets, timers and task threads. VNET runs the event
 * loop, while CADM and CNEM own the channels; the test thread is no SDK task, so it sends closures
 * to an owner through RunOn to bind, receive and unbind there. Callbacks arrive on the owner's
 * task in queue mode and on VNET in loop mode, and leave their traces in a Recorder or LoopReader,
 * which the test thread polls with Eventually. TearDown ends the loop and waits for VNET to exit.
 */
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/core/cswm/cswm.h"
#include "sdk/core/cswm/cswm_internal.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/core/log/ddm_log_init.h"
#include "sdk/core/tests/evloop/evloop_test_util.h"
#include "sdk/core/tests/evloop/cswm/plain_socket.h"
#include "sdk/core/tskm/tskm.h"
#include "platform/base/vos_atomic.h"
#include "platform/clock/vos_cputick.h"
#include "platform/tests/support/temp_dir.h"
#include "platform/core/vos_mempt.h"
#include "platform/compat/vos_start.h"

namespace {

using evtest::Eventually;
using evtest::UdpSocket;

// Every engine line of the process; never destroyed, since task threads may
// still log while the process exits.
class Log {
public:
    static Log &Get() {
        static auto *log = new Log;
        return *log;
    }
    // Static so that it can serve as the plain log callback. Any task thread may call it, hence
    // the lock. Lines are never removed, so counts cover everything logged since the process
    // started.
    static int32_t Write(uint32_t /*module*/, uint32_t /*level*/, const char *text) {
        Log &self = Get();
        std::lock_guard<std::mutex> lock(self.mu_);
        self.lines_.emplace_back(text);
        return 0;
    }
    // Counts lines that contain the text, one per line however often it occurs, so callers can
    // pass just the stable part of a message and leave out ids or line tags.
    size_t Count(const std::string &needle) {
        std::lock_guard<std::mutex> lock(mu_);
        size_t n = 0;
        for (const std::string &line : lines_) {
            n += line.find(needle) != std::string::npos ? 1 : 0;
        }
        return n;
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// Sync handler 1 of the owner tasks: runs the closure whose address the
// request carries, on the task's own thread.
struct ClosureRequest {
    // Must match the handler number that OwnerInit registers, which is 1.
    uint32_t index;
    // Points at the caller's closure without copying it. This works because the sender waits in
    // tskm_task_syncsend until the handler has run.
    const std::function<void()> *closure;
};

// Copies the request out of the raw buffer before using it. The return value tells only that the
// closure ran; results travel through the variables it captures.
int32_t RunClosure(void *data, uint32_t /*length*/) {
    ClosureRequest request{};
    std::memcpy(&request, data, sizeof request);
    (*request.closure)();
    return 0;
}

// Runs on the task being started, so tskm_get_selftype() names that task and one function can
// serve both CADM and CNEM.
int32_t OwnerInit(uint32_t /*task_id*/, uint32_t /*queue_id*/) {
    return tskm_syncmsg_register(tskm_get_selftype(), 1, RunClosure);
}

// Runs fn on the SDK task of the type and returns once it has run.
void RunOn(uint32_t type, const std::function<void()> &fn) {
    const ClosureRequest request{1, &fn};
    // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore
    // preset their result to a value no call returns.
    ASSERT_EQ(tskm_task_syncsend(type, &request, sizeof request, 30000), 0);
}

// One callback call as the channel saw it.
struct Delivery {
    cswm_chid chid;
    uint32_t events;
    uint32_t task_type;  // the SDK task it ran on
};

// Collects callbacks from a task thread while the test thread reads them, so every access takes
// the lock. The binding holds a bare pointer to it, so a Recorder must live until its channel is
// unbound.
class Recorder {
public:
    static int32_t Callback(uint32_t chid, uint32_t events, void *user_data) {
        auto *self = static_cast<Recorder *>(user_data);
        std::lock_guard<std::mutex> lock(self->mu_);
        self->calls_.push_back({chid, events, tskm_get_selftype()});
        return 0;
    }
    size_t Size() {
        std::lock_guard<std::mutex> lock(mu_);
        return calls_.size();
    }
    // Returns a copy, since a later push_back may move the elements. An index past the end throws.
    Delivery At(size_t i) {
        std::lock_guard<std::mutex> lock(mu_);
        return calls_.at(i);
    }

private:
    std::mutex mu_;
    std::vector<Delivery> calls_;
};

class CswmTest : public ::testing::Test {
protected:
    // The tasks are created last, so that the log callback, the tick source and the manager's
    // global state are in place before any thread can use them.
    void SetUp() override {
        // The VNET task draws random bytes and is a platform task that nobody
        // joins: its per-thread random state may still be released while the
        // process exits, so the library's own exit handler must not run.
        ASSERT_EQ(OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr), 1);
        const std::string &root = pelk_test::ProcessStateFolder("pelk-cswm");
        ASSERT_FALSE(root.empty());
        DDM_Log_SetRoot(root.c_str());
        ddm_log_SetCallBack(&Log::Write);
        vosGetCpuTick_SetCallBack(&vosMonotonicCpuTick);
        ASSERT_EQ(VOS_Start(), 0u);
        ASSERT_EQ(tskm_task_init(), 0);
        ASSERT_EQ(cswm_global_init(), 0);
        plain_socket_install();
        ASSERT_EQ(tskm_task_create("VNET", TSKM_TYPE_VNET, vnet_task_init, vnet_task_run,
                                   vnet_task_uninit),
                  0);
        // The owners have no run function of their own; they only handle messages, among them the
        // closures sent by RunOn.
        ASSERT_EQ(tskm_task_create("CADM", TSKM_TYPE_CADM, OwnerInit, nullptr, nullptr), 0);
        ASSERT_EQ(tskm_task_create("CNEM", TSKM_TYPE_CNEM, OwnerInit, nullptr, nullptr), 0);
        // Without this wait a test could send a closure or bind a channel before the tasks are up.
        for (uint32_t type : {TSKM_TYPE_VNET, TSKM_TYPE_CADM, TSKM_TYPE_CNEM}) {
            ASSERT_EQ(tskm_task_wait(tskm_task_lookup(type), TSKM_TASK_RUNNING), 0) << type;
        }
    }

    // The loop stops before the process exits, so that nothing it uses is
    // torn down under it by the exit handlers.
    void TearDown() override {
        // GoogleTest calls TearDown after a failed SetUp too, when there may be no context or VNET
        // task yet; hence both null checks.
        cswm_ctx *ctx = g_cswmctx.load();
        if (ctx != nullptr) {
            // Only asks the loop to end. The wait below is what makes sure that the VNET thread
            // has left it.
            evloop::event_base_loopexit(ctx->base);
            tskm_task *vnet = tskm_task_lookup(TSKM_TYPE_VNET);
            if (vnet != nullptr) {
                EXPECT_EQ(tskm_task_wait(vnet, TSKM_TASK_EXITED), 0);
            }
        }
    }

    // Binds on CADM; the result of the bind.
    int32_t BindOnCadm(PlainSocket *sock, uint32_t interest, uint32_t mode, Recorder *rec) {
        // The manager answers with -1 or a value from 0 up, so a remaining -2 shows that the
        // closure never ran.
        int32_t result = -2;
        RunOn(TSKM_TYPE_CADM, [&] {
            result = cswm_channel_bind(&sock->head, interest, mode, Recorder::Callback, rec);
        });
        return result;
    }
    // Unbinds on the same task that bound the channel in BindOnCadm.
    int32_t UnbindOnCadm(cswm_chid chid) {
        int32_t result = -2;
        RunOn(TSKM_TYPE_CADM, [&] { result = cswm_channel_unbind(chid); });
        return result;
    }
    int32_t RecvOnCadm(cswm_chid chid, std::string *out) {
        int32_t result = -2;
        RunOn(TSKM_TYPE_CADM, [&] {
            char buf[256];
            result = cswm_channel_recv(chid, buf, sizeof buf);
            // Leaves *out untouched for an error and for an empty datagram, so callers must look
            // at the result before the text.
            if (result > 0) {
                out->assign(buf, static_cast<size_t>(result));
            }
        });
        return result;
    }
};

// A delivery switches read interest off until the owner receives. Three waiting datagrams thus
// give one callback; receiving "one" arms read again, and the two still waiting trigger the second
// callback without another send.
TEST_F(CswmTest, QueuedSocketDeliversOnceUntilTheOwnerReceives) {
    UdpSocket rx;
    UdpSocket tx;
    PlainSocket sock;
    plain_socket_init(&sock, rx.fd);
    Recorder rec;
    const int32_t chid = BindOnCadm(&sock, CSWM_EV_READ, CSWM_DELIVER_QUEUE, &rec);
    // A socket channel's id is its descriptor, which is why later calls can use rx.fd and chid
    // alike.
    ASSERT_EQ(chid, rx.fd);
    EXPECT_EQ(VOS_AtomicGet(sock.head.bound), 1u);
    for (const char *text : {"one", "two", "three"}) {
        ASSERT_TRUE(tx.SendTo(rx.port, text));
    }
    ASSERT_TRUE(Eventually([&] { return rec.Size() >= 1; }));
    // Gives an unwanted second delivery time to show up, as its absence can't be polled for.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(rec.Size(), 1u) << "no second delivery before the owner has received";
    EXPECT_EQ(rec.At(0).chid, static_cast<cswm_chid>(rx.fd));
    EXPECT_EQ(rec.At(0).events, CSWM_EV_READ);
    EXPECT_EQ(rec.At(0).task_type, TSKM_TYPE_CADM) << "delivered through the owner's queue";

    std::string data;
    ASSERT_EQ(RecvOnCadm(static_cast<cswm_chid>(chid), &data), 3);
    EXPECT_EQ(data, "one");
    ASSERT_TRUE(Eventually([&] { return rec.Size() == 2; })) << "the receive re-armed read";
    EXPECT_EQ(UnbindOnCadm(static_cast<cswm_chid>(chid)), 0);
    EXPECT_EQ(VOS_AtomicGet(sock.head.bound), 0u);
}

// A UDP datagram may be empty, and receiving it returns 0, which here means neither an error nor
// the end of a stream. If only positive results armed read again, "next" would never be delivered.
TEST_F(CswmTest, EmptyDatagramStillReArms) {
    UdpSocket rx;
    UdpSocket tx;
    PlainSocket sock;
    plain_socket_init(&sock, rx.fd);
    Recorder rec;
    const int32_t chid = BindOnCadm(&sock, CSWM_EV_READ, CSWM_DELIVER_QUEUE, &rec);
    ASSERT_GE(chid, 0);
    ASSERT_TRUE(tx.SendTo(rx.port, ""));
    ASSERT_TRUE(Eventually([&] { return rec.Size() == 1; }));
    std::string data;
    EXPECT_EQ(RecvOnCadm(static_cast<cswm_chid>(chid), &data), 0);
    ASSERT_TRUE(tx.SendTo(rx.port, "next"));
    EXPECT_TRUE(Eventually([&] { return rec.Size() == 2; }));
    EXPECT_EQ(UnbindOnCadm(static_cast<cswm_chid>(chid)), 0);
}

// Mode 0: the callback runs on VNET on every pass while data waits; this one
// reads through the channel manager, which re-arms nothing in this mode.
struct LoopReader {
    // The fields are atomic because the callback writes them on VNET while the test thread reads
    // them.
    std::atomic<int> calls{0};
    std::atomic<uint32_t> task_type{TSKM_TYPE_NONE};
    std::atomic<int> bytes{0};
    // Set it before binding, since the callback can run as soon as the socket is bound.
    std::atomic<bool> unbind_self{false};
    std::atomic<int32_t> unbind_result{-2};
};

// Receives one datagram per call and leaves any others for the next pass of the loop.
int32_t ReadOnLoop(uint32_t chid, uint32_t /*events*/, void *user_data) {
    auto *reader = static_cast<LoopReader *>(user_data);
    reader->task_type = tskm_get_selftype();
    char buf[64];
    const int32_t n = cswm_channel_recv(chid, buf, sizeof buf);
    if (n > 0) {
        reader->bytes.fetch_add(n);
    }
    if (reader->unbind_self.load()) {
        reader->unbind_result = cswm_channel_unbind(chid);
    }
    // Counted last, so that a test which has seen the count rise can rely on unbind_result being
    // written.
    reader->calls.fetch_add(1);
    return 0;
}

// CNEM binds the socket, yet the callback runs on VNET: in this mode the owner has no part in the
// delivery, and the owner's queue isn't used.
TEST_F(CswmTest, LoopModeCallsBackOnVnetForEveryReadyPass) {
    UdpSocket rx;
    UdpSocket tx;
    PlainSocket sock;
    plain_socket_init(&sock, rx.fd);
    LoopReader reader;
    int32_t chid = -2;
    RunOn(TSKM_TYPE_CNEM, [&] {
        chid = cswm_channel_bind(&sock.head, CSWM_EV_READ, CSWM_DELIVER_LOOP, ReadOnLoop, &reader);
    });
    ASSERT_EQ(chid, rx.fd);
    for (const char *text : {"ab", "cde", "f"}) {
        ASSERT_TRUE(tx.SendTo(rx.port, text));
    }
    // The three datagrams hold 2 + 3 + 1 bytes, so 6 means that all of them were read.
    ASSERT_TRUE(Eventually([&] { return reader.bytes.load() == 6; }));
    EXPECT_GE(reader.calls.load(), 3) << "one datagram per call";
    EXPECT_EQ(reader.task_type.load(), TSKM_TYPE_VNET);
    int32_t unbound = -2;
    RunOn(TSKM_TYPE_CNEM, [&] { unbound = cswm_channel_unbind(static_cast<cswm_chid>(chid)); });
    EXPECT_EQ(unbound, 0);
}

// Here the unbind comes from VNET, in the middle of a delivery for that very channel, and not from
// CNEM, which bound it. It must succeed and stop further callbacks.
TEST_F(CswmTest, LoopModeCallbackMayUnbindItsOwnSocket) {
    UdpSocket rx;
    UdpSocket tx;
    PlainSocket sock;
    plain_socket_init(&sock, rx.fd);
    LoopReader reader;
    reader.unbind_self = true;
    int32_t chid = -2;
    RunOn(TSKM_TYPE_CNEM, [&] {
        chid = cswm_channel_bind(&sock.head, CSWM_EV_READ, CSWM_DELIVER_LOOP, ReadOnLoop, &reader);
    });
    ASSERT_GE(chid, 0);
    ASSERT_TRUE(tx.SendTo(rx.port, "x"));
    ASSERT_TRUE(Eventually([&] { return reader.calls.load() == 1; }));
    EXPECT_EQ(reader.unbind_result.load(), 0);
    // The port still exists but no channel watches it now, so this datagram must not raise the
    // count within the wait.
    ASSERT_TRUE(tx.SendTo(rx.port, "y"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(reader.calls.load(), 1);
    EXPECT_EQ(VOS_AtomicGet(sock.head.bound), 0u);
}

// Filter operations of the test: plain recv/send on the descriptor, counted.
std::atomic<int> g_filter_recvs{0};
std::atomic<int> g_filter_sends{0};
// Uses the channel id as the descriptor, which holds for socket channels. An empty datagram gives
// 0 and any receive error -1.
int32_t FilterRecv(cswm_channel *channel, void *buffer, uint32_t size) {
    g_filter_recvs.fetch_add(1);
    const ssize_t n = ::recv(static_cast<int>(VOS_AtomicGet(channel->chid)), buffer, size, 0);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}
// Puts nothing on the wire; it reports the full length as sent, so four bytes of data give 4.
int32_t FilterSend(cswm_channel * /*channel*/, const void * /*data*/, uint32_t length) {
    g_filter_sends.fetch_add(1);
    return static_cast<int32_t>(length);
}

// The manager chooses the operations by the channel's kind at each call and not once at bind time;
// that is why changing the kind of a bound channel takes effect at once.
TEST_F(CswmTest, ChannelKindSelectsTheOperations) {
    ASSERT_EQ(cswm_io_set(CSWM_KIND_FILTER, FilterRecv, FilterSend), 0);
    // Operations can be set for the filter kind but not for timers, which carry no data.
    EXPECT_EQ(cswm_io_set(CSWM_KIND_TIMER, FilterRecv, FilterSend), -1);
    UdpSocket rx;
    UdpSocket tx;
    PlainSocket filter;
    plain_socket_init(&filter, rx.fd);
    // Set between plain_socket_init and the bind, so the channel is bound as a filter from the
    // start.
    filter.head.kind = CSWM_KIND_FILTER;
    Recorder rec;
    ASSERT_EQ(BindOnCadm(&filter, CSWM_EV_READ, CSWM_DELIVER_QUEUE, &rec), rx.fd);
    ASSERT_TRUE(tx.SendTo(rx.port, "pkt"));
    ASSERT_TRUE(Eventually([&] { return rec.Size() == 1; }));
    std::string data;
    EXPECT_EQ(RecvOnCadm(static_cast<cswm_chid>(rx.fd), &data), 3);
    EXPECT_EQ(data, "pkt");
    EXPECT_EQ(g_filter_recvs.load(), 1);
    int32_t sent = -2;
    RunOn(TSKM_TYPE_CADM,
          [&] { sent = cswm_channel_send(static_cast<cswm_chid>(rx.fd), "abcd", 4); });
    EXPECT_EQ(sent, 4);
    EXPECT_EQ(g_filter_sends.load(), 1);

    // A channel of another kind has neither operation.
    filter.head.kind = 2;
    char buf[8];
    int32_t got = -2;
    RunOn(TSKM_TYPE_CADM, [&] {
        got = cswm_channel_recv(static_cast<cswm_chid>(rx.fd), buf, sizeof buf);
        sent = cswm_channel_send(static_cast<cswm_chid>(rx.fd), "x", 1);
    });
    EXPECT_EQ(got, -1);
    EXPECT_EQ(sent, -1);
    EXPECT_GE(Log::Get().Count("[reason:invalid parameter][line:739]"), 1u);
    // Restored so that the unbind sees the same kind as the bind did.
    filter.head.kind = CSWM_KIND_FILTER;
    EXPECT_EQ(UnbindOnCadm(static_cast<cswm_chid>(rx.fd)), 0);
}

// A one-shot timer releases its own record after firing, while a periodic one lives until it is
// unbound. Both report on CNEM, the task that created them, and not on VNET.
TEST_F(CswmTest, TimersFireOnTheOwnerTask) {
    Recorder once;
    Recorder every;
    cswm_chid first = 0;
    cswm_chid second = 0;
    RunOn(TSKM_TYPE_CNEM, [&] {
        // The first argument is the interval in seconds; the last is 0 for a one-shot and 1 for a
        // periodic timer.
        first = cswm_timer_create(1, Recorder::Callback, &once, 0);
        second = cswm_timer_create(1, Recorder::Callback, &every, 1);
    });
    // The bits from 28 up hold the map type, 1 for timers, and the rest is the index in that map.
    // The first two timers get the indexes 1 and 2, so their ids can't collide with descriptors,
    // which have type 0.
    EXPECT_EQ(first, (1u << 28) + 1);
    EXPECT_EQ(second, (1u << 28) + 2);
    // The second periodic event comes about two seconds in, when the one-shot has had time to fire
    // twice if it were going to.
    ASSERT_TRUE(Eventually([&] { return every.Size() >= 2; }));
    ASSERT_EQ(once.Size(), 1u) << "one-shot fires once";
    EXPECT_EQ(once.At(0).chid, first);
    EXPECT_EQ(once.At(0).events, CSWM_EV_TIMEOUT);
    EXPECT_EQ(once.At(0).task_type, TSKM_TYPE_CNEM);
    EXPECT_EQ(every.At(0).events, CSWM_EV_PERSIST);
    EXPECT_EQ(every.At(1).task_type, TSKM_TYPE_CNEM);
    EXPECT_EQ(cswm_channel_lookup(first), nullptr) << "one-shot record released";

    int32_t unbound = -2;
    RunOn(TSKM_TYPE_CNEM, [&] { unbound = cswm_channel_unbind(second); });
    EXPECT_EQ(unbound, 0);
    // Read after the unbind has run on CNEM, the same task that delivers the timer's callbacks.
    const size_t stopped = every.Size();
    // Covers two more periods of one second, with some margin.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_EQ(every.Size(), stopped) << "unbinding stops a periodic timer";
    EXPECT_EQ(Log::Get().Count("[Channel event failed][reason:invalid parameter]"), 0u)
        << "its loop event is gone, not just ignored";
}

// Compares the free memory of the system partition before and after, so a record that isn't given
// back shows up even though no call fails.
TEST_F(CswmTest, TimerCyclesReturnEveryRecord) {
    const uint64_t before = VOS_MemPtFreeSizeGet(g_ucSysMemPtNo.load());
    Recorder rec;
    RunOn(TSKM_TYPE_CNEM, [&] {
        for (int i = 0; i < 1000; ++i) {
            // With 60 seconds none of the timers fires during the loop, so each record is released
            // by the unbind alone. The parity of i alternates one-shot and periodic timers.
            const cswm_chid chid = cswm_timer_create(60, Recorder::Callback, &rec, i % 2);
            ASSERT_NE(chid, 0u) << i;
            ASSERT_EQ(cswm_channel_unbind(chid), 0) << i;
        }
    });
    // The timer map grows to the highest id (about 8 KiB here); a leaked
    // record per cycle would cost far more than the slack allowed.
    const uint64_t after = VOS_MemPtFreeSizeGet(g_ucSysMemPtNo.load());
    // The sizes are unsigned, so std::min keeps the difference at 0 if more memory is free
    // afterwards. The limit is half a record per cycle; leaking one record each time would use at
    // least twice that.
    EXPECT_LT(before - std::min(before, after), 1000 * sizeof(cswm_channel) / 2);
    EXPECT_EQ(rec.Size(), 0u);
}

TEST_F(CswmTest, SocketBindUnbindCyclesLeaveTheChannelUsable) {
    UdpSocket rx;
    UdpSocket tx;
    PlainSocket sock;
    plain_socket_init(&sock, rx.fd);
    Recorder rec;
    // All cycles run inside one closure, which keeps CADM busy; callbacks queued for it meanwhile
    // can't run between a bind and its unbind.
    RunOn(TSKM_TYPE_CADM, [&] {
        for (int i = 0; i < 1000; ++i) {
            // Write interest is included because an idle UDP socket is writable almost at once, so
            // the loop has something to report while the channel is being bound and unbound.
            ASSERT_EQ(cswm_channel_bind(&sock.head, CSWM_EV_READ | CSWM_EV_WRITE,
                                        CSWM_DELIVER_QUEUE, Recorder::Callback, &rec),
                      rx.fd)
                << i;
            ASSERT_EQ(cswm_channel_unbind(static_cast<cswm_chid>(rx.fd)), 0) << i;
        }
    });
    const size_t settled = rec.Size();  // writable deliveries of the cycles
    ASSERT_EQ(BindOnCadm(&sock, CSWM_EV_READ, CSWM_DELIVER_QUEUE, &rec), rx.fd);
    ASSERT_TRUE(tx.SendTo(rx.port, "after"));
    // Compared with the earlier count, since the cycles may already have left deliveries behind.
    EXPECT_TRUE(Eventually([&] { return rec.Size() > settled; }));
    EXPECT_EQ(UnbindOnCadm(static_cast<cswm_chid>(rx.fd)), 0);
}

TEST_F(CswmTest, BindTwiceAndUnbindTwice) {
    UdpSocket rx;
    PlainSocket sock;
    plain_socket_init(&sock, rx.fd);
    Recorder rec;
    ASSERT_EQ(BindOnCadm(&sock, CSWM_EV_READ, CSWM_DELIVER_QUEUE, &rec), rx.fd);
    // A channel that is already bound is refused, and the first binding stays in force, as the
    // unbind below shows.
    EXPECT_EQ(BindOnCadm(&sock, CSWM_EV_READ, CSWM_DELIVER_QUEUE, &rec), -1);
    EXPECT_EQ(Log::Get().Count("[Bind channel failed][reason:ready bind before error"), 1u);
    EXPECT_EQ(UnbindOnCadm(static_cast<cswm_chid>(rx.fd)), 0);
    // Unbinding again isn't an error: the result is 0 and a log line notes the missing channel.
    EXPECT_EQ(UnbindOnCadm(static_cast<cswm_chid>(rx.fd)), 0);
    EXPECT_EQ(Log::Get().Count("[Unbind channel][can't find channel, connect"), 1u);
}

// Calls fall into two groups by the thread they need. The bind and the timer check first that the
// caller is an SDK task, so their argument checks are reached only from CADM; the first group runs
// on the test thread.
TEST_F(CswmTest, BadInputIsRefusedWithItsLine) {
    UdpSocket rx;
    PlainSocket sock;
    plain_socket_init(&sock, rx.fd);
    Recorder rec;
    struct Case {
        const char *name;
        // 64 bits hold both the signed results, such as -1, and the unsigned ids of
        // cswm_timer_create, where 0 means failure.
        std::function<int64_t()> call;
        int64_t expected;
        const char *line;
    };
    char buf[16] = {};
    // The two large ids test different limits: 1 << 27 has map type 0 but an index beyond the
    // socket map, while 2 << 28 has map type 2, which doesn't exist.
    const std::vector<Case> cases = {
        {"bind from a thread that is no SDK task",
         [&] { return cswm_channel_bind(&sock.head, CSWM_EV_READ, 1, Recorder::Callback, &rec); },
         -1, "[Bind channel failed][reason:invalid parameter][line:495]"},
        {"timer from a thread that is no SDK task",
         [&] { return cswm_timer_create(1, Recorder::Callback, &rec, 0); }, 0,
         "[Create timer failed][reason:invalid parameter]"},
        {"receive on an unknown id", [&] { return cswm_channel_recv(rx.fd, buf, sizeof buf); }, -1,
         "[Receive data from the specific channel failed]"},
        {"send on an unknown id", [&] { return cswm_channel_send(rx.fd, "x", 1); }, -1,
         "[Send data from the specific channel failed][reason:channel lookup error]"},
        {"receive beyond the map", [&] { return cswm_channel_recv(1u << 27, buf, sizeof buf); }, -1,
         "[Lookup channel failed][reason:invalid parameter]"},
        {"unbind of an invalid map type", [&] { return cswm_channel_unbind(2u << 28); }, -1,
         "[Unbind channel failed][reason:invalid parameter]"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.name;
        // At least one line, because several cases share the same message.
        EXPECT_GE(Log::Get().Count(c.line), 1u) << c.name;
    }

    struct TaskCase {
        const char *name;
        std::function<int64_t()> call;
        int64_t expected;
        const char *line;
    };
    // Two of these calls succeed in refusing with a value other than -1: the timer of 0 seconds
    // gives the id 0, and unbinding an unknown id gives 0 because there is nothing to undo.
    const std::vector<TaskCase> on_task = {
        {"bind of a null channel",
         [&] { return cswm_channel_bind(nullptr, CSWM_EV_READ, 1, Recorder::Callback, &rec); }, -1,
         "[Bind channel failed][reason:invalid parameter][line:501]"},
        {"bind without read or write",
         [&] { return cswm_channel_bind(&sock.head, CSWM_EV_TIMEOUT, 1, nullptr, nullptr); }, -1,
         "[Bind channel failed][reason:invalid parameter][line:501]"},
        {"timer of 0 seconds", [&] { return cswm_timer_create(0, Recorder::Callback, &rec, 0); }, 0,
         "[Create timer failed][reason:invalid parameter]"},
        {"timer channel of null",
         [&] {
             const evloop::evtimeval t{1, 0};
             return cswm_channel_bind_timer(nullptr, CSWM_EV_TIMEOUT, &t, nullptr, nullptr);
         },
         -1, "[Channel bind timer failed][reason:invalid parameter]"},
        {"unbind of an id never bound", [&] { return cswm_channel_unbind(4000); }, 0,
         "[Unbind channel][can't find channel, connect 4000]"},
    };
    for (const TaskCase &c : on_task) {
        // No row expects -99, so it remains visible if the closure didn't run.
        int64_t result = -99;
        RunOn(TSKM_TYPE_CADM, [&] { result = c.call(); });
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_GE(Log::Get().Count(c.line), 1u) << c.name;
    }
}

}  // namespace
