// Shared pieces of the authentication suites: a recorder of the reports that
// reach the slot callbacks, and an owning context.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/gateway/auth/cauth.h"

namespace cauth_test {

struct Report {
    uint32_t client_id;
    uint32_t module;
    uint32_t type;
    uint32_t code;
};

class Reports {
public:
    static int32_t callback(uint32_t client_id, uint32_t module, uint32_t type, uint32_t code) {
        std::lock_guard lock(mu());
        list().push_back({client_id, module, type, code});
        return 0;
    }
    static std::vector<Report> take() {
        std::lock_guard lock(mu());
        std::vector<Report> out;
        out.swap(list());
        return out;
    }

private:
    static std::mutex &mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<Report> &list() {
        static std::vector<Report> l;
        return l;
    }
};

struct CtxFree {
    void operator()(CAuthCtx *c) const { CAUTH_CTX_Destroy(c); }
};
using CtxPtr = std::unique_ptr<CAuthCtx, CtxFree>;

// A context as a login leaves it: the client's id, and the recorder on the
// login slots 0, 1, 2 and 4.
inline CtxPtr login_ctx(uint32_t login_type, uint32_t auth_type = 0) {
    static uint32_t client_record[4] = {1, 0, 0, 0};  // the client record starts with its id
    CtxPtr ctx(CAUTH_CTX_Create());
    (void)CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_CLIENT, client_record);
    for (uint32_t slot : {0u, 1u, 2u, 4u}) {
        (void)CAUTH_Auth_RegMsgCB(ctx.get(), slot, &Reports::callback);
    }
    (void)CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_LOGIN_TYPE, &login_type);
    (void)CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_AUTH_TYPE, &auth_type);
    (void)Reports::take();
    return ctx;
}

}  // namespace cauth_test
