// Test modules for the exit protocol, layered over the stand-in modules: the
// AUTH stand-in also keeps a context from its login and plays its part of a
// logout (40 after the request, on 42 the logout-finished event and 44); the
// CNEM stand-in keeps a context from a tunnel start and, on 41, ends it and
// reports 43 (unless told to stay silent).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/bizctl/bizctl.h"
#include "sdk/core/client/cadm.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/core/client/sched_mreg.h"
#include "sdk/core/tests/client/standin/standin_modules.h"
#include "sdk/core/tests/support/engine_test_env.h"
#include "platform/core/vos_compat_mem.h"
#include "platform/clock/vos_cputick.h"
#include "platform/tests/support/temp_dir.h"

namespace exit_standin {

inline constexpr uint32_t kLogoutFinished = 0xA0000;

struct State {
    mreg_register_fn auth_register = nullptr;
    mreg_proc_fn auth_proc = nullptr;
    mreg_register_fn cnem_register = nullptr;
    mreg_proc_fn cnem_proc = nullptr;
    std::atomic<bool> cnem_reports{true};
    std::atomic<uint32_t> notices{0};  // 41s that reached CNEM
    // The AUTH context block: its size, and what a test writes into it
    // (on the administration task) when the login stores it.
    size_t auth_ctx_size = 64;
    void (*auth_ctx_fill)(void *context) = nullptr;
};

inline State &Get() {
    static auto *state = new State;
    return *state;
}

inline uint32_t Word(const void *message, size_t index) {
    uint32_t word = 0;
    std::memcpy(&word, static_cast<const unsigned char *>(message) + index * sizeof word,
                sizeof word);
    return word;
}

inline void KeepContext(wsdk_client *client, uint32_t module, size_t size) {
    if (client == nullptr || client_get_ctx(client, module) != nullptr) {
        return;
    }
    void *context = VOS_Malloc(0, size);
    if (context != nullptr) {
        std::memset(context, 0, size);
        (void)client_set_ctx(client, module, context);
    }
}

inline int32_t AuthProc(void *message) {
    if (message == nullptr) {
        return -1;
    }
    const uint32_t kind = Word(message, 0);
    wsdk_client *client = env_client_lookup(Word(message, 2));
    if (kind == SCHED_MSG_RPC) {
        const uint32_t ioctl = Word(message, 3);
        if (ioctl == WSDK_IOCTL_LOGIN) {
            KeepContext(client, SCHED_MOD_AUTH, Get().auth_ctx_size);
            void *context = client_get_ctx(client, SCHED_MOD_AUTH);
            if (context != nullptr && Get().auth_ctx_fill != nullptr) {
                Get().auth_ctx_fill(context);
            }
        }
        const int32_t result = Get().auth_proc(message);
        if (ioctl == WSDK_IOCTL_LOGOUT && client_get_ctx(client, SCHED_MOD_AUTH) != nullptr) {
            (void)cadm_bizctl_send(client, SCHED_MOD_AUTH, SCHED_MOD_CADM, BIZCTL_EXIT_START);
        }
        return result;
    }
    if (kind == SCHED_MSG_BIZCTL && Word(message, 4) == BIZCTL_EXIT_OK && client != nullptr) {
        (void)cadm_bizmsg_callback(client->id, SCHED_MOD_AUTH, CLIENT_MSGTYPE_LOGOUT,
                                   kLogoutFinished);
        (void)cadm_bizctl_send(client, SCHED_MOD_AUTH, SCHED_MOD_CADM, BIZCTL_EXIT_END);
    }
    return 0;
}

inline int32_t CnemProc(void *message) {
    if (message == nullptr) {
        return -1;
    }
    const uint32_t kind = Word(message, 0);
    wsdk_client *client = env_client_lookup(Word(message, 2));
    if (kind == SCHED_MSG_RPC) {
        if (Word(message, 3) == WSDK_IOCTL_CNEM_START) {
            KeepContext(client, SCHED_MOD_CNEM, 64);
        }
        return Get().cnem_proc(message);
    }
    if (kind == SCHED_MSG_BIZCTL && Word(message, 4) == BIZCTL_EXIT_NOTICE && client != nullptr) {
        Get().notices.fetch_add(1);
        if (Get().cnem_reports.load()) {
            ctx_set_status(client, SCHED_MOD_CNEM, CLIENT_CTX_ENDED);
            ctx_send_updatestatus(client, SCHED_MOD_CNEM, BIZCTL_STATUS_UPDATE);
        }
    }
    return 0;
}

// Installs the stand-ins with the exit behaviour; call before the
// environment starts.
inline void Install() {
    standin::Install();
    State &state = Get();
    const mreg_mod *auth = sched_module_lookup(SCHED_MOD_AUTH);
    const mreg_mod *cnem = sched_module_lookup(SCHED_MOD_CNEM);
    ASSERT_NE(auth, nullptr);
    ASSERT_NE(cnem, nullptr);
    state.auth_register = auth->register_fn;
    state.auth_proc = auth->proc_fn;
    state.cnem_register = cnem->register_fn;
    state.cnem_proc = cnem->proc_fn;
    ASSERT_EQ(sched_module_entries_set(SCHED_MOD_AUTH, state.auth_register, &AuthProc), 0);
    ASSERT_EQ(sched_module_entries_set(SCHED_MOD_CNEM, state.cnem_register, &CnemProc), 0);
}

using pelk_core_test::Eventually;
using pelk_core_test::kSoon;
using pelk_core_test::LogCapture;

// Own state folder, log capture and the CPU tick.
inline void PreparePlatform() {
    pelk_core_test::PrepareEngine("pelk-bizctl");
}

}  // namespace exit_standin
