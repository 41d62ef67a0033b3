// Connection object: options, plain TCP and UDP against loopback peers,
// failures reported through result, state and error code, close, look-up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/gateway/netc/netc_socket.h"
#include "platform/tests/support/tcp_table.h"
#include "sdk/gateway/tests/netc/netc_test_util.h"
#include "platform/tests/support/child_process.h"
#include "platform/tests/support/eventually.h"

using namespace netc_test;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new EngineEnv);

// Closes the socket object when its SockPtr goes, also when an ASSERT leaves the test early. The
// result is dropped, as a deleter has nobody to give it to.
struct SockDeleter {
    void operator()(NetcSocket *s) const { (void)NETC_Socket_Close(s); }
};
using SockPtr = std::unique_ptr<NetcSocket, SockDeleter>;

SockPtr make(uint32_t type) {
    return SockPtr(NETC_Socket_New(type));
}

// Makes, configures and connects a socket in one step. Any failing step gives null and the
// half-made socket is closed by its SockPtr, so callers check the pointer before they use it. The
// options come first because the connect works from them.
SockPtr connected(uint32_t type, const std::string &address, uint32_t nonblock = 0) {
    SockPtr s = make(type);
    if (!s || NETC_Socket_SetOpt(s.get(), NETC_OPT_ADDRESS, address.c_str()) != 0 ||
        NETC_Socket_SetOpt(s.get(), NETC_OPT_NONBLOCK, &nonblock) != 0 ||
        NETC_Socket_Connect(s.get()) != 0) {
        return nullptr;
    }
    return s;
}

// The channel id is the descriptor's number, so code that holds only the channel can find the
// socket. The descriptor is open from the start, before any connect.
TEST(NetcSocketNew, TypesOpenTheirSocketAndHeadTheChannel) {
    for (uint32_t type : {NETC_SOCK_TCP, NETC_SOCK_UDP, NETC_SOCK_SSL}) {
        SCOPED_TRACE(type);
        SockPtr s = make(type);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->uiType, type);
        EXPECT_GE(s->iFd, 0);
        EXPECT_EQ(s->uiState, NETC_STATE_CREATED);
        EXPECT_EQ(s->stChannel.kind, CSWM_KIND_SOCKET);
        EXPECT_EQ(s->stChannel.chid, static_cast<uint32_t>(s->iFd));
        EXPECT_EQ(s->iSocks5CtrlFd, NETC_FD_CLOSED);
        EXPECT_EQ(s->pstTls, nullptr);
    }
    // A type that is not known gives null and no half-filled object.
    for (uint32_t type : {4u, 99u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(NETC_Socket_New(type), nullptr);
    }
}

TEST(NetcSocketOpt, AddressText) {
    struct Case {
        const char *name;
        std::string text;
        uint32_t result;
        const char *addr;  // expected dotted address when accepted
        uint16_t port;
    };
    const std::vector<Case> cases = {
        {"address and port", "127.0.0.1:443", 0, "127.0.0.1", 443},
        {"third part ignored", "198.18.0.7:8443:9", 0, "198.18.0.7", 8443},
        {"leading colon skipped", "::198.18.0.7:80", 0, "198.18.0.7", 80},
        {"no colon", "10.1.1.1", 1, nullptr, 0},
        {"no host", ":443", 1, nullptr, 0},
        {"no port", "10.1.1.1:", 1, nullptr, 0},
        {"empty", "", 1, nullptr, 0},
        {"CR LF", "10.1.1.1\r\n:443", 1, nullptr, 0},
        {"space", "10.1.1.1 :443", 1, nullptr, 0},
        {"1023 characters", "1.2.3.4:" + std::string(1015, '5'), 0, "1.2.3.4", 0},
        {"1024 characters", "1.2.3.4:" + std::string(1016, '5'), 1, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SockPtr s = make(NETC_SOCK_TCP);
        ASSERT_TRUE(s);
        // Values that no case contains. A refused text must leave both as they are, so a parser
        // that stores the address before it has checked the port would be caught.
        s->uiGwAddr = 0x11223344;
        s->usGwPort = 7;
        EXPECT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_ADDRESS, c.text.c_str()), c.result);
        if (c.addr != nullptr) {
            EXPECT_EQ(s->uiGwAddr, inet_addr(c.addr));
            // A port of 0 in the table means "not checked": 1015 digits are no port number with a
            // meaningful value to compare.
            if (c.port != 0) {
                EXPECT_EQ(s->usGwPort, c.port);
            }
        } else {
            EXPECT_EQ(s->uiGwAddr, 0x11223344u);
            EXPECT_EQ(s->usGwPort, 7);
        }
    }
}

TEST(NetcSocketOpt, MissingSocketOrValue) {
    uint32_t one = 1;
    EXPECT_EQ(NETC_Socket_SetOpt(nullptr, NETC_OPT_NONBLOCK, &one), 1u);
    SockPtr s = make(NETC_SOCK_TCP);
    // The option numbers are written out; each of them must refuse a null value rather than read
    // through it.
    for (uint32_t id : {0u, 1u, 2u, 7u, 9u, 12u, 13u, 14u}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(NETC_Socket_SetOpt(s.get(), id, nullptr), 1u);
    }
}

TEST(NetcSocketOpt, ProxyTypeAndFlag) {
    struct Case {
        const char *name;
        uint32_t sock_type;
        uint16_t proxy_type;
        uint16_t stored;
        uint8_t flag;
    };
    // The stored type can differ from the one given: SOCKS5 on a UDP socket turns into the UDP
    // variant, as the socket's type decides. The flag is 1 for each proxy type here but "none",
    // which clears it to 0.
    const std::vector<Case> cases = {
        {"SOCKS5 on UDP becomes its UDP variant", NETC_SOCK_UDP, NETC_PROXY_SOCKS5,
         NETC_PROXY_SOCKS5_UDP, 1},
        {"SOCKS5 on TCP stays", NETC_SOCK_TCP, NETC_PROXY_SOCKS5, NETC_PROXY_SOCKS5, 1},
        {"HTTP", NETC_SOCK_SSL, NETC_PROXY_HTTP_CONNECT, NETC_PROXY_HTTP_CONNECT, 1},
        {"none", NETC_SOCK_TCP, NETC_PROXY_NONE, NETC_PROXY_NONE, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SockPtr s = make(c.sock_type);
        ProxyInfo proxy = {};
        proxy.usType = c.proxy_type;
        proxy.usPort = 3128;
        std::strcpy(proxy.szHost, "proxy.test");
        ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_PROXY, &proxy), 0u);
        EXPECT_EQ(s->stProxy.usType, c.stored);
        EXPECT_EQ(s->ucProxyFlag, c.flag);
        EXPECT_STREQ(s->stProxy.szHost, "proxy.test");
    }
}

