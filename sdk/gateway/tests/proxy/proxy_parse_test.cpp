// Parsers and builders of the proxy clients: Base64, the CONNECT request,
// status lines and headers, and the SOCKS5 steps against a socket pair.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sdk/gateway/tests/netc/netc_test_util.h"
#include "sdk/gateway/proxy/proxy_dispatch.h"
#include "sdk/gateway/proxy/proxy_http.h"
#include "sdk/gateway/proxy/proxy_socks5.h"
#include "sdk/gateway/tests/proxy/proxy_test_kit.h"

using namespace netc_test;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new EngineEnv);

// Builds binary strings from numbers. Zero bytes are kept, whereas a string made from a plain
// literal would end at the first one: {5, 0} gives two characters.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) {
        s.push_back(static_cast<char>(b));
    }
    return s;
}

TEST(HttpBasicCode, EncodesRfc4648Vectors) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The lengths cover all three padding cases. The binary rows reach the last two characters of
    // the alphabet: FB EF BE splits into four groups of 111110, which is 62 or "+", and FF FE
    // starts with two groups of 111111, which is 63 or "/".
    const std::vector<Case> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"alice:s3cret", "YWxpY2U6czNjcmV0"},
        {bytes({0xFF, 0xFE}), "//4="},
        {bytes({0xFB, 0xEF, 0xBE}), "++++"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char out[64];
        // Filling the buffer first makes a missing terminator visible, because the string read
        // back would then run on into the X characters.
        std::memset(out, 'X', sizeof(out));
        int32_t n =
            NETC_HTTP_BasicCode(out, sizeof(out), c.in.data(), static_cast<uint32_t>(c.in.size()));
        // The return value counts the characters without the terminator, so "foobar" gives 8.
        ASSERT_EQ(n, static_cast<int32_t>(c.out.size()));
        EXPECT_EQ(std::string(out), c.out);
    }
}

TEST(HttpBasicCode, RefusesMissingArgumentsAndShortOutput) {
    char out[8];
    EXPECT_EQ(NETC_HTTP_BasicCode(nullptr, 8, "a", 1), -1);
    EXPECT_EQ(NETC_HTTP_BasicCode(out, sizeof(out), nullptr, 1), -1);
    // "foobar" needs 8 characters and the terminator.
    EXPECT_EQ(NETC_HTTP_BasicCode(out, 8, "foobar", 6), -1);
    // Five bytes are padded to the same eight characters as six, so the space needed follows the
    // rounded-up groups: 2 * 4 + 1 = 9.
    EXPECT_EQ(NETC_HTTP_BasicCode(out, 9 - 1, "fooba", 5), -1);
    // Nine bytes is the exact fit, which pins the limit from the other side.
    char fit[9];
    EXPECT_EQ(NETC_HTTP_BasicCode(fit, sizeof(fit), "foobar", 6), 8);
}

// Compares the whole text because the two forms differ in more than the added header: Host and
// Content-Length change places.
TEST(HttpRequest, BuildsBothFormsExactly) {
    char buf[NETC_HTTP_BUF_SIZE + 1];
    ASSERT_EQ(NETC_HTTP_GenRequestPacket(buf, sizeof(buf), "gw.test", 443, nullptr), 0u);
    EXPECT_EQ(std::string(buf),
              "CONNECT gw.test:443 HTTP/1.1\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)\r\n"
              "Host: gw.test:443\r\n"
              "Proxy-Connection: Keep-Alive\r\n"
              "Pragma: no-cache\r\n"
              "Content-Length: 0\r\n\r\n");
    // Empty credentials must count as none, otherwise the request would carry an authorization
    // header without a value.
    ASSERT_EQ(NETC_HTTP_GenRequestPacket(buf, sizeof(buf), "gw.test", 443, ""), 0u);
    EXPECT_EQ(std::string(buf).find("Proxy-Authorization"), std::string::npos);

    // The credentials are handed over already encoded; "YTpi" is Base64 of "a:b" and must appear
    // unchanged.
    ASSERT_EQ(NETC_HTTP_GenRequestPacket(buf, sizeof(buf), "10.1.2.3", 8443, "YTpi"), 0u);
    EXPECT_EQ(std::string(buf),
              "CONNECT 10.1.2.3:8443 HTTP/1.1\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)\r\n"
              "Proxy-Connection: Keep-Alive\r\n"
              "Content-Length: 0\r\n"
              "Host: 10.1.2.3:8443\r\n"
              "Pragma: no-cache\r\n"
              "Proxy-Authorization: Basic YTpi\r\n\r\n");
}

