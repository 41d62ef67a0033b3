// The gateway over real TLS on loopback addresses.
#include "tools/gateway/lib/gateway_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tools/gateway/tests/client_requests.h"
#include "tools/gateway/tests/server_test_kit.h"
#include "tools/gateway/tests/tls_client.h"

namespace pelk::gw {
namespace {

using test::base_config;
using test::Bytes;
using test::first_connect_request;
using test::gm_exchange;
using test::test_gm_pem;
using test::test_pem;
using test::TlsClient;
using test::wait_for_records;

// Each test gets its own gateway and reaches it through real client connections, then compares the
// answer with the request log. config_ keeps the configuration last handed over, so a test can
// change one part of it and pass the whole back to the running gateway.
class GatewayServerTest : public ::testing::Test {
protected:
    // The assertion leaves only this function, not the calling test. GM certificates are passed on
    // request only, so a configuration with a GM-TLS listener needs with_gm set.
    void start(Config config = base_config(), bool with_gm = false) {
        config_ = config;
        gw_ = std::make_unique<Gateway>(config, test_pem(),
                                        with_gm ? std::optional(test_gm_pem()) : std::nullopt);
        std::string error;
        ASSERT_TRUE(gw_->start(error)) << error;
    }

    // Sends one request on a fresh connection and reads the whole answer.
    Bytes exchange(size_t listener, const Bytes &request) {
        TlsClient c;
        // Expectations are used here because a gtest assertion cannot return from a function that
        // has a value to give back. The port comes from the gateway, which knows the one it really
        // bound.
        EXPECT_TRUE(c.connect(gw_->address(listener), gw_->port(listener), test_pem().ca_cert));
        EXPECT_TRUE(c.send(request));
        return c.read_all();
    }

    // count is the number of records since the gateway started, not since the last call. The wait
    // is needed because the client can be done before the gateway's side has logged the
    // connection. The newest record is returned, so a test must look at one before it causes the
    // next.
    RequestRecord last_record(size_t count) {
        auto records = wait_for_records(gw_->log(), count);
        EXPECT_GE(records.size(), count);
        // back() on an empty vector is undefined, so a missing record turns into an empty one and
        // the caller's checks fail normally.
        return records.empty() ? RequestRecord{} : records.back();
    }

    // Replaces the fault list of one listener and leaves the other listeners' faults in force.
    // start() must have run, since it fills config_ and creates the gateway.
    void set_faults(size_t listener, std::vector<Fault> faults) {
        config_.listeners[listener].faults = std::move(faults);
        gw_->set_config(config_);
    }

