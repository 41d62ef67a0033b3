/*
 * Builds a checked Config from JSON text, with one builder function for each kind of nested
 * object. A builder first refuses unknown keys, then starts from the struct's defaults and
 * overwrites just the fields whose keys are present. Errors are thrown from any depth and become
 * an error text in parse_config, which load_config_file calls with a file's contents. Links to
 * listeners are checked last, when the whole listener list is known.
 */
#include "tools/gateway/lib/gateway_config.h"

#include <fstream>
#include <initializer_list>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

namespace pelk::gw {
namespace {

using nlohmann::json;

// Thrown inside this file only, turned into an error text at the entry.
struct ConfigError {
    std::string what;
};

// The builders call this before reading a field, so a misspelt key is reported instead of silently
// leaving a default in force. It also proves that j is an object, which the contains and at calls
// after it rely on.
void check_keys(const json &j, std::initializer_list<const char *> allowed, const char *where) {
    if (!j.is_object()) {
        throw ConfigError{std::string(where) + ": expected an object"};
    }
    for (const auto &item : j.items()) {
        bool known = false;
        for (const char *k : allowed) {
            known = known || item.key() == k;
        }
        if (!known) {
            throw ConfigError{std::string(where) + ": unknown key \"" + item.key() + "\""};
        }
    }
}

// Reads one field according to the C++ type of its target. A missing key leaves out untouched,
// which is how the struct defaults survive; a present key of the wrong JSON type, null included,
// is an error.
template <typename T>
void get(const json &j, const char *key, T &out, const char *where) {
    if (!j.contains(key)) {
        return;
    }
    const json &v = j.at(key);
    // bool has to be tested first, because is_integral_v is true for bool too and the integer
    // branch would then demand a number.
    if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) {
            throw ConfigError{std::string(where) + "." + key + ": expected true or false"};
        }
        out = v.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        // A number written with a fraction, such as 3.0, is not an integer here and is refused.
        if (!v.is_number_integer()) {
            throw ConfigError{std::string(where) + "." + key + ": expected an integer"};
        }
        auto n = v.get<int64_t>();
        // Both ends are tested before the narrowing cast. For a uint16_t, 65536 fails the upper
        // test and -1 the lower one; the n > 0 guard keeps a negative n from turning into a huge
        // unsigned value in the comparison.
        if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            (n > 0 && static_cast<uint64_t>(n) > std::numeric_limits<T>::max())) {
            throw ConfigError{std::string(where) + "." + key + ": out of range"};
        }
        out = static_cast<T>(n);
    } else {
        if (!v.is_string()) {
            throw ConfigError{std::string(where) + "." + key + ": expected a string"};
        }
        out = v.get<std::string>();
    }
}

// Keeps "not given" apart from "given as 0": a cmd_type of 0 sets the optional, while a missing
// key leaves it empty. The value goes through a temporary, so a failing get does not leave a
// half-set optional.
template <typename T>
void get_opt(const json &j, const char *key, std::optional<T> &out, const char *where) {
    if (j.contains(key)) {
        T v{};
        get(j, key, v, where);
        out = v;
    }
}

// Returns a reference into j, valid as long as the document is. A missing key makes at() throw the
// library's own exception, which parse_config also catches.
const json &array_at(const json &j, const char *key, const char *where) {
    const json &v = j.at(key);
    if (!v.is_array()) {
        throw ConfigError{std::string(where) + "." + key + ": expected an array"};
    }
    return v;
}

// Looks the text up through request_kind_name, so reading and printing share one spelling. A new
// RequestKind must also be added to this list, or the configuration cannot name it.
RequestKind kind_from(const std::string &s) {
    for (RequestKind k : {RequestKind::kAny, RequestKind::kHandshake, RequestKind::kFirstConnect,
                          RequestKind::kLogin, RequestKind::kLogout, RequestKind::kModifyPassword,
                          RequestKind::kSms, RequestKind::kHostIdentity}) {
        if (s == request_kind_name(k)) {
            return k;
        }
    }
    throw ConfigError{"fault.on: unknown request kind \"" + s + "\""};
}

