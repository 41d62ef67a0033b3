/*
 * Sends messages to a task running on its own thread and checks order, results, time-outs,
 * refusals and memory use. Asynchronous posts return at once and are seen through counters that
 * the handlers raise; synchronous requests block until the handler's result or -1 comes back. Both
 * kinds pass through one queue, so a synchronous request also serves as a barrier: once it is
 * answered, the posts before it have been handled. The fixture creates the task and registers the
 * handlers before a test sends anything.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "sdk/core/tests/tskm/tskm_test_util.h"

namespace {

using tskm_test::LogCapture;
using Clock = std::chrono::steady_clock;

// Asynchronous payloads of these tests: kind, sequence number.
struct Numbered {
    // The leading four bytes select the handler, so a payload shorter than that is refused by the
    // sender.
    uint32_t kind;
    uint32_t seq;
};
// Synchronous requests: handler index, value, milliseconds to sleep.
struct Request {
    // As with the kind above, the first field picks the handler slot.
    uint32_t index;
    uint32_t value;
    uint32_t sleep_ms;
};

constexpr uint32_t kAsyncKind = 1;
constexpr uint32_t kSyncIndex = 1;
constexpr uint32_t kLongTimeoutMs = 30000;

// SetUp does not reset these counters, and the tests compare them with absolute numbers, so each
// test needs a process of its own.
std::atomic<uint32_t> g_received{0};
std::atomic<uint32_t> g_out_of_order{0};
std::atomic<uint32_t> g_wrong_type{0};
std::atomic<uint32_t> g_handled{0};

// The sequence number must equal the number received so far. One lost or swapped message therefore
// makes later ones count as out of order too. The separate load and increment are sound because a
// single task thread runs this handler.
int32_t CountInOrder(void *payload) {
    Numbered message{};
    std::memcpy(&message, payload, sizeof message);
    if (message.seq != g_received.load()) {
        g_out_of_order++;
    }
    // The type belongs to the calling thread, so this tells whether the handler runs on the
    // receiving task and not on the sender.
    if (tskm_get_selftype() != TSKM_TYPE_CNEM) {
        g_wrong_type++;
    }
    g_received++;
    return 0;
}

// Keeps the task busy; the sequence field carries the milliseconds.
int32_t Sleep(void *payload) {
    Numbered message{};
    std::memcpy(&message, payload, sizeof message);
    std::this_thread::sleep_for(std::chrono::milliseconds(message.seq));
    return 0;
}

// Result 3 * value + 1, after sleeping as asked.
int32_t Answer(void *data, uint32_t length) {
    Request request{};
    if (length != sizeof request) {
        // Differs from the -1 of a failed send, so a wrong length can be told from a refusal.
        return -7;
    }
    std::memcpy(&request, data, sizeof request);
    // Counted before the sleep, so a request whose sender gives up meanwhile is still counted as
    // handled.
    g_handled++;
    if (request.sleep_ms != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(request.sleep_ms));
    }
    // Each value used here has its own result and none gives -1, so an answer that belongs to
    // another request is recognised: 10 gives 31 and 20 gives 61.
    return static_cast<int32_t>(3 * request.value + 1);
}

// Fills slot 1 for synchronous requests and kinds 1 and 2 for posts. The tests on missing handlers
// rely on the other slots staying empty.
int32_t RegisterHandlers(uint32_t, uint32_t) {
    if (tskm_syncmsg_register(TSKM_TYPE_CNEM, kSyncIndex, Answer) != 0 ||
        tskm_asyncmsg_register(TSKM_TYPE_CNEM, kAsyncKind, CountInOrder) != 0 ||
        tskm_asyncmsg_register(TSKM_TYPE_CNEM, 2, Sleep) != 0) {
        return -1;
    }
    return 0;
}

class TskmMsgTest : public ::testing::Test {
protected:
    void SetUp() override {
        tskm_test::StartTaskManager();
        ASSERT_EQ(tskm_task_create("CNEM", TSKM_TYPE_CNEM, RegisterHandlers, nullptr, nullptr), 0);
        ASSERT_EQ(tskm_task_checkvalid(TSKM_TYPE_CNEM), 0xFFFFFFFFu);
    }

    // The result alone does not tell a refusal from a time-out, as both give -1; tests that care
    // also look at the log or the elapsed time.
    static int32_t Ask(uint32_t value, uint32_t sleep_ms = 0,
                       uint32_t timeout_ms = kLongTimeoutMs) {
        const Request request{kSyncIndex, value, sleep_ms};
        return tskm_task_syncsend(TSKM_TYPE_CNEM, &request, sizeof request, timeout_ms);
    }
};

TEST_F(TskmMsgTest, AsyncMessagesArriveInOrderOnTheReceiversThread) {
    constexpr uint32_t kCount = 100000;
    const uint64_t before = tskm_test::SysFree();
    for (uint32_t i = 0; i < kCount; ++i) {
        const Numbered message{kAsyncKind, i};
        // The sender does not wait for the receiver, so the queue must be able to hold a large
        // backlog without refusing a post.
        ASSERT_EQ(tskm_task_asyncsend(TSKM_TYPE_CNEM, &message, sizeof message), 0) << i;
    }
    ASSERT_TRUE(tskm_test::Eventually([] { return g_received.load() == kCount; }))
        << g_received.load();
    EXPECT_EQ(g_out_of_order.load(), 0u);
    EXPECT_EQ(g_wrong_type.load(), 0u);
    // Polled rather than compared once: the handler raises the counter before it returns, so the
    // last block may still be in use when the count is reached.
    EXPECT_TRUE(tskm_test::FreedBackTo(before)) << "every message block was freed";
}

TEST_F(TskmMsgTest, AsyncAndSyncShareOneQueueInOrder) {
    for (uint32_t i = 0; i < 100; ++i) {
        const Numbered message{kAsyncKind, i};
        ASSERT_EQ(tskm_task_asyncsend(TSKM_TYPE_CNEM, &message, sizeof message), 0);
    }
    // 3 * 5 + 1 = 16. The count on the next line needs no polling, because this answer can only
    // come after the hundred posts queued earlier.
    EXPECT_EQ(Ask(5), 16);
    EXPECT_EQ(g_received.load(), 100u) << "the exchange was answered after the posts before it";
}

TEST_F(TskmMsgTest, SyncExchangesReturnTheirOwnResults) {
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kPerThread = 250;
    std::atomic<uint32_t> wrong{0};
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < kThreads; ++t) {
        senders.emplace_back([t, &wrong] {
            for (uint32_t i = 0; i < kPerThread; ++i) {
                // The values run from 0 to 999 without repeats, so a result delivered to the wrong
                // thread cannot look right.
                const uint32_t value = t * kPerThread + i;
                if (Ask(value) != static_cast<int32_t>(3 * value + 1)) {
                    wrong++;
                }
            }
        });
    }
    for (std::thread &sender : senders) {
        sender.join();
    }
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_EQ(g_handled.load(), kThreads * kPerThread);
    // The slot's version rises by one per exchange, here to 4 * 250 = 1000; concurrent senders
    // must not share or skip a number.
    EXPECT_EQ(g_syncmsg[TSKM_TYPE_CNEM].version, kThreads * kPerThread);
}

TEST_F(TskmMsgTest, SlowHandlerTimesOutAndItsLateResultIsDropped) {
    const uint64_t before = tskm_test::SysFree();
    const auto start = Clock::now();
    // The handler sleeps 700 ms but the sender waits only 200, so the result 31 comes about half a
    // second too late.
    EXPECT_EQ(Ask(10, 700, 200), -1);
    const auto waited = Clock::now() - start;
    // The lower bound leaves 10 ms for timer rounding, the upper one is wide enough for a loaded
    // machine.
    EXPECT_GE(waited, std::chrono::milliseconds(190));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(LogCapture::Get().Count("[task syncsend failed][reason:send msg to 3 timeout]"), 1u);

    // Waits behind the slow handler, then gets its own answer, not 31.
    EXPECT_EQ(Ask(20), 61);
    EXPECT_EQ(g_handled.load(), 2u);
    EXPECT_EQ(g_syncmsg[TSKM_TYPE_CNEM].version, 2u);
    // One more exchange shows that the late result is not left behind for a later sender: 3 * 21 +
    // 1 = 64.
    EXPECT_EQ(Ask(21), 64);
    EXPECT_TRUE(tskm_test::FreedBackTo(before));
}

TEST_F(TskmMsgTest, RequestStillQueuedAtItsTimeOutIsNeverHandled) {
    // Keep the task busy so that the request waits in the queue.
    const Numbered busy{2, 400};
    ASSERT_EQ(tskm_task_asyncsend(TSKM_TYPE_CNEM, &busy, sizeof busy), 0);
    // The task sleeps for 400 ms and this request expires after 100, while it is still in the
    // queue.
    EXPECT_EQ(Ask(10, 0, 100), -1);
    EXPECT_EQ(Ask(11), 34);
    EXPECT_EQ(g_handled.load(), 1u) << "the timed-out request was dropped unhandled";
    // Version 1 belongs to the first exchange, the one that timed out. The receiver logs it as
    // invalid and skips the handler, which is why only the second request is counted.
    EXPECT_EQ(LogCapture::Get().Count("[syn message responce failed][reason:invalid version 1]"),
              1u);
}

TEST_F(TskmMsgTest, RepliesRacingTheTimeOutNeverAnswerTheNextExchange) {
    // Handlers that take about as long as the time-out: each reply lands just
    // before, during or just after the sender gives up.
    constexpr uint32_t kRounds = 60;
    constexpr uint32_t kTimeoutMs = 20;
    uint32_t wrong = 0;
    uint32_t answered = 0;
    for (uint32_t i = 0; i < kRounds; ++i) {
        // The sleep runs through 18, 19, 20, 21 and 22 ms against a limit of 20, so the rounds
        // fall on both sides of it.
        const int32_t racing = Ask(1000 + i, kTimeoutMs - 2 + i % 5, kTimeoutMs);
        // A time-out is a valid outcome here; only an answer that belongs to another request
        // counts as wrong.
        if (racing != -1) {
            ++answered;
            wrong += racing != static_cast<int32_t>(3 * (1000 + i) + 1) ? 1 : 0;
        }
        // A fast exchange right after must get its own answer.
        wrong += Ask(i) != static_cast<int32_t>(3 * i + 1) ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u) << answered << " racing exchanges were answered in time";
    // A timed-out exchange uses up a version as well, so 60 rounds of two requests give 120
    // however the races end.
    EXPECT_EQ(g_syncmsg[TSKM_TYPE_CNEM].version, 2 * kRounds);
}

TEST_F(TskmMsgTest, MissingOrOutOfRangeHandlerAnswersMinusOneAtOnce) {
    struct Case {
        uint32_t index;
    };
    // Only slot 1 is filled: 0, 2 and 3 are empty, while 4 and the largest value lie outside the
    // table.
    const std::vector<Case> cases = {{0}, {2}, {3}, {4}, {0xFFFFFFFF}};
    for (const Case &c : cases) {
        const Request request{c.index, 1, 0};
        const auto start = Clock::now();
        EXPECT_EQ(tskm_task_syncsend(TSKM_TYPE_CNEM, &request, sizeof request, kLongTimeoutMs), -1)
            << "index " << c.index;
        // A time-out would return -1 too, but only after 30 seconds; the short wait shows that the
        // receiver answered.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "index " << c.index;
    }
    EXPECT_EQ(g_handled.load(), 0u);
    EXPECT_EQ(LogCapture::Get().Count("timeout"), 0u);
}

TEST_F(TskmMsgTest, BadSyncRequestsAreRefusedAndNothingIsSent) {
    unsigned char big[TSKM_SYNC_DATA_SIZE] = {1};
    const Request request{kSyncIndex, 1, 0};
    struct Case {
        const char *name;
        uint32_t type;
        const void *data;
        uint32_t length;
        const char *line;
    };
    // Rows with a null line make no claim about logging. They name task types outside the table,
    // while the last row names a valid type without a task.
    const char *kInvalid = "[send sync message failed][reason:invalid parameter]";
    const std::vector<Case> cases = {
        {"null data", TSKM_TYPE_CNEM, nullptr, 4, kInvalid},
        {"empty", TSKM_TYPE_CNEM, &request, 0, kInvalid},
        {"128 bytes", TSKM_TYPE_CNEM, big, sizeof big, kInvalid},
        {"too long", TSKM_TYPE_CNEM, big, 0xFFFFFFFF, kInvalid},
        {"type 4", 4, &request, sizeof request, nullptr},
        {"type beyond", 0x80000000u, &request, sizeof request, nullptr},
        {"not created", TSKM_TYPE_IPSC, &request, sizeof request,
         "[task syncsend failed][reason:send msg to 2 failed]"},
    };
    const uint64_t before = tskm_test::SysFree();
    for (const Case &c : cases) {
        LogCapture::Get().Clear();
        EXPECT_EQ(tskm_task_syncsend(c.type, c.data, c.length, 1000), -1) << c.name;
        if (c.line != nullptr) {
            EXPECT_EQ(LogCapture::Get().Count(c.line), 1u) << c.name;
        }
    }
    EXPECT_EQ(g_handled.load(), 0u);
    EXPECT_EQ(g_syncmsg[TSKM_TYPE_CNEM].version, 0u) << "no exchange was started";
    EXPECT_EQ(g_syncmsg[TSKM_TYPE_IPSC].version, 0u) << "a failed send starts no exchange";
    // Compared once, without polling: a refused request puts nothing in the queue, so no block is
    // waiting to be freed by the other thread.
    EXPECT_EQ(tskm_test::SysFree(), before) << "nothing allocated";
    // A refused request must not leave the slot occupied, or this one could not complete; 3 * 7 +
    // 1 = 22.
    EXPECT_EQ(Ask(7), 22) << "the slot is free again";
}

TEST_F(TskmMsgTest, LongestRequestReachesTheHandler) {
    // Static so that the handler can reach them without a capture, which would keep the lambda
    // from converting to a function pointer.
    static std::atomic<uint32_t> seen_length{0};
    static std::atomic<bool> tail_ok{false};
    ASSERT_EQ(tskm_syncmsg_register(TSKM_TYPE_CNEM, 2,
                                    [](void *data, uint32_t length) -> int32_t {
                                        const auto *bytes = static_cast<unsigned char *>(data);
                                        seen_length = length;
                                        tail_ok = bytes[length - 1] == 0xAB;
                                        return 9;
                                    }),
              0);
    // The first byte is 2 and the rest zero, which a little-endian machine reads as index 2, the
    // slot just registered. The last byte is marked to show that the tail arrives too.
    unsigned char request[TSKM_SYNC_MAX_LENGTH] = {2};
    request[TSKM_SYNC_MAX_LENGTH - 1] = 0xAB;
    EXPECT_EQ(tskm_task_syncsend(TSKM_TYPE_CNEM, request, sizeof request, kLongTimeoutMs), 9);
    EXPECT_EQ(seen_length.load(), TSKM_SYNC_MAX_LENGTH);
    EXPECT_TRUE(tail_ok.load());
}

TEST_F(TskmMsgTest, BadAsyncMessagesAreRefusedOrDropped) {
    const Numbered registered{kAsyncKind, 0};
    const Numbered unknown{4, 0};
    const Numbered beyond{8, 0};
    const uint16_t short_payload = 1;
    struct Case {
        const char *name;
        uint32_t type;
        const void *data;
        uint32_t length;
        int32_t result;
        const char *line;
    };
    // The result column separates two stages. Rows with -1 are refused by the sender; rows with 0
    // are accepted and queued, and the receiver drops them when it finds no handler for the kind.
    const std::vector<Case> cases = {
        {"null payload", TSKM_TYPE_CNEM, nullptr, 8, -1,
         "[send message failed][reason:invalid parameter]"},
        {"empty", TSKM_TYPE_CNEM, &registered, 0, -1,
         "[send message failed][reason:invalid parameter]"},
        {"shorter than its kind", TSKM_TYPE_CNEM, &short_payload, sizeof short_payload, -1,
         "[send message failed][reason:invalid parameter]"},
        {"type 4", 4, &registered, sizeof registered, -1,
         "[send message failed][reason:invalid parameter]"},
        {"not created", TSKM_TYPE_CADM, &registered, sizeof registered, -1,
         "[send message failed][reason:invalid parameter]"},
        {"kind without handler", TSKM_TYPE_CNEM, &unknown, sizeof unknown, 0,
         "[asyn message responce failed][reason:cann't process msgtype(4) error]"},
        {"kind 8", TSKM_TYPE_CNEM, &beyond, sizeof beyond, 0,
         "[asyn message responce failed][reason:invalid message type]"},
    };
    const uint64_t before = tskm_test::SysFree();
    for (const Case &c : cases) {
        LogCapture::Get().Clear();
        EXPECT_EQ(tskm_task_asyncsend(c.type, c.data, c.length), c.result) << c.name;
        // A fast exchange behind the message: the message has been handled.
        EXPECT_EQ(Ask(1), 4) << c.name;
        EXPECT_EQ(LogCapture::Get().Count(c.line), 1u) << c.name;
        // ASSERT, because the rows share one starting value: a block lost in one row would make
        // the later ones fail as well.
        ASSERT_TRUE(tskm_test::FreedBackTo(before)) << c.name;
    }
    EXPECT_EQ(g_received.load(), 0u);
}

TEST_F(TskmMsgTest, UnknownMessageKindIsLoggedAndTheLoopGoesOn) {
    const uint64_t before = tskm_test::SysFree();
    const uint32_t payload[2] = {kAsyncKind, 0};
    // Sent with message type 7 although the payload is a valid post for kind 1. The counter
    // staying at 0 shows that the outer type decides and the payload is not dispatched.
    ASSERT_EQ(tskm_sendmsg(TSKM_TYPE_CNEM, 7, payload, sizeof payload), 0);
    EXPECT_EQ(Ask(2), 7);
    // The text between these two pieces varies, so the line is matched in two parts.
    EXPECT_EQ(LogCapture::Get().Count("[task run][read unknown msg("), 1u);
    EXPECT_EQ(LogCapture::Get().Count(") type(7)]"), 1u);
    EXPECT_EQ(g_received.load(), 0u);
    EXPECT_TRUE(tskm_test::FreedBackTo(before)) << "the unknown message was freed";

    // A synchronous message must carry a whole slot.
    EXPECT_EQ(tskm_sendmsg(TSKM_TYPE_CNEM, TSKM_MSG_SYNC, payload, sizeof payload), -1);
}

TEST_F(TskmMsgTest, HandlerRegistrationsCheckTheirArguments) {
    struct Case {
        const char *name;
        uint32_t type;
        uint32_t slot;
        bool null_handler;
    };
    const std::vector<Case> sync_cases = {
        {"type 4", 4, 0, false}, {"index 4", 0, 4, false}, {"no handler", 0, 0, true}};
    for (const Case &c : sync_cases) {
        EXPECT_EQ(tskm_syncmsg_register(c.type, c.slot, c.null_handler ? nullptr : Answer), -1)
            << c.name;
    }
    // The asynchronous registration below differs: it logs one line per refusal.
    EXPECT_EQ(LogCapture::Get().Count("register"), 0u) << "refused without a log line";

    const std::vector<Case> async_cases = {
        {"type 4", 4, 0, false}, {"kind 8", 0, 8, false}, {"no handler", 0, 0, true}};
    for (const Case &c : async_cases) {
        LogCapture::Get().Clear();
        EXPECT_EQ(tskm_asyncmsg_register(c.type, c.slot, c.null_handler ? nullptr : CountInOrder),
                  -1)
            << c.name;
        EXPECT_EQ(
            LogCapture::Get().Count("[async message register failed][reason:invalid parameter]"),
            1u)
            << c.name;
    }
    // The highest valid type with the highest slot of each table, 3 for synchronous and 7 for
    // asynchronous handlers, marks the edge that the refused rows step over.
    EXPECT_EQ(tskm_syncmsg_register(3, 3, Answer), 0);
    EXPECT_EQ(tskm_asyncmsg_register(3, 7, CountInOrder), 0);
}

TEST_F(TskmMsgTest, ResponsesRefuseMissingMessages) {
    LogCapture::Get().Clear();
    tskm_asyncmsg_response(nullptr);
    EXPECT_EQ(LogCapture::Get().Count("[asyn message responce failed][reason:invalid parameter]"),
              1u);
    tskm_syncmsg_response(nullptr);
    EXPECT_EQ(LogCapture::Get().Count("[syn message responce failed][reason:invalid message]"), 1u);
    // There is no result to compare; the check is that freeing null returns normally.
    tmsg_free(nullptr);
}

}  // namespace
