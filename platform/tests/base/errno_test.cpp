/*
 * Checks how host errno values become platform error codes, how a code is stored, and how a code
 * is built from a module and a number. Translation is table driven, with 4096 as the answer where
 * no platform number exists. Storage goes through the thread's own errno, which the tests read
 * back directly.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/base/vos_errno.h"

namespace {

struct TrCase {
    const char *name;
    uint64_t host;
    vos_errcode want;
};

TEST(VosTrStdErrCode, TranslatesHostErrors) {
    // Several host errors may share one result: EAGAIN and EDEADLK both give 35. Zero also gives
    // 4096, so a translated success does not read as 0. The last row has EINVAL in its low half
    // and must still give 4096; cutting the input to 32 bits would wrongly give 22.
    const std::vector<TrCase> cases = {
        {"zero", 0, 4096},
        {"EPERM", EPERM, 1},
        {"ECHILD", ECHILD, 10},
        {"EAGAIN", EAGAIN, 35},
        {"EWOULDBLOCK", EWOULDBLOCK, 35},
        {"ENOMEM", ENOMEM, 12},
        {"EINVAL", EINVAL, 22},
        {"ERANGE", ERANGE, 34},
        {"EDEADLK", EDEADLK, 35},
        {"ELOOP", ELOOP, 40},
        {"ENOMSG", ENOMSG, 42},
        {"EIDRM", EIDRM, 43},
        // Linux numbers between EIDRM and ENOSTR have no platform number.
        {"ECHRNG", ECHRNG, 4096},
        {"ENOSTR", ENOSTR, 59},
        {"ENODATA", ENODATA, 60},
        {"EREMOTE", EREMOTE, 65},
        {"EOVERFLOW", EOVERFLOW, 74},
        {"EILSEQ", EILSEQ, 83},
        {"EUSERS", EUSERS, 86},
        {"ENOTSOCK", ENOTSOCK, 87},
        {"EOPNOTSUPP", EOPNOTSUPP, 94},
        {"ENOTSUP", ENOTSUP, 94},
        {"EAFNOSUPPORT", EAFNOSUPPORT, 96},
        {"EADDRINUSE", EADDRINUSE, 97},
        {"ECONNRESET", ECONNRESET, 103},
        {"ETOOMANYREFS", ETOOMANYREFS, 108},
        {"ETIMEDOUT", ETIMEDOUT, 109},
        {"ECONNREFUSED", ECONNREFUSED, 110},
        {"EINPROGRESS", EINPROGRESS, 114},
        {"ESTALE", ESTALE, 115},
        {"EDQUOT", EDQUOT, 121},
        {"ECANCELED", ECANCELED, 4096},
        {"ENOKEY", ENOKEY, 4096},
        {"beyond the host range", 100000, 4096},
        {"above 32 bits", (uint64_t{1} << 32) | EINVAL, 4096},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(VOS_TrStdErrCode(c.host), c.want) << c.name;
    }
}

TEST(VosErrorNoSet, StoresPerThread) {
    const std::vector<vos_errcode> values = {0, 22, 109, 0x20011019, 0xFFFFFFFF};
    for (vos_errcode v : values) {
        EXPECT_EQ(VOS_ErrorNoSet(v), 0u);
        // errno is a signed int, so 0xFFFFFFFF is held as -1 and the cast brings back the unsigned
        // code.
        EXPECT_EQ(static_cast<vos_errcode>(errno), v) << v;
    }
    // Set before the thread starts, so the final check shows that storing 12 over there left this
    // thread's value alone.
    VOS_ErrorNoSet(0x210213E8);
    vos_errcode other = 0;
    std::thread t([&other] {
        VOS_ErrorNoSet(12);
        other = static_cast<vos_errcode>(errno);
    });
    t.join();
    EXPECT_EQ(other, 12u);
    EXPECT_EQ(static_cast<vos_errcode>(errno), 0x210213E8u);
}

TEST(VosErrcode, ModuleParts) {
    constexpr vos_errcode e = vos_module_errcode(0x2001, 0x1019);
    // The module fills the upper 16 bits and the code the lower 16.
    static_assert(e == 0x20011019);
    static_assert(vos_errcode_module(e) == 0x2001);
    static_assert(vos_errcode_code(e) == 0x1019);
    // Nothing is checked about the output; the call only has to return.
    VOS_LogWrite(VOS_LOG_LEVEL_ERROR, 0x1019, 0x2001, __FILE__, __LINE__, "[BRENVO-%s]: %d", "x",
                 1);
    SUCCEED();
}

}  // namespace
