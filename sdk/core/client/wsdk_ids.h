// The numbers that the client interface, CADM, the modules and the adapter
// share: module ids, request (ioctl) numbers, client option ids, message types
// of business events, tunnel services, the first words of task messages and
// business-control codes. Each is written here once and used by name on both
// sides of every exchange, so that a sender and its reader cannot drift apart.
#pragma once

#include <cstdint>

// Module ids (biztype): the index of a client's module contexts and the
// module of a request, a business event or a business-control message.
enum SchedModuleId : uint32_t {
    SCHED_MOD_PREF = 1,  // gateway preference: first connect, link selection
    SCHED_MOD_CADM = 2,  // administration: information requests, exit protocol
    SCHED_MOD_AUTH = 3,  // authentication
    SCHED_MOD_IPSC = 4,  // L2TP/IPsec controller
    SCHED_MOD_CNEM = 5,  // SSL tunnel
    // Told to end at every logout after CNEM. No module of this engine has
    // the id, so that message never goes out.
    SCHED_MOD_EXIT_SPARE = 8,
};
// Module ids are 0..9.
inline constexpr uint32_t WSDK_MODULE_NUM = 10;

// A module's bit in a module mask and in a client's exit set.
inline constexpr uint32_t sched_module_bit(uint32_t module) {
    return module < 32 ? 1u << module : 0;
}

// Request numbers of wsdk_client_ioctl and the module that serves each.
inline constexpr uint32_t WSDK_IOCTL_CNEM_START = 0;  // CNEM: start the tunnel
inline constexpr uint32_t WSDK_IOCTL_CNEM_STOP = 1;   // CNEM: stop the tunnel
inline constexpr uint32_t WSDK_IOCTL_IPSC_START = 2;  // IPSC: start
inline constexpr uint32_t WSDK_IOCTL_IPSC_STOP = 3;   // IPSC: stop
// Requests of services 6, 7 and 8, which no module serves.
inline constexpr uint32_t WSDK_IOCTL_SERVICE_6 = 4;
inline constexpr uint32_t WSDK_IOCTL_SERVICE_7 = 6;
inline constexpr uint32_t WSDK_IOCTL_SERVICE_8 = 8;
inline constexpr uint32_t WSDK_IOCTL_LOGIN = 12;       // AUTH: log in
inline constexpr uint32_t WSDK_IOCTL_LOGOUT = 14;      // AUTH: log out
inline constexpr uint32_t WSDK_IOCTL_SMS = 15;         // AUTH: SMS code step
inline constexpr uint32_t WSDK_IOCTL_MODIFY_PWD = 16;  // AUTH: change the password
inline constexpr uint32_t WSDK_IOCTL_FIRSTCONN = 17;   // PREF: first connect
inline constexpr uint32_t WSDK_IOCTL_CERT_INFO = 18;   // AUTH: certificate data
inline constexpr uint32_t WSDK_IOCTL_ALL_SITES = 20;   // PREF: report all sites
inline constexpr uint32_t WSDK_IOCTL_LINK_SEL = 21;    // PREF: link selection
inline constexpr uint32_t WSDK_IOCTL_CADM_NOP = 22;    // CADM: nothing, result 0
// CADM's information requests: a length word and a record into the
// caller's buffer.
inline constexpr uint32_t WSDK_IOCTL_INFO_LOGIN = 29;
inline constexpr uint32_t WSDK_IOCTL_INFO_STATUS = 30;
inline constexpr uint32_t WSDK_IOCTL_INFO_BEST_SITE = 34;
inline constexpr uint32_t WSDK_IOCTL_INFO_ALL_SITES = 35;
inline constexpr uint32_t WSDK_IOCTL_INFO_LINK_SEL = 36;
inline constexpr uint32_t WSDK_IOCTL_INFO_PWD_POLICY = 37;
inline constexpr uint32_t WSDK_IOCTL_INFO_HOST_ID = 38;
// Requests are numbered 0..38.
inline constexpr uint32_t WSDK_IOCTL_NUM = 39;

// Services of wsdk_client_startservice; each sends one request.
inline constexpr uint32_t WSDK_SERVICE_IPSC = 4;  // WSDK_IOCTL_IPSC_START
inline constexpr uint32_t WSDK_SERVICE_CNEM = 5;  // WSDK_IOCTL_CNEM_START
inline constexpr uint32_t WSDK_SERVICE_6 = 6;     // WSDK_IOCTL_SERVICE_6
inline constexpr uint32_t WSDK_SERVICE_7 = 7;     // WSDK_IOCTL_SERVICE_7
inline constexpr uint32_t WSDK_SERVICE_8 = 8;     // WSDK_IOCTL_SERVICE_8