// Host and credentials are placed in the request as they are, so a space would end the target
// early and a line break would start a header of the caller's choosing. Such input has to be
// refused, not cut or escaped.
TEST(HttpRequest, RefusesHostsThatWouldChangeTheRequest) {
    struct Case {
        const char *name;
        const char *host;
        const char *credentials;
        uint32_t size;
    };
    // The size of 40 is chosen between two limits: the request line for gw.test takes 30 bytes and
    // fits, but the User-Agent line after it does not.
    const std::vector<Case> cases = {
        {"missing host", nullptr, nullptr, NETC_HTTP_BUF_SIZE + 1},
        {"empty host", "", nullptr, NETC_HTTP_BUF_SIZE + 1},
        {"line break in host", "gw.test\r\nX-Evil: 1", nullptr, NETC_HTTP_BUF_SIZE + 1},
        {"space in host", "gw.test HTTP/1.0", nullptr, NETC_HTTP_BUF_SIZE + 1},
        {"line break in credentials", "gw.test", "YTpi\r\nX: 1", NETC_HTTP_BUF_SIZE + 1},
        {"buffer too small", "gw.test", nullptr, 40},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[NETC_HTTP_BUF_SIZE + 1];
        EXPECT_EQ(NETC_HTTP_GenRequestPacket(buf, c.size, c.host, 443, c.credentials), 1u);
    }
    EXPECT_EQ(NETC_HTTP_GenRequestPacket(nullptr, 10, "gw.test", 443, nullptr), 1u);
}