// Reads one injected fault. An empty object is valid and means an unbent reply to any request.
Fault fault_from(const json &j) {
    const char *w = "fault";
    check_keys(
        j,
        {"on", "action", "delay_ms", "wrong_marks", "cmd_type", "body_length", "truncate", "split"},
        w);
    Fault f;
    // These texts match the defaults of Fault, and they go through the same lookup as given
    // values.
    std::string on = "any";
    std::string action = "reply";
    get(j, "on", on, w);
    get(j, "action", action, w);
    f.on = kind_from(on);
    if (action == "reply") {
        f.action = FaultAction::kReply;
    } else if (action == "close") {
        f.action = FaultAction::kClose;
    } else if (action == "silent") {
        f.action = FaultAction::kSilent;
    } else {
        throw ConfigError{"fault.action: expected reply, close or silent"};
    }
    get(j, "delay_ms", f.delay_ms, w);
    get(j, "wrong_marks", f.wrong_marks, w);
    get_opt(j, "cmd_type", f.cmd_type, w);
    get_opt(j, "body_length", f.body_length, w);
    get_opt(j, "truncate", f.truncate, w);
    if (j.contains("split")) {
        for (const json &n : array_at(j, "split", w)) {
            // A size of 0 is refused because Gateway::answer stops sending at an empty piece,
            // which would cut the reply short. Negative numbers and fractions fail the unsigned
            // test.
            if (!n.is_number_unsigned() || n.get<uint64_t>() == 0) {
                throw ConfigError{"fault.split: expected sizes above 0"};
            }
            f.split.push_back(n.get<size_t>());
        }
    }
    return f;
}

// Used both for the common first connect answer and for a listener's own one. A listener's own
// answer starts from the struct defaults too; it does not inherit from the common one.
FirstConnectConfig first_connect_from(const json &j) {
    const char *w = "first_connect";
    check_keys(j,
               {"auth_type", "verification", "link_backup", "links", "version_ms", "version_ls",
                "cert_filter", "long_body", "client_name"},
               w);
    FirstConnectConfig c;
    get(j, "auth_type", c.auth_type, w);
    get(j, "verification", c.verification, w);
    get(j, "link_backup", c.link_backup, w);
    get(j, "version_ms", c.version_ms, w);
    get(j, "version_ls", c.version_ls, w);
    get(j, "long_body", c.long_body, w);
    get(j, "client_name", c.client_name, w);
    if (j.contains("links")) {
        for (const json &l : array_at(j, "links", w)) {
            check_keys(l, {"address", "port", "listener"}, "link");
            LinkConfig link;
            get(l, "address", link.address, "link");
            get(l, "port", link.port, "link");
            get(l, "listener", link.listener, "link");
            // A link that names a listener takes its address and port from there, so its address
            // may stay empty. Without one (listener below 0, the default is -1) the address must
            // parse. The index itself is checked in config_from.
            if (link.listener < 0 && !link_word_from_text(link.address)) {
                throw ConfigError{"link.address: expected a dotted IPv4 address"};
            }
            c.links.push_back(link);
        }
        // The reply has kLinkCount link slots; refusing more here means that first_connect_reply
        // does not silently drop a link from a parsed configuration.
        if (c.links.size() > kLinkCount) {
            throw ConfigError{"first_connect.links: at most 4 links"};
        }
    }
    if (j.contains("cert_filter")) {
        const json &f = j.at("cert_filter");
        const char *fw = "cert_filter";
        check_keys(f, {"start_time", "end_time", "issuers", "reserved", "key_usage"}, fw);
        get(f, "start_time", c.cert_filter.start_time, fw);
        get(f, "end_time", c.cert_filter.end_time, fw);
        get(f, "reserved", c.cert_filter.reserved, fw);
        get(f, "key_usage", c.cert_filter.key_usage, fw);
        if (f.contains("issuers")) {
            const json &is = array_at(f, "issuers", fw);
            // issuers has a fixed number of slots, so the size is checked before the loop writes
            // by index. With fewer entries the remaining slots keep their defaults.
            if (is.size() > kCertIssuerCount) {
                throw ConfigError{"cert_filter.issuers: at most 3"};
            }
            for (size_t i = 0; i < is.size(); ++i) {
                if (!is[i].is_string()) {
                    throw ConfigError{"cert_filter.issuers: expected strings"};
                }
                c.cert_filter.issuers[i] = is[i].get<std::string>();
            }
        }
    }
    return c;
}