TEST(NetcSocketOpt, TextFieldsAreBoundedAndChecked) {
    struct Case {
        const char *name;
        uint32_t id;
        std::string text;
        uint32_t result;
    };
    // Each limit is tested on both sides: 255 is taken and 256 refused for the service name and
    // the issuer, 1023 and 1024 for the client certificate. A refusal is chosen over cutting the
    // text. An empty service name is allowed, but a line break or a space in it is not.
    const std::vector<Case> cases = {
        {"service name", NETC_OPT_SERVICE_NAME, "gw.example", 0},
        {"empty service name", NETC_OPT_SERVICE_NAME, "", 0},
        {"service name 255", NETC_OPT_SERVICE_NAME, std::string(255, 'a'), 0},
        {"service name 256", NETC_OPT_SERVICE_NAME, std::string(256, 'a'), 1},
        {"service name with LF", NETC_OPT_SERVICE_NAME, "gw.example\nX: y", 1},
        {"service name with space", NETC_OPT_SERVICE_NAME, "gw example", 1},
        {"CA issuer 255", NETC_OPT_CA_ISSUER, std::string(255, 'b'), 0},
        {"CA issuer 256", NETC_OPT_CA_ISSUER, std::string(256, 'b'), 1},
        {"client certificate 1023", NETC_OPT_CLIENT_CERT, std::string(1023, 'c'), 0},
        {"client certificate 1024", NETC_OPT_CLIENT_CERT, std::string(1024, 'c'), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SockPtr s = make(NETC_SOCK_SSL);
        // The fields that follow each text field must stay untouched.
        s->uiOpt6 = 0xA5A5A5A5;
        s->usGwPort = 0x5A5A;
        s->usLocalPort = 0x5A5A;
        EXPECT_EQ(NETC_Socket_SetOpt(s.get(), c.id, c.text.c_str()), c.result);
        const char *field = c.id == NETC_OPT_SERVICE_NAME ? s->szServiceName
                            : c.id == NETC_OPT_CA_ISSUER  ? s->szCaIssuer
                                                          : s->szClientCert;
        // A refused text must not leave a part of itself behind: the field is still empty, as it
        // was in the new socket.
        EXPECT_EQ(std::string(field), c.result == 0 ? c.text : std::string());
        EXPECT_EQ(s->uiOpt6, 0xA5A5A5A5u);
        EXPECT_EQ(s->usGwPort, 0x5A5A);
        EXPECT_EQ(s->usLocalPort, 0x5A5A);
    }
}

// Each value has its own width: the local port is read as 16 bits, the others of the numeric
// options as 32. A caller has to pass the address of a variable of that size.
TEST(NetcSocketOpt, NumericOptions) {
    SockPtr s = make(NETC_SOCK_UDP);
    uint32_t v4 = 4, v6 = 6, nb = 1, nd = 1, check = 1, limit = 2500;
    uint16_t local = 5000;
    // The user pointer is passed by address like any other value, so the option takes a pointer to
    // the pointer and stores &v4, not &user.
    void *user = &v4;
    EXPECT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_4, &v4), 0u);
    EXPECT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_6, &v6), 0u);
    EXPECT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_NONBLOCK, &nb), 0u);
    EXPECT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_NODELAY, &nd), 0u);
    EXPECT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_CERT_CHECK, &check), 0u);
    EXPECT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_LOCAL_PORT, &local), 0u);
    EXPECT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_USER_PTR, &user), 0u);
    EXPECT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_CONNECT_LIMIT, &limit), 0u);
    EXPECT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_5, &v4), 0u);
    // An id such as 200 is answered with 0 too, so the result does not tell a caller that an
    // option has no effect.
    EXPECT_EQ(NETC_Socket_SetOpt(s.get(), 200, &v4), 0u);
    EXPECT_EQ(s->uiOpt4, 4u);
    EXPECT_EQ(s->uiOpt6, 6u);
    EXPECT_EQ(s->uiNonBlock, 1u);
    EXPECT_EQ(s->uiNoDelay, 1u);
    EXPECT_EQ(s->uiCertCheck, 1u);
    EXPECT_EQ(s->usLocalPort, 5000);
    EXPECT_EQ(s->pUser, &v4);
    EXPECT_EQ(s->uiConnectLimitMs, 2500u);
}

// The same exchange on a blocking and a non-blocking descriptor, with one peer serving both
// rounds. In both modes Send has to return only when everything is handed over.
TEST(NetcSocketTcp, EchoSendsEverythingAndReceives) {
    TcpPeer peer(serve_echo);
    for (uint32_t nonblock : {0u, 1u}) {
        SCOPED_TRACE(nonblock);
        LogRecorder log;
        SockPtr s = connected(NETC_SOCK_TCP, peer.address(), nonblock);
        ASSERT_TRUE(s) << log.all();
        EXPECT_EQ(s->uiState, NETC_STATE_CONNECTED);
        EXPECT_EQ(s->iErrCode, NETC_ERR_NONE);
        EXPECT_TRUE(log.contains("[netc connect][connect 7f000001 :" + std::to_string(peer.port()) +
                                 " succeed]"));
        // Larger than the socket buffers, so a non-blocking send has to wait.
        std::vector<uint8_t> data(4 << 20);
        // 7 is odd, so the pattern runs through all 256 byte values before it repeats. Lost,
        // doubled or swapped bytes show up in the comparison unless they shift it by a multiple of
        // 256.
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<uint8_t>(i * 7);
        }
        std::vector<uint8_t> back;
        // Receiving needs a thread of its own: the peer sends back what it gets, and with nobody
        // reading, the buffers of both directions would fill up and the send of 4 MiB would stop.
        // Send and Recv so run on one socket at the same time.
        std::thread reader([&] {
            std::vector<uint8_t> buf(65536);
            while (back.size() < data.size()) {
                // On a non-blocking descriptor a negative result only means "nothing yet", so the
                // loop waits up to 2 s for data and tries again. On a blocking one it ends the
                // reader, and 0, the peer's close, ends it in both modes.
                if (nonblock == 1) {
                    struct pollfd pfd = {s->iFd, POLLIN, 0};
                    (void)poll(&pfd, 1, 2000);
                }
                int32_t n =
                    NETC_Socket_Recv(s.get(), buf.data(), static_cast<uint32_t>(buf.size()));
                if (n <= 0) {
                    if (nonblock == 1 && n < 0) {
                        continue;
                    }
                    return;
                }
                back.insert(back.end(), buf.begin(), buf.begin() + n);
            }
        });
        EXPECT_EQ(NETC_Socket_Send(s.get(), data.data(), static_cast<uint32_t>(data.size())),
                  static_cast<int32_t>(data.size()));
        // The reader fills `back` without a lock, so it may be looked at only after the join.
        reader.join();
        EXPECT_EQ(back, data);
    }
}