TEST(HttpStartLine, ReadsVersionAndStatus) {
    struct Case {
        const char *name;
        std::string text;
        uint32_t result;
        uint32_t status;
        const char *version;
    };
    // The version is the three characters after the slash, which is why "HTTP/2 200" yields "2 2"
    // and still succeeds. Digits are read up to the first other character, so "2x0" gives 2 and an
    // empty code gives 0, both without an error. More than three digits are refused, as is a line
    // without a slash or without a space.
    const std::vector<Case> cases = {
        {"established", "HTTP/1.1 200 Connection established\r\n\r\n", 0, 200, "1.1"},
        {"challenge over 1.0", "HTTP/1.0 407 Proxy Authentication Required\r\n", 0, 407, "1.0"},
        {"no reason text", "HTTP/1.1 200\r\n", 0, 200, "1.1"},
        {"no line end", "HTTP/1.1 502", 0, 502, "1.1"},
        {"spaces before the code", "HTTP/1.1    403   Forbidden\r\n", 0, 403, "1.1"},
        {"four digits", "HTTP/1.1 2000 OK\r\n", 1, 0, "1.1"},
        {"five digits, no line end", "HTTP/1.1 20000", 1, 0, "1.1"},
        {"no slash", "ICY 200 OK\r\n", 1, 0, ""},
        {"no space", "HTTP/1.1\r\n", 1, 0, "1.1"},
        {"short version", "HTTP/2 200\r\n", 0, 200, "2 2"},
        {"empty code", "HTTP/1.1 \r\n", 0, 0, "1.1"},
        {"letters in code", "HTTP/1.1 2x0 OK\r\n", 0, 2, "1.1"},
        {"empty", "", 1, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NetcHttpProxyReply reply{};
        // Preset to a value that no row expects, so a parser that leaves the field untouched is
        // noticed.
        reply.uiStatus = 999;
        EXPECT_EQ(
            NETC_HTTP_Parse_StartLine(c.text.c_str(), static_cast<uint32_t>(c.text.size()), &reply),
            c.result);
        // Among the refused rows the status is compared for "four digits" only: there it must have
        // been set to 0, not left at 999 or at a partial number. The status and version listed for
        // the other refused rows are not checked.
        if (c.result == 0 || std::string(c.name) == "four digits") {
            EXPECT_EQ(reply.uiStatus, c.status);
        }
        if (c.result == 0) {
            EXPECT_STREQ(reply.szVersion, c.version);
        }
    }
}

// The length passed is 12, which is 8 for the version, 1 for the space and 3 for the code. The
// next character in memory is another digit, so reading one too far would turn 200 into 2000 and
// fail.
TEST(HttpStartLine, StaysInsideTheGivenLength) {
    const char text[] = "HTTP/1.1 2000 OK";
    NetcHttpProxyReply reply{};
    // Only "HTTP/1.1 200" is part of the reply.
    ASSERT_EQ(NETC_HTTP_Parse_StartLine(text, 12, &reply), 0u);
    EXPECT_EQ(reply.uiStatus, 200u);
    EXPECT_EQ(NETC_HTTP_Parse_StartLine(nullptr, 5, &reply), 1u);
    EXPECT_EQ(NETC_HTTP_Parse_StartLine(text, sizeof(text), nullptr), 1u);
}

TEST(HttpHeader, FindsChallengesAndClosing) {
    struct Case {
        const char *name;
        std::string text;
        uint32_t methods;
        std::string challenge;
        uint32_t closing;
    };
    const std::string status = "HTTP/1.1 407 Proxy Authentication Required\r\n";
    // Basic sets bit 0x1 and NTLM bit 0x10, so a reply offering both gives 0x11. The first
    // recognized scheme keeps its challenge text, but an unrecognized one such as Digest is
    // replaced when a recognized one follows. Header names and values match in any case, a bare
    // line feed ends a line, and a final line without an end is ignored because it may be
    // incomplete.
    const std::vector<Case> cases = {
        {"basic", status + "Proxy-Authenticate: Basic realm=\"p\"\r\n\r\n", 0x1,
         "Basic realm=\"p\"", 0},
        {"ntlm only", status + "Proxy-Authenticate: NTLM\r\n\r\n", 0x10, "NTLM", 0},
        {"ntlm then basic keeps the first",
         status + "Proxy-Authenticate: NTLM\r\n"
                  "Proxy-Authenticate: Basic realm=x\r\n\r\n",
         0x11, "NTLM", 0},
        {"unknown scheme then basic",
         status + "Proxy-Authenticate: Digest a=b\r\nProxy-Authenticate: Basic r\r\n\r\n", 0x1,
         "Basic r", 0},
        {"unknown scheme only", status + "Proxy-Authenticate: Digest a=b\r\n\r\n", 0, "Digest a=b",
         0},
        {"names in any case", status + "proxy-authenticate:basic x\r\nPROXY-CONNECTION: Close\r\n",
         0x1, "basic x", 1},
        {"keep-alive", status + "Proxy-Connection: keep-alive\r\n\r\n", 0, "", 0},
        {"bare line feeds", "HTTP/1.1 407 x\nProxy-Authenticate: Basic\nProxy-Connection: close\n",
         0x1, "Basic", 1},
        {"last line without end is not read", status + "Proxy-Authenticate: Basic", 0, "", 0},
        // An empty value used to reach memcpy with a null source (UBSan aborts).
        {"empty challenge", status + "Proxy-Authenticate:\r\n\r\n", 0, "", 0},
        {"empty challenge, then basic",
         status + "Proxy-Authenticate:  \r\nProxy-Authenticate: Basic r\r\n\r\n", 0x1, "Basic r",
         0},
        {"nothing", "", 0, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NetcHttpProxyReply reply{};
        // No row expects this bit, so the parser has to clear the field itself, even when the text
        // is empty.
        reply.uiMethods = 0x100;
        // Finding no matching header is not an error: every row returns 0, and callers have to
        // look at the fields.
        EXPECT_EQ(
            NETC_HTTP_Parse_Header(c.text.c_str(), static_cast<uint32_t>(c.text.size()), &reply),
            0u);
        EXPECT_EQ(reply.uiMethods, c.methods);
        EXPECT_EQ(std::string(reply.szChallenge), c.challenge);
        EXPECT_EQ(reply.uiClosing, c.closing);
    }
}

// The challenge value is 3006 characters long with its scheme name. It must be cut to leave room
// for the terminator, and the cut must not keep Basic from being recognized.
TEST(HttpHeader, CutsALongChallenge) {
    std::string text =
        "HTTP/1.1 407 x\r\nProxy-Authenticate: Basic " + std::string(3000, 'r') + "\r\n\r\n";
    NetcHttpProxyReply reply{};
    ASSERT_EQ(NETC_HTTP_Parse_Header(text.c_str(), static_cast<uint32_t>(text.size()), &reply), 0u);
    EXPECT_EQ(std::strlen(reply.szChallenge), NETC_HTTP_CHALLENGE_SIZE - 1);
    EXPECT_EQ(reply.uiMethods, NETC_HTTP_AUTH_BASIC);
    EXPECT_EQ(NETC_HTTP_Parse_Header(nullptr, 1, &reply), 1u);
    EXPECT_EQ(NETC_HTTP_Parse_Header("x", 1, nullptr), 1u);
}

TEST(HttpFindCrlf, PrefersCarriageReturn) {
    struct Case {
        const char *text;
        long at;  // -1: none
    };
    // In "a\nb\rc" the line feed comes first at offset 1, but the carriage return at 3 wins. The
    // line feed is used only if the text has no carriage return.
    const std::vector<Case> cases = {
        {"ab\r\ncd", 2}, {"ab\ncd", 2}, {"a\nb\rc", 3}, {"abc", -1}, {"", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const char *p = NETC_HTTP_Find_CRLF(c.text);
        // Turns the returned pointer into an offset, with -1 standing for "not found".
        EXPECT_EQ(p == nullptr ? -1 : p - c.text, c.at);
    }
    EXPECT_EQ(NETC_HTTP_Find_CRLF(nullptr), nullptr);
}

// A record whose descriptor is one end of a socket pair; the test reads and
// writes the other end.
class Socks5StepTest : public ::testing::Test {
protected:
    // Gives a test a connected pair and a zeroed record. Both gateway fields feed the CONNECT
    // command, so changing them here means changing kConnectRequest too.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        sock_ = std::make_unique<NetcSocket>();
        std::memset(sock_.get(), 0, sizeof(NetcSocket));
        sock_->iFd = fds[0];
        // The zeroed record would otherwise name descriptor 0 as the control connection, which is
        // a real descriptor.
        sock_->iSocks5CtrlFd = NETC_FD_CLOSED;
        // The address is stored in network byte order, while the port on the next line is a plain
        // host number.
        sock_->uiGwAddr = inet_addr("198.18.0.7");
        sock_->usGwPort = 443;
        peer_ = fds[1];
        st_ = {};
        ASSERT_EQ(NETC_Socks5_Init(&st_, sock_.get()), 0u);
        // Set after NETC_Socks5_Init() so that the mode under test is the one in force; TCP mode
        // leads to command byte 1.
        st_.uiMode = SOCKS5_MODE_TCP;
    }
    void TearDown() override {
        // A step may close the descriptor itself and mark it, as the "no acceptable method" row
        // expects, and then this end has nothing left to close.
        if (sock_->iFd != NETC_FD_CLOSED) {
            close(sock_->iFd);
        }
        close(peer_);
    }
    // Copies without adding a terminator and never past the field. Shorter text is still
    // terminated because SetUp() zeroed the record, so call this after SetUp().
    void credentials(const std::string &user, const std::string &password) {
        std::memcpy(sock_->stProxy.szUser, user.data(),
                    std::min(user.size(), sizeof(sock_->stProxy.szUser)));
        std::memcpy(sock_->stProxy.szPassword, password.data(),
                    std::min(password.size(), sizeof(sock_->stProxy.szPassword)));
    }
    // What the client has put on the wire so far.
    std::string wire() {
        std::string got;
        char buf[1024];
        ssize_t n;
        // Reading without waiting lets the helper return an empty string when nothing was sent. It
        // also drains the socket, so the next call reports only newer bytes.
        while ((n = recv(peer_, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // The reply steps share one signature, so this adapter passes a string's bytes and length to
    // whichever step is given. Zero bytes inside the reply count towards the length.
    static uint32_t call(uint32_t (*fn)(Socks5Negotiation *, NetcSocket *, const uint8_t *,
                                        uint32_t),
                         Socks5Negotiation *st, NetcSocket *s, const std::string &reply) {
        return fn(st, s, reinterpret_cast<const uint8_t *>(reply.data()),
                  static_cast<uint32_t>(reply.size()));
    }

    std::unique_ptr<NetcSocket> sock_;
    int peer_ = -1;
    Socks5Negotiation st_{};
};

// Version 5, command 1 for connect, a reserved zero, address type 1 for IPv4, then the address and
// the port from SetUp(): 443 is 0x01BB, high byte first.
const std::string kConnectRequest = bytes({5, 1, 0, 1, 198, 18, 0, 7, 0x01, 0xBB});

// Covers the server's choice of method. Each accepted choice makes the step send the next message
// at once, so the bytes on the wire show which way it went.
TEST_F(Socks5StepTest, MethodReply) {
    struct Case {
        const char *name;
        std::string reply;
        std::string user, password;
        uint32_t result;
        std::string wire;
        int32_t err;
        bool fd_closed;
    };
    // Method 0 goes straight to the CONNECT command. Method 2 sends version 1, then each text
    // behind its length byte: 5 for "alice", 8 for "password". If either credential is missing,
    // nothing may be sent. Only 0xFF closes the descriptor; a wrong version or a short reply fails
    // with the descriptor open and no error code set.
    const std::vector<Case> cases = {
        {"no authentication", bytes({5, 0}), "", "", 0, kConnectRequest, 0, false},
        {"user and password", bytes({5, 2}), "alice", "password", 0,
         bytes({1, 5}) + "alice" + bytes({8}) + "password", 0, false},
        {"password method without user", bytes({5, 2}), "", "password", 1, "",
         NETC_ERR_PROXY_AUTH_NEEDED, false},
        {"password method without password", bytes({5, 2}), "alice", "", 1, "",
         NETC_ERR_PROXY_AUTH_NEEDED, false},
        {"no acceptable method", bytes({5, 0xFF}), "", "", 1, "", 0, true},
        {"version 4", bytes({4, 0}), "", "", 1, "", 0, false},
        {"one byte", bytes({5}), "", "", 1, "", 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every row starts from a fresh record, negotiation state and socket pair, so an error
        // code or step from one row cannot leak into the next.
        SetUp();
        credentials(c.user, c.password);
        EXPECT_EQ(call(NETC_Socks5_ProcessHello, &st_, sock_.get(), c.reply), c.result);
        if (!c.fd_closed) {
            EXPECT_EQ(wire(), c.wire);
        }
        EXPECT_EQ(sock_->iErrCode, c.err);
        // Compares two truth values, so it catches both a descriptor left open and one closed
        // without cause.
        EXPECT_EQ(sock_->iFd == NETC_FD_CLOSED, c.fd_closed);
        TearDown();
    }
}

TEST_F(Socks5StepTest, CredentialsLongerThan255AreRefusedBeforeSending) {
    // Makes one field too long at a time and keeps the other valid, so each length check is proven
    // by itself.
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which == 0 ? "user" : "password");
        SetUp();
        // The length travels in one byte, where 256 would wrap to 0, so 256 is the shortest text
        // that must be refused.
        std::string long_text(256, 'u');  // fills the field without terminator
        credentials(which == 0 ? long_text : "alice", which == 0 ? "pw" : long_text);
        EXPECT_EQ(NETC_Socks5_SendAuth(&st_, sock_.get()), 1u);
        // The check has to come before any byte is sent, or the server would be left with half a
        // message.
        EXPECT_EQ(wire(), "");
        EXPECT_EQ(sock_->iErrCode, NETC_ERR_PROXY_AUTH_REJECTED);
        TearDown();
    }
    SetUp();
    credentials(std::string(255, 'u'), std::string(255, 'p'));
    EXPECT_EQ(NETC_Socks5_SendAuth(&st_, sock_.get()), 0u);
    // The longest valid message has the version, two length bytes and two texts of 255 characters:
    // 1 + 1 + 255 + 1 + 255 = 513.
    EXPECT_EQ(wire().size(), 513u);
    EXPECT_EQ(st_.usStep, SOCKS5_STEP_AUTH);
}

TEST_F(Socks5StepTest, AuthenticationReply) {
    struct Case {
        const char *name;
        std::string reply;
        uint32_t result;
        std::string wire;
        int32_t err;
    };
    // The password exchange has its own version number, 1, so a reply that starts with the SOCKS
    // version 5 is as wrong as 2. Only an explicit rejection sets an error code; malformed replies
    // just fail.
    const std::vector<Case> cases = {
        {"accepted", bytes({1, 0}), 0, kConnectRequest, 0},
        {"rejected", bytes({1, 1}), 1, "", NETC_ERR_PROXY_AUTH_REJECTED},
        {"version 2", bytes({2, 0}), 1, "", 0},
        {"version 5", bytes({5, 0}), 1, "", 0},
        {"one byte", bytes({1}), 1, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        EXPECT_EQ(call(NETC_Socks5_ProcessAuth, &st_, sock_.get(), c.reply), c.result);
        EXPECT_EQ(wire(), c.wire);
        EXPECT_EQ(sock_->iErrCode, c.err);
        TearDown();
    }
}

// In UDP mode the request carries command 3 and the local port instead of the gateway, with the
// address left at zero.
TEST_F(Socks5StepTest, CommandRequests) {
    st_.uiMode = SOCKS5_MODE_UDP;
    st_.usLocalPort = 0x1234;
    ASSERT_EQ(NETC_Socks5_SendConnect(&st_, sock_.get()), 0u);
    EXPECT_EQ(wire(), bytes({5, 3, 0, 1, 0, 0, 0, 0, 0x12, 0x34}));
    EXPECT_EQ(st_.usStep, SOCKS5_STEP_CONNECT);
    // A mode that is neither TCP nor UDP must be refused before anything is sent. The earlier
    // wire() call already drained the first request, so an empty result proves it.
    st_.uiMode = 7;
    EXPECT_EQ(NETC_Socks5_SendConnect(&st_, sock_.get()), 1u);
    EXPECT_EQ(wire(), "");
}

TEST_F(Socks5StepTest, CommandReply) {
    struct Case {
        const char *name;
        std::string reply;
        uint32_t result;
        const char *log;
    };
    const std::string bound = bytes({127, 0, 0, 1, 0x30, 0x39});
    // Bytes beyond the tenth are tolerated, but nine are too few. Reply code, address type,
    // version and reserved byte each have a row in which only that byte is wrong.
    const std::vector<Case> cases = {
        {"succeeded", bytes({5, 0, 0, 1}) + bound, 0, "[Socks5 proxy is ready for use]"},
        {"longer reply", bytes({5, 0, 0, 1}) + bound + "xx", 0, "ready for use"},
        {"nine bytes", bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x30}), 1,
         "[reason:Receive data no enough is 9 < 10]"},
        {"connection refused", bytes({5, 5, 0, 1}) + bound, 1, "[reason:reply code is 5]"},
        {"domain name", bytes({5, 0, 0, 3}) + bound, 1, "[reason:ip version is not ipv4]"},
        {"IPv6", bytes({5, 0, 0, 4}) + bound, 1, "[reason:ip version is not ipv4]"},
        {"version 4", bytes({4, 0, 0, 1}) + bound, 1, "SOCKS version is not SOCKS_VER5"},
        {"reserved byte set", bytes({5, 0, 1, 1}) + bound, 1, "SOCKS version is not SOCKS_VER5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        LogRecorder logs;
        EXPECT_EQ(call(NETC_Socks5_ProcessConnect, &st_, sock_.get(), c.reply), c.result);
        EXPECT_TRUE(logs.contains(c.log)) << logs.all();
        // The step may become ready only on success, and must do so then; comparing both
        // conditions checks the two directions at once.
        EXPECT_EQ(st_.usStep == SOCKS5_STEP_READY, c.result == 0);
        // The nine-byte row lacks half of the port, so there is no complete address to compare.
        if (c.reply.size() >= 10) {
            // The bound address is kept whatever the verdict.
            EXPECT_EQ(sock_->stSocks5Relay.sin_port, htons(0x3039));
            EXPECT_EQ(sock_->stSocks5Relay.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        }
        TearDown();
    }
}

TEST(Socks5UdpHeader, CarriesTheGatewayAndComparesAddresses) {
    NetcSocket sock{};
    sock.uiGwAddr = inet_addr("198.18.0.7");
    sock.usGwPort = 4500;
    uint8_t head[10];
    NETC_Socks5_FillSendPacketHead(&sock, head);
    // Two reserved bytes, fragment number 0 and address type 1 come before the gateway address and
    // port. 4500 is 0x1194, so the header ends in 0x11, 0x94.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(head), 10),
              bytes({0, 0, 0, 1, 198, 18, 0, 7, 0x11, 0x94}));

    struct sockaddr_in a = {}, b = {};
    a.sin_family = b.sin_family = AF_INET;
    a.sin_port = b.sin_port = htons(1080);
    a.sin_addr.s_addr = b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This comparison returns 1 for equal addresses, the opposite of memcmp().
    EXPECT_EQ(NETC_Socks5_Compare_Socket(&a, &b), 1u);
    b.sin_port = htons(1081);
    EXPECT_EQ(NETC_Socks5_Compare_Socket(&a, &b), 0u);
    // Restores the port so that only the address differs; otherwise the previous mismatch would
    // hide a missing address check.
    b.sin_port = a.sin_port;
    b.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    EXPECT_EQ(NETC_Socks5_Compare_Socket(&a, &b), 0u);
    EXPECT_EQ(NETC_Socks5_Compare_Socket(nullptr, &b), 0u);
}

// Calls the dispatcher directly with settings it must turn down, each with its own error code and
// log text.
TEST(ProxyDispatch, RefusesWhatItCannotServe) {
    struct Case {
        const char *name;
        uint32_t sock_type;
        uint16_t proxy_type;
        std::string host;
        int32_t err;
        const char *log;
    };
    // The type 0x40 shows up in the log as decimal 64. The ".invalid" domain is reserved and never
    // assigned, so that row fails in name lookup without depending on anyone's DNS entries.
    const std::vector<Case> cases = {
        {"HTTP proxy for UDP", NETC_SOCK_UDP, NETC_PROXY_HTTP_CONNECT, "127.0.0.1",
         NETC_ERR_PROXY_NOT_ACCEPTED, "[reason:UDP not support http proxy]"},
        {"unknown type", NETC_SOCK_TCP, 0x40, "127.0.0.1", NETC_ERR_PROXY_NOT_ACCEPTED,
         "[reason:unsupport proxy type:64]"},
        {"proxy name that does not resolve", NETC_SOCK_TCP, NETC_PROXY_HTTP_CONNECT,
         "no-such-host.invalid", NETC_ERR_PROXY_RESOLVE, "Get ip from dns"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder logs;
        // Qualified because this file opens only the netc_test namespace. None of the rows expects
        // a connect error, so the refusal must come from the proxy type or name and not from port
        // 1.
        auto s = proxy_test::make_socket(
            c.sock_type, 443, {.proxy_type = c.proxy_type, .proxy_port = 1, .proxy_host = c.host});
        ASSERT_TRUE(s);
        EXPECT_EQ(NETC_ConnectToProxy(s.get()), 1u);
        EXPECT_EQ(s->iErrCode, c.err);
        EXPECT_TRUE(logs.contains(c.log)) << logs.all();
    }
    // A missing record has to be reported as failure, since there is no error field to fill in.
    EXPECT_EQ(NETC_ConnectToProxy(nullptr), 1u);
}

}  // namespace