// Reads one account. Apart from user, a missing key is no error and leaves the default of
// AccountConfig.
AccountConfig account_from(const json &j) {
    const char *w = "account";
    check_keys(j,
               {"user",
                "password",
                "result",
                "vtid",
                "user_id",
                "random_id",
                "form_random_id",
                "pw_alarm_notice",
                "pw_alarm_time",
                "pw_change_allowed",
                "refused",
                "gateway_host_id_status",
                "host_check_status",
                "host_id_required",
                "sms_code",
                "tunnel_flag",
                "policy",
                "modify_result",
                "modify_body",
                "form"},
               w);
    AccountConfig a;
    get(j, "user", a.user, w);
    get(j, "password", a.password, w);
    get(j, "result", a.result, w);
    get(j, "vtid", a.vtid, w);
    get(j, "user_id", a.user_id, w);
    get(j, "random_id", a.random_id, w);
    get(j, "form_random_id", a.form_random_id, w);
    get(j, "pw_alarm_notice", a.pw_alarm_notice, w);
    get(j, "pw_alarm_time", a.pw_alarm_time, w);
    get(j, "pw_change_allowed", a.pw_change_allowed, w);
    get(j, "refused", a.refused, w);
    get(j, "gateway_host_id_status", a.gateway_host_id_status, w);
    get(j, "host_check_status", a.host_check_status, w);
    get(j, "host_id_required", a.host_id_required, w);
    get(j, "sms_code", a.sms_code, w);
    get(j, "tunnel_flag", a.tunnel_flag, w);
    // Optional because 0 and the empty text are usable answers; just a missing key leaves the
    // password change unforced.
    get_opt(j, "modify_result", a.modify_result, w);
    get_opt(j, "modify_body", a.modify_body, w);
    // The default is empty, so this catches a missing user as well as an empty one.
    if (a.user.empty()) {
        throw ConfigError{"account.user: must not be empty"};
    }
    // A policy may be partial: keys left out stay 0.
    if (j.contains("policy")) {
        const json &p = j.at("policy");
        check_keys(p, {"minlen", "maxlen", "complexity", "namediff"}, "policy");
        get(p, "minlen", a.policy.minlen, "policy");
        get(p, "maxlen", a.policy.maxlen, "policy");
        get(p, "complexity", a.policy.complexity, "policy");
        get(p, "namediff", a.policy.namediff, "policy");
    }
    if (j.contains("form")) {
        const json &f = j.at("form");
        check_keys(f, {"secure_cookie", "location", "location_random_id", "script_location"},
                   "form");
        get(f, "secure_cookie", a.form.secure_cookie, "form");
        get(f, "location", a.form.location, "form");
        get(f, "location_random_id", a.form.location_random_id, "form");
        get(f, "script_location", a.form.script_location, "form");
    }
    return a;
}

// Reads one listener; its place in the array is the index that links refer to.
ListenerConfig listener_from(const json &j) {
    const char *w = "listener";
    check_keys(j, {"address", "port", "protocol", "faults", "first_connect"}, w);
    ListenerConfig l;
    get(j, "address", l.address, w);
    get(j, "port", l.port, w);
    std::string protocol = "tls";
    get(j, "protocol", protocol, w);
    // The struct default is TLS, so "tls" needs no assignment, and any other text ends in the
    // error.
    if (protocol == "gmtls") {
        l.protocol = Protocol::kGmTls;
    } else if (protocol != "tls") {
        throw ConfigError{"listener.protocol: expected tls or gmtls"};
    }
    // Checked after reading, so the default address passes through the same test. Host names are
    // refused, since Gateway::start hands the text to inet_pton, which resolves nothing.
    if (!link_word_from_text(l.address)) {
        throw ConfigError{"listener.address: expected a dotted IPv4 address"};
    }
    if (j.contains("faults")) {
        for (const json &f : array_at(j, "faults", w)) {
            l.faults.push_back(fault_from(f));
        }
    }
    // The presence of the key alone sets the optional. An empty object therefore gives this
    // listener the built-in answer instead of the common one.
    if (j.contains("first_connect")) {
        l.first_connect = first_connect_from(j.at("first_connect"));
    }
    return l;
}

