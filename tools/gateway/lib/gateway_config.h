// Configuration of the test gateway: where it listens, what its first connect
// announces, its accounts, and the faults it injects for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/gateway/lib/tunnel_config.h"
#include "tools/gateway/lib/wire_format.h"

namespace pelk::gw {

// One announced backup link: a dotted IPv4 address and a port, or the address
// and bound port of one of the gateway's own listeners.
struct LinkConfig {
    std::string address;
    uint32_t port = 0;
    int listener = -1;
};

struct FirstConnectConfig {
    uint32_t auth_type = 0;
    uint32_t verification = 0;
    bool link_backup = false;
    std::vector<LinkConfig> links;  // at most 4
    uint32_t version_ms = 0x00070001;
    uint32_t version_ls = 0x00020003;
    CertFilter cert_filter;
    bool long_body = true;
    std::string client_name = "pelk-gateway";
};

struct PolicyConfig {
    uint32_t minlen = 0;
    uint32_t maxlen = 0;
    uint32_t complexity = 0;  // 1: lower and upper case letters required
    uint32_t namediff = 0;    // 1: password must differ from the user name
};

// How the form login's redirect looks.
struct FormReplyConfig {
    bool secure_cookie = true;
    bool location = true;
    bool location_random_id = true;
    bool script_location = false;  // add a "top.location.href=" script body
};

struct AccountConfig {
    std::string user;
    std::string password;
    int32_t result = 0;
    uint32_t vtid = 0;
    uint32_t user_id = 1;
    uint32_t random_id = 0;  // binary login; 0 = none
    uint32_t form_random_id = 77;
    uint16_t pw_alarm_notice = 0;
    uint16_t pw_alarm_time = 0;
    uint16_t pw_change_allowed = 1;
    bool refused = false;
    uint32_t gateway_host_id_status = 0;
    uint32_t host_check_status = 0;
    bool host_id_required = false;
    std::string sms_code;  // non-empty: the SMS step checks this code
    uint8_t tunnel_flag = 0;
    PolicyConfig policy;
    std::optional<uint32_t> modify_result;   // forces the password change's error code
    std::optional<std::string> modify_body;  // answers the password change with this body
    FormReplyConfig form;
};

struct HostIdConfig {
    // Answer codes in the order the packets of one exchange arrive; the last
    // one repeats. A login that asks for the step starts the sequence again.
    std::vector<uint16_t> answers = {203, 205};
};

// Request kinds a fault can be bound to.
enum class RequestKind {
    kAny,
    kHandshake,
    kFirstConnect,
    kLogin,
    kLogout,
    kModifyPassword,
    kSms,
    kHostIdentity,
};

enum class FaultAction {
    kReply,   // answer, bent as the fields below say
    kClose,   // close without an answer
    kSilent,  // keep the connection open and never answer
};

struct Fault {
    RequestKind on = RequestKind::kAny;
    FaultAction action = FaultAction::kReply;
    uint32_t delay_ms = 0;
    bool wrong_marks = false;
    std::optional<uint16_t> cmd_type;
    std::optional<uint16_t> body_length;
    std::optional<size_t> truncate;  // send only the first n bytes, then close
    std::vector<size_t> split;       // sizes of leading TLS records; the rest goes last
};

enum class Protocol { kTls, kGmTls };

struct ListenerConfig {
    std::string address = "127.0.0.1";
    uint16_t port = 0;
    Protocol protocol = Protocol::kTls;
    std::vector<Fault> faults;
    std::optional<FirstConnectConfig> first_connect;  // this listener's own answer
};

struct Config {
    std::vector<ListenerConfig> listeners;
    FirstConnectConfig first_connect;
    std::vector<AccountConfig> accounts;
    HostIdConfig host_identity;
    std::vector<std::string> sub_paths;  // public virtual gateway paths, e.g. "/vt1"
    int32_t wrong_password_result = -13;
    int32_t sms_wrong_code_result = -13;
    uint32_t io_timeout_ms = 10000;
    // The whole TLS or GM-TLS handshake, however slowly its bytes come.
    uint32_t handshake_timeout_ms = 10000;
    // Connections served at once; a flood beyond it is closed at accept
    // rather than given a thread each.
    uint32_t max_connections = 256;
    std::string server_name = "gateway.test";
    TunnelConfig tunnel;
};

// Reads a JSON configuration; nullopt with a reason on any error.
std::optional<Config> parse_config(const std::string &json_text, std::string &error);
std::optional<Config> load_config_file(const std::string &path, std::string &error);

const char *request_kind_name(RequestKind kind);

}  // namespace pelk::gw
