/*
 * Checks the login service without sockets: a request is built as text, parsed, classified and
 * handled in process, and the reply bytes are compared with fixed offsets or whole HTTP texts.
 * Most scenarios are tables of cases run in a loop over one service, so sessions and changed
 * passwords carry over from case to case unless the configuration is set again. A session id is
 * first taken out of a login reply, from the binary record or from the cookie, and then sent back
 * in a logout, password change or SMS request.
 */
#include "tools/gateway/lib/auth_service.h"

#include <gtest/gtest.h>

#include "tools/gateway/tests/client_requests.h"

namespace pelk::gw {
namespace {

namespace t = pelk::gw::test;
using Bytes = std::vector<uint8_t>;

// Reads four bytes, highest first, so F3 in the last place and FF before it give 0xFFFFFFF3. Each
// of the upper bytes is widened before its shift, since shifting a promoted int by 24 could reach
// the sign bit. There is no bounds check: at + 3 has to lie inside b.
uint32_t be32(const Bytes &b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}
// The two bytes promote to int, so the shift by 8 cannot overflow; 00 1E gives 30. As in be32, the
// caller answers for the range.
uint16_t be16(const Bytes &b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// Image offsets of the binary record start after its 4-byte mark.
constexpr size_t kImg = 4;

std::string text_of(const Bytes &b) {
    return std::string(b.begin(), b.end());
}

// Reads up to the first zero byte from offset 88 (4 + 84), so the reply must be longer than that
// and hold a terminator. A record without a session has a zero byte there and gives an empty
// string.
std::string record_session(const Bytes &b) {
    return std::string(reinterpret_cast<const char *>(&b[kImg + 84]));
}

// Returns an empty string when the reply sets no session cookie, as after a failed form login.
std::string cookie_session(const std::string &text) {
    size_t at = text.find("JRV_SessionID=");
    if (at == std::string::npos) {
        return {};
    }
    // 14 is the length of "JRV_SessionID=". Without a closing semicolon find gives npos, and
    // substr then simply runs to the end of the text.
    at += 14;
    return text.substr(at, text.find(';', at) - at);
}

// Sets just the three values each account needs; the others keep the defaults of AccountConfig,
// and make_config overrides them where a case depends on them.
AccountConfig account(const std::string &user, const std::string &password, uint32_t user_id) {
    AccountConfig a;
    a.user = user;
    a.password = password;
    a.user_id = user_id;
    return a;
}

// GoogleTest builds a new fixture for each TEST_F, so no session or password change passes from
// one test to another. Within a test the cases share auth_.
class AuthServiceTest : public ::testing::Test {
protected:
    AuthServiceTest() : auth_(make_config()) {}

    // The order of the accounts matters: tests reach alice as accounts[0] and bob as accounts[1]
    // to alter them. Each call returns a separate Config, so such changes stay in the caller's
    // copy until set_config.
    static Config make_config() {
        Config c;
        AccountConfig alice = account("alice", "Secret-1", 5);
        alice.vtid = 3;
        alice.pw_alarm_notice = 7;
        alice.pw_alarm_time = 30;
        alice.sms_code = "123456";
        // In order: minimum length, maximum length, complexity and difference from the user name,
        // as the error body of a password change lists them.
        alice.policy = {8, 32, 1, 1};
        c.accounts.push_back(alice);
        AccountConfig bob = account("bob", "pw", 6);
        // A result of -11 still opens a session, which bob needs in order to change his password.
        bob.result = -11;
        c.accounts.push_back(bob);
        AccountConfig carol = account("carol", "pw", 7);
        // The refusal travels in its own flag: carol's result word stays 0, so a reader of the
        // result alone would take the login as accepted.
        carol.refused = true;
        c.accounts.push_back(carol);
        AccountConfig dave = account("dave", "pw", 8);
        dave.host_id_required = true;
        c.accounts.push_back(dave);
        AccountConfig erin = account("erin", "pw", 9);
        erin.result = -3;
        c.accounts.push_back(erin);
        // Holds the characters that URL and form encoding treat specially, a line break, spaces
        // and multi-byte UTF-8, so a mistake in escaping or decoding changes the name or the
        // password and the login fails.
        AccountConfig odd = account("a b\r\n&%#=+\xE4\xBD\xA0", "P@ss w0rd&%#=\r\n\xC3\xA9", 10);
        c.accounts.push_back(odd);
        c.sub_paths = {"/vt1"};
        // The codes are given out one after another, and the last one repeats once the list is
        // used up.
        c.host_identity.answers = {204, 203, 205};
        return c;
    }

    // An empty kind means the request was not recognised. A kind without a reply means it was
    // recognised but refused, with the cause in record.reason.
    struct Outcome {
        std::optional<RequestKind> kind;
        std::optional<Reply> reply;
        RequestRecord record;
    };

    // Takes one request through parsing, classification and handling, the way to the service for
    // everything here but host identity packets. A null fault asks for the normal reply.
    Outcome run(const std::string &text, const Fault *fault = nullptr) {
        Outcome o;
        HttpRequest req;
        size_t consumed = 0;
        std::string error;
        // The span only views text, so the string has to outlive the parsing; a temporary passed
        // by the caller lives until run returns.
        auto data =
            std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()), text.size());
        // ADD_FAILURE is used because the ASSERT macros return without a value and cannot stand in
        // a function that returns an Outcome. The caller then sees an empty kind and reply.
        if (parse_http_request(data, req, consumed, error) != HttpParse::kComplete) {
            ADD_FAILURE() << "request did not parse: " << error;
            return o;
        }
        // The same record goes through classify and handle_http, so the caller finds what both
        // steps noted in one place.
        o.kind = auth_.classify(req, o.record);
        if (o.kind) {
            o.reply = auth_.handle_http(*o.kind, req, fault, o.record);
        }
        return o;
    }