    Config config_;
    std::unique_ptr<Gateway> gw_;
};

TEST_F(GatewayServerTest, AnswersTheFirstConnect) {
    start();
    Bytes reply = exchange(0, first_connect_request("127.0.0.1"));
    // Asserted because the comparisons below read at fixed offsets, the furthest beyond byte 536
    // of the answer.
    ASSERT_EQ(reply.size(), 16u + 776u);
    // The last four bytes are two numbers with the high byte first: 0x001D is command type 29 and
    // 0x0308 is the body length, 3 * 256 + 8 = 776.
    const uint8_t head[16] = {0xFE, 0xFC, 0xEF, 0xBE, 0xC1, 0x92, 0xA4, 0xD6,
                              0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x1D, 0x03, 0x08};
    EXPECT_EQ(std::memcmp(reply.data(), head, 16), 0);
    const uint8_t *body = reply.data() + 16;
    EXPECT_EQ(body[3], 3);   // authentication type
    EXPECT_EQ(body[11], 1);  // link backup
    // Link 1 is the second listener with its bound port; link 2 is fixed.
    uint16_t port1 = gw_->port(1);
    // The port sits in the last two bytes, high byte first: a bound port of 40000 (0x9C40) would
    // appear as 9C 40. The fixed link ends in 01 BB, which is 443.
    const uint8_t link1[8] = {
        127, 0, 0, 2, 0, 0, static_cast<uint8_t>(port1 >> 8), static_cast<uint8_t>(port1)};
    const uint8_t link2[8] = {198, 18, 0, 9, 0, 0, 0x01, 0xBB};
    EXPECT_EQ(std::memcmp(body + 12, link1, 8), 0);
    EXPECT_EQ(std::memcmp(body + 20, link2, 8), 0);
    // The string comparison also needs a zero byte right after the name, since it reads up to one.
    EXPECT_STREQ(reinterpret_cast<const char *>(body + 520), "Demo Gateway");

    RequestRecord r = last_record(1);
    EXPECT_EQ(r.kind, "first_connect");
    EXPECT_EQ(r.field("domain"), "127.0.0.1");
    EXPECT_EQ(r.field("os"), "IOS64");
    EXPECT_EQ(r.outcome, "body 776");
}

TEST_F(GatewayServerTest, ListenerAnswerOverridesTheDefault) {
    Config c = base_config();
    // Starts from a copy of the shared answer, so that only the two fields changed below differ
    // from it.
    FirstConnectConfig own = c.first_connect;
    own.long_body = false;
    own.auth_type = 1;
    c.listeners[1].first_connect = own;
    start(c);
    EXPECT_EQ(exchange(0, first_connect_request("a")).size(), 16u + 776u);
    Bytes second = exchange(1, first_connect_request("b"));
    // The short body is 520 bytes, so it ends just before offset 520, where the long body carries
    // the gateway's name.
    ASSERT_EQ(second.size(), 16u + 520u);
    EXPECT_EQ(second[16 + 3], 1);
}

TEST_F(GatewayServerTest, FaultsBendTheFirstConnectAnswer) {
    start();
    struct Case {
        const char *name;
        Fault fault;
        // Counts the 16 header bytes too: a body of 600 gives 616, and a truncation to 10 cuts
        // inside the header.
        size_t size;          // whole answer
        size_t first_record;  // bytes of the first read, 0: not checked
        std::string outcome;
    };
    // Ties every fault built here to the first connect request, so a case has to state only what
    // it bends.
    auto fault = [](auto &&setup) {
        Fault f;
        f.on = RequestKind::kFirstConnect;
        setup(f);
        return f;
    };
    const std::vector<Case> cases = {
        {"wrong marks", fault([](Fault &f) { f.wrong_marks = true; }), 792, 0,
         "body 776 wrong_marks"},
        {"header type 28", fault([](Fault &f) { f.cmd_type = 28; }), 792, 0,
         "body 776 cmd_type 28"},
        {"body length 600", fault([](Fault &f) { f.body_length = 600; }), 616, 0, "body 600"},
        {"split records", fault([](Fault &f) {
             // The client should get 8 bytes from its first read, and the pieces must still add up
             // to 792.
             f.split = {8, 300};
         }),
         792, 8, "body 776 split"},
        {"truncated", fault([](Fault &f) { f.truncate = 10; }), 10, 0, "body 776 truncated to 10"},
        {"closed", fault([](Fault &f) { f.action = FaultAction::kClose; }), 0, 0, "closed (fault)"},
        {"fault on another kind",
         [] {
             // A fault meant for logins must leave a first connect alone, so the full answer is
             // expected although the action is close.
             Fault f;
             f.on = RequestKind::kLogin;
             f.action = FaultAction::kClose;
             return f;
         }(),
         792, 0, "body 776"},
    };
    size_t seen = 0;
    for (const Case &c : cases) {
        // Replaces the fault of the previous case, so the cases do not build up on one another.
        set_faults(0, {c.fault});
        TlsClient client;
        ASSERT_TRUE(client.connect("127.0.0.1", gw_->port(0), test_pem().ca_cert)) << c.name;
        ASSERT_TRUE(client.send(first_connect_request("gw"))) << c.name;
        Bytes got;
        // This read must come before read_all, which would join the records and hide where the
        // first one ended.
        if (c.first_record != 0) {
            got = client.read_once();
            EXPECT_EQ(got.size(), c.first_record) << c.name;
        }
        Bytes rest = client.read_all();
        // The first piece and the rest are joined, so the size check covers the whole answer
        // whether or not the first read was made apart.
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got.size(), c.size) << c.name;
        RequestRecord r = last_record(++seen);
        EXPECT_EQ(r.outcome, c.outcome) << c.name;
    }
}

TEST_F(GatewayServerTest, DelayAndSilenceArePerListener) {
    start();
    Fault delay;
    delay.delay_ms = 300;
    set_faults(1, {delay});
    // The clock starts before the connection is opened, so the handshake counts as well and only a
    // lower bound can be checked.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(1, first_connect_request("slow")).size(), 792u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    EXPECT_EQ(exchange(0, first_connect_request("fast")).size(), 792u);

    // Listener 1 keeps its delay while listener 0 falls silent, as set_faults touches one listener
    // at a time.
    Fault silent;
    silent.action = FaultAction::kSilent;
    set_faults(0, {silent});
    TlsClient c;
    ASSERT_TRUE(c.connect("127.0.0.1", gw_->port(0), test_pem().ca_cert));
    ASSERT_TRUE(c.send(first_connect_request("quiet")));
    EXPECT_TRUE(c.quiet_for(300));
    // The slow and the fast exchange left the first two records, so the silent one is the third.
    EXPECT_EQ(last_record(3).outcome, "silent (fault)");
}

TEST_F(GatewayServerTest, LinkProbesAndHandshakeFaults) {
    start();
    {
        // The inner scope closes the client without a request being sent. A finished handshake
        // followed by nothing is what the gateway logs as a link probe.
        TlsClient probe;
        ASSERT_TRUE(probe.connect("127.0.0.2", gw_->port(1), test_pem().ca_cert));
    }
    RequestRecord r = last_record(1);
    EXPECT_EQ(r.kind, "link_probe");
    EXPECT_EQ(r.listener, "127.0.0.2:" + std::to_string(gw_->port(1)));

    // A fault on the handshake acts before the client has a TLS session, so connect itself fails
    // instead of a later read.
    Fault refuse;
    refuse.on = RequestKind::kHandshake;
    refuse.action = FaultAction::kClose;
    set_faults(1, {refuse});
    TlsClient refused;
    EXPECT_FALSE(refused.connect("127.0.0.2", gw_->port(1), test_pem().ca_cert));
    r = last_record(2);
    EXPECT_EQ(r.kind, "handshake");
    EXPECT_EQ(r.outcome, "closed (fault)");

    // Copied from refuse to keep the handshake as its target; with the reply action only the delay
    // remains, and the handshake then succeeds.
    Fault slow = refuse;
    slow.action = FaultAction::kReply;
    slow.delay_ms = 300;
    set_faults(1, {slow});
    auto t0 = std::chrono::steady_clock::now();
    {
        TlsClient late;
        EXPECT_TRUE(late.connect("127.0.0.2", gw_->port(1), test_pem().ca_cert));
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    }
    EXPECT_EQ(last_record(3).kind, "link_probe");

    Fault hang = refuse;
    hang.action = FaultAction::kSilent;
    set_faults(1, {hang});
    TlsClient hung;
    // With false as the last argument, connect must succeed although the gateway never answers the
    // handshake, so the silence can be observed afterwards.
    ASSERT_TRUE(hung.connect("127.0.0.2", gw_->port(1), test_pem().ca_cert, false));
    EXPECT_TRUE(hung.quiet_for(300));
    EXPECT_EQ(last_record(4).outcome, "silent (fault)");
}

TEST_F(GatewayServerTest, MalformedRequestsAreClosedAndLogged) {
    start();
    // Takes the request by value, so each case changes its own copy and good stays usable for the
    // check after every case.
    auto with = [](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    auto text = [](const std::string &s) { return Bytes(s.begin(), s.end()); };
    const Bytes good = first_connect_request("gw");
    HostIdPacket hid;
    hid.kind = kHostIdSubmit;
    struct Case {
        const char *name;
        Bytes request;
        // Needed for the request cut at 100 bytes: the end of the stream tells the gateway that
        // the other 240 of the 340 will not come.
        bool finish;  // end the stream after the request
        std::string reason;
    };
    // Offsets count from the start of the 16-byte header. Byte 13 is the low byte of the command
    // type, and bytes 14 and 15 hold the body length, so 0 and 100 announce 100 where 324 is
    // required. In the login text, position 80 falls inside the name Password, so the insertion
    // yields "Passwor%zd", and z is no hex digit.
    const std::vector<Case> cases = {
        {"garbage", Bytes{0x00, 0x01, 0x02, 0x03, 0x04}, false, "neither a known mark"},
        {"second mark wrong", with(good, 4, 0x00), false, "wrong header marks"},
        {"command type 30", with(good, 13, 30), false, "unknown command type 30"},
        {"first connect length 100", with(with(good, 14, 0), 15, 100), false,
         "first connect length 100 != 324"},
        {"trailer 2", with(good, 16 + 321, 2), false, "trailer 2/0 != 1/0"},
        {"first connect cut short", Bytes(good.begin(), good.begin() + 100), true,
         "first connect request incomplete: 100 < 340"},
        {"host identity kind 9", with(encode_host_id_packet(hid), 13, 9), false,
         "host identity kind 9"},
        {"unknown path", text("GET /etc/passwd HTTP/1.1\r\nHost: gw\r\n\r\n"), false,
         "unknown path GET /etc/passwd"},
        {"oversized", text("GET /" + std::string(9000, 'a')), false, "header block"},
        {"broken escape", text(test::login_get("alice", "x").replace(80, 0, "%z")), false,
         "broken percent escape"},
        {"bad request line", text("GET  HTTP/1.1\r\n\r\n"), false, "bad request line"},
    };
    // Each case makes two connections and so two records: the first case owns 1 and 2, the second
    // 3 and 4.
    size_t seen = 0;
    for (const Case &c : cases) {
        TlsClient client;
        ASSERT_TRUE(client.connect("127.0.0.1", gw_->port(0), test_pem().ca_cert)) << c.name;
        ASSERT_TRUE(client.send(c.request)) << c.name;
        if (c.finish) {
            client.finish();
        }
        EXPECT_TRUE(client.read_all().empty()) << c.name;
        // Has to be read before the good exchange below, whose record would otherwise be the
        // newest.
        RequestRecord r = last_record(++seen);
        EXPECT_EQ(r.outcome, "rejected") << c.name;
        // The expected reason is only a fragment of the logged text, which leaves the rest of the
        // wording free.
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << c.name << ": " << r.reason;
        // The gateway keeps serving.
        EXPECT_EQ(exchange(0, good).size(), 792u) << c.name;
        // Accounts for the record of the good exchange, so that the next case waits for its own
        // and does not pick up this one.
        ++seen;
    }
}

TEST_F(GatewayServerTest, AuthenticationOverTls) {
    start();
    std::string login = test::login_get("alice", "Secret-1");
    Bytes record = exchange(0, Bytes(login.begin(), login.end()));
    ASSERT_EQ(record.size(), 1024u);
    // Asserted sizes guard the fixed offsets read from here on.
    EXPECT_EQ(record[0], 0xF0);
    EXPECT_EQ(record[4 + 43], 5);  // UserID

    HostIdPacket hid;
    hid.kind = kHostIdSubmit;
    hid.host_name = "phone";
    Bytes answer = exchange(0, encode_host_id_packet(hid));
    ASSERT_EQ(answer.size(), 52u);
    // Joins two bytes with the high one first, so 203 arrives as 00 CB.
    EXPECT_EQ((answer[12] << 8) | answer[13], 203);
    EXPECT_EQ(last_record(2).field("host_name"), "phone");

    // A refused login is a normal answer, not a dropped connection.
    std::string wrong = test::login_get("alice", "nope");
    Bytes refused = exchange(0, Bytes(wrong.begin(), wrong.end()));
    ASSERT_EQ(refused.size(), 1024u);
    // The result is negative and only one byte of it is compared: -13 as an unsigned byte is 243
    // (0xF3).
    EXPECT_EQ(refused[4 + 3], static_cast<uint8_t>(-13));
    RequestRecord r = last_record(3);
    // The log must show that a password was sent without showing it, even for a refused login.
    EXPECT_EQ(r.field("Password"), "<hidden>");
    EXPECT_EQ(r.field("account"), "wrong password");
}

TEST_F(GatewayServerTest, ServesManyClientsAtOnce) {
    start();
    constexpr int kClients = 8;
    std::vector<std::thread> threads;
    // Atomic because the client threads add to it at the same time. A client that fails at any
    // step just leaves the count short, and the check after the joins reports it.
    std::atomic<int> answered{0};
    for (int i = 0; i < kClients; ++i) {
        // i is copied because the loop goes on changing it while the thread runs. The other
        // variables are taken by reference, which holds because all threads are joined before the
        // test ends.
        threads.emplace_back([&, i] {
            TlsClient c;
            // Odd clients use the second listener and even ones the first, so eight clients make
            // four on each.
            if (c.connect(i % 2 ? "127.0.0.2" : "127.0.0.1", gw_->port(i % 2),
                          test_pem().ca_cert) &&
                c.send(first_connect_request("gw")) && c.read_all().size() == 792u) {
                ++answered;
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(answered.load(), kClients);
    // Checks the gateway's side as well: one record per client, none lost when connections finish
    // together.
    EXPECT_EQ(wait_for_records(gw_->log(), kClients).size(), static_cast<size_t>(kClients));
}

TEST_F(GatewayServerTest, StopEndsOpenConnections) {
    start();
    Fault silent;
    silent.action = FaultAction::kSilent;
    set_faults(0, {silent});
    TlsClient held;
    ASSERT_TRUE(held.connect("127.0.0.1", gw_->port(0), test_pem().ca_cert));
    ASSERT_TRUE(held.send(first_connect_request("gw")));
    // The record itself is not needed. The wait makes sure the request has reached the silent
    // fault before stop() is called.
    last_record(1);
    TlsClient idle;
    // Connected without a finished handshake, so stop() has to deal with a connection in that
    // state as well as with the held one.
    ASSERT_TRUE(idle.connect("127.0.0.1", gw_->port(0), test_pem().ca_cert, false));
    gw_->stop();
    // read_all returns only at the end of the stream, so getting here shows that stop() ended the
    // connection, and the empty result shows that no answer slipped out.
    EXPECT_TRUE(held.read_all().empty());
}

TEST_F(GatewayServerTest, ConnectionsBeyondTheLimitAreClosed) {
    Config c = base_config();
    c.max_connections = 2;
    Fault silent;
    // A silent fault leaves the connection open without an answer, which keeps its slot taken for
    // as long as the client lives.
    silent.action = FaultAction::kSilent;
    c.listeners[0].faults = {silent};
    start(c);
    std::vector<std::unique_ptr<TlsClient>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<TlsClient>());
        ASSERT_TRUE(held.back()->connect("127.0.0.1", gw_->port(0), test_pem().ca_cert));
        ASSERT_TRUE(held.back()->send(first_connect_request("gw")));
        // Waiting for the record after each client makes certain that both slots are in use before
        // the third client tries.
        last_record(static_cast<size_t>(i) + 1);
    }
    TlsClient extra;
    EXPECT_FALSE(extra.connect("127.0.0.1", gw_->port(0), test_pem().ca_cert));
    RequestRecord r = last_record(3);
    EXPECT_EQ(r.kind, "connection");
    EXPECT_EQ(r.reason, "2 connections open already");

    // Once a held connection ends, the gateway serves again.
    held.clear();
    config_.listeners[0].faults.clear();
    gw_->set_config(config_);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Bytes reply;
    // The gateway frees a slot only once it notices that the client has gone, so early attempts
    // may still be refused. The loop retries for up to ten seconds and ends at the first answer.
    while (reply.empty() && std::chrono::steady_clock::now() < until) {
        TlsClient again;
        if (again.connect("127.0.0.1", gw_->port(0), test_pem().ca_cert) &&
            again.send(first_connect_request("gw"))) {
            reply = again.read_all();
        }
    }
    EXPECT_EQ(reply.size(), 792u);
}

TEST_F(GatewayServerTest, RefusesAnAddressInUse) {
    start();
    Config c = base_config();
    c.listeners.resize(1);
    // Asks for the port that the running gateway really bound, with a single listener left, so the
    // clash is certain to be on that address.
    c.listeners[0].port = gw_->port(0);
    Gateway second(c, test_pem());
    std::string error;
    EXPECT_FALSE(second.start(error));
    EXPECT_NE(error.find("cannot listen on 127.0.0.1"), std::string::npos) << error;
}

TEST_F(GatewayServerTest, OpensslSClientCompletesAHandshake) {
    // The command is optional on a test machine, so its absence skips the test and does not fail
    // it.
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "openssl command not installed";
    }
    start();
    // A writable array, since mkstemp replaces the six X characters in place with the name it
    // chose.
    char ca_path[] = "/tmp/pelk-gw-ca-XXXXXX";
    int fd = mkstemp(ca_path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, test_pem().ca_cert.data(), test_pem().ca_cert.size()),
              static_cast<ssize_t>(test_pem().ca_cert.size()));
    close(fd);
    struct Case {
        const char *name;
        std::string args;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"library defaults", "", "Verify return code: 0 (ok)"},
        {"TLS 1.2 AES256-SHA", "-tls1_2 -cipher AES256-SHA", "Cipher    : AES256-SHA"},
        {"TLS 1.2 AES128-SHA", "-tls1_2 -cipher AES128-SHA", "Cipher    : AES128-SHA"},
        {"second listener", "", "Verify return code: 0 (ok)"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        // Picks the second listener by position, so the "second listener" case must stay fourth in
        // the table.
        size_t listener = i == 3 ? 1 : 0;
        // Empty standard input makes s_client quit after the handshake, and -verify_return_error
        // turns a certificate problem into a failed one. Error output is merged in, so the checks
        // and failure messages see everything.
        std::string cmd = "openssl s_client -connect " + gw_->address(listener) + ":" +
                          std::to_string(gw_->port(listener)) + " -servername gateway.test " +
                          "-CAfile " + ca_path + " -verify_return_error " + c.args +
                          " </dev/null 2>&1";
        std::FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        size_t n;
        // Reads to the end of the output before pclose, as a child blocked on a full pipe would
        // never exit.
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
            out.append(buf, n);
        }
        EXPECT_EQ(pclose(p), 0) << c.name << "\n" << out;
        EXPECT_NE(out.find(c.expect), std::string::npos) << c.name << "\n" << out;
    }
    unlink(ca_path);
    // Each run finishes a handshake and sends no request, so there is one link probe for each
    // case.
    EXPECT_EQ(last_record(cases.size()).kind, "link_probe");
}

TEST_F(GatewayServerTest, GmTlsListenerServesTheSameRequests) {
    Config c = base_config();
    // Appended after the base listeners, so it has index 2 and the indexes of the TLS listeners do
    // not change.
    ListenerConfig gm;
    gm.address = "127.0.0.3";
    gm.protocol = Protocol::kGmTls;
    c.listeners.push_back(gm);
    start(c, true);
    EXPECT_STREQ(gw_->protocol(2), "gmtls");
    EXPECT_STREQ(gw_->protocol(0), "tls");

    auto reply =
        gm_exchange(gw_->port(2), first_connect_request("127.0.0.3"), test_gm_pem().ca_cert);
    // An exchange that fails gives an empty optional, so this is asserted before the reply is
    // dereferenced.
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 16u + 776u);
    EXPECT_EQ((*reply)[13], 29);
    EXPECT_EQ(last_record(1).listener, "127.0.0.3:" + std::to_string(gw_->port(2)));