// Client option ids: set by the adapter before a request, read by the module
// that serves it.
enum ClientOptId : uint32_t {
    CLIENT_OPT_PROXY = 1,
    CLIENT_OPT_PLUGIN_INFO = 7,
    CLIENT_OPT_USER = 9,
    CLIENT_OPT_PASSWORD = 10,
    CLIENT_OPT_NEW_PASSWORD = 11,
    CLIENT_OPT_GATEWAY = 12,
    CLIENT_OPT_AUTH_TYPE = 13,
    CLIENT_OPT_FIRSTCONN_WORD = 14,
    CLIENT_OPT_SITE_LIST = 15,
    CLIENT_OPT_CERT_CHECK = 16,
    CLIENT_OPT_TUNNEL_MODE = 17,
    CLIENT_OPT_SMS_CODE = 18,
    CLIENT_OPT_LINK_SELECT = 19,
    CLIENT_OPT_LOGIN_TYPE = 20,
    CLIENT_OPT_SELECT_LANGUAGE = 21,
    CLIENT_OPT_ROUTE_COVER_TYPE = 22,
};
// Option ids are 0..22.
inline constexpr uint32_t CLIENT_OPT_NUM = 23;

// Message types of business events: the high half of a result code and the
// index of a client's message callbacks. IPSC reports 8 before its connection
// is up and 9 after, and its progress as 10.
inline constexpr uint32_t CLIENT_MSGTYPE_PREF = 1;        // first connect, sites, link
inline constexpr uint32_t CLIENT_MSGTYPE_LOGIN_OK = 2;    // login accepted
inline constexpr uint32_t CLIENT_MSGTYPE_LOGIN_FAIL = 3;  // login failed
inline constexpr uint32_t CLIENT_MSGTYPE_MODIFY_PWD = 4;  // password change result
inline constexpr uint32_t CLIENT_MSGTYPE_TUNNEL = 7;      // tunnel start and stop
inline constexpr uint32_t CLIENT_MSGTYPE_IPSC_CONNECTING = 8;
inline constexpr uint32_t CLIENT_MSGTYPE_IPSC_CONNECTED = 9;
inline constexpr uint32_t CLIENT_MSGTYPE_LOGOUT = 10;        // logout finished
inline constexpr uint32_t CLIENT_MSGTYPE_TUNNEL_ERROR = 11;  // tunnel errors
// Message types are 0..13.
inline constexpr uint32_t CLIENT_MSGTYPE_NUM = 14;

// First word of a task message: the synchronous handler of a request, or the
// asynchronous kind whose handler the receiving task runs. A channel bound in
// queue mode posts its events as kind 0; the host identity step travels to
// CADM as AUTH's status action.
inline constexpr uint32_t SCHED_MSG_CHANNEL = 0;
inline constexpr uint32_t SCHED_MSG_RPC = 1;
inline constexpr uint32_t SCHED_MSG_BIZCTL = 2;
inline constexpr uint32_t SCHED_MSG_BIZEV = 3;
inline constexpr uint32_t SCHED_MSG_CNEM_STATUS = 5;
inline constexpr uint32_t SCHED_MSG_IPSC_STEP = 6;
inline constexpr uint32_t SCHED_MSG_AUTH_STATUS = 7;
// Synchronous handler index of a request.
inline constexpr uint32_t SCHED_SYNC_RPC = SCHED_MSG_RPC;

// Business-control codes of the exit protocol of a logout.
// AUTH -> CADM: the user logs out.
inline constexpr uint32_t BIZCTL_EXIT_START = 40;
// CADM -> module: end your work for this client.
inline constexpr uint32_t BIZCTL_EXIT_NOTICE = 41;
// CADM -> AUTH: every module has ended.
inline constexpr uint32_t BIZCTL_EXIT_OK = 42;
// module -> CADM: my state changed.
inline constexpr uint32_t BIZCTL_STATUS_UPDATE = 43;
// AUTH -> CADM: the exit is complete.
inline constexpr uint32_t BIZCTL_EXIT_END = 44;
// CADM to itself: the wait for the modules' 43s ran out (payload: the
// wait's generation, one word).
inline constexpr uint32_t BIZCTL_EXIT_EXPIRED = 45;
// CADM to itself: a logout request has been handled; settle it when it
// started no exit protocol (payload: the count of exits started before
// the request, one word).
inline constexpr uint32_t BIZCTL_LOGOUT_SETTLE = 46;
