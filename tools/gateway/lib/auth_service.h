// The gateway's authentication side: login by GET (binary user record) and by
// POST (redirect with the session cookie), logout, password change, SMS code
// and the host identity exchange, over a table of configured accounts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/gateway/lib/gateway_config.h"
#include "tools/gateway/lib/http_request.h"
#include "tools/gateway/lib/request_log.h"
#include "tools/gateway/lib/wire_format.h"

namespace pelk::gw {

struct Reply {
    std::vector<uint8_t> bytes;
    std::string outcome;  // short text for the request log
};

class AuthService {
public:
    // Told the UserID of an account whose new login ended its earlier ones.
    using LoginListener = std::function<void(uint32_t user_id)>;

    explicit AuthService(Config config) : config_(std::move(config)) {}

    // One login per account: a login the gateway takes (a client goes on
    // with it) ends every earlier login of the account, and the listener
    // hears of it before the new login's answer leaves, outside this
    // service's lock. An empty listener hears nothing.
    void set_login_listener(LoginListener listener);

    // Replaces accounts and behaviour; sessions stay.
    void set_config(Config config);

    // Which request an HTTP request is, after any configured sub path; nullopt
    // for a path the gateway does not serve. Writes the sub path into `record`.
    std::optional<RequestKind> classify(const HttpRequest &req, RequestRecord &record) const;

    // Answers a classified request; nullopt for a malformed one (record.reason
    // says why) that is closed without an answer. `fault` may bend the answer.
    std::optional<Reply> handle_http(RequestKind kind, const HttpRequest &req, const Fault *fault,
                                     RequestRecord &record);

    Reply handle_host_id(const HostIdPacket &packet, const Fault *fault, RequestRecord &record);

    // Number of live sessions (for tests of logout).
    size_t session_count() const;

    // Whether a live login session belongs to an account with this UserID:
    // the session id a tunnel's frames carry.
    bool has_user_id(uint32_t user_id) const;
    // Ends every live login of the account with this UserID (the gateway
    // forced it off): a tunnel of that session id is refused from now on,
    // until the account logs in again. The number of logins ended.
    size_t end_logins(uint32_t user_id);

private:
    enum class LoginForm { kBinary, kForm };
    struct Session {
        std::string user;
        LoginForm form = LoginForm::kBinary;
    };

    std::optional<Reply> login(LoginForm form, const FormFields &fields, const Fault *fault,
                               RequestRecord &record);
    std::optional<Reply> logout(const HttpRequest &req, const FormFields &query,
                                RequestRecord &record);
    std::optional<Reply> sms(const HttpRequest &req, const FormFields &query, const Fault *fault,
                             RequestRecord &record);
    std::optional<Reply> modify_password(const HttpRequest &req, const FormFields &body,
                                         RequestRecord &record);

    Reply accepted_reply(LoginForm form, const AccountConfig &account, const std::string &sid,
                         const Fault *fault);
    Reply rejected_reply(LoginForm form, int32_t result, const Fault *fault);
    uint32_t password_error(const AccountConfig &account, const std::string &old_pw,
                            const std::string &new_pw, const std::string &renew_pw) const;

    AccountConfig *find_account(const std::string &user);
    std::string new_session(const std::string &user, LoginForm form);
    // Ends the logins of accounts with this UserID but the session `keep`;
    // how many.
    size_t end_other_logins(uint32_t user_id, const std::string &keep);
    std::optional<std::pair<std::string, Session>> find_session(const HttpRequest &req,
                                                                const char *cookie) const;

    mutable std::mutex mu_;
    Config config_;
    std::map<std::string, Session> sessions_;
    size_t host_id_round_ = 0;
    LoginListener login_listener_;
    // Set by a login that ended earlier ones, taken by handle_http.
    std::optional<uint32_t> logins_replaced_;
};

// Texts of the HTTP answers, kept apart so tests can build the same bytes.
std::string form_accepted_text(const AccountConfig &account, const std::string &sid);
std::string form_relogin_text();
std::string http_text(const std::string &status, const std::string &body);

}  // namespace pelk::gw