// Runs TCP and TLS sockets, each blocking and non-blocking. Whichever way the refusal arrives, the
// result, the state and the error code have to be the same.
TEST(NetcSocketTcp, RefusedPortFailsAtOnce) {
    for (uint32_t type : {NETC_SOCK_TCP, NETC_SOCK_SSL}) {
        for (uint32_t nonblock : {0u, 1u}) {
            SCOPED_TRACE(std::to_string(type) + "/" + std::to_string(nonblock));
            LogRecorder log;
            SockPtr s = make(type);
            std::string address = "127.0.0.1:" + std::to_string(refused_port());
            ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_ADDRESS, address.c_str()), 0u);
            ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_NONBLOCK, &nonblock), 0u);
            EXPECT_EQ(NETC_Socket_Connect(s.get()), 1u);
            EXPECT_EQ(s->uiState, NETC_STATE_CLOSED);
            EXPECT_EQ(s->iErrCode, NETC_ERR_CONNECT);
            if (type == NETC_SOCK_SSL) {
                // Kept for the first connect, which tells a closed port so.
                EXPECT_EQ(s->iConnErrno, ECONNREFUSED);
            }
            if (nonblock == 0) {
                // Refused at once: no second connect call.
                EXPECT_FALSE(log.contains("need reconnect")) << log.all();
            }
            // The failure line carries the host's error number of the refusal.
            const std::string code = std::to_string(ECONNREFUSED);
            // A TLS connect can learn of the refusal in two places, from the connect call itself
            // or from the wait that follows it, and each has its own line. Either will do, as long
            // as it carries the error number.
            const bool logged =
                type == NETC_SOCK_TCP
                    ? log.contains("[netc connect failed][code:" + code + "]")
                    : log.contains("[SSL Connect failed][ErrorCode:" + code + "]") ||
                          log.contains("readble and writable:<" + code + ">");
            EXPECT_TRUE(logged) << log.all();
        }
    }
}

// The listener's queue is full, so the SYNs go unanswered and neither success nor refusal ever
// comes. What ends the connect is the number of attempts, each shortened here by the small
// time-outs.
TEST(NetcSocketTcp, ConnectThatNeverCompletes) {
    ShortTimeouts fast(100);
    FullListener full;
    struct Case {
        const char *name;
        uint32_t type;
        const char *line;
        size_t retries;  // "need reconnect" lines of the plain path
    };
    // Seven calls give six "need reconnect" lines, since the first call is not a repetition. The
    // TLS path counts its attempts in a loop of its own and writes none of these lines, hence 0.
    const std::vector<Case> cases = {
        {"plain: seven calls", NETC_SOCK_TCP, "[netc connect failed][code:", 6},
        {"TLS: five attempts", NETC_SOCK_SSL,
         "[SSL Connect failed][reason:reach max reconnect time]", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder log;
        SockPtr s = make(c.type);
        uint32_t one = 1;
        ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_ADDRESS, full.address().c_str()), 0u);
        ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_NONBLOCK, &one), 0u);
        EXPECT_EQ(NETC_Socket_Connect(s.get()), 1u);
        EXPECT_EQ(s->uiState, NETC_STATE_CLOSED);
        EXPECT_EQ(s->iErrCode, NETC_ERR_CONNECT);
        EXPECT_TRUE(log.contains(c.line)) << log.all();
        const std::string all = log.all();
        size_t retries = 0;
        // Counts the line's occurrences in the whole log; the search goes on one character after
        // each hit, so it moves forward and ends.
        for (size_t pos = all.find("need reconnect"); pos != std::string::npos;
             pos = all.find("need reconnect", pos + 1)) {
            ++retries;
        }
        EXPECT_EQ(retries, c.retries) << all;
    }
}

// With a connect limit a TLS connect to a gateway that drops its packets, or
// that takes the connection and never answers the handshake, ends within the
// limit, whatever the attempts and waits of the path would take (25 s of
// TCP attempts, 15 s of handshake here).
TEST(NetcSocketTcp, AConnectLimitEndsTheWholeTlsConnect) {
    // The time-outs are left at their long defaults here, unlike in the test before: if they were
    // short, an early end would not prove that the limit of 400 ms caused it.
    FullListener full;
    TcpPeer stalls(serve_silent);
    struct Case {
        const char *name;
        std::string address;
        uint32_t nonblock;
        const char *line;
    };
    // The first two never get past TCP and differ only in the descriptor's mode. The third
    // connects at once and spends its limit in the handshake, so its line is the handshake's
    // time-out and not the connect's.
    const std::vector<Case> cases = {
        {"SYNs dropped", full.address(), 1,
         "[SSL Connect failed][reason:connect time limit 400 ms]"},
        {"SYNs dropped, blocking descriptor", full.address(), 0,
         "[SSL Connect failed][reason:connect time limit 400 ms]"},
        {"handshake never answered", stalls.address(), 1,
         "[SSL Create failed][reason:handshake time out]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder log;
        SockPtr s = make(NETC_SOCK_SSL);
        const uint32_t limit = 400;
        ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_ADDRESS, c.address.c_str()), 0u);
        ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_NONBLOCK, &c.nonblock), 0u);
        ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_CONNECT_LIMIT, &limit), 0u);
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(NETC_Socket_Connect(s.get()), 1u);
        const auto took = std::chrono::steady_clock::now() - begun;
        // Far below the path's own limits, with room for a loaded machine.
        EXPECT_LT(took, std::chrono::seconds(5));
        EXPECT_EQ(s->uiState, NETC_STATE_CLOSED);
        // The code depends on the part in which the time ran out, TCP or handshake, so the check
        // is only that some error is set.
        EXPECT_NE(s->iErrCode, NETC_ERR_NONE);
        EXPECT_TRUE(log.contains(c.line)) << log.all();
        // This line would mean that the attempts were used up before the limit took effect.
        EXPECT_FALSE(log.contains("reach max reconnect time")) << log.all();
    }
}

