/*
 * Exercises the message queue calls and the name table behind them on services started without a
 * clock. Creating a queue also enters its name, given or generated, in a table of 300 entries, and
 * deleting it takes that name out again. The tests follow this link from both sides: the results
 * of create, read, write and delete, and the number of table entries in use. Several of them count
 * entries exactly and so need a table that starts empty.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/tests/compat/kzq_test_util.h"
#include "platform/compat/vos_kzq.h"

namespace {

class KzqQueueTest : public ::testing::Test {
protected:
    void SetUp() override { kzq_test::StartServices(); }

    // Fills the whole message with one byte value, so a comparison over its full size notices a
    // copy that stops short.
    static vos_que_msg Message(unsigned char fill) {
        vos_que_msg m{};
        std::memset(m.data, fill, sizeof m.data);
        return m;
    }

    // Entries of the name table in use.
    static int UsedNames() {
        int used = 0;
        for (uint32_t i = 0; i < m_uiKzqQueMaxNum; ++i) {
            used += m_apKzqQueName[i].used != 0 ? 1 : 0;
        }
        return used;
    }
};

TEST_F(KzqQueueTest, ModeFollowsTheFlags) {
    struct Case {
        uint32_t flags;
        uint32_t mode;
    };
    // In these rows bit 3 of the flags gives 8 when set and 4 when clear, and bit 0 adds 1 when
    // set and 2 when clear; other bits do not matter. Flags 0 give 4+2=6, and 0xFFFFFFF7 has bit 3
    // clear and bit 0 set, so 4+1=5.
    const std::vector<Case> cases = {
        {10, 10}, {1, 5}, {9, 9}, {0, 6}, {8, 10}, {0xFFFFFFFE, 10}, {0xFFFFFFF7, 5},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(KZQS_QueMode(c.flags), c.mode) << "flags " << c.flags;
    }
}

TEST_F(KzqQueueTest, SynchronousQueuesAllowWaitingReads) {
    struct Case {
        uint32_t flags;
        uint32_t waiting_read;  // result of a waiting read on the empty queue
    };
    // A synchronous queue times out; an asynchronous one refuses to wait.
    const std::vector<Case> cases = {{10, VOS_ERRNO_QUEUE_READ_TIMEOUT}, {1, 22}, {0, 22}};
    for (const Case &c : cases) {
        vos_que_id id = 0;
        ASSERT_EQ(VOS_Que_Create("WAIT", 4, c.flags, &id), 0u) << "flags " << c.flags;
        vos_que_msg m{};
        EXPECT_EQ(VOS_Que_Read(id, &m, VOS_KZQ_FLAG_WAIT, 20), c.waiting_read)
            << "flags " << c.flags;
        // Without the wait bit both kinds of queue give the same answer, so the flags matter only
        // to a read that waits.
        EXPECT_EQ(VOS_Que_Read(id, &m, 0, 0), VOS_ERRNO_QUEUE_EMPTY) << "flags " << c.flags;
        EXPECT_EQ(VOS_Que_Delete(id), 0u);
    }
}

TEST_F(KzqQueueTest, MessagesAreExactly32BytesInOrderWithUrgentAtTheHead) {
    vos_que_id id = 0;
    ASSERT_EQ(VOS_Que_Create("SEND", 8, 10, &id), 0u);
    const vos_que_msg first = Message(1);
    const vos_que_msg second = Message(2);
    const vos_que_msg urgent = Message(3);
    const vos_que_msg urgent_waiting = Message(4);
    // 0xA0000000: neither the wait bit nor the head bit, a write at the tail.
    ASSERT_EQ(VOS_Que_Write(id, &first, 0xA0000000, 0), 0u);
    ASSERT_EQ(VOS_Que_Write(id, &second, VOS_KZQ_FLAG_WAIT, 100), 0u);
    // An urgent message goes ahead of everything queued, earlier urgent ones included: 1,2 becomes
    // 3,1,2 and then 4,3,1,2.
    ASSERT_EQ(VOS_Que_Write(id, &urgent, VOS_KZQ_FLAG_URGENT, 0), 0u);
    ASSERT_EQ(VOS_Que_Write(id, &urgent_waiting, VOS_KZQ_FLAG_URGENT | VOS_KZQ_FLAG_WAIT, 100), 0u);
    uint32_t count = 0;
    ASSERT_EQ(VOS_Que_GetMsgNum(id, &count), 0u);
    EXPECT_EQ(count, 4u);

    const std::vector<unsigned char> order = {4, 3, 1, 2};
    for (unsigned char want : order) {
        // The 0xEE fill matches no expected message, so a read that returns 0 without copying
        // anything is noticed.
        vos_que_msg got = Message(0xEE);
        ASSERT_EQ(VOS_Que_Read(id, &got, VOS_KZQ_FLAG_WAIT, 100), 0u) << int(want);
        EXPECT_EQ(std::memcmp(got.data, Message(want).data, sizeof got.data), 0) << int(want);
    }
    EXPECT_EQ(VOS_Que_Delete(id), 0u);
}

TEST_F(KzqQueueTest, FullQueueRefusesAWriteWithoutWaiting) {
    vos_que_id id = 0;
    ASSERT_EQ(VOS_Que_Create("FULL", 2, 10, &id), 0u);
    const vos_que_msg m = Message(7);
    ASSERT_EQ(VOS_Que_Write(id, &m, 0, 0), 0u);
    ASSERT_EQ(VOS_Que_Write(id, &m, 0, 0), 0u);
    // The wait bit decides which error a full queue gives: an immediate refusal, or a timeout
    // here, since nobody reads.
    EXPECT_EQ(VOS_Que_Write(id, &m, 0, 0), VOS_ERRNO_QUEUE_FULL);
    EXPECT_EQ(VOS_Que_Write(id, &m, VOS_KZQ_FLAG_WAIT, 20), VOS_ERRNO_QUEUE_WRITE_TIMEOUT);
}

TEST_F(KzqQueueTest, BadIdsAndNullPointers) {
    vos_que_id id = 0;
    ASSERT_EQ(VOS_Que_Create("GOOD", 2, 10, &id), 0u);
    // Starts at 5 so that the 0xFFFFFFFF written by the failed call with the unknown id can be
    // told apart from an untouched value.
    uint32_t count = 5;
    EXPECT_EQ(VOS_Que_GetMsgNum(id, nullptr), 22u);
    EXPECT_EQ(VOS_Que_GetMsgNum(9999, &count), 22u);
    EXPECT_EQ(count, 0xFFFFFFFFu);
    // Answers 1 for valid and 0 for not valid, the reverse of the other calls, where 0 means
    // success.
    EXPECT_EQ(VOS_Que_CheckIDValid(id), 1u);
    EXPECT_EQ(VOS_Que_CheckIDValid(0), 0u);
    EXPECT_EQ(VOS_Que_CheckIDValid(9999), 0u);
    vos_que_msg m{};
    EXPECT_EQ(VOS_Que_Read(9999, &m, 0, 0), 22u);
    EXPECT_EQ(VOS_Que_Read(id, nullptr, 0, 0), 22u);
    EXPECT_EQ(VOS_Que_Write(9999, &m, 0, 0), 22u);
    ASSERT_EQ(VOS_Que_Delete(id), 0u);
    EXPECT_EQ(VOS_Que_CheckIDValid(id), 0u);
    EXPECT_NE(VOS_Que_Delete(id), 0u) << "second delete";
}

TEST_F(KzqQueueTest, GeneratedNamesDifferAndStartAt128) {
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        vos_que_id id = 0;
        ASSERT_EQ(VOS_Que_Create(nullptr, 4, 10, &id), 0u) << i;
        // Zeroed because the name is then read as a C string.
        char name[VOS_QUE_NAME_LEN] = {};
        ASSERT_EQ(VOS_QueueNameGet(id, name), 0u);
        names.emplace_back(name);
    }
    ASSERT_EQ(names[0].size(), 4u);
    const std::vector<unsigned char> first = {128, 127, 127, 127};
    for (size_t i = 0; i < 4; ++i) {
        // The cast is needed where char is signed: byte 128 would otherwise compare as -128.
        EXPECT_EQ(static_cast<unsigned char>(names[0][i]), first[i]) << "byte " << i;
    }
    EXPECT_NE(names[0], names[1]);
    EXPECT_NE(names[1], names[2]);
    EXPECT_NE(names[0], names[2]);
    EXPECT_EQ(UsedNames(), 3);
}

TEST_F(KzqQueueTest, NamesAreCutToFourCharacters) {
    vos_que_id id = 0;
    ASSERT_EQ(VOS_Que_Create("LONGNAME", 4, 10, &id), 0u);
    char name[VOS_QUE_NAME_LEN] = {};
    ASSERT_EQ(VOS_QueueNameGet(id, name), 0u);
    EXPECT_STREQ(name, "LONG");
    vos_que_id short_id = 0;
    ASSERT_EQ(VOS_Que_Create("AB", 4, 10, &short_id), 0u);
    // Reuses the buffer that holds "LONG", so a missing terminator would show as "ABNG".
    ASSERT_EQ(VOS_QueueNameGet(short_id, name), 0u);
    EXPECT_STREQ(name, "AB");
}

TEST_F(KzqQueueTest, SameNameSharesOneEntryAndTheFirstDeleteRemovesIt) {
    vos_que_id a = 0;
    vos_que_id b = 0;
    ASSERT_EQ(VOS_Que_Create("SEND", 4, 10, &a), 0u);
    ASSERT_EQ(VOS_Que_Create("SEND", 4, 10, &b), 0u);
    // The table is keyed by name while queues are told apart by id, so two queues can stand behind
    // one entry.
    EXPECT_NE(a, b);
    EXPECT_EQ(UsedNames(), 1);
    ASSERT_EQ(VOS_Que_Delete(a), 0u);
    EXPECT_EQ(UsedNames(), 0);
    // The second queue lives on; its delete finds no name and still deletes it.
    EXPECT_EQ(VOS_Que_CheckIDValid(b), 1u);
    EXPECT_EQ(VOS_Que_Delete(b), 0u);
    EXPECT_EQ(VOS_Que_CheckIDValid(b), 0u);
}

TEST_F(KzqQueueTest, TheTableHolds300Names) {
    std::vector<vos_que_id> ids;
    for (int i = 0; i < 300; ++i) {
        // "Q" and three digits fill the four characters a name may have, plus the terminator.
        // Longer names would be cut and could fall together into one entry.
        char name[5];
        std::snprintf(name, sizeof name, "Q%03d", i);
        vos_que_id id = 0;
        ASSERT_EQ(VOS_Que_Create(name, 1, 10, &id), 0u) << name;
        ids.push_back(id);
    }
    vos_que_id id = 0;
    // With the table full, a new name and a generated one both fail, whereas a known name needs no
    // entry of its own.
    EXPECT_EQ(VOS_Que_Create("Q300", 1, 10, &id), VOS_KZQ_FAIL);
    EXPECT_EQ(VOS_Que_Create(nullptr, 1, 10, &id), VOS_KZQ_FAIL);
    EXPECT_EQ(VOS_Que_Create("Q007", 1, 10, &id), 0u) << "a name already entered";
    // Deleting a queue frees its entry for a new name.
    ASSERT_EQ(VOS_Que_Delete(ids[10]), 0u);
    EXPECT_EQ(VOS_Que_Create("Q300", 1, 10, &id), 0u);
}

TEST_F(KzqQueueTest, NameFunctionsRefuseMissingArguments) {
    EXPECT_EQ(KZQS_NameCreate("X", nullptr), VOS_KZQ_FAIL);
    EXPECT_EQ(KZQS_NameDelete(9999), VOS_KZQ_FAIL);
}

// A plain TEST, so the fixture's StartServices does not run. It has its own suite name because
// gtest does not allow TEST and TEST_F in one suite.
TEST(KzqQueueNoTable, CreateFailsWithoutTheNameTable) {
    // Only the queue layer is up: the name cannot be entered, so nothing is made.
    ASSERT_EQ(vosRescbinit(), 0u);
    ASSERT_EQ(vosSemaInit(), 0u);
    ASSERT_EQ(vosQueueInit(), 0u);
    vos_que_id id = 0;
    EXPECT_EQ(VOS_Que_Create("NONE", 4, 10, &id), VOS_KZQ_FAIL);
    // The failed create hands out no id to ask about, so a fixed low one is checked.
    EXPECT_EQ(VOS_Que_CheckIDValid(1), 0u);
}

}  // namespace
