/*
 * Checks the values kept per client: options, message callbacks, and module contexts with their
 * status. The fixture starts the platform without the client layer's tasks, so setters and getters
 * are called directly on the test thread. Two rules are checked for options: a refused set leaves
 * nothing behind, and a refused read leaves the caller's buffer untouched. Resetting the
 * environment in TearDown frees the client with whatever the test stored in it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdk/core/tests/client/client_test_util.h"
#include "sdk/core/tskm/sdk_env.h"
#include "platform/core/vos_compat_mem.h"
#include "platform/compat/vos_start.h"
#include "sdk/core/client/wsdk_client.h"

namespace {

class ClientOptionTest : public ::testing::Test {
protected:
    void SetUp() override {
        client_test::PreparePlatform();
        ASSERT_EQ(VOS_Start(), 0u);
        // Without this flag wsdk_client_new returns null; wsdk_env_init is not run here.
        sdk_env.initialised = 1;
        client_ = wsdk_client_new();
        ASSERT_NE(client_, nullptr);
    }
    void TearDown() override { wsdk_env_reset(); }

    wsdk_client *client_ = nullptr;
};

TEST_F(ClientOptionTest, SetRefusesBadArguments) {
    const char value[] = "v";
    // One byte over the limit, the first length that no longer fits 16 bits.
    const std::vector<unsigned char> too_long(CLIENT_OPT_MAX_LENGTH + 1, 'x');
    struct Case {
        const char *name;
        wsdk_client *client;
        uint32_t id;
        const void *value;
        uint32_t length;
    };
    const std::vector<Case> cases = {
        {"no client", nullptr, CLIENT_OPT_GATEWAY, value, sizeof value},
        {"id 23", client_, CLIENT_OPT_NUM, value, sizeof value},
        {"id far out", client_, 0xFFFFFFFF, value, sizeof value},
        {"length 0", client_, CLIENT_OPT_GATEWAY, value, 0},
        {"no value", client_, CLIENT_OPT_GATEWAY, nullptr, 4},
        {"length past 16 bits", client_, CLIENT_OPT_SITE_LIST, too_long.data(),
         CLIENT_OPT_MAX_LENGTH + 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(wsdk_client_setopt(c.client, c.id, c.value, c.length), -1) << c.name;
        char out[4] = {};
        // Reads back through client_ even in the row without a client. Ids from 23 up are skipped,
        // as no option has them.
        if (c.id < CLIENT_OPT_NUM) {
            EXPECT_EQ(client_get_optval(client_, c.id, out, sizeof out), -1) << c.name;
        }
    }
}

TEST_F(ClientOptionTest, LongestValueIsKept) {
    std::vector<unsigned char> value(CLIENT_OPT_MAX_LENGTH);
    for (size_t i = 0; i < value.size(); ++i) {
        // Wraps at 256, for example 37 * 7 = 259 gives 3. The pattern starts with 0 and covers all
        // 256 byte values, so a copy that stopped at a zero byte would fail.
        value[i] = static_cast<unsigned char>(i * 7);
    }
    ASSERT_EQ(wsdk_client_setopt(client_, CLIENT_OPT_SITE_LIST, value.data(),
                                 static_cast<uint32_t>(value.size())),
              0);
    std::vector<unsigned char> out(value.size());
    ASSERT_EQ(client_get_optval(client_, CLIENT_OPT_SITE_LIST, out.data(),
                                static_cast<uint32_t>(out.size())),
              0);
    EXPECT_EQ(out, value);
}

TEST_F(ClientOptionTest, SecondSetReplacesFirst) {
    const char first[] = "198.18.0.1:443";
    // At 11 bytes with its terminator this is shorter than the first value's 15, so a length kept
    // from the first set would overwrite out[11] below.
    const char second[] = "198.18.7.9";
    ASSERT_EQ(wsdk_client_setopt(client_, CLIENT_OPT_GATEWAY, first, sizeof first), 0);
    ASSERT_EQ(wsdk_client_setopt(client_, CLIENT_OPT_GATEWAY, second, sizeof second), 0);
    char out[256];
    std::memset(out, 'Z', sizeof out);
    ASSERT_EQ(client_get_optval(client_, CLIENT_OPT_GATEWAY, out, sizeof out), 0);
    EXPECT_STREQ(out, second);
    // Exactly the stored length is written; the rest stays as it was.
    EXPECT_EQ(out[sizeof second], 'Z');
}

TEST_F(ClientOptionTest, ReadRefusals) {
    const char text[] = "secret-user";
    ASSERT_EQ(wsdk_client_setopt(client_, CLIENT_OPT_USER, text, sizeof text), 0);
    struct Case {
        const char *name;
        wsdk_client *client;
        uint32_t id;
        bool with_buffer;
        uint32_t length;
    };
    // The text takes 12 bytes, so the first row offers 11: a value that does not fit is refused
    // whole, not cut.
    const std::vector<Case> cases = {
        {"one byte short", client_, CLIENT_OPT_USER, true, sizeof text - 1},
        {"never set", client_, CLIENT_OPT_PASSWORD, true, 128},
        {"id 23", client_, CLIENT_OPT_NUM, true, 128},
        {"no client", nullptr, CLIENT_OPT_USER, true, 128},
        {"no buffer", client_, CLIENT_OPT_USER, false, 128},
        {"length 0", client_, CLIENT_OPT_USER, true, 0},
    };
    for (const Case &c : cases) {
        char out[128];
        std::memset(out, 'Q', sizeof out);
        EXPECT_EQ(client_get_optval(c.client, c.id, c.with_buffer ? out : nullptr, c.length), -1)
            << c.name;
        // Compares all 128 bytes by length, so a partial write would show as well.
        EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, 'Q')) << c.name;
    }
    char exact[sizeof text];
    EXPECT_EQ(client_get_optval(client_, CLIENT_OPT_USER, exact, sizeof exact), 0);
    EXPECT_STREQ(exact, text);
}

TEST_F(ClientOptionTest, EveryIdIsStoredApart) {
    for (uint32_t id = 0; id < CLIENT_OPT_NUM; ++id) {
        const uint32_t value = 0x1000 + id;
        ASSERT_EQ(wsdk_client_setopt(client_, id, &value, sizeof value), 0) << id;
    }
    // Reading starts only after all 23 ids are set, so a later id that overwrote an earlier one
    // would show. Values run from 0x1000 to 0x1016.
    for (uint32_t id = 0; id < CLIENT_OPT_NUM; ++id) {
        uint32_t out = 0;
        ASSERT_EQ(client_get_optval(client_, id, &out, sizeof out), 0) << id;
        EXPECT_EQ(out, 0x1000 + id) << id;
    }
}

// This and OtherCallback are only compared by address, never called.
void Callback(wsdk_client *, uint32_t, uint32_t, uint32_t) {}
void OtherCallback(wsdk_client *, uint32_t, uint32_t, uint32_t) {}

TEST_F(ClientOptionTest, MessageCallbacks) {
    constexpr uint32_t kType = CLIENT_MSGTYPE_LOGIN_OK;
    EXPECT_EQ(wsdk_client_regmsgcb(client_, CLIENT_MSGTYPE_NUM, &Callback), -1);
    EXPECT_EQ(wsdk_client_regmsgcb(client_, kType, nullptr), -1);
    EXPECT_EQ(wsdk_client_regmsgcb(nullptr, kType, &Callback), -1);
    EXPECT_EQ(client_get_msgcb(client_, kType), nullptr);

    ASSERT_EQ(wsdk_client_regmsgcb(client_, kType, &Callback), 0);
    ASSERT_EQ(wsdk_client_regmsgcb(client_, kType, &OtherCallback), 0);
    const client_msgcb *entry = client_get_msgcb(client_, kType);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->type, kType);
    EXPECT_EQ(entry->callback, &OtherCallback);
    // Type 13 is valid but has no callback; 14 is out of range. Both give null.
    EXPECT_EQ(client_get_msgcb(client_, CLIENT_MSGTYPE_NUM - 1), nullptr);
    EXPECT_EQ(client_get_msgcb(client_, CLIENT_MSGTYPE_NUM), nullptr);
}

TEST_F(ClientOptionTest, ModuleContexts) {
    // client_set_ctx reports refusal as 1, not as -1 like the option calls.
    EXPECT_EQ(client_set_ctx(client_, WSDK_MODULE_NUM, nullptr), 1);
    EXPECT_EQ(client_get_ctx(client_, WSDK_MODULE_NUM), nullptr);
    EXPECT_EQ(ctx_get_status(client_, WSDK_MODULE_NUM), CLIENT_CTX_NONE);
    // CADM never stores a context and still reads 2.
    EXPECT_EQ(ctx_get_status(client_, SCHED_MOD_CADM), CLIENT_CTX_CADM);

    // A status without a context pointer falls back to 0.
    ctx_set_status(client_, SCHED_MOD_CNEM, CLIENT_CTX_ENDED);
    EXPECT_EQ(ctx_get_status(client_, SCHED_MOD_CNEM), CLIENT_CTX_NONE);

    // Comes from the platform's allocator, since the client takes the block over and frees it.
    void *context = VOS_Malloc(0, 16);
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(client_set_ctx(client_, SCHED_MOD_CNEM, context), 0);
    EXPECT_EQ(client_get_ctx(client_, SCHED_MOD_CNEM), context);
    // Storing the pointer sets the status to STORED, although ENDED was passed to ctx_set_status
    // before.
    EXPECT_EQ(ctx_get_status(client_, SCHED_MOD_CNEM), CLIENT_CTX_STORED);
    ctx_set_status(client_, SCHED_MOD_CNEM, CLIENT_CTX_ENDED);
    // With a pointer in place the same status call now takes effect.
    EXPECT_EQ(ctx_get_status(client_, SCHED_MOD_CNEM), CLIENT_CTX_ENDED);
    // The context is freed with the client (TearDown); the sanitizer build
    // reports it otherwise.
}

}  // namespace
