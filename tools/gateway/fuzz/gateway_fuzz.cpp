/*
 * Runs fuzz input through the gateway's readers and checks what must hold whether they accept or
 * refuse it: a parse error comes with a reason, accepted fields stay within their sizes, and a log
 * record stays on one line. http_request and first_connect also read an accepted request a second
 * time and compare. auth_request and host_id go on to an AuthService built from accounts(), a new
 * one per call, so no session or changed password carries over to the next input. A return of 0
 * means refused or unanswered input, not a failed check.
 */
#include "tools/gateway/fuzz/gateway_fuzz.h"

#include <span>
#include <string>
#include <string_view>

#include "platform/fuzz/kit/fuzz_check.h"
#include "tools/gateway/lib/auth_service.h"
#include "tools/gateway/lib/http_request.h"
#include "tools/gateway/lib/request_log.h"
#include "tools/gateway/lib/wire_format.h"

namespace pelk::gw::fuzz {

namespace {

// A view, not a copy: the string must outlive the span, so don't pass a temporary that ends before
// the span is read.
std::span<const uint8_t> bytes_of(const std::string &s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// The request log escapes what it writes: every record must turn into one
// line and one JSON object, whatever the request carried.
void log_record(const RequestRecord &record) {
    const std::string line = record.line();
    PELK_FUZZ_CHECK(line.find('\n') == std::string::npos);
    PELK_FUZZ_CHECK(!record.json().empty());
}

// The accounts differ so that input can reach different branches: alice has an SMS code and a
// password policy, bob has neither set here, and dave needs a host identity. The seeds and the
// logins in auth_request rely on these names, passwords and ids.
Config accounts() {
    Config c;
    AccountConfig alice;
    alice.user = "alice";
    alice.password = "Secret-1";
    alice.user_id = 5;
    alice.random_id = 9;
    alice.sms_code = "123456";
    alice.policy = {8, 32, 1, 1};
    c.accounts.push_back(alice);
    AccountConfig bob;
    bob.user = "bob";
    bob.password = "pw";
    bob.user_id = 6;
    c.accounts.push_back(bob);
    AccountConfig dave;
    dave.user = "dave";
    dave.password = "pw";
    dave.user_id = 8;
    dave.host_id_required = true;
    c.accounts.push_back(dave);
    c.sub_paths = {"/vt1"};
    c.host_identity.answers = {204, 203, 205};
    return c;
}

// Empty when the bytes aren't one complete request, when classify knows no such path and method,
// or when the handler refuses the fields. The nullptr is the fault, so replies are built without
// wrong marks.
std::optional<Reply> serve(AuthService &auth, std::span<const uint8_t> bytes,
                           RequestRecord &record) {
    HttpRequest req;
    size_t consumed = 0;
    if (parse_http_request(bytes, req, consumed, record.reason) != HttpParse::kComplete) {
        return std::nullopt;
    }
    auto kind = auth.classify(req, record);
    if (!kind) {
        return std::nullopt;
    }
    return auth.handle_http(*kind, req, nullptr, record);
}

// Logs a user in and returns the session id the reply carries.
std::string logged_in(AuthService &auth, const std::string &request, bool binary) {
    RequestRecord record;
    auto reply = serve(auth, bytes_of(request), record);
    PELK_FUZZ_CHECK(reply.has_value());
    const std::string text(reply->bytes.begin(), reply->bytes.end());
    if (binary) {
        // The session text is read as a C string at a fixed offset behind four leading bytes, so
        // the reply has to reach past that offset before the pointer is formed.
        PELK_FUZZ_CHECK(text.size() > 4 + kSessionTextOffset);
        return std::string(text.c_str() + 4 + kSessionTextOffset);
    }
    const size_t at = text.find("JRV_SessionID=");
    PELK_FUZZ_CHECK(at != std::string::npos);
    // 14 is the length of "JRV_SessionID=". With the name at 100 and the next ';' at 146, the id
    // starts at 114 and is 146 - 100 - 14 = 32 characters long.
    return text.substr(at + 14, text.find(';', at) - at - 14);
}

// The search resumes behind the inserted value, so a value that contained the token would not be
// replaced again without end.
void replace_all(std::string &text, std::string_view token, const std::string &value) {
    for (size_t at = text.find(token); at != std::string::npos;
         at = text.find(token, at + value.size())) {
        text.replace(at, token.size(), value);
    }
}

}  // namespace

int http_request(const uint8_t *data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    HttpRequest req;
    size_t consumed = 0;
    std::string error;
    const HttpParse st = parse_http_request(bytes, req, consumed, error);
    if (st == HttpParse::kMalformed || st == HttpParse::kTooLarge) {
        PELK_FUZZ_CHECK(!error.empty());
        return 0;
    }
    if (st == HttpParse::kIncomplete) {
        // Asking for more bytes is allowed just below the limit; at kMaxHttpRequest bytes the
        // parser has to decide.
        PELK_FUZZ_CHECK(size < kMaxHttpRequest);
        return 0;
    }
    PELK_FUZZ_CHECK(consumed <= size && consumed <= kMaxHttpRequest);
    PELK_FUZZ_CHECK(req.target.size() >= req.path.size() && req.target.front() == '/');
    // The request ends where it says it ends: the same bytes alone parse the
    // same, and one byte less is incomplete.
    HttpRequest again;
    size_t again_consumed = 0;
    PELK_FUZZ_CHECK(parse_http_request(bytes.first(consumed), again, again_consumed, error) ==
                    HttpParse::kComplete);
    PELK_FUZZ_CHECK(again_consumed == consumed && again.body == req.body);
    PELK_FUZZ_CHECK(parse_http_request(bytes.first(consumed - 1), again, again_consumed, error) ==
                    HttpParse::kIncomplete);
    // What these readers return doesn't matter here, since a complete request may still carry a
    // malformed form or no cookie; they just have to cope with the text.
    std::string form_error;
    (void)parse_form(req.query, form_error);
    (void)parse_form(req.body, form_error);
    (void)percent_decode(req.target);
    (void)cookie_value(req, "JRV_SessionID");
    (void)cookie_value(req, "SessionID");
    (void)req.header("Content-Length");
    return 1;
}

int auth_request(const uint8_t *data, size_t size) {
    AuthService auth(accounts());
    std::string text(reinterpret_cast<const char *>(data), size);
    // Both tokens begin with '@', so input without one skips the two logins. Alice and bob have
    // different user ids (5 and 6), so bob's login doesn't end alice's session. "@FSID@" doesn't
    // contain "@SID@", so the first replacement leaves it whole.
    if (text.find('@') != std::string::npos) {
        replace_all(text, kBinarySessionToken,
                    logged_in(auth,
                              "GET /netextension/netextensionlogin.html?UserName=alice&"
                              "Password=Secret-1& HTTP/1.1\r\nHost: gw.test\r\n\r\n",
                              true));
        replace_all(text, kFormSessionToken,
                    logged_in(auth,
                              "POST /login.html HTTP/1.1\r\nHost: gw.test\r\n"
                              "Content-Length: 25\r\n\r\nUserName=bob&Password=pw&",
                              false));
    }
    RequestRecord record;
    auto reply = serve(auth, bytes_of(text), record);
    // Logged before the reply is looked at, because a request without an answer must give a proper
    // record too.
    log_record(record);
    if (!reply) {
        return 0;
    }
    PELK_FUZZ_CHECK(!reply->bytes.empty() && !reply->outcome.empty());
    return 1;
}

int first_connect(const uint8_t *data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    if (size < kNemHeadSize) {
        return 0;
    }
    std::string error;
    auto head = parse_nem_head(bytes.first(kNemHeadSize), error);
    if (!head) {
        PELK_FUZZ_CHECK(!error.empty());
        return 0;
    }
    // A valid head of another command, or one whose payload hasn't fully arrived, is no error, so
    // no reason is checked.
    if (head->cmd_type != kCmdFirstConnect || head->length != kFirstConnectPayloadSize ||
        size < kNemHeadSize + kFirstConnectPayloadSize) {
        return 0;
    }
    auto req =
        parse_first_connect_payload(bytes.subspan(kNemHeadSize, kFirstConnectPayloadSize), error);
    RequestRecord record;
    if (!req) {
        PELK_FUZZ_CHECK(!error.empty());
        record.reason = error;
        log_record(record);
        return 0;
    }
    PELK_FUZZ_CHECK(req->os_type.size() < kOsTypeSize && req->domain_name.size() < kDomainNameSize);
    PELK_FUZZ_CHECK(req->trailer == 1);
    record.fields["os"] = req->os_type;
    record.fields["domain"] = req->domain_name;
    log_record(record);
    // What the gateway read builds again into a request it reads the same.
    const auto rebuilt = encode_first_connect_request(*req);
    auto again = parse_first_connect_payload(std::span(rebuilt).subspan(kNemHeadSize), error);
    // The texts are compared rather than the bytes: the rebuilt request needs to mean the same,
    // not to repeat the input byte for byte.
    PELK_FUZZ_CHECK(again && again->os_type == req->os_type &&
                    again->domain_name == req->domain_name);
    return 1;
}

int host_id(const uint8_t *data, size_t size) {
    // The gateway reads exactly one packet's bytes.
    if (size < kHostIdPacketSize) {
        return 0;
    }
    std::string error;
    // Bytes behind the first packet are ignored, so longer input behaves like its first
    // kHostIdPacketSize bytes.
    auto packet = parse_host_id_packet(std::span<const uint8_t>(data, kHostIdPacketSize), error);
    if (!packet) {
        PELK_FUZZ_CHECK(!error.empty());
        return 0;
    }
    PELK_FUZZ_CHECK(packet->kind == kHostIdSubmit || packet->kind == kHostIdVerify);
    // Unlike the first-connect texts above, a host name may fill its field completely, hence <=
    // and not <.
    PELK_FUZZ_CHECK(packet->host_name.size() <= kHostIdFieldSize);
    AuthService auth(accounts());
    RequestRecord record;
    const Reply reply = auth.handle_host_id(*packet, nullptr, record);
    log_record(record);
    PELK_FUZZ_CHECK(reply.bytes.size() >= 14);
    return 1;
}

}  // namespace pelk::gw::fuzz