// A connect with a give-up flag (a reconnect attempt when the tunnel stops)
// ends when the flag is set, in its TCP part or its handshake, long before
// its limit; with the flag already set it begins nothing.
TEST(NetcSocketTcp, AGiveUpFlagEndsTheTlsConnectInEitherPart) {
    FullListener full;
    TcpPeer stalls(serve_silent);
    struct Case {
        const char *name;
        std::string address;
        bool set_before;
        const char *line;
    };
    // One case for each part in which the flag can be seen, and one where it is set from the
    // beginning. The peer of the last one would take the connection, so only the flag can keep the
    // connect from starting.
    const std::vector<Case> cases = {
        {"SYNs dropped", full.address(), false, "[SSL Connect given up][reason:the tunnel stops]"},
        {"handshake never answered", stalls.address(), false,
         "[SSL Create given up][reason:the tunnel stops]"},
        {"set before the connect", stalls.address(), true,
         "[SSL Connect given up][reason:the tunnel stops]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder log;
        SockPtr s = make(NETC_SOCK_SSL);
        // A limit of 60 s, far longer than the case should run, so that it cannot be what ends the
        // connect.
        const uint32_t limit = 60000;
        const uint32_t nonblock = 1;
        // The option takes the address of a pointer to the flag, and the connect looks at the flag
        // itself while it runs. The flag therefore has to live until the connect has returned.
        std::atomic<bool> give_up{c.set_before};
        const std::atomic<bool> *flag = &give_up;
        ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_ADDRESS, c.address.c_str()), 0u);
        ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_NONBLOCK, &nonblock), 0u);
        ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_CONNECT_LIMIT, &limit), 0u);
        ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_GIVE_UP, &flag), 0u);
        // Its line tells that the TCP connect is about to begin.
        const uint32_t nodelay = 1;
        ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_NODELAY, &nodelay), 0u);
        std::thread stop([&] {
            // Once the connect waits in the part the case is about.
            const char *waits = c.address == full.address() ? "[SSL Connect][set TCP NODELAY"
                                                            : "[SSL Create][Begin]";
            // Watching the log instead of sleeping for a fixed time makes sure that the flag comes
            // in the intended part, also on a slow machine. When the flag is set beforehand
            // neither line would appear, so that case does not wait.
            while (!c.set_before && !log.contains(waits)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            give_up.store(true);
        });
        EXPECT_EQ(NETC_Socket_Connect(s.get()), 1u);
        // The thread uses the log, the case and the flag of this round, so it is joined before
        // they go.
        stop.join();
        EXPECT_EQ(s->uiState, NETC_STATE_CLOSED);
        EXPECT_TRUE(log.contains(c.line)) << log.all();
        // Together with the next check this shows that neither the limit nor the handshake's own
        // time-out ended the connect.
        EXPECT_FALSE(log.contains("time limit")) << log.all();
        EXPECT_FALSE(log.contains("handshake time out")) << log.all();
    }
}

// A loopback listener on `address`:`port` that the kernel answers for (its
// queue has room) and that never reads: a TCP connect to it completes and a
// TLS handshake stalls. -1 when it cannot be made.
int listen_on(const char *address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    // The steps run from left to right and stop at the first failure. SO_REUSEADDR has to come
    // before the bind, so that a port with connections still in TIME-WAIT can be taken again.
    if (fd < 0 || inet_pton(AF_INET, address, &sin.sin_addr) != 1 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 || listen(fd, 8) != 0) {
        // The descriptor is -1 when the socket itself could not be made; then there is nothing to
        // close.
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

// The refusal's line: the connect itself, or the wait after it, reports it.
bool logged_refusal(const LogRecorder &log) {
    const std::string code = std::to_string(ECONNREFUSED);
    return log.contains("[SSL Connect failed][ErrorCode:" + code + "]") ||
           log.contains("readble and writable:<" + code + ">");
}

// The result is in network byte order, as the socket's uiGwAddr and the address list hold it. Text
// that is no address fails the test and gives 0.
uint32_t ipv4(const char *dotted) {
    struct in_addr in = {};
    EXPECT_EQ(inet_pton(AF_INET, dotted, &in), 1);
    return in.s_addr;
}

// A gateway name with several addresses: one that drops its SYNs (the full
// listener on 127.0.0.1) or refuses (127.0.0.3, nothing listening) makes way
// for the next, within its share of the connect's time; the connection goes
// on with the address that answered (127.0.0.2, whose handshake then stalls)
// and the record names it.
TEST(NetcSocketTcp, AnAddressThatDoesNotAnswerMakesWayForTheNext) {
    ShortTimeouts fast(300);
    FullListener full;
    ASSERT_NE(full.port(), 0);
    const int answers = listen_on("127.0.0.2", full.port());
    ASSERT_GE(answers, 0);
    struct Case {
        const char *name;
        std::vector<const char *> addresses;
        uint32_t limit_ms;
        const char *connected_to;  // nullptr: none answers
        const char *line;
    };
    // A limit of 0 means that the option is not set at all. The log writes addresses as hex in
    // reading order, so 7f000003 is 127.0.0.3. Dropping and refusing are told apart by "did not
    // answer" and "refused", and both orders are tried, because a refusal comes at once and a
    // dropped SYN costs the address's share of the time.
    const std::vector<Case> cases = {
        {"the first drops",
         {"127.0.0.1", "127.0.0.2"},
         0,
         "127.0.0.2",
         "[SSL Connect][7f000001 did not answer, next address 7f000002]"},
        {"the first refuses",
         {"127.0.0.3", "127.0.0.2"},
         0,
         "127.0.0.2",
         "[SSL Connect][7f000003 refused, next address 7f000002]"},
        {"the first refuses, under a limit",
         {"127.0.0.3", "127.0.0.2"},
         4000,
         "127.0.0.2",
         "[SSL Connect][7f000003 refused, next address 7f000002]"},
        {"the first drops, under a limit",
         {"127.0.0.1", "127.0.0.2"},
         4000,
         "127.0.0.2",
         "[SSL Connect][address 2 of 2 answered: 7f000002]"},
        {"the first two drop or refuse",
         {"127.0.0.1", "127.0.0.3", "127.0.0.2"},
         0,
         "127.0.0.2",
         "[SSL Connect][address 3 of 3 answered: 7f000002]"},
        {"none answers",
         {"127.0.0.1", "127.0.0.3"},
         0,
         nullptr,
         "[SSL Connect][7f000001 did not answer, next address 7f000003]"},
        {"none answers, the first refuses",
         {"127.0.0.3", "127.0.0.1"},
         0,
         nullptr,
         "[SSL Connect][7f000003 refused, next address 7f000001]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder log;
        SockPtr s = make(NETC_SOCK_SSL);
        const uint32_t one = 1;
        // Starts zeroed, so uiCount serves as the next free place: the first address goes to index
        // 0 and the count is 1 afterwards. After the loop it equals the number of addresses.
        CauthAddrList list{};
        for (const char *a : c.addresses) {
            list.auiAddr[list.uiCount++] = ipv4(a);
        }
        // The address option supplies the port and the first address; the list names that address
        // again as its entry 0.
        const std::string first = std::string(c.addresses[0]) + ":" + std::to_string(full.port());
        ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_ADDRESS, first.c_str()), 0u);
        ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_ADDRESS_LIST, &list), 0u);
        ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_NONBLOCK, &one), 0u);
        if (c.limit_ms != 0) {
            ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_CONNECT_LIMIT, &c.limit_ms), 0u);
        }
        // The result is 1 in each case, because even the address that answers never completes the
        // handshake. Which address was reached has to be read from the log, the record and the
        // error code.
        EXPECT_EQ(NETC_Socket_Connect(s.get()), 1u) << "no handshake from the listener";
        EXPECT_TRUE(log.contains(c.line)) << log.all();
        if (c.connected_to != nullptr) {
            EXPECT_TRUE(log.contains("[SSL Connect][begin ssl create]")) << log.all();
            // The record has moved on from the first address to the one that answered, so the
            // address text, too, names the real peer. The port stays the same.
            EXPECT_EQ(s->uiGwAddr, ipv4(c.connected_to));
            char text[64] = {};
            ASSERT_EQ(NETC_Socket_AddressText(s.get(), text, sizeof text), 0u);
            EXPECT_EQ(std::string(text),
                      std::string(c.connected_to) + ":" + std::to_string(full.port()));
            // This code says that TCP was up and the handshake failed; NETC_ERR_CONNECT would mean
            // that no address was reached.
            EXPECT_EQ(s->iErrCode, NETC_ERR_SSL_CREATE);
        } else {
            EXPECT_FALSE(log.contains("[SSL Connect][begin ssl create]")) << log.all();
            // When none answers, the record names the first address again, so a later attempt
            // begins at the head of the list and not where this one stopped.
            EXPECT_EQ(s->uiGwAddr, ipv4(c.addresses[0]));
            EXPECT_EQ(s->iErrCode, NETC_ERR_CONNECT);
            EXPECT_TRUE(logged_refusal(log)) << "the last address's refusal" << log.all();
        }
    }
    close(answers);
    SockPtr s = make(NETC_SOCK_SSL);
    CauthAddrList too_long{};
    // One more than the list can hold. It must be refused whole, with no part of it kept, since
    // the count would otherwise lead past the array's end.
    too_long.uiCount = CAUTH_ADDR_LIST_MAX + 1;
    EXPECT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_ADDRESS_LIST, &too_long), 1u);
    EXPECT_EQ(s->stAddrList.uiCount, 0u);
}

