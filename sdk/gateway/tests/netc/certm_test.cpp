// Certificate filter, client certificate look-up, CA check and library start.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <memory>
#include <string>

#include "sdk/gateway/netc/certm.h"
#include "sdk/gateway/netc/netc_ssl.h"
#include "sdk/gateway/tests/netc/netc_test_util.h"

using namespace netc_test;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new EngineEnv);

// The memset leaves the third issuer empty, which the first test expects to see logged as "[]",
// and puts zeros after each text, so whole blocks can be compared by their bytes.
CertFilterInfo filter_of(const char *start, const char *issuer0, uint32_t key_usage) {
    CertFilterInfo f;
    std::memset(&f, 0, sizeof(f));
    std::strcpy(f.szStartTime, start);
    std::strcpy(f.szEndTime, "20301231235959Z");
    std::strcpy(f.szIssuer[0], issuer0);
    std::strcpy(f.szIssuer[1], "Second CA");
    f.uiKeyUsage = key_usage;
    return f;
}

// The two blocks differ in start time, first issuer and key usage, so a value left over from the
// first call would show in the comparison and in the log.
TEST(CertFilter, StoringTwiceKeepsTheSecond) {
    LogRecorder log;
    CertFilterInfo first = filter_of("20200101000000Z", "First Root", 1);
    CertFilterInfo second = filter_of("20210101000000Z", "Other Root", 2);
    EXPECT_EQ(CERTM_SetCertFilterInfo(&first), 0u);
    EXPECT_EQ(CERTM_SetCertFilterInfo(&second), 0u);
    EXPECT_EQ(std::memcmp(&g_stCertFilterInfo, &second, sizeof(second)), 0);
    for (const char *line : {"[Get certificate Info][Begin]",
                             "[Set certificate FilterInfo, StartTime:][20210101000000Z]",
                             "[Set certificate FilterInfo, EndtTime:][20301231235959Z]",
                             "[Set certificate FilterInfo, Issuer[0]:][Other Root]",
                             "[Set certificate FilterInfo, Issuer[2]:][]",
                             "[Set certificate FilterInfo, KeyUsage:][2]"}) {
        EXPECT_TRUE(log.contains(line)) << line << "\n" << log.all();
    }
}

// With every byte 'A' no field has a terminator. The closing bracket right after the field's size
// proves that the log stops at the bound and does not run on into the next field.
TEST(CertFilter, UnterminatedFieldsAreLoggedWithinTheirBounds) {
    LogRecorder log;
    CertFilterInfo f;
    std::memset(&f, 'A', sizeof(f));
    EXPECT_EQ(CERTM_SetCertFilterInfo(&f), 0u);
    EXPECT_TRUE(log.contains("StartTime:][" + std::string(CERTM_TIME_SIZE, 'A') + "]"));
    EXPECT_TRUE(log.contains("Issuer[2]:][" + std::string(CERTM_ISSUER_SIZE, 'A') + "]"));
}

TEST(CertFilter, MissingBlock) {
    LogRecorder log;
    EXPECT_EQ(CERTM_SetCertFilterInfo(nullptr), 1u);
    EXPECT_TRUE(log.contains("[Store Cert Filter Info Failed][reason:Invalid Parameter]"));
}

// Status 0 does not mean that a certificate was found: both pointers are still null, so a caller
// has to look at them and not at the result.
TEST(CertLookup, NoClientCertificateOnThisPlatform) {
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    EXPECT_EQ(CERTM_GetCertAndKey("user", &cert, &key), 0u);
    EXPECT_EQ(cert, nullptr);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(CERTM_GetCertInfo(nullptr), 0u);
}

// The test takes no result from Cert_CheckCA, so the log line is what tells an accepted call from
// one with a missing argument.
TEST(CertCheckCA, OneStepWithANameInvalidWithout) {
    NETC_Ssl_Openssl_Init();
    // The unique_ptr frees the context also when an ASSERT leaves the test early.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    ASSERT_TRUE(ctx);
    struct Case {
        const char *name;
        SSL_CTX *ctx;
        const char *issuer;
        const char *line;
    };
    const Case cases[] = {
        {"context and name", ctx.get(), "Gateway Root",
         "[Begin Check CA][IssuerNameCommon is Gateway Root]"},
        {"no name", ctx.get(), nullptr, "[Check service cert Failed][reason:Invalid parameter]"},
        {"no context", nullptr, "Gateway Root",
         "[Check service cert Failed][reason:Invalid parameter]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so each case has its own recorder: the second and third case
        // expect the same line.
        LogRecorder log;
        Cert_CheckCA(c.ctx, c.issuer);
        EXPECT_TRUE(log.contains(c.line)) << log.all();
    }
    LogRecorder log;
    // Of 400 characters the log keeps 255. The bracket directly after them shows the cut, since a
    // longer copy would have another 'n' there.
    const std::string long_name(400, 'n');
    Cert_CheckCA(ctx.get(), long_name.c_str());
    EXPECT_TRUE(log.contains("IssuerNameCommon is " + std::string(255, 'n') + "]"));
}

// A second initialisation must do no harm, because each user of the library calls it without
// knowing of the others.
TEST(SslLibrary, InitialisesOncePerProcess) {
    LogRecorder log;
    NETC_Ssl_Openssl_Init();
    NETC_Ssl_Openssl_Init();
    EXPECT_EQ(SSL_Threadsafe_Setup(), 0u);
    EXPECT_FALSE(log.contains("SSL init failed"));
    // Error strings are loaded: a library error has its text.
    const char *text =
        ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "wrong version number");
}

// The reject code is a global and keeps its value until NETC_Error_Init, so a caller resets it
// before an attempt whose outcome it wants to read.
TEST(CertRejectCode, ClearedByErrorInit) {
    g_iCert_Error_RejCode = 1;
    NETC_Error_Init();
    EXPECT_EQ(NETC_Get_CertError(), 0);
}

}  // namespace