    AuthService auth_;
};

// Ties each kind of account to the words of the 1024-byte record. A wrong password and an unknown
// user must look the same: result -13, user id 0 and no session.
TEST_F(AuthServiceTest, BinaryLoginAnswersEachAccount) {
    struct Case {
        const char *name;
        std::string user, password;
        int32_t result;
        uint32_t user_id;
        uint16_t refused;
        uint32_t host_id;
        // Whether a session id is expected. It does not follow from the result word: erin fails
        // with -3 and still gets one.
        bool session;
    };
    const std::vector<Case> cases = {
        {"accepted", "alice", "Secret-1", 0, 5, 0, 0, true},
        {"wrong password", "alice", "secret-1", -13, 0, 0, 0, false},
        {"unknown user", "mallory", "x", -13, 0, 0, 0, false},
        {"first login", "bob", "pw", -11, 6, 0, 0, true},
        {"refusal flag", "carol", "pw", 0, 7, 1, 0, true},
        {"host identity required", "dave", "pw", 0, 8, 0, 1, true},
        {"user limit", "erin", "pw", -3, 9, 0, 0, true},
    };
    for (const Case &c : cases) {
        Outcome o = run(t::login_get(c.user, c.password));
        ASSERT_EQ(o.kind, RequestKind::kLogin) << c.name;
        ASSERT_TRUE(o.reply) << c.name << ": " << o.record.reason;
        const Bytes &b = o.reply->bytes;
        // The size is asserted before the offsets are read, because be32, be16 and record_session
        // do not check their range.
        ASSERT_EQ(b.size(), 1024u) << c.name;
        EXPECT_EQ(be32(b, 0), 0xF0F0F0F0u) << c.name;
        // The result is a signed word in two's complement: -13 arrives as 0xFFFFFFF3 and only
        // compares equal after the cast.
        EXPECT_EQ(static_cast<int32_t>(be32(b, kImg + 0)), c.result) << c.name;
        EXPECT_EQ(be32(b, kImg + 24), c.host_id) << c.name;
        EXPECT_EQ(be32(b, kImg + 40), c.user_id) << c.name;
        EXPECT_EQ(be16(b, kImg + 50), c.refused) << c.name;
        EXPECT_EQ(!record_session(b).empty(), c.session) << c.name;
        EXPECT_EQ(o.record.field("UserName"), c.user) << c.name;
    }
    // The loop checks what differs between accounts; these are values only alice has configured,
    // each read back from its own offset.
    Outcome alice = run(t::login_get("alice", "Secret-1"));
    EXPECT_EQ(be32(alice.reply->bytes, kImg + 4), 3u);   // VTID
    EXPECT_EQ(be16(alice.reply->bytes, kImg + 44), 7u);  // PwAlarmNotice
    EXPECT_EQ(be16(alice.reply->bytes, kImg + 46), 30u);
    EXPECT_EQ(be32(alice.reply->bytes, kImg + 52), 8u);  // policy as received
}

TEST_F(AuthServiceTest, CredentialsArriveUnchangedAfterDecoding) {
    const std::string user = "a b\r\n&%#=+\xE4\xBD\xA0";
    const std::string password = "P@ss w0rd&%#=\r\n\xC3\xA9";
    // The GET form carries the credentials in the query and the POST form in the body, so both
    // decoding paths are covered.
    for (const std::string &text : {t::login_get(user, password), t::login_post(user, password)}) {
        Outcome o = run(text);
        ASSERT_TRUE(o.reply) << o.record.reason;
        EXPECT_EQ(o.record.field("UserName"), user);
        // Shows that the decoded password matched too, not just the name that is compared above.
        EXPECT_EQ(o.record.field("account"), "ok");
        // The record keeps the value for the gateway only; log lines hide it.
        RequestLog log;
        // A new log for each request keeps the entry at index 0; at would throw if add had stored
        // nothing.
        log.add(o.record);
        RequestRecord logged = log.snapshot().at(0);
        EXPECT_EQ(logged.field("Password"), "<hidden>");
        // The search uses only the start of the password, since these four characters need no
        // escaping in JSON, while the line break further on would be written differently there.
        EXPECT_EQ(logged.line().find("P@ss"), std::string::npos);
        EXPECT_EQ(logged.json().find("P@ss"), std::string::npos);
    }
}

// Compares the whole reply text, so header order, line ends and Content-Length are fixed along
// with the target page.
TEST_F(AuthServiceTest, FormLoginRedirects) {
    struct Case {
        const char *name;
        // The flags are given by position: secure cookie, Location header, RandomID in the target,
        // script in the body. The first case shows that the defaults act like {true, true, true,
        // false}.
        FormReplyConfig form;
        std::string password;
        std::string expected;  // "<sid>" stands for the session id
    };
    const std::string tail = "Content-Length: 0\r\nConnection: close\r\n\r\n";
    const std::vector<Case> cases = {
        {"accepted",
         {},
         "Secret-1",
         "HTTP/1.1 302 Found\r\nLocation: /index.html?UserID=5&RandomID=77\r\n"
         "Set-Cookie: JRV_SessionID=<sid>; secure; path=/\r\n" +
             tail},
        {"cookie without secure",
         {false, true, true, false},
         "Secret-1",
         "HTTP/1.1 302 Found\r\nLocation: /index.html?UserID=5&RandomID=77\r\n"
         "Set-Cookie: JRV_SessionID=<sid>; path=/\r\n" +
             tail},
        {"location without RandomID",
         {true, true, false, false},
         "Secret-1",
         "HTTP/1.1 302 Found\r\nLocation: /index.html?UserID=5\r\n"
         "Set-Cookie: JRV_SessionID=<sid>; secure; path=/\r\n" +
             tail},
        {"script location only",
         {true, false, true, true},
         "Secret-1",
         "HTTP/1.1 302 Found\r\nSet-Cookie: JRV_SessionID=<sid>; secure; path=/\r\n"
         "Content-Length: 70\r\nConnection: close\r\n\r\n"
         "<script>top.location.href=\"/index.html?UserID=5&RandomID=77\";</script>"},
        {"wrong password", {}, "nope", "HTTP/1.1 302 Found\r\nLocation: /relogin.html\r\n" + tail},
    };
    for (const Case &c : cases) {
        Config cfg = make_config();
        // Only alice's form settings differ between cases; starting from a fresh configuration
        // keeps one case's flags out of the next.
        cfg.accounts[0].form = c.form;
        auth_.set_config(cfg);
        Outcome o = run(t::login_post("alice", c.password));
        ASSERT_TRUE(o.reply) << c.name << ": " << o.record.reason;
        std::string text = text_of(o.reply->bytes);
        std::string expected = c.expected;
        // The session id differs from login to login, so it is read from the reply and put in
        // place of the five characters of "<sid>". The length check matters because an empty id
        // would otherwise also match itself.
        size_t at = expected.find("<sid>");
        if (at != std::string::npos) {
            std::string sid = cookie_session(text);
            EXPECT_EQ(sid.size(), 32u) << c.name;
            expected.replace(at, 5, sid);
        }
        EXPECT_EQ(text, expected) << c.name;
        EXPECT_LE(text.size(), 1023u) << c.name;
    }
    // Erin's password is right, but her result of -3 sends the form client back to the login page,
    // whereas the binary login gives her a session.
    Outcome refused = run(t::login_post("erin", "pw"));
    EXPECT_EQ(text_of(refused.reply->bytes).find("/relogin.html") != std::string::npos, true);
}

TEST_F(AuthServiceTest, PathsBelowSubPathsAndUnknownPaths) {
    struct Case {
        const char *name;
        std::string text;
        std::optional<RequestKind> kind;
        std::string sub_path;
    };
    // Path and method decide together: the login page counts only by GET and logout is not
    // recognised by POST. The configured prefix /vt1 is accepted and recorded, while /vt2 leaves
    // the path unknown.
    const std::vector<Case> cases = {
        {"login GET below /vt1", t::login_get("alice", "Secret-1", "/vt1"), RequestKind::kLogin,
         "/vt1"},
        {"login POST below /vt1", t::login_post("alice", "Secret-1", "/vt1"), RequestKind::kLogin,
         "/vt1"},
        {"unknown sub path", t::login_get("alice", "Secret-1", "/vt2"), std::nullopt, ""},
        {"unknown page", "GET /index.html HTTP/1.1\r\n\r\n", std::nullopt, ""},
        {"login page by POST",
         "POST /netextension/netextensionlogin.html HTTP/1.1\r\n"
         "Content-Length: 0\r\n\r\n",
         std::nullopt, ""},
        {"logout by POST", "POST /logout.html HTTP/1.1\r\nContent-Length: 0\r\n\r\n", std::nullopt,
         ""},
    };
    for (const Case &c : cases) {
        Outcome o = run(c.text);
        EXPECT_EQ(o.kind, c.kind) << c.name;
        EXPECT_EQ(o.record.field("sub_path"), c.sub_path) << c.name;
    }
}

TEST_F(AuthServiceTest, MalformedRequestsGetNoAnswer) {
    struct Case {
        const char *name;
        std::string text;
    };
    // Each request is complete HTTP, or run would report a parse failure: "OldPassword=x&" is
    // exactly the 14 bytes announced. The faults lie one level higher, such as "%ic", where i is
    // not a hex digit.
    const std::vector<Case> cases = {
        {"login without password",
         "GET /netextension/netextensionlogin.html?UserName=alice& HTTP/1.1\r\n\r\n"},
        {"broken escape",
         "GET /netextension/netextensionlogin.html?UserName=al%ice&Password=x "
         "HTTP/1.1\r\n\r\n"},
        {"SMS without code", "GET /checkrdsverificationcode.html?VTID=0& HTTP/1.1\r\n\r\n"},
        {"password change without new password",
         "POST /modifypw.html HTTP/1.1\r\nContent-Length: 14\r\n\r\nOldPassword=x&"},
    };
    for (const Case &c : cases) {
        Outcome o = run(c.text);
        // The kind must be set, which shows that the refusal comes from handling the request and
        // not from an unknown path.
        ASSERT_TRUE(o.kind) << c.name;
        EXPECT_FALSE(o.reply) << c.name;
        EXPECT_FALSE(o.record.reason.empty()) << c.name;
    }
}

TEST_F(AuthServiceTest, LogoutEndsTheSession) {
    struct Case {
        const char *name;
        bool form;
    };
    for (const Case &c :
         std::vector<Case>{{"after binary login", false}, {"after form login", true}}) {
        Outcome login =
            run(c.form ? t::login_post("alice", "Secret-1") : t::login_get("alice", "Secret-1"));
        std::string sid = c.form ? cookie_session(text_of(login.reply->bytes))
                                 : record_session(login.reply->bytes);
        // A form login belongs to RandomID 77, as its redirect shows; a session from the binary
        // login is used with 0.
        uint32_t random_id = c.form ? 77 : 0;
        // Counted after the login, so the logout must lower it by exactly one, whatever sessions
        // were there before.
        size_t before = auth_.session_count();
        Outcome o = run(t::logout(3, 5, random_id, sid));
        ASSERT_EQ(o.kind, RequestKind::kLogout) << c.name;
        ASSERT_TRUE(o.reply) << c.name;
        EXPECT_EQ(text_of(o.reply->bytes),
                  "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n"
                  "Connection: close\r\n\r\n")
            << c.name;
        EXPECT_EQ(o.record.field("session"), "ended") << c.name;
        EXPECT_EQ(auth_.session_count(), before - 1) << c.name;
        // Sending the same logout again proves that the id was really dropped and not merely
        // reported as ended.
        Outcome again = run(t::logout(3, 5, random_id, sid));
        EXPECT_EQ(again.record.field("session"), "unknown") << c.name;
    }
}

// One login per account: a login the client goes on with ends the earlier
// logins of its account (their cookies are unknown from then on) and tells
// the listener the account's UserID; a login of another account, a wrong
// password, a refused login or one with a failing result word ends none.
TEST_F(AuthServiceTest, ANewLoginOfAnAccountEndsItsEarlierOnes) {
    struct Case {
        const char *name;
        std::string first_user;
        std::string second_user, second_password;
        bool second_form;
        std::optional<uint32_t> ended;  // the UserID heard, when the first login ended
    };
    const std::vector<Case> cases = {
        {"the same account again", "alice", "alice", "Secret-1", false, 5},
        {"the same account by the form", "alice", "alice", "Secret-1", true, 5},
        {"a login that asks for a new password", "bob", "bob", "pw", false, 6},
        {"another account", "alice", "dave", "pw", false, std::nullopt},
        {"a wrong password", "alice", "alice", "secret-1", false, std::nullopt},
        {"a refused login", "carol", "carol", "pw", false, std::nullopt},
        {"a failing result word", "erin", "erin", "pw", false, std::nullopt},
    };
    std::vector<uint32_t> heard;
    // The listener fills heard by reference, so heard must live through the logins below. It is
    // read right after run returns, which requires the service to call the listener during the
    // login itself.
    auth_.set_login_listener([&](uint32_t user_id) { heard.push_back(user_id); });
    for (const Case &c : cases) {
        const std::string first_password = c.first_user == "alice" ? "Secret-1" : "pw";
        Outcome first = run(t::login_get(c.first_user, first_password));
        ASSERT_TRUE(first.reply) << c.name;
        const std::string sid = record_session(first.reply->bytes);
        ASSERT_FALSE(sid.empty()) << c.name;
        // The first login may itself end a session left by the case before: alice's login in the
        // second case ends the one that stayed from the first. Clearing here leaves only what the
        // second login causes.
        heard.clear();
        Outcome second = run(c.second_form ? t::login_post(c.second_user, c.second_password)
                                           : t::login_get(c.second_user, c.second_password));
        ASSERT_TRUE(second.reply) << c.name;
        // Comparing whole vectors also catches a listener called twice or with another UserID.
        EXPECT_EQ(heard, c.ended ? std::vector<uint32_t>{*c.ended} : std::vector<uint32_t>{})
            << c.name;
        if (c.ended) {
            EXPECT_EQ(second.record.field("earlier_logins_ended"), "1") << c.name;
        }
        // The numbers are all 0 and match no account, yet the session is found, so the session id
        // alone decides. "unknown" shows that the second login had already ended it.
        Outcome logout = run(t::logout(0, 0, 0, sid));
        EXPECT_EQ(logout.record.field("session"), c.ended ? "unknown" : "ended") << c.name;
    }
}

TEST_F(AuthServiceTest, PasswordChangeAppliesThePolicy) {
    struct Case {
        const char *name;
        std::string old_pw, new_pw, renew_pw;
        int code;  // -1: accepted
    };
    // Each case is built around one rule, and "same as user" also shows their order: alice has 5
    // characters, below the minimum of 8, yet code 5 is reported and not the length code 1.
    const std::vector<Case> cases = {
        {"old password wrong", "secret-1", "NewPass-1", "NewPass-1", 8},
        {"repeat differs", "Secret-1", "NewPass-1", "NewPass-2", 9},
        {"same as old", "Secret-1", "Secret-1", "Secret-1", 4},
        {"same as user", "Secret-1", "alice", "alice", 5},
        {"too short", "Secret-1", "Ab-1", "Ab-1", 1},
        {"too long", "Secret-1", "Ab" + std::string(40, 'x'), "Ab" + std::string(40, 'x'), 1},
        {"no case mix", "Secret-1", "newpass-1", "newpass-1", 6},
        {"accepted with & and %", "Secret-1", "New&Pass%1", "New&Pass%1", -1},
    };
    // Runs the table once with a form session (RandomID 77) and once with a binary one (0), as
    // both must be able to change the password.
    for (bool numeric_session : {true, false}) {
        for (const Case &c : cases) {
            // The accepted case changes alice's password, so without this reset the first login of
            // the second round would fail.
            auth_.set_config(make_config());
            Outcome login = run(numeric_session ? t::login_post("alice", "Secret-1")
                                                : t::login_get("alice", "Secret-1"));
            std::string sid = numeric_session ? cookie_session(text_of(login.reply->bytes))
                                              : record_session(login.reply->bytes);
            Outcome o = run(t::modify_password(5, numeric_session ? 77 : 0, sid, c.old_pw, c.new_pw,
                                               c.renew_pw));
            ASSERT_TRUE(o.reply) << c.name << ": " << o.record.reason;
            std::string text = text_of(o.reply->bytes);
            std::string body = text.substr(text.find("\r\n\r\n") + 4);
            if (c.code < 0) {
                EXPECT_EQ(body, "ulResult=OK&UserID=5&") << c.name;
                // The OK body alone does not prove a change; the login with the new password shows
                // that it took effect.
                Outcome relogin = run(t::login_get("alice", c.new_pw));
                EXPECT_EQ(be32(relogin.reply->bytes, kImg), 0u) << c.name;
            } else {
                // A refusal also carries the policy of the account, here 8, 32, 1 and 1 from
                // make_config.
                EXPECT_EQ(body, "ulResult=ERR&ulErrorCode=" + std::to_string(c.code) +
                                    "&UserID=5&minlen=8&maxlen=32&complexity=1&namediff=1&")
                    << c.name;
            }
            EXPECT_EQ(o.record.field("NewPassword"), c.new_pw) << c.name;
        }
    }
    // An unknown session id gets a 403 and no error code. rfind with position 0 returns 0 only if
    // the text starts with the status line.
    Outcome stranger = run(t::modify_password(5, 77, "0123", "a", "b", "b"));
    EXPECT_EQ(text_of(stranger.reply->bytes).rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
}

// An account whose login asks for a new password (first login -11, expired
// or weak -12) logs in as usual once it has changed it; a refused change
// leaves it asking.
TEST_F(AuthServiceTest, APasswordChangeEndsTheAskForANewOne) {
    struct Case {
        const char *name;
        int32_t result;
        std::string new_pw;
        int32_t after;
    };
    // Only -11 and -12 are requests for a new password and turn into 0. The limit result -3 stays,
    // although the password change itself is accepted.
    const std::vector<Case> cases = {
        {"first login, changed", -11, "NewPass-1", 0},
        {"expired password, changed", -12, "NewPass-1", 0},
        {"first login, same password refused", -11, "pw", -11},
        {"user limit, changed", -3, "NewPass-1", -3},
    };
    for (const Case &c : cases) {
        Config cfg = make_config();
        cfg.accounts[1].result = c.result;
        auth_.set_config(cfg);
        Outcome login = run(t::login_get("bob", "pw"));
        ASSERT_TRUE(login.reply) << c.name;
        const std::string sid = record_session(login.reply->bytes);
        ASSERT_FALSE(sid.empty()) << c.name;
        Outcome change = run(t::modify_password(6, 0, sid, "pw", c.new_pw, c.new_pw));
        ASSERT_TRUE(change.reply) << c.name;
        // Using new_pw fits the refused case as well, because there it equals the old password
        // "pw".
        Outcome relogin = run(t::login_get("bob", c.new_pw));
        ASSERT_TRUE(relogin.reply) << c.name;
        EXPECT_EQ(static_cast<int32_t>(be32(relogin.reply->bytes, kImg)), c.after) << c.name;
    }
}

TEST_F(AuthServiceTest, ForcedPasswordChangeCode) {
    // The request itself would be accepted, so the code can only come from modify_result. The "&"
    // in the search keeps 7 from matching a longer number such as 70.
    for (uint32_t code : {7u, 10u, 11u, 12u, 13u, 14u}) {
        Config cfg = make_config();
        cfg.accounts[0].modify_result = code;
        auth_.set_config(cfg);
        Outcome login = run(t::login_post("alice", "Secret-1"));
        std::string sid = cookie_session(text_of(login.reply->bytes));
        Outcome o = run(t::modify_password(5, 77, sid, "Secret-1", "NewPass-1", "NewPass-1"));
        EXPECT_NE(text_of(o.reply->bytes).find("ulErrorCode=" + std::to_string(code) + "&"),
                  std::string::npos)
            << code;
    }
}

TEST_F(AuthServiceTest, ConfiguredPasswordChangeBody) {
    Config cfg = make_config();
    // The configured text replaces the whole body, with no UserID or policy added: 13 bytes for
    // the first pair and 14 for the second make the 27 in Content-Length.
    cfg.accounts[0].modify_body = "ulResult=ERR&ulErrorCode=8&";
    auth_.set_config(cfg);
    Outcome login = run(t::login_post("alice", "Secret-1"));
    std::string sid = cookie_session(text_of(login.reply->bytes));
    Outcome o = run(t::modify_password(5, 77, sid, "Secret-1", "NewPass-1", "NewPass-1"));
    ASSERT_TRUE(o.reply);
    EXPECT_EQ(text_of(o.reply->bytes),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 27\r\n"
              "Connection: close\r\n\r\nulResult=ERR&ulErrorCode=8&");
}

TEST_F(AuthServiceTest, SmsCodeAnswersLikeALogin) {
    struct Case {
        const char *name;
        bool form;
        std::string code;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"binary, right code", false, "123456", true},
        {"binary, wrong code", false, "654321", false},
        {"form, right code", true, "123456", true},
        {"form, wrong code", true, "12345\r\n", false},
    };
    // The reply takes the form of the login that opened the session: a redirect after the form
    // login, a binary record after the other.
    for (const Case &c : cases) {
        Outcome login =
            run(c.form ? t::login_post("alice", "Secret-1") : t::login_get("alice", "Secret-1"));
        std::string sid = c.form ? cookie_session(text_of(login.reply->bytes))
                                 : record_session(login.reply->bytes);
        Outcome o = run(t::sms(3, 5, c.form ? 77 : 0, sid, c.code));
        ASSERT_EQ(o.kind, RequestKind::kSms) << c.name;
        ASSERT_TRUE(o.reply) << c.name;
        if (c.form) {
            std::string text = text_of(o.reply->bytes);
            // Compares two truth values: the login page must be missing when the code is right and
            // present when it is wrong.
            EXPECT_EQ(text.find("/relogin.html") == std::string::npos, c.accepted) << c.name;
            if (c.accepted) {
                EXPECT_EQ(cookie_session(text), sid) << c.name;
            }
        } else {
            EXPECT_EQ(static_cast<int32_t>(be32(o.reply->bytes, kImg)), c.accepted ? 0 : -13)
                << c.name;
            if (c.accepted) {
                // A right code confirms the existing session, so the client keeps its id and does
                // not get a second one.
                EXPECT_EQ(record_session(o.reply->bytes), sid) << c.name;
            }
        }
        EXPECT_EQ(o.record.field("sms"), c.accepted ? "ok" : "wrong") << c.name;
    }
    Outcome stranger = run(t::sms(3, 5, 0, "feed", "123456"));
    EXPECT_EQ(text_of(stranger.reply->bytes).rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
}

TEST_F(AuthServiceTest, HostIdentityAnswersInSequence) {
    HostIdPacket packet;
    packet.kind = kHostIdSubmit;
    packet.result_word = 0;
    packet.host_name = "client";
    struct Step {
        bool relogin;  // a login that asks for the step starts the sequence again
        uint16_t code;
    };
    // The codes run 204, 203, 205 and then stay at 205; dave's login at step 4 goes back to 204.
    const std::vector<Step> steps = {{true, 204},  {false, 203}, {false, 205},
                                     {false, 205}, {true, 204},  {false, 203}};
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].relogin) {
            run(t::login_get("dave", "pw"));
        }
        RequestRecord record;
        Reply r = auth_.handle_host_id(packet, nullptr, record);
        // Guards the read at offset 12 below.
        ASSERT_EQ(r.bytes.size(), 52u);
        EXPECT_EQ(be16(r.bytes, 12), steps[i].code) << "step " << i;
        EXPECT_EQ(record.field("host_name"), "client");
    }
    Fault wrong;
    // The reply is still built, but its first byte must no longer be 0x34.
    wrong.wrong_marks = true;
    RequestRecord record;
    Reply r = auth_.handle_host_id(packet, &wrong, record);
    EXPECT_NE(r.bytes[0], 0x34);
}

}  // namespace
}  // namespace pelk::gw