// Builds the top level. The nested parts can come in any order in the JSON, because they are
// fetched by key; the checks that span several parts wait until the end.
Config config_from(const json &j) {
    const char *w = "config";
    check_keys(j,
               {"listeners", "first_connect", "accounts", "host_identity", "sub_paths",
                "wrong_password_result", "sms_wrong_code_result", "io_timeout_ms",
                "handshake_timeout_ms", "max_connections", "server_name", "tunnel"},
               w);
    Config c;
    if (j.contains("listeners")) {
        for (const json &l : array_at(j, "listeners", w)) {
            c.listeners.push_back(listener_from(l));
        }
    }
    if (j.contains("first_connect")) {
        c.first_connect = first_connect_from(j.at("first_connect"));
    }
    if (j.contains("accounts")) {
        for (const json &a : array_at(j, "accounts", w)) {
            c.accounts.push_back(account_from(a));
        }
    }
    if (j.contains("host_identity")) {
        const json &h = j.at("host_identity");
        check_keys(h, {"answers"}, "host_identity");
        // The default sequence 203, 205 is dropped first; without this, a configured [203] would
        // turn into 203, 205, 203. When host_identity is given, answers is required: a missing key
        // makes at() throw.
        c.host_identity.answers.clear();
        for (const json &n : array_at(h, "answers", "host_identity")) {
            // The bound is tested on 64 bits before the value is narrowed, so 65536 is refused
            // rather than becoming 0.
            if (!n.is_number_unsigned() || n.get<uint64_t>() > 0xFFFF) {
                throw ConfigError{"host_identity.answers: expected 16-bit codes"};
            }
            c.host_identity.answers.push_back(n.get<uint16_t>());
        }
        // The last answer repeats once the sequence is used up, so there has to be at least one.
        if (c.host_identity.answers.empty()) {
            throw ConfigError{"host_identity.answers: must not be empty"};
        }
    }
    if (j.contains("sub_paths")) {
        for (const json &s : array_at(j, "sub_paths", w)) {
            // The tests run left to right: a non-string stops before get, and a text under two
            // characters stops before front(). A bare "/" is refused by the size test.
            if (!s.is_string() || s.get<std::string>().size() < 2 ||
                s.get<std::string>().front() != '/') {
                throw ConfigError{"sub_paths: expected texts like \"/vt1\""};
            }
            c.sub_paths.push_back(s.get<std::string>());
        }
    }
    get(j, "wrong_password_result", c.wrong_password_result, w);
    get(j, "sms_wrong_code_result", c.sms_wrong_code_result, w);
    get(j, "io_timeout_ms", c.io_timeout_ms, w);
    get(j, "handshake_timeout_ms", c.handshake_timeout_ms, w);
    // The defaults are above 0, so this fires just for an explicit 0. With a timeout of 0,
    // read_exact would give up before its first read.
    if (c.io_timeout_ms == 0 || c.handshake_timeout_ms == 0) {
        throw ConfigError{"io_timeout_ms, handshake_timeout_ms: must be at least 1"};
    }
    get(j, "max_connections", c.max_connections, w);
    // With a limit of 0, make_room could not find room for any connection.
    if (c.max_connections == 0) {
        throw ConfigError{"max_connections: must be at least 1"};
    }
    get(j, "server_name", c.server_name, w);
    if (j.contains("tunnel")) {
        std::string error;
        // The tunnel section has its own parser, which reports through error; its text is rethrown
        // here so that it takes the same way out as the others. Without the key the tunnel keeps
        // its defaults.
        auto tunnel = parse_tunnel_config(j.at("tunnel"), error);
        if (!tunnel) {
            throw ConfigError{error};
        }
        c.tunnel = std::move(*tunnel);
    }
    // Runs after the listeners are read, as a link may point at any of them. With two listeners 0
    // and 1 are valid and 2 is refused; a negative index means a plain address and passes.
    auto check_links = [&](const FirstConnectConfig &fc) {
        for (const LinkConfig &link : fc.links) {
            if (link.listener >= static_cast<int>(c.listeners.size())) {
                throw ConfigError{"link.listener: no such listener"};
            }
        }
    };
    check_links(c.first_connect);
    // A listener's own answer can hold links too, so they need the same check as the common ones.
    for (const ListenerConfig &l : c.listeners) {
        if (l.first_connect) {
            check_links(*l.first_connect);
        }
    }
    return c;
}

}  // namespace

// The texts are both the accepted values of a fault's "on" key and the kinds in the request log,
// so changing one changes the configuration format. The switch has no default, which lets a
// compiler warn about a missing kind.
const char *request_kind_name(RequestKind kind) {
    switch (kind) {
        case RequestKind::kAny:
            return "any";
        case RequestKind::kHandshake:
            return "handshake";
        case RequestKind::kFirstConnect:
            return "first_connect";
        case RequestKind::kLogin:
            return "login";
        case RequestKind::kLogout:
            return "logout";
        case RequestKind::kModifyPassword:
            return "modify_password";
        case RequestKind::kSms:
            return "sms";
        case RequestKind::kHostIdentity:
            return "host_identity";
    }
    // Reached just by a value outside the enumeration.
    return "?";
}

std::optional<Config> parse_config(const std::string &json_text, std::string &error) {
    // With exceptions switched off, a syntax error yields a discarded value, which the next test
    // turns into a fixed text.
    json j = json::parse(json_text, nullptr, false);
    if (j.is_discarded()) {
        error = "not valid JSON";
        return std::nullopt;
    }
    try {
        // Two kinds of exception can leave the builders: ConfigError from the checks here, and the
        // library's own, such as at() on a missing key. Both end as error text, so callers see
        // just the nullopt.
        return config_from(j);
    } catch (const ConfigError &e) {
        error = e.what;
    } catch (const json::exception &e) {
        error = e.what();
    }
    return std::nullopt;
}

std::optional<Config> load_config_file(const std::string &path, std::string &error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return std::nullopt;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    // The file is read whole before parsing.
    auto c = parse_config(ss.str(), error);
    if (!c) {
        // The path goes in front of the parser's text, so a message reads like "gw.json: not valid
        // JSON". On success error is left alone.
        error = path + ": " + error;
    }
    return c;
}

}  // namespace pelk::gw
