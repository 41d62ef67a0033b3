/*
 * Checks the texts built for a login without sending them: the escaping of the credentials, the
 * GET and POST requests byte for byte, the refusals, and the option and code tables of the
 * context. Each request case gets a fresh context from make_ctx, hands it to a pack function with
 * a buffer of CAUTH_REQUEST_SIZE, and compares the whole text or the result. The cases share no
 * state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sdk/gateway/auth/cauth_login.h"

namespace {

const std::string kBrowser = CAUTH_BROWSER_HEADERS;

// Lets the unique_ptr release a context with the counterpart of CAUTH_CTX_Create, also when a
// failed ASSERT leaves the test early.
struct CtxFree {
    void operator()(CAuthCtx *c) const { CAUTH_CTX_Destroy(c); }
};
using CtxPtr = std::unique_ptr<CAuthCtx, CtxFree>;

// The options are checked with EXPECT because ASSERT needs a function that returns void; after a
// failed option the context is still returned.
CtxPtr make_ctx(const char *gateway, const char *host, const char *sub, const char *user,
                const char *password) {
    CtxPtr ctx(CAUTH_CTX_Create());
    EXPECT_EQ(CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_GATEWAY, gateway), 0u);
    EXPECT_EQ(CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_HOSTNAME, host), 0u);
    EXPECT_EQ(CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_USER, user), 0u);
    EXPECT_EQ(CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_PASSWORD, password), 0u);
    // strncpy writes no zero after a text it has to cut, so the end of the field relies on the
    // last byte of a new context being zero already.
    std::strncpy(ctx->szSubPath, sub, sizeof(ctx->szSubPath) - 1);
    return ctx;
}

TEST(CauthEncoding, EscapesEverythingOutsideTheUnreservedSet) {
    struct Case {
        const char *name;
        std::string in;
        std::string out;
    };
    // Both encoders must give the same text. Escaping works byte by byte with upper-case hex
    // digits: the plus sign is 0x2B and gives %2B, and the two bytes 0xC3 0xA9 give %C3%A9. A
    // space becomes %20, not the plus sign of form encoding.
    const std::vector<Case> cases = {
        {"plain", "Demo-pass_1.~", "Demo-pass_1.~"},
        {"ampersand plus percent", "a&b+c%d", "a%26b%2Bc%25d"},
        {"space cr lf", "a b\r\n", "a%20b%0D%0A"},
        {"hash equals question", "#=?/", "%23%3D%3F%2F"},
        {"non-ascii bytes", "\xc3\xa9", "%C3%A9"},
        {"empty", "", ""},
    };
    for (const auto &c : cases) {
        char get[CAUTH_ENC_USER_SIZE] = {};
        char post[CAUTH_ENC_USER_SIZE] = {};
        ASSERT_EQ(CAUTH_CheckClientUrlEncoding(c.in.c_str(), get, sizeof(get)), 0u) << c.name;
        ASSERT_EQ(CAUTH_CheckUrlEncoding(c.in.c_str(), post, sizeof(post)), 0u) << c.name;
        EXPECT_EQ(std::string(get), c.out) << c.name;
        EXPECT_EQ(std::string(post), c.out) << c.name;
    }
}

TEST(CauthEncoding, RefusesLongInputAndSmallOutput) {
    char out[CAUTH_ENC_USER_SIZE];
    // The fill holds no zero, so the strlen below finds the right end only if the encoder wrote
    // its own terminator.
    std::memset(out, 'x', sizeof(out));
    std::string longest(383, '&');  // 383 bytes of the worst case fit the user block
    ASSERT_EQ(CAUTH_CheckClientUrlEncoding(longest.c_str(), out, sizeof(out)), 0u);
    EXPECT_EQ(std::strlen(out), 383u * 3);

    std::memset(out, 'x', sizeof(out));
    // The input length alone refuses this text: 384 letters need no escaping and would take 385
    // bytes, while the call above filled 1150 with its 1149 characters and the zero.
    std::string too_long(384, 'a');
    EXPECT_EQ(CAUTH_CheckClientUrlEncoding(too_long.c_str(), out, sizeof(out)), 1u);
    EXPECT_EQ(out[0], 'x') << "output untouched";

    char small[4];
    EXPECT_EQ(CAUTH_CheckUrlEncoding("&", small, 3), 1u) << "needs 4 bytes with the zero";
    EXPECT_EQ(CAUTH_CheckUrlEncoding("&", small, 4), 0u);
    EXPECT_EQ(CAUTH_CheckUrlEncoding(nullptr, small, 4), 1u);
}

TEST(CauthRequestPack, GetIsLaidOutByteForByte) {
    struct Case {
        const char *name;
        const char *sub;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"no sub path", "", "GET /netextension/netextensionlogin.html"},
        {"public sub path", "/vt1", "GET /vt1/netextension/netextensionlogin.html"},
    };
    for (const auto &c : cases) {
        // Host name and gateway address differ, so the expected Host line shows that the name is
        // used, without address or port.
        auto ctx = make_ctx("127.0.0.1:443", "gw.example", c.sub, "a&b+c%d", "p w");
        char buf[CAUTH_REQUEST_SIZE];
        uint32_t len = 0;
        ASSERT_EQ(CAUTH_Auth_RequestPack(ctx.get(), buf, &len), 0u) << c.name;
        std::string expected = c.line +
                               "?SelectLanguage=0&UserName=a%26b%2Bc%25d&Password=p%20w&"
                               "MacAddress=&JRV_Pelk_AaA=1& HTTP/1.1\r\n" +
                               kBrowser + "OS=IOS64\r\nHost: gw.example\r\n\r\n";
        // The string is cut at len, so a wrong length shows as a difference; the strlen check adds
        // that a zero follows exactly there.
        EXPECT_EQ(std::string(buf, len), expected) << c.name;
        EXPECT_EQ(len, std::strlen(buf)) << c.name;
    }
}

TEST(CauthRequestPack, PostCarriesTheFormBody) {
    struct Case {
        const char *name;
        const char *sub;
        uint32_t language;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"no sub path", "", 0, "POST /login.html HTTP/1.1\r\n"},
        {"public sub path", "/vt1", 2, "POST /vt1/login.html HTTP/1.1\r\n"},
    };
    for (const auto &c : cases) {
        auto ctx = make_ctx("10.0.0.1:443", "gw.example", c.sub, "u=1", "a&b");
        ctx->uiLanguage = c.language;
        char buf[CAUTH_REQUEST_SIZE];
        uint32_t len = 0;
        ASSERT_EQ(CAUTH_Auth_PlugInRequestPack(ctx.get(), buf, &len), 0u) << c.name;
        // Content-Length counts the body after escaping: u=1 travels as u%3D1, five bytes in place
        // of three.
        std::string body =
            "UserName=u%3D1&Password=a%26b&MacAddress=&JRV_Pelk_AaA=1&SelectLanguage=" +
            std::to_string(c.language) + "&VerificationCode=&VerificationCodeId=&aaa=1";
        std::string expected = c.line + kBrowser +
                               "OS=IOS64\r\nHost: gw.example\r\nConnection: Keep-Alive\r\n"
                               "Content-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
        EXPECT_EQ(std::string(buf, len), expected) << c.name;
        EXPECT_EQ(len, std::strlen(buf)) << c.name;
    }
}

TEST(CauthRequestPack, RefusesWhatCannotBeSentSafely) {
    struct Case {
        const char *name;
        const char *gateway;
        const char *host;
        const char *sub;
        std::string user;
        // Rows that leave this out expect the general refusal.
        uint32_t result = 1;
    };
    auto Repeat = [](const std::string &piece, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) {
            out += piece;
        }
        return out;
    };
    // A line break in the gateway or host name would let the rest of the text pass as a header of
    // its own, and a space in the sub path would end the request target early. Of the oversized
    // names, 300 ampersands escape to 900 bytes and the 85 characters to 765, before the path and
    // headers are added.
    const std::vector<Case> cases = {
        {"no gateway", "", "gw", "", "u"},
        {"no host part", ":443", "gw", "", "u"},
        {"line break in gateway", "1.2.3.4:443\r\nX: y", "gw", "", "u"},
        {"line break in host name", "1.2.3.4:443", "gw\r\nX: y", "", "u"},
        {"space in sub path", "1.2.3.4:443", "gw", "/v t", "u"},
        // Every byte escaped is three on the wire: these cannot fit 1024,
        // and say so apart from the other refusals.
        {"request too large", "1.2.3.4:443", "gw", "", std::string(300, '&'), CAUTH_PACK_TOO_LONG},
        {"85 characters of three bytes", "1.2.3.4:443", "gw", "", Repeat("\xE4\xB8\xAD", 85),
         CAUTH_PACK_TOO_LONG},
    };
    for (const auto &c : cases) {
        auto ctx = make_ctx(c.gateway, c.host, c.sub, c.user.c_str(), "p");
        char buf[CAUTH_REQUEST_SIZE];
        uint32_t len = 0;
        EXPECT_EQ(CAUTH_Auth_RequestPack(ctx.get(), buf, &len), c.result) << c.name;
        EXPECT_EQ(CAUTH_Auth_PlugInRequestPack(ctx.get(), buf, &len), c.result) << c.name;
        EXPECT_EQ(len, 0u) << c.name;
    }
}

TEST(CauthContext, OptionsAndCodeTables) {
    CtxPtr ctx(CAUTH_CTX_Create());
    std::string user(383, 'u');
    EXPECT_EQ(CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_USER, user.c_str()), 0u);
    EXPECT_EQ(std::string(ctx->szUser), user);
    std::string too_long(384, 'u');
    // The call returns 0 although the text is not stored, and the 383 characters set before are
    // gone too, so a caller has to look at the field to notice.
    EXPECT_EQ(CAUTH_CTX_SetOPT(ctx.get(), CAUTH_OPT_USER, too_long.c_str()), 0u);
    EXPECT_EQ(ctx->szUser[0], '\0') << "a text that does not fit leaves the field empty";
    uint32_t one = 1;
    EXPECT_EQ(CAUTH_CTX_SetOPT(ctx.get(), 9, &one), 1u);
    EXPECT_EQ(CAUTH_CTX_SetOPT(ctx.get(), 13, &one), 1u);
    EXPECT_EQ(CAUTH_Auth_RegMsgCB(ctx.get(), 10, nullptr), 1u);
    EXPECT_EQ(ctx->pstEvent, nullptr);
    EXPECT_EQ(CAUTH_Get_Status(nullptr), 1u);

    struct Map {
        uint32_t kind;
        int32_t gateway;
        uint32_t code;
    };
    // The kind picks the table: 0 gives the login codes, 1 those of the password change. A number
    // without an entry falls to the general failure of its kind, as 5 to 0x30001 and 7 to 0x40001.
    // Kind 1 has no fixed offset: 6 gives 0x40007, but 14 gives 0x4000d.
    const std::vector<Map> maps = {
        {0, -100, 0x3000a}, {0, -35, 0x3000e}, {0, -19, 0x30010}, {0, -13, 0x30007},
        {0, -12, 0x30008},  {0, -11, 0x30006}, {0, -3, 0x30005},  {0, 5, 0x30001},
        {0, -1, 0x30001},   {1, 0, 0x40000},   {1, 1, 0x40002},   {1, 6, 0x40007},
        {1, 7, 0x40001},    {1, 8, 0x40008},   {1, 12, 0x4000c},  {1, 13, 0x40001},
        {1, 14, 0x4000d},   {1, -1, 0x40001},
    };
    for (const auto &m : maps) {
        uint32_t code = 0;
        ASSERT_EQ(CAUTH_Auth_SRejcodeToCRejCode(m.kind, m.gateway, &code), 0u);
        EXPECT_EQ(code, m.code) << "kind " << m.kind << " gateway code " << m.gateway;
    }
    EXPECT_EQ(CAUTH_Auth_SRejcodeToCRejCode(0, 0, nullptr), 1u);
}

}  // namespace
