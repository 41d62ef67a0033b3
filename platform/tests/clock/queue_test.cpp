/*
 * Exercises a bounded message queue through its public calls: creation limits, waiting and no-wait
 * reads and writes, urgent messages, deletion with blocked callers and heavy concurrent use. The
 * fixture starts the modules once per process and deletes the queues its helper created after each
 * test. Tests that create queues directly must delete them themselves, because the queue table is
 * shared by the whole process and one test counts its full capacity. Most checks compare return
 * codes and message text; the threaded ones join their threads before reading plain results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/clock/vos_queue.h"
#include "platform/kernel/vos_rescb.h"
#include "platform/kernel/vos_sema.h"
#include "platform/tests/support/thread_state.h"
#include "platform/tests/support/eventually.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits (generously) until `done` holds.
bool Eventually(const std::function<bool()> &done) {
    return pelk_test::Eventually(done, std::chrono::seconds(20));
}

// Queues made through Create are recorded in created_ and deleted in TearDown, so a test may stop
// at a failed assertion without leaving its queue in the shared table.
class QueueTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static std::once_flag once;
        // call_once keeps the start-up to a single run even when gtest repeats the suite in one
        // process. A failed ASSERT leaves only this lambda, which skips the start-up calls after
        // it.
        std::call_once(once, [] {
            ASSERT_EQ(vosRescbinit(), 0u);
            ASSERT_EQ(vosSemaInit(), 0u);
            ASSERT_EQ(vosQueueInit(), 0u);
        });
    }
    void TearDown() override {
        for (const vos_que_id id : created_) {
            VOS_QueueDelete(id);
        }
    }
    vos_que_id Create(uint32_t length, uint32_t flags, uint32_t max_size = 32,
                      const char *name = "TESTQ") {
        vos_que_id id = 0;
        // EXPECT is used because gtest's ASSERT macros cannot return from a function that yields a
        // value. If creation fails, the test goes on with whatever id holds, which starts as 0, an
        // id the queue calls refuse with 22.
        EXPECT_EQ(QUE_CommonCreate(name, length, &id, flags, max_size), 0u);
        created_.push_back(id);
        return id;
    }
    // Folds the outcome into one string, so a single comparison covers both message and error: the
    // text on success, "rc=" plus the code on failure. The 64-byte buffer exceeds the largest
    // maximum message size used with it (32), so nothing is cut short here.
    static std::string ReadNoWait(vos_que_id id) {
        char buffer[64] = {};
        uint32_t length = 0;
        const vos_errcode rc =
            QUE_CommonRead(id, 0, buffer, sizeof(buffer), VOS_QUE_NOWAIT, &length);
        if (rc != 0) {
            return "rc=" + std::to_string(rc);
        }
        return std::string(buffer, length);
    }
    std::vector<vos_que_id> created_;
};

TEST_F(QueueTest, CreateRefusesBadArguments) {
    struct Case {
        std::string name;
        const char *queue_name;
        uint32_t length;
        bool null_id;
        uint32_t max_size;
        uint32_t rc;
    };
    // The size cases probe 32-bit arithmetic. 0x10000 slots of 0xFFFF bytes give 0xFFFF0000 for
    // the payload alone, still below the limit the case names. Length 0 means 768 slots, and 768
    // times 0x1000000 is 0x300000000, whose low 32 bits are 0, so a truncated product would look
    // tiny.
    const std::vector<Case> cases = {
        {"null out id", "Q", 4, true, 32, 22},
        {"max size 0", "Q", 4, false, 0, 22},
        {"null name", nullptr, 4, false, 32, 22},
        {"max size 0xFFFFFFFB", "Q", 1, false, 0xFFFFFFFB, 22},
        {"max size 0xFFFFFFFF", "Q", 1, false, 0xFFFFFFFF, 22},
        {"buffer above 0xFFFFFF1F", "Q", 0x10000, false, 0xFFFF, 22},
        {"default length times huge size", "Q", 0, false, 0x1000000, 22},
    };
    for (const auto &c : cases) {
        // The preset value shows whether a refused call touches the output: it must still be
        // 0xABCD afterwards. errno is cleared so that the value checked below must come from this
        // call.
        vos_que_id id = 0xABCD;
        errno = 0;
        EXPECT_EQ(QUE_CommonCreate(c.queue_name, c.length, c.null_id ? nullptr : &id, VOS_QUE_SYNC,
                                   c.max_size),
                  c.rc)
            << c.name;
        EXPECT_EQ(errno, static_cast<int>(c.rc)) << c.name;
        EXPECT_EQ(id, 0xABCDu) << c.name << ": id written";
    }
}

// The loop is bounded by the constant while the final count is the literal 768, so changing the
// default breaks the test. Each message is 4 bytes, exactly the maximum size given at creation.
TEST_F(QueueTest, LengthZeroGives768Slots) {
    const vos_que_id id = Create(0, 0, 4);
    for (uint32_t i = 0; i < VOS_DEFAULT_QUEUE_SIZE; ++i) {
        ASSERT_EQ(VOS_QueueAsyWrite(id, &i, sizeof(i)), 0u) << "write " << i;
    }
    EXPECT_EQ(VOS_QueueAsyWrite(id, "x", 1), VOS_ERRNO_QUEUE_FULL);
    EXPECT_EQ(VOS_QueueMsgNumGet(id), 768u);
}

TEST_F(QueueTest, FullQueueRefusesNoWaitAndTimesOutWaitingWrite) {
    const vos_que_id id = Create(2, VOS_QUE_SYNC);
    EXPECT_EQ(VOS_QueueWrite(id, "A", 1, 0), 0u);
    EXPECT_EQ(VOS_QueueWrite(id, "B", 1, 0), 0u);
    errno = 0;
    // A no-wait write to a full queue reports the same code in its result and in errno. An urgent
    // write gets no extra room and is refused likewise.
    EXPECT_EQ(VOS_QueueAsyWrite(id, "C", 1), VOS_ERRNO_QUEUE_FULL);
    EXPECT_EQ(errno, static_cast<int>(VOS_ERRNO_QUEUE_FULL));
    EXPECT_EQ(VOS_QueueUrgAsyWrite(id, "C", 1), VOS_ERRNO_QUEUE_FULL);
    const auto start = Clock::now();
    // The last argument is the time-out in milliseconds. The floor of 90 leaves 10 ms for clock
    // granularity, while the 10-second ceiling is loose enough for a busy machine and still
    // catches a wait that ignores its time-out.
    EXPECT_EQ(VOS_QueueWrite(id, "C", 1, 100), VOS_ERRNO_QUEUE_WRITE_TIMEOUT);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(90));
    EXPECT_LT(waited, std::chrono::seconds(10));
    // Reading A, B and then empty proves that none of the three refused writes of C left anything
    // behind.
    EXPECT_EQ(ReadNoWait(id), "A");
    EXPECT_EQ(ReadNoWait(id), "B");
    EXPECT_EQ(ReadNoWait(id), "rc=" + std::to_string(VOS_ERRNO_QUEUE_EMPTY));
}

TEST_F(QueueTest, WaitingReadTimesOut) {
    const vos_que_id id = Create(2, VOS_QUE_SYNC);
    char buffer[32];
    uint32_t length = 0;
    const auto start = Clock::now();
    EXPECT_EQ(QUE_CommonRead(id, 50, buffer, sizeof(buffer), VOS_QUE_WAIT, &length),
              VOS_ERRNO_QUEUE_READ_TIMEOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(40));
    // A failed read sets the length to 0xFFFFFFFF, so callers must check the return code before
    // using the length.
    EXPECT_EQ(length, 0xFFFFFFFFu);
}

TEST_F(QueueTest, BlockedReaderGetsTheNextMessage) {
    const vos_que_id id = Create(2, VOS_QUE_SYNC);
    std::string got;
    // Starts at a non-zero value so that the check for 0 passes only if the reader thread stored a
    // result. Both rc and got are read after join, which makes the plain variables race-free.
    vos_errcode rc = 1;
    std::thread reader([&] {
        char buffer[32] = {};
        uint32_t length = 0;
        // With VOS_QUE_WAIT a time-out of 0 means waiting without limit, unlike the no-wait mode,
        // where 0 goes with an immediate return.
        rc = QUE_CommonRead(id, 0, buffer, sizeof(buffer), VOS_QUE_WAIT, &length);
        got.assign(buffer, length);
    });
    // The pause makes it likely, not certain, that the reader is already blocked. If it is late,
    // it finds the message waiting and the expected result is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(VOS_QueueWrite(id, "hello", 5, 0), 0u);
    reader.join();
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(got, "hello");
}

TEST_F(QueueTest, BlockedWriterGetsTheFreedSlot) {
    const vos_que_id id = Create(1, VOS_QUE_SYNC);
    ASSERT_EQ(VOS_QueueWrite(id, "first", 5, 0), 0u);
    vos_errcode rc = 1;
    // The single slot is taken, so this write can finish only after the read below frees it.
    // "second" must then be in the queue by the time join returns.
    std::thread writer([&] { rc = VOS_QueueWrite(id, "second", 6, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ReadNoWait(id), "first");
    writer.join();
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(ReadNoWait(id), "second");
}

TEST_F(QueueTest, WokenReaderThatLostTheRaceWaitsAgain) {
    // The writer's signal wakes the waiting reader, but the message may be
    // taken by a no-wait read first; the reader must then wait again and get
    // the next message. Either way each message is read exactly once.
    for (int round = 0; round < 50; ++round) {
        const vos_que_id id = Create(1, VOS_QUE_SYNC);
        std::string got;
        std::thread reader([&] {
            char buffer[8] = {};
            uint32_t length = 0;
            ASSERT_EQ(QUE_CommonRead(id, 0, buffer, sizeof(buffer), VOS_QUE_WAIT, &length), 0u);
            got.assign(buffer, length);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(VOS_QueueWrite(id, "1", 1, 0), 0u);
        // If this read gets "1", the reader must end up with "2" and the last read finds nothing.
        // If it comes back empty, the reader has "1" and "2" is left for the last read.
        const std::string stolen = ReadNoWait(id);
        ASSERT_EQ(VOS_QueueWrite(id, "2", 1, 0), 0u);
        reader.join();
        const std::string left = ReadNoWait(id);
        std::vector<std::string> all = {got, stolen, left};
        // Sorting removes the difference between the possible outcomes. Digits sort before "rc=",
        // so the expected order is "1", "2", then the empty code.
        std::sort(all.begin(), all.end());
        const std::string empty = "rc=" + std::to_string(VOS_ERRNO_QUEUE_EMPTY);
        EXPECT_EQ(all, (std::vector<std::string>{"1", "2", empty})) << "round " << round;
    }
}

TEST_F(QueueTest, OrderOfNormalAndUrgentWrites) {
    struct Case {
        std::string name;
        uint32_t length;
        std::vector<std::string> writes;  // "!x" is an urgent write of x
        std::vector<std::string> reads;
    };
    // Normal messages join at the back and urgent ones at the front. For A, !U, !V the contents go
    // A, then U A, then V U A, so urgent messages come out newest first.
    const std::vector<Case> cases = {
        {"urgent goes in front", 4, {"A", "B", "!U"}, {"U", "A", "B"}},
        {"two urgents: newest first", 4, {"A", "!U", "!V"}, {"V", "U", "A"}},
        {"urgent on empty queue", 2, {"!U", "A"}, {"U", "A"}},
        {"urgent fills the last slot", 2, {"A", "!U"}, {"U", "A"}},
    };
    for (const auto &c : cases) {
        const vos_que_id id = Create(c.length, VOS_QUE_SYNC);
        for (const auto &w : c.writes) {
            if (w[0] == '!') {
                // data() + 1 skips the '!' marker and the length of 1 sends just the letter.
                EXPECT_EQ(VOS_QueueUrgWrite(id, w.data() + 1, 1, 0), 0u) << c.name;
            } else {
                EXPECT_EQ(VOS_QueueWrite(id, w.data(), 1, 0), 0u) << c.name;
            }
        }
        for (const auto &r : c.reads) {
            EXPECT_EQ(ReadNoWait(id), r) << c.name;
        }
        EXPECT_EQ(VOS_QueueMsgNumGet(id), 0u) << c.name;
    }
}

// Five full rounds on three slots reuse each slot repeatedly. The round number in the text tells a
// stale message from an earlier round apart from the right one.
TEST_F(QueueTest, FifoAcrossTheWrap) {
    const vos_que_id id = Create(3, 0);
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 3; ++i) {
            const std::string msg = std::to_string(round) + ":" + std::to_string(i);
            ASSERT_EQ(VOS_QueueAsyWrite(id, msg.data(), static_cast<uint32_t>(msg.size())), 0u);
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(ReadNoWait(id), std::to_string(round) + ":" + std::to_string(i));
        }
    }
    // Partly filled across the wrap: head in the middle.
    ASSERT_EQ(VOS_QueueAsyWrite(id, "a", 1), 0u);
    ASSERT_EQ(VOS_QueueAsyWrite(id, "b", 1), 0u);
    EXPECT_EQ(ReadNoWait(id), "a");
    ASSERT_EQ(VOS_QueueAsyWrite(id, "c", 1), 0u);
    // After "a" was read, "c" and "d" bring the queue back to three messages: b, c, d. "d" takes
    // the room "a" gave up, yet must still come out last.
    ASSERT_EQ(VOS_QueueAsyWrite(id, "d", 1), 0u);
    EXPECT_EQ(ReadNoWait(id), "b");
    EXPECT_EQ(ReadNoWait(id), "c");
    EXPECT_EQ(ReadNoWait(id), "d");
}

TEST_F(QueueTest, ShortBufferTruncatesTheMessage) {
    const vos_que_id id = Create(4, VOS_QUE_SYNC, 32);
    char message[32];
    for (int i = 0; i < 32; ++i) {
        message[i] = static_cast<char>('a' + i % 26);
    }
    ASSERT_EQ(VOS_QueueWrite(id, message, 32, 0), 0u);
    ASSERT_EQ(VOS_QueueWrite(id, "next", 4, 0), 0u);
    char buffer[16];
    // The fill byte acts as a guard. The buffer has 16 bytes but the call is told 10, so byte 10
    // must still be 0x55 after the read.
    std::memset(buffer, 0x55, sizeof(buffer));
    uint32_t length = 0;
    EXPECT_EQ(QUE_CommonRead(id, 0, buffer, 10, VOS_QUE_WAIT, &length), 0u);
    // The length reports the bytes copied, not the size of the stored message. The other 22 bytes
    // are discarded with the message, so the next read starts at "next".
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(std::memcmp(buffer, message, 10), 0);
    EXPECT_EQ(buffer[10], 0x55) << "copied past the buffer length";
    EXPECT_EQ(ReadNoWait(id), "next") << "rest of the long message was not dropped";
}

// The limit is inclusive: 32 bytes pass and 33 are refused in both write modes. With four slots
// free, the refusals cannot come from a full queue, and the final count of 1 shows they stored
// nothing.
TEST_F(QueueTest, MessageSizeLimits) {
    const vos_que_id id = Create(4, VOS_QUE_SYNC, 32);
    const std::vector<uint8_t> big(33, 7);
    EXPECT_EQ(VOS_QueueWrite(id, big.data(), 33, 0), 22u);
    EXPECT_EQ(VOS_QueueAsyWrite(id, big.data(), 33), 22u);
    EXPECT_EQ(VOS_QueueAsyWrite(id, big.data(), 32), 0u);
    EXPECT_EQ(VOS_QueueMsgNumGet(id), 1u);
}

TEST_F(QueueTest, AsynchronousQueueRefusesWaitingCalls) {
    const vos_que_id id = Create(2, 0);
    char buffer[32];
    uint32_t length = 0;
    struct Case {
        std::string name;
        vos_errcode rc;
        vos_errcode want;
    };
    // The calls run while the table is built, so their order matters. The empty read needs a queue
    // with no message, and the refused waiting read needs the message just written. The final
    // no-wait read shows that the refusal did not consume it.
    std::vector<Case> cases;
    cases.push_back({"no-wait read on empty",
                     QUE_CommonRead(id, 0, buffer, 32, VOS_QUE_NOWAIT, &length),
                     VOS_ERRNO_QUEUE_EMPTY});
    // A queue created without VOS_QUE_SYNC refuses waiting calls with 22 even when there is room
    // and no wait would occur.
    cases.push_back({"waiting write with room", VOS_QueueWrite(id, "A", 1, 0), 22});
    cases.push_back({"waiting urgent write with room", VOS_QueueUrgWrite(id, "A", 1, 10), 22});
    cases.push_back({"no-wait write", VOS_QueueAsyWrite(id, "A", 1), 0});
    cases.push_back({"waiting read with a message",
                     QUE_CommonRead(id, 0, buffer, 32, VOS_QUE_WAIT, &length), 22});
    cases.push_back(
        {"no-wait read", QUE_CommonRead(id, 0, buffer, 32, VOS_QUE_NOWAIT, &length), 0});
    for (const auto &c : cases) {
        EXPECT_EQ(c.rc, c.want) << c.name;
    }
}

TEST_F(QueueTest, BadIdsAndArguments) {
    const vos_que_id id = Create(2, VOS_QUE_SYNC);
    char buffer[8];
    uint32_t length = 0;
    struct Case {
        std::string name;
        vos_que_id id;
        void *buffer;
        uint32_t buffer_length;
    };
    // The last two rows use a valid id on an empty queue and still expect 22, so bad arguments are
    // reported ahead of the empty condition.
    const std::vector<Case> cases = {
        {"id 0", 0, buffer, 8},
        {"id beyond the table", 5000, buffer, 8},
        {"id never created", 299, buffer, 8},
        {"null buffer", id, nullptr, 8},
        {"zero length", id, buffer, 0},
    };
    for (const auto &c : cases) {
        // Reset for each row so that 0xFFFFFFFF can only have been written by the call under test.
        length = 1234;
        EXPECT_EQ(QUE_CommonRead(c.id, 0, c.buffer, c.buffer_length, VOS_QUE_NOWAIT, &length), 22u)
            << c.name;
        EXPECT_EQ(length, 0xFFFFFFFFu) << c.name;
        EXPECT_EQ(
            QUE_CommonWrite(c.id, c.buffer, c.buffer_length, VOS_QUE_NOWAIT, 0, VOS_QUE_NORMAL),
            22u)
            << c.name;
    }
    // The message count has no separate error code, so 0xFFFFFFFF stands for failure, while the id
    // check answers 0 or 1.
    EXPECT_EQ(VOS_QueueMsgNumGet(0), 0xFFFFFFFFu);
    EXPECT_EQ(VOS_QueueIdCheck(0), 0u);
    EXPECT_EQ(VOS_QueueIdCheck(0xFFFFFFFF), 0u);
    EXPECT_EQ(VOS_QueueDelete(0), 22u);
    EXPECT_EQ(VOS_QueueDelete(4000), 22u);
}

TEST_F(QueueTest, NamesAreKeptToFifteenCharacters) {
    const vos_que_id id = Create(1, 0, 8, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    char name[VOS_QUE_NAME_LEN];
    // Filling the buffer with 'x' means the string comparison succeeds only if the terminator was
    // written. Of the 26 letters, A to O remain, so the buffer needs 16 bytes with the terminator.
    std::memset(name, 'x', sizeof(name));
    EXPECT_EQ(VOS_QueueNameGet(id, name), 0u);
    EXPECT_STREQ(name, "ABCDEFGHIJKLMNO");
    EXPECT_EQ(VOS_QueueNameGet(id, nullptr), 22u);
    EXPECT_EQ(VOS_QueueNameGet(0, name), 22u);
    EXPECT_EQ(VOS_QueueIdCheck(id), 1u);
}

TEST_F(QueueTest, DeletedQueueIsGoneUntilReused) {
    vos_que_id id = 0;
    ASSERT_EQ(QUE_CommonCreate("GONE", 4, &id, VOS_QUE_SYNC, 8), 0u);
    // An unread message does not prevent deletion. Afterwards each call on the id fails as it
    // would for an id that was never valid.
    ASSERT_EQ(VOS_QueueAsyWrite(id, "left", 4), 0u);
    EXPECT_EQ(VOS_QueueDelete(id), 0u);
    char buffer[8];
    uint32_t length = 0;
    errno = 0;
    EXPECT_EQ(VOS_QueueMsgNumGet(id), 0xFFFFFFFFu);
    EXPECT_EQ(errno, 22);
    EXPECT_EQ(VOS_QueueAsyWrite(id, "x", 1), 22u);
    EXPECT_EQ(QUE_CommonRead(id, 0, buffer, 8, VOS_QUE_NOWAIT, &length), 22u);
    EXPECT_EQ(VOS_QueueIdCheck(id), 0u);
    EXPECT_EQ(VOS_QueueNameGet(id, buffer), 22u);
    EXPECT_EQ(VOS_QueueDelete(id), 22u) << "second delete";
}

TEST_F(QueueTest, DeleteHandsOverToEveryWaiter) {
    struct Case {
        std::string name;
        bool readers;  // readers wait on an empty queue, writers on a full one
        int waiters;
    };
    const std::vector<Case> cases = {
        {"two readers", true, 2},
        {"three readers with time-outs", true, 3},
        {"two writers", false, 2},
        {"one writer", false, 1},
    };
    for (const auto &c : cases) {
        vos_que_id id = 0;
        ASSERT_EQ(QUE_CommonCreate("DEL", 1, &id, VOS_QUE_SYNC, 8), 0u) << c.name;
        if (!c.readers) {
            ASSERT_EQ(VOS_QueueAsyWrite(id, "full", 4), 0u) << c.name;
        }
        std::atomic<int> returned{0};
        std::vector<vos_errcode> results(c.waiters, 1);
        // Sized up front because atomics cannot be moved by a growing vector. Each waiter
        // publishes its kernel thread id here so the main thread can check its state.
        std::vector<std::atomic<pid_t>> tids(c.waiters);
        std::vector<std::thread> threads;
        for (int i = 0; i < c.waiters; ++i) {
            threads.emplace_back([&, i] {
                tids[i] = gettid();
                char buffer[8];
                uint32_t length = 0;
                // The time-out is chosen from the case name, so renaming that row changes what is
                // tested. With 60000 the waiters must still report deletion, not a time-out.
                const uint32_t timeout = c.name.find("time-outs") != std::string::npos ? 60000 : 0;
                results[i] = c.readers
                                 ? QUE_CommonRead(id, timeout, buffer, 8, VOS_QUE_WAIT, &length)
                                 : VOS_QueueWrite(id, "more", 4, timeout);
                returned.fetch_add(1);
            });
        }
        // Every waiter is blocked in the queue before it goes.
        ASSERT_TRUE(Eventually([&] {
            return std::all_of(tids.begin(), tids.end(),
                               [](const auto &tid) { return pelk_test::ThreadBlocked(tid); });
        })) << c.name;
        // Being blocked is not enough: this also rules out a waiter that had finished before the
        // delete.
        EXPECT_EQ(returned.load(), 0) << c.name << ": a waiter returned early";
        EXPECT_EQ(VOS_QueueDelete(id), 0u) << c.name;
        for (auto &t : threads) {
            t.join();
        }
        for (int i = 0; i < c.waiters; ++i) {
            EXPECT_EQ(results[i], VOS_ERRNO_QUEUE_DELETED) << c.name << " waiter " << i;
        }
        EXPECT_EQ(VOS_QueueIdCheck(id), 0u) << c.name;
        EXPECT_EQ(VOS_QueueDelete(id), 22u) << c.name;
    }
}

TEST_F(QueueTest, AtMost1850QueuesAtATime) {
    std::vector<vos_que_id> ids;
    vos_errcode rc = 0;
    // The bound above the expected limit ends the loop even if creation never fails. The exact
    // counts below hold only when earlier tests left no queue behind.
    while (ids.size() <= 2000) {
        vos_que_id id = 0;
        rc = QUE_CommonCreate("MANY", 1, &id, 0, 1);
        if (rc != 0) {
            break;
        }
        ids.push_back(id);
    }
    EXPECT_EQ(rc, 12u);
    EXPECT_EQ(ids.size(), 1850u);
    EXPECT_EQ(ids.back(), 1850u);
    // Every id works, in particular those of the later chunks.
    for (const vos_que_id id : {1u, 300u, 301u, 512u, 513u, 1024u, 1025u, 1850u}) {
        EXPECT_EQ(VOS_QueueAsyWrite(id, "z", 1), 0u) << "id " << id;
        EXPECT_EQ(ReadNoWait(id), "z") << "id " << id;
    }
    // With the table full, freeing 700 leaves one free entry, so the next creation must return
    // that id.
    EXPECT_EQ(VOS_QueueDelete(700), 0u);
    vos_que_id again = 0;
    EXPECT_EQ(QUE_CommonCreate("AGAIN", 1, &again, 0, 1), 0u);
    EXPECT_EQ(again, 700u) << "the only free block";
    // Index 699 belongs to id 700 when ids are handed out from 1 upwards. The loop below then
    // deletes the new queue along with the others, which TearDown knows nothing about.
    ids[699] = again;
    for (const vos_que_id id : ids) {
        EXPECT_EQ(VOS_QueueDelete(id), 0u) << "id " << id;
    }
}

TEST_F(QueueTest, ManyWritersAndReadersLoseNothing) {
    // Four slots for six threads keep both writers and readers running into full and empty queues.
    // Each message carries writer number and sequence number, 8 bytes, exactly the maximum size.
    const vos_que_id id = Create(4, VOS_QUE_SYNC, 8);
    constexpr int kWriters = 3;
    constexpr int kReaders = 3;
    constexpr uint32_t kPerWriter = 2000;
    std::mutex seen_lock;
    std::vector<std::vector<uint32_t>> seen(kWriters);
    std::atomic<uint32_t> remaining{kWriters * kPerWriter};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (uint32_t i = 0; i < kPerWriter; ++i) {
                const uint32_t msg[2] = {static_cast<uint32_t>(w), i};
                const vos_errcode rc =
                    (i % 7 == 0) ? VOS_QueueUrgWrite(id, msg, 8, 0) : VOS_QueueWrite(id, msg, 8, 0);
                ASSERT_EQ(rc, 0u);
            }
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&] {
            for (;;) {
                uint32_t msg[2];
                uint32_t length = 0;
                // The 20 ms time-out lets an idle reader look at the counter. It leaves only when
                // the queue stayed empty and all 6000 messages are recorded; otherwise a slow
                // writer may still be working.
                const vos_errcode rc = QUE_CommonRead(id, 20, msg, 8, VOS_QUE_WAIT, &length);
                if (rc == VOS_ERRNO_QUEUE_READ_TIMEOUT) {
                    if (remaining.load() == 0) {
                        return;
                    }
                    continue;
                }
                ASSERT_EQ(rc, 0u);
                ASSERT_EQ(length, 8u);
                std::lock_guard<std::mutex> guard(seen_lock);
                seen.at(msg[0]).push_back(msg[1]);
                // Counted down after the message is stored, so a value of 0 means that nothing is
                // still on its way into seen.
                remaining.fetch_sub(1);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    for (int w = 0; w < kWriters; ++w) {
        std::vector<uint32_t> got = seen[w];
        // Arrival order is not fixed, since every seventh message is urgent and several readers
        // compete. After sorting, entry i must equal i: a repeated 5 replacing a lost 6 would show
        // up as 5 at index 6.
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got.size(), kPerWriter) << "writer " << w;
        for (uint32_t i = 0; i < kPerWriter; ++i) {
            ASSERT_EQ(got[i], i) << "writer " << w;
        }
    }
    EXPECT_EQ(VOS_QueueMsgNumGet(id), 0u);
}

}  // namespace