// Under a connect limit a path that comes back while the connect runs is
// used within the relaunch interval, also when it refused at first (a route
// or a port that comes back after the link): the gateway's port refuses,
// then listens again a second later, and one of the fresh connects finds it.
TEST(NetcSocketTcp, UnderALimitAPathThatComesBackIsUsedAtOnce) {
    // The time-outs apply to the whole process, so they are saved here and put back at the end.
    NetcTimeouts t = NETC_Get_Timeouts();
    const NetcTimeouts saved = t;
    // The port is closed for 1000 ms, so at an interval of 200 ms about five connects can be
    // refused before one finds the listener, well within the limit of 4000 ms.
    t.relaunch_ms = 200;
    NETC_Set_Timeouts(t);
    // Nothing listens on this port now; the thread below opens a listener on the same number,
    // which to the client looks like a gateway coming back.
    const uint16_t port = refused_port();
    LogRecorder log;
    SockPtr s = make(NETC_SOCK_SSL);
    const uint32_t one = 1;
    const uint32_t limit = 4000;
    const std::string address = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_ADDRESS, address.c_str()), 0u);
    ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_NONBLOCK, &one), 0u);
    ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_CONNECT_LIMIT, &limit), 0u);
    // Written by the thread and read only after the join, so it needs no lock.
    int back = -1;
    std::thread path([&] {
        // The outage is the case's input.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        back = listen_on("127.0.0.1", port);
    });
    EXPECT_EQ(NETC_Socket_Connect(s.get()), 1u) << "no handshake from the listener";
    path.join();
    ASSERT_GE(back, 0);
    // The three log checks belong together: the connect was refused at first, a later one got
    // through to the handshake, and the limit was not what ended the waiting.
    EXPECT_TRUE(logged_refusal(log)) << log.all();
    EXPECT_TRUE(log.contains("[SSL Connect][begin ssl create]")) << log.all();
    EXPECT_FALSE(log.contains("connect time limit")) << log.all();
    EXPECT_EQ(s->iErrCode, NETC_ERR_SSL_CREATE);
    close(back);
    NETC_Set_Timeouts(saved);
}

// The client's TCP sockets in SYN-SENT towards `port` (the kernel's table of
// this network namespace), by local port.
std::vector<uint16_t> syn_sent_to(uint16_t port) {
    // Sockets in other states, such as connections already set up, are left out, so the list holds
    // only connects still waiting for an answer.
    std::vector<uint16_t> out;
    for (const pelk_test::TcpEntry &e : pelk_test::TcpSocketsTo(port)) {
        if (e.state == pelk_test::kTcpSynSent) {
            out.push_back(e.local_port);
        }
    }
    return out;
}

