/*
 * Answers login, logout, SMS code and password change requests and host identity packets from
 * configured accounts and a table of sessions in memory. classify picks the request kind;
 * handle_http then parses the form and runs the matching handler with mu_ held, which guards the
 * configuration, the sessions and the host identity round. The private handlers and lookups rely
 * on that lock and don't take it themselves. A login that ends earlier ones leaves its user id in
 * logins_replaced_, which handle_http hands to the listener once the lock is released and before
 * it returns the reply.
 */
#include "tools/gateway/lib/auth_service.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace pelk::gw {
namespace {

// Paths are compared after classify has removed a configured sub-path, so they are written without
// one.
constexpr std::string_view kLoginGetPath = "/netextension/netextensionlogin.html";
constexpr std::string_view kLoginPostPath = "/login.html";
constexpr std::string_view kLogoutPath = "/logout.html";
constexpr std::string_view kModifyPath = "/modifypw.html";
// Login result words that take the login but ask for a new password.
constexpr int32_t kFirstLoginResult = -11;
constexpr int32_t kExpiredWeakResult = -12;
constexpr std::string_view kSmsPath = "/checkrdsverificationcode.html";

// Whether the client goes on with a login this account's answer gives: an
// accepted one, also one that asks for a new password first; not a refused
// one nor one with a failing result word.
bool takes_login(const AccountConfig &a) {
    // Results -11 and -12 are negative but still count as taken; another negative result, say -5,
    // doesn't, and refused overrides any result.
    return !a.refused &&
           (a.result >= 0 || a.result == kFirstLoginResult || a.result == kExpiredWeakResult);
}

// Password change error codes the client maps to its results.
constexpr uint32_t kPwdOk = 0;
constexpr uint32_t kPwdLength = 1;
constexpr uint32_t kPwdSameAsOld = 4;
constexpr uint32_t kPwdSameAsName = 5;
constexpr uint32_t kPwdNoCaseMix = 6;
[[maybe_unused]] constexpr uint32_t kPwdFailed = 7;
constexpr uint32_t kPwdOldWrong = 8;
constexpr uint32_t kPwdRepeatWrong = 9;

// Gives a session id of 32 hex digits, two for each byte.
constexpr size_t kSessionIdBytes = 16;

// Compares secrets without leaking where they differ.
bool same_secret(const std::string &a, const std::string &b) {
    // CRYPTO_memcmp reads a.size() bytes from both strings, so the sizes must be found equal
    // first.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Each byte gives two digits, high half first: 0x3F becomes "3f". An empty string means that
// RAND_bytes failed.
std::string random_hex(size_t bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        return {};
    }
    std::string out;
    for (unsigned char b : raw) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

std::vector<uint8_t> bytes_of(const std::string &s) {
    return {s.begin(), s.end()};
}

// A field overwrites an entry of the same name already in the record. Handlers write their own
// entries, such as "account" or "session", after this and so win over a client's field of that
// name.
void record_fields(const FormFields &fields, RequestRecord &record) {
    for (const auto &[k, v] : fields) {
        record.fields[k] = v;
    }
}

// For user id 5 and form_random_id 9 this gives "/index.html?UserID=5&RandomID=9". The form login
// has its own random id setting, apart from the random_id in the binary record.
std::string location_of(const AccountConfig &a) {
    std::string loc = "/index.html?UserID=" + std::to_string(a.user_id);
    if (a.form.location_random_id) {
        loc += "&RandomID=" + std::to_string(a.form_random_id);
    }
    return loc;
}

}  // namespace

std::string http_text(const std::string &status, const std::string &body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// The ids can reach the client in the Location header, in a script in the body, in both or in
// neither, as the account's form settings say; the cookie is sent in all cases.
std::string form_accepted_text(const AccountConfig &a, const std::string &sid) {
    std::string text = "HTTP/1.1 302 Found\r\n";
    if (a.form.location) {
        text += "Location: " + location_of(a) + "\r\n";
    }
    // The client takes the session id from between "JRV_SessionID=" and "; secure".
    text += "Set-Cookie: JRV_SessionID=" + sid + (a.form.secure_cookie ? "; secure" : "") +
            "; path=/\r\n";
    std::string body;
    if (a.form.script_location) {
        body = "<script>top.location.href=\"" + location_of(a) + "\";</script>";
    }
    return text + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

std::string form_relogin_text() {
    return "HTTP/1.1 302 Found\r\nLocation: /relogin.html\r\nContent-Length: 0\r\n"
           "Connection: close\r\n\r\n";
}

// Sessions stay, since they name their user instead of pointing at an account; one whose user is
// gone from the new configuration no longer finds an account. Passwords changed through
// modify_password lived in the old configuration and are replaced with it.
void AuthService::set_config(Config config) {
    std::lock_guard lock(mu_);
    config_ = std::move(config);
}

// handle_http copies the listener under the lock and calls the copy later, so a request in
// progress can still call the previous listener after this returns.
void AuthService::set_login_listener(LoginListener listener) {
    std::lock_guard lock(mu_);
    login_listener_ = std::move(listener);
}

size_t AuthService::session_count() const {
    std::lock_guard lock(mu_);
    return sessions_.size();
}

// A session holds just the user name, so the id is looked up through the accounts, as they are
// configured now.
bool AuthService::has_user_id(uint32_t user_id) const {
    std::lock_guard lock(mu_);
    for (const auto &[sid, session] : sessions_) {
        for (const AccountConfig &a : config_.accounts) {
            if (a.user == session.user && a.user_id == user_id) {
                return true;
            }
        }
    }
    return false;
}

// Ends the sessions of every account with this user id and returns how many there were, 0 if none.
// Takes mu_ itself, so it must not be called from a handler, and it doesn't call the login
// listener.
size_t AuthService::end_logins(uint32_t user_id) {
    std::lock_guard lock(mu_);
    size_t ended = 0;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        bool match = false;
        for (const AccountConfig &a : config_.accounts) {
            match = match || (a.user == it->second.user && a.user_id == user_id);
        }
        if (match) {
            // erase returns the next element; the iterator to the erased one must not be advanced.
            it = sessions_.erase(it);
            ++ended;
        } else {
            ++it;
        }
    }
    return ended;
}

// Runs with mu_ held by handle_http. The match is on the user id, not the name, so two accounts
// that share an id end each other's logins. keep is the new session, which is already in the table
// and would otherwise be erased too.
size_t AuthService::end_other_logins(uint32_t user_id, const std::string &keep) {
    size_t ended = 0;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        const AccountConfig *a = find_account(it->second.user);
        if (it->first != keep && a != nullptr && a->user_id == user_id) {
            it = sessions_.erase(it);
            ++ended;
        } else {
            ++it;
        }
    }
    return ended;
}

// Empty for an unknown path and also for a known path with the wrong method, such as GET of
// /login.html. The method and the shortened path are in the record either way.
std::optional<RequestKind> AuthService::classify(const HttpRequest &req,
                                                 RequestRecord &record) const {
    std::string_view path = req.path;
    {
        std::lock_guard lock(mu_);
        for (const std::string &sub : config_.sub_paths) {
            // The sub-path must end at a '/': with "/vt1" configured, "/vt1/login.html" becomes
            // "/login.html", while "/vt10/login.html" and a bare "/vt1" stay as they are. The
            // first match in configured order is removed, and no second one after it.
            if (path.size() > sub.size() && path.substr(0, sub.size()) == sub &&
                path[sub.size()] == '/') {
                record.fields["sub_path"] = sub;
                path.remove_prefix(sub.size());
                break;
            }
        }
    }
    record.fields["method"] = req.method;
    record.fields["path"] = std::string(path);
    if (req.method == "GET" && path == kLoginGetPath) {
        return RequestKind::kLogin;
    }
    if (req.method == "POST" && path == kLoginPostPath) {
        return RequestKind::kLogin;
    }
    if (req.method == "GET" && path == kLogoutPath) {
        return RequestKind::kLogout;
    }
    if (req.method == "POST" && path == kModifyPath) {
        return RequestKind::kModifyPassword;
    }
    if (req.method == "GET" && path == kSmsPath) {
        return RequestKind::kSms;
    }
    return std::nullopt;
}

// Expects the kind that classify gave for the same request. Returns nothing, with the reason in
// the record, when the form can't be parsed or a handler misses a field it needs.
std::optional<Reply> AuthService::handle_http(RequestKind kind, const HttpRequest &req,
                                              const Fault *fault, RequestRecord &record) {
    if (auto host = req.header("Host")) {
        record.fields["host"] = *host;
    }
    if (auto ua = req.header("User-Agent")) {
        // The client appends "OS=<type>" to its user agent.
        size_t os = ua->rfind("OS=");
        // The last "OS=" counts, because the client's addition stands at the end; the type is
        // everything behind it.
        if (os != std::string::npos) {
            record.fields["os"] = ua->substr(os + 3);
        }
    }
    std::string error;
    // A POST carries its fields in the body, a GET in the query, and the other place isn't read.
    auto fields = parse_form(req.method == "POST" ? req.body : req.query, error);
    if (!fields) {
        record.reason = error;
        return std::nullopt;
    }
    record_fields(*fields, record);
    std::optional<Reply> reply;
    std::optional<uint32_t> replaced;
    LoginListener listener;
    {
        std::lock_guard lock(mu_);
        switch (kind) {
            case RequestKind::kLogin:
                // The method decides how this session is answered: GET gets the binary record,
                // POST the redirect with a cookie. The choice is stored in the session for the
                // later SMS answer.
                reply = login(req.method == "GET" ? LoginForm::kBinary : LoginForm::kForm, *fields,
                              fault, record);
                break;
            case RequestKind::kLogout:
                reply = logout(req, *fields, record);
                break;
            case RequestKind::kSms:
                reply = sms(req, *fields, fault, record);
                break;
            case RequestKind::kModifyPassword:
                reply = modify_password(req, *fields, record);
                break;
            // Other request kinds leave the reply empty.
            default:
                record.reason = "not an HTTP request kind";
                break;
        }
        // Taken and cleared under the same lock as the login that set it, so a replacement is
        // reported once and by the request that caused it. The listener itself runs without the
        // lock and may therefore call back into the service.
        replaced = std::exchange(logins_replaced_, std::nullopt);
        listener = login_listener_;
    }
    // Before the answer leaves: the new login's tunnel request cannot come
    // ahead of the end of the earlier login's tunnel.
    if (replaced && listener) {
        listener(*replaced);
    }
    return reply;
}

// Returns a pointer into config_.accounts, valid while mu_ is held, as set_config replaces the
// whole list. The first account with the name wins; nullptr if there is none.
AccountConfig *AuthService::find_account(const std::string &user) {
    for (AccountConfig &a : config_.accounts) {
        if (a.user == user) {
            return &a;
        }
    }
    return nullptr;
}

std::string AuthService::new_session(const std::string &user, LoginForm form) {
    std::string sid = random_hex(kSessionIdBytes);
    sessions_[sid] = Session{user, form};
    return sid;
}

// Returns a copy of the id and session, so the result stays usable if the table entry is erased.
// Empty both without the cookie and with an id that isn't in the table.
std::optional<std::pair<std::string, AuthService::Session>> AuthService::find_session(
    const HttpRequest &req, const char *cookie) const {
    auto sid = cookie_value(req, cookie);
    if (!sid) {
        return std::nullopt;
    }
    auto it = sessions_.find(*sid);
    if (it == sessions_.end()) {
        return std::nullopt;
    }
    return *it;
}

// Builds the answer for a session that exists, in the form it logged in with. In the binary form
// it may still tell of a failure, since result and refused come straight from the account. The
// fault's wrong marks affect the binary record alone.
Reply AuthService::accepted_reply(LoginForm form, const AccountConfig &a, const std::string &sid,
                                  const Fault *fault) {
    if (form == LoginForm::kForm) {
        return {bytes_of(form_accepted_text(a, sid)), "redirect accepted"};
    }
    LoginRecord rec;
    rec.result = a.result;
    rec.vtid = a.vtid;
    rec.random_id = a.random_id;
    rec.version_ms = config_.first_connect.version_ms;
    rec.version_ls = config_.first_connect.version_ls;
    rec.gateway_host_id_status = a.gateway_host_id_status;
    rec.user_host_id_status = a.host_id_required ? 1 : 0;
    rec.host_check_status = a.host_check_status;
    rec.user_id = a.user_id;
    rec.pw_alarm_notice = a.pw_alarm_notice;
    rec.pw_alarm_time = a.pw_alarm_time;
    rec.pw_change_allowed = a.pw_change_allowed;
    rec.refused = a.refused ? 1 : 0;
    rec.policy_minlen = a.policy.minlen;
    rec.policy_maxlen = a.policy.maxlen;
    rec.policy_complexity = a.policy.complexity;
    rec.policy_namediff = a.policy.namediff;
    rec.tunnel_flag = a.tunnel_flag;
    rec.session_text = sid;
    bool wrong = fault != nullptr && fault->wrong_marks;
    return {encode_login_record(rec, wrong), "record result=" + std::to_string(a.result) +
                                                 (a.refused ? " refused" : "") +
                                                 (wrong ? " wrong_mark" : "")};
}

// The redirect has no place for a result, so the value reaches the client in the binary form only.
// That record carries no session text.
Reply AuthService::rejected_reply(LoginForm form, int32_t result, const Fault *fault) {
    if (form == LoginForm::kForm) {
        return {bytes_of(form_relogin_text()), "redirect relogin"};
    }
    LoginRecord rec;
    rec.result = result;
    bool wrong = fault != nullptr && fault->wrong_marks;
    return {encode_login_record(rec, wrong),
            "record result=" + std::to_string(result) + (wrong ? " wrong_mark" : "")};
}

std::optional<Reply> AuthService::login(LoginForm form, const FormFields &fields,
                                        const Fault *fault, RequestRecord &record) {
    record.fields["form"] = form == LoginForm::kBinary ? "get" : "post";
    auto user = form_value(fields, "UserName");
    auto password = form_value(fields, "Password");
    if (!user || !password) {
        record.reason = "login without UserName or Password";
        return std::nullopt;
    }
    AccountConfig *a = find_account(*user);
    // An unknown user and a wrong password get the same answer; just the request record tells them
    // apart.
    if (a == nullptr || !same_secret(a->password, *password)) {
        record.fields["account"] = a == nullptr ? "unknown" : "wrong password";
        return rejected_reply(form, config_.wrong_password_result, fault);
    }
    record.fields["account"] = "ok";
    // The binary record can carry a failing result or a refusal itself, so a GET login with the
    // right password gets a session and the full record in any case. The redirect can't, so a POST
    // login needs a good result: with -11 a GET receives the record with -11, a POST is sent to
    // log in again.
    bool accepted = form == LoginForm::kBinary || (a->result >= 0 && !a->refused);
    if (!accepted) {
        return rejected_reply(form, a->result, fault);
    }
    // Starts the configured host identity answers from the first again for this login.
    if (a->host_id_required) {
        host_id_round_ = 0;
    }
    const std::string sid = new_session(a->user, form);
    // When the client won't go on with the login, the user's earlier sessions stay. The new
    // session is created first so that its id can be passed as the one to keep.
    if (takes_login(*a)) {
        const size_t ended = end_other_logins(a->user_id, sid);
        record.fields["earlier_logins_ended"] = std::to_string(ended);
        if (ended != 0) {
            logins_replaced_ = a->user_id;
        }
    }
    return accepted_reply(form, *a, sid, fault);
}

// An unknown or missing session gets the same 200 answer as an ended one; the difference shows in
// the record and the outcome text. The session is found by the cookie, not by the ids in the
// query.
std::optional<Reply> AuthService::logout(const HttpRequest &req, const FormFields &,
                                         RequestRecord &record) {
    auto sid = cookie_value(req, "JRV_SessionID");
    bool known = sid && sessions_.erase(*sid) == 1;
    record.fields["session"] = known ? "ended" : "unknown";
    return Reply{bytes_of(http_text("200 OK", "")), known ? "logged out" : "unknown session"};
}

// The second step of a login: the session must already exist, and both answers take the form it
// was opened with.
std::optional<Reply> AuthService::sms(const HttpRequest &req, const FormFields &query,
                                      const Fault *fault, RequestRecord &record) {
    auto code = form_value(query, "SMSCode");
    if (!code) {
        record.reason = "SMS request without SMSCode";
        return std::nullopt;
    }
    auto session = find_session(req, "JRV_SessionID");
    record.fields["session"] = session ? "known" : "unknown";
    if (!session) {
        return Reply{bytes_of(http_text("403 Forbidden", "")), "unknown session"};
    }
    AccountConfig *a = find_account(session->second.user);
    // An account without a configured code refuses every code, an empty one included. The session
    // stays after a wrong code, so the client can try again with the same cookie.
    if (a == nullptr || a->sms_code.empty() || !same_secret(a->sms_code, *code)) {
        record.fields["sms"] = "wrong";
        return rejected_reply(session->second.form, config_.sms_wrong_code_result, fault);
    }
    record.fields["sms"] = "ok";
    // Repeats the account's login answer with the session id the client already has; no new
    // session is made and no earlier login is ended.
    return accepted_reply(session->second.form, *a, session->first, fault);
}

// The first failing check decides the code, so the order matters: a wrong old password is reported
// even if the new one breaks the policy too.
uint32_t AuthService::password_error(const AccountConfig &a, const std::string &old_pw,
                                     const std::string &new_pw, const std::string &renew_pw) const {
    if (!same_secret(a.password, old_pw)) {
        return kPwdOldWrong;
    }
    if (new_pw != renew_pw) {
        return kPwdRepeatWrong;
    }
    // A configured result replaces the policy checks below but not the two above. A configured 0
    // therefore accepts, and the caller stores, a password the policy would refuse.
    if (a.modify_result) {
        return *a.modify_result;
    }
    if (new_pw == old_pw) {
        return kPwdSameAsOld;
    }
    if (a.policy.namediff != 0 && new_pw == a.user) {
        return kPwdSameAsName;
    }
    // A limit of 0 means no limit. With minlen 8 and maxlen 32, "Abc-12" has 6 characters and
    // gives code 1, while "Better-2x" with 9 passes.
    if ((a.policy.minlen != 0 && new_pw.size() < a.policy.minlen) ||
        (a.policy.maxlen != 0 && new_pw.size() > a.policy.maxlen)) {
        return kPwdLength;
    }
    // The cast is needed because the character functions are undefined for negative values, which
    // a plain char above 0x7F can have.
    auto has = [&](int (*pred)(int)) {
        return std::any_of(new_pw.begin(), new_pw.end(),
                           [&](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
    };
    // Needs a lower and an upper case letter and nothing more: "better-2x" gives code 6,
    // "Better-x" passes.
    if (a.policy.complexity != 0 && !(has(::islower) && has(::isupper))) {
        return kPwdNoCaseMix;
    }
    return kPwdOk;
}

std::optional<Reply> AuthService::modify_password(const HttpRequest &req, const FormFields &body,
                                                  RequestRecord &record) {
    auto old_pw = form_value(body, "OldPassword");
    auto new_pw = form_value(body, "NewPassword");
    auto renew_pw = form_value(body, "ReNewPassword");
    if (!old_pw || !new_pw || !renew_pw) {
        record.reason = "password change without the three password fields";
        return std::nullopt;
    }
    // With a numeric session the cookie is "SessionID", without one it is
    // "UserID=..&JRV_SessionID=..".
    auto session = find_session(req, "SessionID");
    // The second cookie is also tried when the first is there but names no session.
    if (!session) {
        session = find_session(req, "JRV_SessionID");
    }
    record.fields["session"] = session ? "known" : "unknown";
    AccountConfig *a = session ? find_account(session->second.user) : nullptr;
    // Also covers a session whose account is no longer configured: the answer is 403, though the
    // record calls the session known.
    if (a == nullptr) {
        return Reply{bytes_of(http_text("403 Forbidden", "")), "unknown session"};
    }
    // A configured body is sent as it is: nothing is checked and the password stays unchanged.
    if (a->modify_body) {
        return Reply{bytes_of(http_text("200 OK", *a->modify_body)), "configured body"};
    }
    uint32_t code = password_error(*a, *old_pw, *new_pw, *renew_pw);
    std::string text;
    if (code == kPwdOk) {
        // Changes the account in config_ itself, so it holds for later logins until set_config.
        // Open sessions aren't ended.
        a->password = *new_pw;
        // A first login (-11) or an expired or weak password (-12) asked for
        // this change: the next login with the new password is an ordinary
        // one.
        if (a->result == kFirstLoginResult || a->result == kExpiredWeakResult) {
            a->result = 0;
        }
        text = "ulResult=OK&UserID=" + std::to_string(a->user_id) + "&";
    } else {
        // The policy goes along with every error code, not just the policy ones. Code 1 for user
        // id 5 with limits 8 and 32 begins
        // "ulResult=ERR&ulErrorCode=1&UserID=5&minlen=8&maxlen=32".
        text = "ulResult=ERR&ulErrorCode=" + std::to_string(code) +
               "&UserID=" + std::to_string(a->user_id) +
               "&minlen=" + std::to_string(a->policy.minlen) +
               "&maxlen=" + std::to_string(a->policy.maxlen) +
               "&complexity=" + std::to_string(a->policy.complexity) +
               "&namediff=" + std::to_string(a->policy.namediff) + "&";
    }
    return Reply{bytes_of(http_text("200 OK", text)), "error code " + std::to_string(code)};
}

// Called directly rather than through handle_http, so it takes the lock itself. Packets carry no
// session here: the round counter is shared by all clients and goes back to 0 when an account that
// needs a host identity logs in.
Reply AuthService::handle_host_id(const HostIdPacket &packet, const Fault *fault,
                                  RequestRecord &record) {
    std::lock_guard lock(mu_);
    record.fields["packet"] = packet.kind == kHostIdSubmit ? "submit" : "verify";
    // Written as a signed number, so 0xFFFFFFFF appears as -1.
    record.fields["result_word"] = std::to_string(static_cast<int32_t>(packet.result_word));
    record.fields["host_name"] = packet.host_name;
    const auto &answers = config_.host_identity.answers;
    // Answers are given in order and the last one repeats: {204, 203, 205} gives 204, 203, 205,
    // 205. The empty list is handled first because size() - 1 would wrap around; it gives 209.
    uint16_t code = answers.empty() ? 209 : answers[std::min(host_id_round_, answers.size() - 1)];
    ++host_id_round_;
    bool wrong = fault != nullptr && fault->wrong_marks;
    return {encode_host_id_answer(code, packet.result_word, wrong),
            "answer " + std::to_string(code) + (wrong ? " wrong_marks" : "")};
}

}  // namespace pelk::gw