    std::string login = test::login_get("alice", "Secret-1");
    auto record =
        gm_exchange(gw_->port(2), Bytes(login.begin(), login.end()), test_gm_pem().ca_cert);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->size(), 1024u);

    // A client that trusts another CA fails the handshake; the gateway logs it.
    EXPECT_FALSE(gm_exchange(gw_->port(2), first_connect_request("x"), test_pem().ca_cert));
    // Two answered exchanges came before, which makes the failed handshake the third record.
    RequestRecord r = last_record(3);
    EXPECT_EQ(r.kind, "handshake");
    EXPECT_EQ(r.outcome, "failed");
}

// Both listeners end a connection in order: after the answer, and after a
// refused request, the client reads close_notify, not a bare end of stream.
TEST_F(GatewayServerTest, ConnectionsEndWithCloseNotify) {
    start(test::config_with_gm(), true);
    struct Case {
        const char *name;
        Bytes request;
        size_t answer;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"answered", first_connect_request("gw"), 792u, "body 776"},
        {"refused", Bytes{0x00, 0x01, 0x02, 0x03}, 0u, "rejected"},
    };
    // Each case runs once over TLS and once over GM-TLS, so it adds two records, in that order.
    size_t seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TlsClient tls;
        ASSERT_TRUE(tls.connect("127.0.0.1", gw_->port(0), test_pem().ca_cert));
        ASSERT_TRUE(tls.send(c.request));
        EXPECT_EQ(tls.read_all().size(), c.answer);
        // OpenSSL gives this code only when the peer sent close_notify; a connection that was
        // simply cut gives a different one. It is meaningful only after read_all has reached the
        // end.
        EXPECT_EQ(tls.end_error(), SSL_ERROR_ZERO_RETURN);
        EXPECT_EQ(last_record(++seen).outcome, c.outcome);

        test::GmClient gm;
        ASSERT_TRUE(gm.connect(gw_->port(2), test_gm_pem().ca_cert));
        ASSERT_TRUE(gm.send(c.request));
        EXPECT_EQ(gm.read_all().size(), c.answer);
        EXPECT_EQ(gm.end_error(), gmtls::kErrorZeroReturn);
        // Checks the alert itself as well as the error code, then that the client's side of the
        // connection has reached its closed state.
        EXPECT_EQ(gm.connection().alert_received(), gmtls::kCloseNotify);
        EXPECT_EQ(gm.connection().state(), gmtls::State::kClosed);
        RequestRecord r = last_record(++seen);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.listener, "127.0.0.3:" + std::to_string(gw_->port(2)));
    }
}

TEST_F(GatewayServerTest, GmTlsListenerNeedsGmCertificates) {
    Config c = base_config();
    c.listeners[1].protocol = Protocol::kGmTls;
    // Built directly, not through start(), because that helper asserts that the gateway comes up.
    // Only the TLS certificates are given, while listener 1 now asks for GM-TLS.
    Gateway gw(c, test_pem());
    std::string error;
    EXPECT_FALSE(gw.start(error));
    // The full text is compared, so rewording this message means changing the test as well.
    EXPECT_EQ(error, "a GM-TLS listener needs GM certificates");
}

}  // namespace
}  // namespace pelk::gw