// Under a limit, towards an address whose SYNs are dropped, one connect is
// in flight at a time: each fresh connect replaces the one before it (two
// answered together when the path comes back would leave the gateway a
// connection closed unused), and fresh connects still leave. The count is
// of a namespace of the test's own: in the host's, another test's connect
// to a loopback port it found free (and the listener here took since) would
// be counted as a second one.
TEST(NetcSocketTcp, UnderALimitOneConnectIsInFlightAtATime) {
    NetcTimeouts t = NETC_Get_Timeouts();
    const NetcTimeouts saved = t;
    // If each connect lives 100 ms longer than the one before, their lives add up as 100 + 200 +
    // 300 + 400 + 500 = 1500 ms, so about five fit into the limit. The check at the end asks for
    // two.
    t.relaunch_ms = 100;
    NETC_Set_Timeouts(t);
    LogRecorder log;
    // `most` is the largest number of connects seen together and `seen` holds each local port met.
    // The first must stay at 1 while the second grows, which shows that connects are replaced and
    // not added.
    size_t most = 0;
    std::vector<uint16_t> seen;
    const std::string why = in_own_loopback(
        [] { return std::string(); },
        [&] {
            // Made inside the namespace, so that its port and the connects that fill its queue are
            // in the table that is counted here.
            FullListener full;
            ASSERT_NE(full.port(), 0);
            // The listener's own fillers wait in SYN-SENT too.
            const std::vector<uint16_t> fillers = syn_sent_to(full.port());
            SockPtr s = make(NETC_SOCK_SSL);
            const uint32_t one = 1;
            const uint32_t limit = 1500;
            ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_ADDRESS, full.address().c_str()), 0u);
            ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_NONBLOCK, &one), 0u);
            ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_CONNECT_LIMIT, &limit), 0u);
            // Tells the counting thread that the connect is over; atomic because the two threads
            // share it without a lock.
            std::atomic<bool> done{false};
            // Started here, so that it reads the table of this namespace.
            std::thread count([&] {
                while (!done.load()) {
                    // A listing of /proc/net/tcp is read in pieces and can show a
                    // connect just closed beside the one that replaced it: only a
                    // connect in two listings in a row counts as in flight.
                    const std::vector<uint16_t> first = syn_sent_to(full.port());
                    std::vector<uint16_t> both;
                    // Keeps the ports found in both listings. If the first shows 40001 and the
                    // second 40002, nothing counts; if both show 40002, one connect is in flight.
                    for (uint16_t p : syn_sent_to(full.port())) {
                        if (std::find(first.begin(), first.end(), p) != first.end()) {
                            both.push_back(p);
                        }
                    }
                    size_t now = 0;
                    for (uint16_t p : both) {
                        // The fillers were noted before the client's socket connected, so what
                        // remains belongs to the connect under test.
                        if (std::find(fillers.begin(), fillers.end(), p) != fillers.end()) {
                            continue;
                        }
                        ++now;
                        // A port is stored once however often it is met, so the size of `seen` is
                        // the number of different connects.
                        if (std::find(seen.begin(), seen.end(), p) == seen.end()) {
                            seen.push_back(p);
                        }
                    }
                    most = std::max(most, now);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
            EXPECT_EQ(NETC_Socket_Connect(s.get()), 1u);
            // The thread is stopped and joined before the listener and the socket go, and before
            // `most` and `seen` are read below, which it writes without a lock.
            done.store(true);
            count.join();
        });
    // Put back before the ASSERT, which leaves the test when the namespace could not be made.
    NETC_Set_Timeouts(saved);
    ASSERT_TRUE(why.empty()) << why;
    EXPECT_TRUE(log.contains("connect time limit 1500 ms")) << log.all();
    EXPECT_EQ(most, 1u) << "connects in flight at once";
    EXPECT_GE(seen.size(), 2u) << "fresh connects replaced the first";
}

// Under a limit each connect that goes unanswered gives way to a fresh one
// that lives an interval longer, so that a path whose answer takes longer
// than an interval is still served. The path here answers a connect only
// after a second: the first SYN of every connect is dropped (nftables, in
// a namespace of the test's own) and the kernel sends it again a second
// later. With connects that all lived one interval (300 ms) none would
// ever be answered.
TEST(NetcSocketTcp, UnderALimitAPathSlowerThanAnIntervalIsStillServed) {
    const std::string unavailable =
        pelk_test::NamespacesUnavailable("a network namespace of the test's own needs root");
    if (!unavailable.empty()) {
        GTEST_SKIP() << unavailable;
    }
    const std::string nft = pelk_test::FindProgram({"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"});
    // A missing nft fails the test, where missing rights only skip it: the program is part of the
    // setup, the rights depend on who runs the test.
    ASSERT_FALSE(nft.empty()) << "no nft (nftables; scripts/setup installs it)";
    NetcTimeouts t = NETC_Get_Timeouts();
    const NetcTimeouts saved = t;
    // If the lives grow by 300 ms each, they are 300, 600, 900 and 1200 ms. The fourth connect is
    // the first to outlive the second that the path needs. It starts after about 1800 ms and is
    // answered at about 2800 ms, inside the limit of 6000 ms.
    t.relaunch_ms = 300;
    // The listener never answers the handshake, so a short time-out ends the test soon after the
    // TCP connect has succeeded.
    t.handshake_ms = 500;
    NETC_Set_Timeouts(t);
    // Declared outside both functions: the first opens it within the namespace, and it has to stay
    // open while the second connects.
    int listener = -1;
    long connects = -1;
    LogRecorder log;
    const std::string why = in_own_loopback(
        [&]() -> std::string {
            listener = listen_on("127.0.0.1", 4433);
            if (listener < 0) {
                return std::string("listen: ") + std::strerror(errno);
            }
            // Matches a SYN without ACK, that is, only the segment that opens a connection. All
            // else passes, so a connection works normally once its second SYN is through.
            const std::string syn = "tcp dport 4433 tcp flags & (syn | ack) == syn";
            // The set must exist before the rules that name it, and the accept rule must stand
            // before the drop rule. The first SYN from a port is not in the set, so the last rule
            // notes the port and drops it; the repeated SYN comes from the same port and is
            // accepted. In the other order each SYN would be dropped.
            for (const std::string &command :
                 {std::string("add table inet firstsyn"),
                  std::string("add set inet firstsyn seen { type inet_service ; flags dynamic ; }"),
                  std::string(
                      "add chain inet firstsyn out { type filter hook output priority 0 ; }"),
                  "add rule inet firstsyn out " + syn + " tcp sport @seen accept",
                  "add rule inet firstsyn out " + syn + " add @seen { tcp sport } drop"}) {
                // Each command is passed as one argument, which nft splits by itself, so no shell
                // is involved and the braces need no quoting.
                const pelk_test::ToolResult r = pelk_test::RunTool({nft, command});
                if (r.status != 0) {
                    return "nft " + command + ": " + r.output;
                }
            }
            return "";
        },
        [&] {
            // The connects are counted as a difference, so what was opened before does not matter,
            // and in this namespace no other test adds to the number.
            const long before = active_opens();
            SockPtr s = make(NETC_SOCK_SSL);
            ASSERT_TRUE(s);
            const uint32_t one = 1;
            const uint32_t limit = 6000;
            ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_ADDRESS, "127.0.0.1:4433"), 0u);
            ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_NONBLOCK, &one), 0u);
            ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_CONNECT_LIMIT, &limit), 0u);
            EXPECT_EQ(NETC_Socket_Connect(s.get()), 1u) << "no handshake from the listener";
            EXPECT_EQ(s->iErrCode, NETC_ERR_SSL_CREATE);
            connects = active_opens() - before;
        });
    if (listener >= 0) {
        close(listener);
    }
    // Put back before the ASSERT below, which may leave the test.
    NETC_Set_Timeouts(saved);
    ASSERT_TRUE(why.empty()) << why;
    // Getting as far as the handshake proves that one connect lived long enough for its second
    // SYN.
    EXPECT_TRUE(log.contains("[SSL Connect][begin ssl create]")) << "no connect was answered";
    EXPECT_FALSE(log.contains("connect time limit")) << log.all();
    // One connect alone would also get through if it simply waited for a second; two or more show
    // that fresh connects did leave.
    EXPECT_GE(connects, 2) << "the first connects gave way to longer ones";
}

