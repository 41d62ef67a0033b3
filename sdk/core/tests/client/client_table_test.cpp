/*
 * Checks the table of client slots: creation, lookup by id, cleanup and reset. A client's id is
 * its slot's index plus 1, and a slot that was freed can be taken again. The fixture starts only
 * the platform, so each test sets sdk_env.initialised itself before it creates clients.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sdk/core/tests/client/client_test_util.h"
#include "sdk/core/client/sched_mreg.h"
#include "sdk/core/tskm/sdk_env.h"
#include "platform/core/vos_compat_mem.h"
#include "platform/compat/vos_start.h"
#include "sdk/core/client/wsdk_client.h"

namespace {

class ClientTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        client_test::PreparePlatform();
        ASSERT_EQ(VOS_Start(), 0u);
    }
    void TearDown() override { wsdk_env_reset(); }
};

TEST_F(ClientTableTest, NoClientBeforeTheEnvironmentStarts) {
    sdk_env.initialised = 0;
    EXPECT_EQ(wsdk_client_new(), nullptr);
}

TEST_F(ClientTableTest, FiveSlotsThenRefused) {
    sdk_env.initialised = 1;
    std::vector<wsdk_client *> clients;
    for (uint32_t i = 0; i < WSDK_CLIENT_NUM; ++i) {
        wsdk_client *client = wsdk_client_new();
        ASSERT_NE(client, nullptr) << i;
        EXPECT_EQ(client->id, i + 1);
        EXPECT_EQ(client->status, WSDK_CLIENT_NORMAL);
        EXPECT_EQ(sched_stable_curstate(client), SCHED_STATE_INIT);
        clients.push_back(client);
    }
    // All five slots are in use, so a sixth client is refused.
    EXPECT_EQ(wsdk_client_new(), nullptr);
    for (uint32_t id = 1; id <= WSDK_CLIENT_NUM; ++id) {
        EXPECT_EQ(env_client_lookup(id), clients[id - 1]) << id;
    }
    EXPECT_EQ(env_client_lookup(0), nullptr);
    EXPECT_EQ(env_client_lookup(6), nullptr);

    // A freed slot is the next one taken.
    wsdk_client_cleanup(clients[2]);
    // clients[2] had id 3; with the other four slots taken, the next client can only land there.
    EXPECT_EQ(env_client_lookup(3), nullptr);
    wsdk_client *again = wsdk_client_new();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->id, 3u);
}

TEST_F(ClientTableTest, LookupSkipsAClientWithIdZero) {
    sdk_env.initialised = 1;
    wsdk_client *client = wsdk_client_new();
    ASSERT_NE(client, nullptr);
    // Id 0 makes an occupied slot invisible to the lookup; the client itself stays and is found
    // again once its id is back.
    client->id = 0;
    EXPECT_EQ(env_client_lookup(1), nullptr);
    client->id = 1;
    EXPECT_EQ(env_client_lookup(1), client);
}

TEST_F(ClientTableTest, ResetStartsOverAtClientOneInInit) {
    sdk_env.initialised = 1;
    wsdk_client *first = wsdk_client_new();
    ASSERT_NE(first, nullptr);
    // A second client makes the reset clear more than one slot.
    ASSERT_NE(wsdk_client_new(), nullptr);
    const char password[] = "hunter2";
    ASSERT_EQ(wsdk_client_setopt(first, CLIENT_OPT_PASSWORD, password, sizeof password), 0);
    void *context = VOS_Malloc(0, 32);
    ASSERT_EQ(client_set_ctx(first, SCHED_MOD_AUTH, context), 0);
    // Leaves Init, so that Init on the new client below proves a fresh start.
    fsm_movestate(first->stable, SCHED_STATE_BIZ);

    wsdk_env_reset();
    for (uint32_t id = 1; id <= WSDK_CLIENT_NUM; ++id) {
        EXPECT_EQ(env_client_lookup(id), nullptr) << id;
    }
    wsdk_client *client = wsdk_client_new();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->id, 1u);
    EXPECT_EQ(sched_stable_curstate(client), SCHED_STATE_INIT);
    // Large enough for the whole password, so the refusal means that no value is stored, not that
    // the buffer is short.
    char out[sizeof password];
    EXPECT_EQ(client_get_optval(client, CLIENT_OPT_PASSWORD, out, sizeof out), -1);
    EXPECT_EQ(client_get_ctx(client, SCHED_MOD_AUTH), nullptr);
}

TEST_F(ClientTableTest, CleanupOfNullLeavesTheTable) {
    sdk_env.initialised = 1;
    wsdk_client_cleanup(nullptr);
    wsdk_client *client = wsdk_client_new();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(env_client_lookup(1), client);
}

}  // namespace