// A refusal ends a connect under a limit at once when the record says so
// (the logout's), where it is otherwise tried again until the limit.
TEST(NetcSocketTcp, ARefusalEndsALimitedConnectWhenTheRecordSaysSo) {
    const uint16_t port = refused_port();
    struct Case {
        const char *name;
        uint32_t refusal_ends;
        bool time_limit_line;
    };
    // Port and limit are the same in both cases, so the option alone makes the difference: with 0
    // the refusals go on until the 1500 ms are over and the limit's line appears, with 1 the first
    // refusal is the end and it does not.
    const std::vector<Case> cases = {
        {"tried again until the limit", 0, true},
        {"ended at once", 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder log;
        SockPtr s = make(NETC_SOCK_SSL);
        const uint32_t one = 1;
        const uint32_t limit = 1500;
        const std::string address = "127.0.0.1:" + std::to_string(port);
        ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_ADDRESS, address.c_str()), 0u);
        ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_NONBLOCK, &one), 0u);
        ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_CONNECT_LIMIT, &limit), 0u);
        ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_REFUSAL_ENDS, &c.refusal_ends), 0u);
        EXPECT_EQ(s->uiRefusalEnds, c.refusal_ends);
        EXPECT_EQ(NETC_Socket_Connect(s.get()), 1u);
        EXPECT_EQ(s->iErrCode, NETC_ERR_CONNECT);
        // The refusal is logged in both cases, so a caller finds the cause in the log also when
        // the time limit ended the connect.
        EXPECT_TRUE(logged_refusal(log)) << log.all();
        EXPECT_EQ(log.contains("connect time limit"), c.time_limit_line) << log.all();
    }
}

TEST(NetcSocketTcp, ReceiveFailures) {
    ShortTimeouts fast(200);
    struct Case {
        const char *name;
        TcpPeer::Serve serve;
        uint32_t nonblock;
        int32_t result;
        uint32_t state;
        const char *line;
    };
    // The result separates the cases: -1 for no data, where the state is NETC_STATE_RECV_FAILED,
    // and 0 for a close by the peer, where it is NETC_STATE_CLOSED. The error code is
    // NETC_ERR_RECV for all three and does not tell them apart.
    const std::vector<Case> cases = {
        {"silent peer, blocking: time-out", serve_silent, 0, -1, NETC_STATE_RECV_FAILED,
         "[Socket receive][time out or no data now"},
        {"silent peer, non-blocking: no data now", serve_silent, 1, -1, NETC_STATE_RECV_FAILED,
         "[Socket receive][time out or no data now"},
        {"peer closes", serve_close, 0, 0, NETC_STATE_CLOSED,
         "[Socket receive failed][reason:the peer has closed]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TcpPeer peer(c.serve);
        LogRecorder log;
        SockPtr s = connected(NETC_SOCK_TCP, peer.address(), c.nonblock);
        ASSERT_TRUE(s);
        // Waits until the peer's close has arrived. With the short receive time-out a slow peer
        // could otherwise turn this case into a time-out.
        if (c.result == 0) {
            struct pollfd pfd = {s->iFd, POLLIN, 0};
            ASSERT_EQ(poll(&pfd, 1, 5000), 1);
        }
        char buf[64];
        EXPECT_EQ(NETC_Socket_Recv(s.get(), buf, sizeof(buf)), c.result);
        EXPECT_EQ(s->uiState, c.state);
        EXPECT_EQ(s->iErrCode, NETC_ERR_RECV);
        EXPECT_TRUE(log.contains(c.line)) << log.all();
    }
}

// Writing to a connection that the other side has closed raises SIGPIPE by default, which would
// end the whole test program. That the test gets as far as its checks is part of the proof.
TEST(NetcSocketTcp, SendToClosedPeerFailsWithoutSignal) {
    TcpPeer peer(serve_close);
    SockPtr s = connected(NETC_SOCK_TCP, peer.address());
    ASSERT_TRUE(s);
    std::vector<uint8_t> data(1 << 16, 0x42);
    int32_t result = 0;
    // The first sends may still be taken by the kernel before the reset arrives.
    EXPECT_TRUE(pelk_test::Eventually(
        [&] {
            result = NETC_Socket_Send(s.get(), data.data(), static_cast<uint32_t>(data.size()));
            return result < 0;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(5)));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(s->uiState, NETC_STATE_SEND_FAILED);
    EXPECT_EQ(s->iErrCode, NETC_ERR_SEND);
}

TEST(NetcSocketUdp, EchoDatagram) {
    UdpEcho echo;
    SockPtr s = connected(NETC_SOCK_UDP, echo.address());
    ASSERT_TRUE(s);
    const char text[] = "probe datagram";
    // sizeof counts the terminator, so 15 bytes go out and come back, and the received text can be
    // compared as a C string.
    EXPECT_EQ(NETC_Socket_Send(s.get(), text, sizeof(text)), static_cast<int32_t>(sizeof(text)));
    char buf[64] = {};
    EXPECT_EQ(NETC_Socket_Recv(s.get(), buf, sizeof(buf)), static_cast<int32_t>(sizeof(text)));
    EXPECT_STREQ(buf, text);
}

// A datagram socket has no peer that closes it: an empty datagram reads as
// 0 bytes and leaves the socket open for the next one.
TEST(NetcSocketUdp, AnEmptyDatagramLeavesTheSocketOpen) {
    UdpEcho echo;
    SockPtr s = connected(NETC_SOCK_UDP, echo.address());
    ASSERT_TRUE(s);
    // State and error are noted before the empty datagram, so the checks compare with what the
    // connect left and not with fixed values.
    const uint32_t state = s->uiState;
    const int32_t error = s->iErrCode;
    LogRecorder log;
    // Sent with the system's own call and not through NETC_Socket_Send, so the checks that follow
    // concern receiving alone.
    ASSERT_EQ(send(s->iFd, "", 0, 0), 0);  // the echo sends it back
    char buf[64] = {};
    EXPECT_EQ(NETC_Socket_Recv(s.get(), buf, sizeof(buf)), 0);
    EXPECT_EQ(s->uiState, state);
    EXPECT_EQ(s->iErrCode, error);
    EXPECT_FALSE(log.contains("the peer has closed")) << log.all();
    const char text[] = "after the empty one";
    EXPECT_EQ(NETC_Socket_Send(s.get(), text, sizeof(text)), static_cast<int32_t>(sizeof(text)));
    EXPECT_EQ(NETC_Socket_Recv(s.get(), buf, sizeof(buf)), static_cast<int32_t>(sizeof(text)));
    EXPECT_STREQ(buf, text);
    EXPECT_EQ(s->uiState, state);
}

// Two conventions meet here: connect and close report a missing argument with 1, receive and send
// with -1, because for those two a result of 0 or more is a byte count.
TEST(NetcSocketArgs, MissingArguments) {
    char buf[4];
    EXPECT_EQ(NETC_Socket_Connect(nullptr), 1u);
    EXPECT_EQ(NETC_Socket_Connect_Normal(nullptr), 1u);
    EXPECT_EQ(NETC_Socket_Connect_SSL(nullptr), 1u);
    EXPECT_EQ(NETC_Socket_Connect_Timeout(nullptr), 1u);
    EXPECT_EQ(NETC_Socket_Recv(nullptr, buf, sizeof(buf)), -1);
    EXPECT_EQ(NETC_Socket_Send(nullptr, buf, sizeof(buf)), -1);
    EXPECT_EQ(NETC_Socket_Close(nullptr), 1u);
    SockPtr s = make(NETC_SOCK_TCP);
    EXPECT_EQ(NETC_Socket_Recv(s.get(), nullptr, 4), -1);
    EXPECT_EQ(NETC_Socket_Send(s.get(), nullptr, 4), -1);
}

// Filled by record_unbind, which gets nothing but the channel id and so has to leave its record in
// a global. A test clears it before use.
std::vector<uint32_t> g_unbound;
int32_t record_unbind(uint32_t chid) {
    g_unbound.push_back(chid);
    return 0;
}

TEST(NetcSocketClose, UnbindsABoundChannelAndSkipsAClosedDescriptor) {
    NETC_Set_ChannelUnbind(record_unbind);
    g_unbound.clear();
    NetcSocket *bound = NETC_Socket_New(NETC_SOCK_TCP);
    ASSERT_NE(bound, nullptr);
    // Copied now, because the object must not be touched after its close.
    uint32_t chid = bound->stChannel.chid;
    // Marked by hand, as no channel was really bound. The close looks at this mark to decide
    // whether to call the unbind function.
    bound->stChannel.bound = 1;
    EXPECT_EQ(NETC_Socket_Close(bound), 0u);
    NetcSocket *unbound = NETC_Socket_New(NETC_SOCK_TCP);
    ASSERT_NE(unbound, nullptr);
    int fd = unbound->iFd;
    EXPECT_EQ(NETC_Socket_Close(unbound), 0u);
    // Exactly one entry: the bound socket's id was reported once, and the second socket, without
    // the mark, was not reported.
    EXPECT_EQ(g_unbound, std::vector<uint32_t>{chid});
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed

    NetcSocket *gone = NETC_Socket_New(NETC_SOCK_TCP);
    ASSERT_NE(gone, nullptr);
    // The descriptor is closed behind the object's back and marked so. The close has to skip it,
    // since the number may already belong to another open file.
    close(gone->iFd);
    gone->iFd = NETC_FD_CLOSED;
    EXPECT_EQ(NETC_Socket_Close(gone), 0u);
    // Takes the function out again, so that later closes do not call into this test's record.
    NETC_Set_ChannelUnbind(nullptr);
}

TEST(NetcSocketProxy, WithoutAProxyClientTheConnectFails) {
    // Without these functions no proxy can be spoken to, so a connect with a proxy set has to end
    // as an ordinary failure, with the result 1 and the state closed.
    NETC_Set_ProxyOps(nullptr);
    SockPtr s = make(NETC_SOCK_TCP);
    ProxyInfo proxy = {};
    proxy.usType = NETC_PROXY_HTTP_CONNECT;
    ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_PROXY, &proxy), 0u);
    ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_ADDRESS, "127.0.0.1:1"), 0u);
    EXPECT_EQ(NETC_Socket_Connect(s.get()), 1u);
    EXPECT_EQ(s->uiState, NETC_STATE_CLOSED);
}

TEST(NetcSocketProxy, ConnectWithTimeoutReachesTheProxyAddress) {
    ShortTimeouts fast(300);
    TcpPeer peer(serve_echo);
    struct Case {
        const char *name;
        uint16_t port;
        uint32_t result;
    };
    const std::vector<Case> cases = {
        {"listening proxy", peer.port(), 0},
        {"refused", refused_port(), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder log;
        SockPtr s = make(NETC_SOCK_TCP);
        // The proxy's address is in host byte order, unlike uiGwAddr, which is in network order.
        // Both fields are set directly, since this call works from the proxy's address and needs
        // no gateway address.
        s->stProxy.ullProxyAddr = INADDR_LOOPBACK;  // host order
        s->stProxy.usPort = c.port;
        EXPECT_EQ(NETC_Socket_Connect_Timeout(s.get()), c.result) << log.all();
        if (c.result == 0) {
            // The descriptor has to be in blocking mode when the call returns, because what
            // follows on the connection expects reads that wait.
            EXPECT_EQ(fcntl(s->iFd, F_GETFL) & O_NONBLOCK, 0);
            EXPECT_TRUE(log.contains("[Proxy Connect][finish")) << log.all();
        }
    }
}

TEST(NetcSocketErrors, NeedReconnect) {
    struct Case {
        int32_t err;
        uint32_t result;
    };
    // 1 stands for errors that mean "not finished yet", after which the connect may be tried
    // again. A refusal and a time-out are final and give 0, and so does 0 itself, which is no
    // error.
    const std::vector<Case> cases = {
        {EAGAIN, 1}, {EWOULDBLOCK, 1},  {EINPROGRESS, 1}, {EALREADY, 1},
        {EINTR, 1},  {ECONNREFUSED, 0}, {ETIMEDOUT, 0},   {0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(NETC_Socket_Error_Need_Reconnect(c.err), c.result);
    }
}

TEST(NetcLookup, AddressesAndNames) {
    struct Case {
        const char *name;
        std::string host;
        uint32_t result;
        uint64_t address;
    };
    const std::vector<Case> cases = {
        {"dotted", "198.18.0.7", 0, 0xC6120007},
        {"name", "localhost", 0, 0x7F000001},
        {"name with path", "localhost/portal/x", 0, 0x7F000001},
        {"dotted with path", "127.0.0.1/portal", 0, 0x7F000001},
        {"empty", "", 1, 0},
        {"only a path", "/portal", 1, 0},
        {"control character", "local\rhost", 1, 0},
        {"too long for the look-up", std::string(128, 'a'), 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A mark that no look-up gives. On failure it must still be there, so a caller's earlier
        // address is not overwritten by a failed look-up.
        uint64_t address = 0xDEAD;
        EXPECT_EQ(NETC_GetIpAddressByName(c.host.c_str(), &address), c.result);
        EXPECT_EQ(address, c.result == 0 ? c.address : 0xDEAD);
    }
    uint64_t address = 0;
    EXPECT_EQ(NETC_GetIpAddressByName(nullptr, &address), 1u);
    EXPECT_EQ(NETC_GetIpAddressByName("localhost", nullptr), 1u);
}

}  // namespace
