// Authentication module AUTH: the context each client keeps for its requests
// to the gateway, the login reply records, the status of a context and the
// result codes (AUTH_MSGCODE) that reach the client's message callbacks.
//
// Functions return 0 for success and 1 for failure or a missing argument
// unless stated otherwise. A context is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes/secret_wipe.h"
#include "sdk/core/client/wsdk_ids.h"
#include "sdk/gateway/addr/cauth_addr.h"
#include "sdk/gateway/netc/netc_proxy_info.h"

struct NetcSocket;
struct wsdk_client;

// Field widths of the context (each text holds width - 1 bytes and a zero).
inline constexpr size_t CAUTH_PLUGIN_TEXT_SIZE = 1024;
inline constexpr size_t CAUTH_GATEWAY_SIZE = 256;
inline constexpr size_t CAUTH_SUBPATH_SIZE = 256;
inline constexpr size_t CAUTH_HOSTNAME_SIZE = 256;
inline constexpr size_t CAUTH_USER_SIZE = 384;
inline constexpr size_t CAUTH_PASSWORD_SIZE = 128;
inline constexpr size_t CAUTH_SMS_SIZE = 128;
inline constexpr size_t CAUTH_SPARE_SIZE = 12;
inline constexpr size_t CAUTH_ISSUER_SIZE = 256;
inline constexpr size_t CAUTH_SESSION_ID_SIZE = 64;
inline constexpr size_t CAUTH_LOCATION_SIZE = 1024;

// Slots of the request table: 0..2 login by auth type, 3 host identity,
// 4 SMS code, 7 password change, 9 logout.
inline constexpr uint32_t CAUTH_EVENT_SLOTS = 10;
inline constexpr uint32_t CAUTH_SLOT_HOSTID = 3;
inline constexpr uint32_t CAUTH_SLOT_SMS = 4;
inline constexpr uint32_t CAUTH_SLOT_MODIFY_PWD = 7;
inline constexpr uint32_t CAUTH_SLOT_LOGOUT = 9;

// Flag bit of a context: the last login reply asks for the host identity step.
inline constexpr uint32_t CAUTH_FLAG_HOSTID = 0x10;

enum CauthStatus : uint32_t {
    CAUTH_STATUS_FRESH = 0,
    CAUTH_STATUS_LOGIN_SENT = 1,
    CAUTH_STATUS_ACCEPTED = 2,
    CAUTH_STATUS_FAILED = 3,
    CAUTH_STATUS_HOSTID_RUNNING = 4,
    CAUTH_STATUS_HOSTID_ACCEPTED = 5,
    CAUTH_STATUS_HOSTID_FAILED = 6,
    CAUTH_STATUS_LOGOUT_SENT = 7,
    CAUTH_STATUS_LOGOUT_FAILED = 8,
};

// Result codes; the high 16 bits are the message type.
enum AUTH_MSGCODE : uint32_t {
    AUTH_MSGCODE_LOGIN_OK = 0x20000,
    AUTH_MSGCODE_LOGIN_FAIL = 0x30001,
    AUTH_MSGCODE_HOSTID_REJECTED = 0x30002,
    AUTH_MSGCODE_HOSTID_RUNNING = 0x30003,
    AUTH_MSGCODE_USER_OVERTOP = 0x30005,
    AUTH_MSGCODE_USER_FIRST_LOGIN = 0x30006,
    AUTH_MSGCODE_REFUSED_13 = 0x30007,
    AUTH_MSGCODE_EXPIRE_WEAK = 0x30008,
    AUTH_MSGCODE_CERT_ERROR_2 = 0x30009,
    AUTH_MSGCODE_REFUSED_KEEP_INFO = 0x3000a,
    AUTH_MSGCODE_CERT_VERIFY = 0x3000b,
    AUTH_MSGCODE_CERT_ERROR_3 = 0x3000c,
    AUTH_MSGCODE_FORM_FAIL = 0x3000d,
    AUTH_MSGCODE_REFUSED_35 = 0x3000e,
    AUTH_MSGCODE_REFUSED_19 = 0x30010,
    // The login request could not be built: the encoded user name and
    // password do not fit it. Nothing was sent.
    AUTH_MSGCODE_REQUEST_TOO_LONG = 0x30011,
    // The gateway took the login request but gave no answer within the
    // reply bound; its connection is closed.
    AUTH_MSGCODE_NO_ANSWER = 0x30012,
    AUTH_MSGCODE_MODIFYPWD_OK = 0x40000,
    AUTH_MSGCODE_MODIFYPWD_FAIL = 0x40001,
    // The gateway took the password change but gave no answer within the
    // reply bound; its connection is closed. Outside the range the
    // gateway's own codes map to (0x40000 to 0x4000d).
    AUTH_MSGCODE_MODIFYPWD_NO_ANSWER = 0x40012,
    AUTH_MSGCODE_LOGOUT_DONE = 0xa0000,
};

// Every code a login (slots 0 to 4) can report, for the readers of the
// results that must know each one.
inline constexpr uint32_t CAUTH_LOGIN_RESULT_CODES[] = {
    AUTH_MSGCODE_LOGIN_OK,          AUTH_MSGCODE_LOGIN_FAIL,   AUTH_MSGCODE_HOSTID_REJECTED,
    AUTH_MSGCODE_HOSTID_RUNNING,    AUTH_MSGCODE_USER_OVERTOP, AUTH_MSGCODE_USER_FIRST_LOGIN,
    AUTH_MSGCODE_REFUSED_13,        AUTH_MSGCODE_EXPIRE_WEAK,  AUTH_MSGCODE_CERT_ERROR_2,
    AUTH_MSGCODE_REFUSED_KEEP_INFO, AUTH_MSGCODE_CERT_VERIFY,  AUTH_MSGCODE_CERT_ERROR_3,
    AUTH_MSGCODE_FORM_FAIL,         AUTH_MSGCODE_REFUSED_35,   AUTH_MSGCODE_REFUSED_19,
    AUTH_MSGCODE_REQUEST_TOO_LONG,  AUTH_MSGCODE_NO_ANSWER,
};

// Reports travel as CLIENT_MSGTYPE_LOGIN_OK or CLIENT_MSGTYPE_LOGIN_FAIL
// (wsdk_ids.h). The accepted logins with a notice (0x30006, 0x30008) travel as
// accepted despite their high bits.

// The login reply's user record, kept in host order for the converted fields.
struct CauthUserInfo {
    int32_t iResult;  // 0 or more accepted, negative: reject code
    uint32_t uiVtId;
    uint32_t uiRandomId;
    uint32_t uiVersionMs;
    uint32_t uiVersionLs;
    uint32_t uiGwHostIdStatus;
    uint32_t uiUserHostIdStatus;  // 1: the host identity step is required
    uint32_t uiHostCheckStatus;
    uint32_t uiCacheCleanStatus;
    uint8_t aucRes36[4];
    uint32_t uiUserId;
    uint16_t usPwAlarmNotice;
    uint16_t usPwAlarmTime;
    uint16_t usPwChangeAllowed;
    uint16_t usRefused;  // 1: the login is refused
    uint32_t uiPolicyMinLen;
    uint32_t uiPolicyMaxLen;
    uint8_t aucRes60[8];
    uint32_t uiPolicyComplexity;
    uint8_t aucRes72[4];
    uint32_t uiPolicyNameDiff;
    uint8_t aucRes80[2];
    uint8_t ucTunnelFlag;
    uint8_t ucRes83;
    char szSessionId[CAUTH_SESSION_ID_SIZE];
    uint8_t aucRest[992];
};
static_assert(sizeof(CauthUserInfo) == 1140);
static_assert(offsetof(CauthUserInfo, uiUserId) == 40);
static_assert(offsetof(CauthUserInfo, usRefused) == 50);
static_assert(offsetof(CauthUserInfo, uiPolicyNameDiff) == 76);
static_assert(offsetof(CauthUserInfo, ucTunnelFlag) == 82);
static_assert(offsetof(CauthUserInfo, szSessionId) == 84);

// The form login's session record.
struct CauthPlugInInfo {
    uint32_t uiUserId;
    uint32_t uiRandomId;
    char szSessionId[CAUTH_SESSION_ID_SIZE];
    char szLocation[CAUTH_LOCATION_SIZE];
};
static_assert(sizeof(CauthPlugInInfo) == 1096);

// Result callback of a slot: (client id, module id, message type, code).
using cauth_msg_callback = int32_t (*)(uint32_t client_id, uint32_t module, uint32_t msg_type,
                                       uint32_t code);

struct CauthEventSlot {
    NetcSocket *pstSock;
    cauth_msg_callback pfnCallback;
};

// The one request table shared by all clients.
extern CauthEventSlot g_stCauthEvent[CAUTH_EVENT_SLOTS];

// A text that holds a secret on its way into a request (user name,
// password, session cookie): wiped when it goes out of scope.
template <size_t N>
struct CauthSecretText {
    char text[N] = {};
    CauthSecretText() = default;
    CauthSecretText(const CauthSecretText &) = delete;
    CauthSecretText &operator=(const CauthSecretText &) = delete;
    ~CauthSecretText() { pelk::wipe_secret(text, N); }
};

struct CAuthCtx {
    CauthUserInfo *pstUserInfo;
    CauthPlugInInfo *pstPlugInInfo;
    CauthEventSlot *pstEvent;
    wsdk_client *pstClient;
    uint32_t uiLoginType;  // non-zero: binary GET login; 0: form POST login
    uint32_t uiLanguage;
    uint32_t uiAuthType;
    uint32_t uiCertCheck;
    uint32_t uiResultCode;
    uint32_t uiStatus;
    uint32_t uiFlags;
    char szPlugIn[CAUTH_PLUGIN_TEXT_SIZE];
    char szGateway[CAUTH_GATEWAY_SIZE];
    // Every address of the gateway's name, szGateway's first, when the name
    // resolved to more than one: a connect tries the others when the one
    // in szGateway does not answer, and the one that answered becomes
    // szGateway (and the list's first).
    CauthAddrList stAddrs;
    char szSubPath[CAUTH_SUBPATH_SIZE];
    char szHostName[CAUTH_HOSTNAME_SIZE];
    char szUser[CAUTH_USER_SIZE];
    char szPassword[CAUTH_PASSWORD_SIZE];
    char szNewPassword[CAUTH_PASSWORD_SIZE];
    char szSmsCode[CAUTH_SMS_SIZE];
    char szSpare[CAUTH_SPARE_SIZE];
    char szCaIssuer[CAUTH_ISSUER_SIZE];
    // Client option 1, read at each login: the proxy of every request
    // connection of this context. Its password goes with the context's wipe.
    ProxyInfo stProxy;
};

// Context options (the type argument of CAUTH_CTX_SetOPT).
enum CauthCtxOpt : uint32_t {
    CAUTH_OPT_LOGIN_TYPE = 0,
    CAUTH_OPT_AUTH_TYPE = 1,
    CAUTH_OPT_PLUGIN = 2,
    CAUTH_OPT_GATEWAY = 3,
    CAUTH_OPT_USER = 4,
    CAUTH_OPT_PASSWORD = 5,
    CAUTH_OPT_NEW_PASSWORD = 6,
    CAUTH_OPT_SMS_CODE = 7,
    CAUTH_OPT_SPARE = 8,
    CAUTH_OPT_CLIENT = 10,
    CAUTH_OPT_HOSTNAME = 11,
    CAUTH_OPT_CERT_CHECK = 12,
};

// A cleared context, or null when memory runs out.
CAuthCtx *CAUTH_CTX_Create();
// Wipes the secrets, frees the reply records and the context (null ignored).
void CAUTH_CTX_Destroy(CAuthCtx *ctx);
// Wipes (it holds the session cookie) and frees the user record; null after.
void cauth_free_user_info(CAuthCtx *ctx);
// Numbers are read as uint32_t, texts as NUL-terminated strings, the client as
// the pointer itself. A text clears its field and is copied only when it fits.
uint32_t CAUTH_CTX_SetOPT(CAuthCtx *ctx, uint32_t type, const void *value);
// Points the context at the request table and stores the callback of `slot`;
// slot 10 or more clears the context's table pointer and fails.
uint32_t CAUTH_Auth_RegMsgCB(CAuthCtx *ctx, uint32_t slot, cauth_msg_callback callback);
void CAUTH_Set_Status(CAuthCtx *ctx, uint32_t status);
uint32_t CAUTH_Get_Status(const CAuthCtx *ctx);  // 1 without a context
void CAUTH_Set_RejCode(CAuthCtx *ctx, uint32_t code);
const char *CAUTH_Get_UrlInfo(CAuthCtx *ctx);
// Client id of the context's client (its first word), 0 without one.
uint32_t cauth_client_id(const CAuthCtx *ctx);

// Maps a gateway reject code: kind 0 login codes, kind non-zero password
// change codes. 1 when `out` is missing.
uint32_t CAUTH_Auth_SRejcodeToCRejCode(uint32_t kind, int32_t gateway_code, uint32_t *out);
// Turns the TLS client's certificate reject code 1, 2, 3 into the result code
// and clears it.
void CAUTH_CheckCertInfo(CAuthCtx *ctx);
// Clears the cache clean status of the user info (always, on this platform).
void CAUTH_Do_CacheCleanFlag(CAuthCtx *ctx);

// Reports (type, code) through the callback of `slot`, when it has one.
void cauth_report(const CAuthCtx *ctx, uint32_t slot, uint32_t type, uint32_t code);
// Closes the connection of `slot` and clears it.
void cauth_slot_close(uint32_t slot);

// Takes a configured gateway text apart into the context: the sub path of the
// public form, the host name, and the address to connect to: resolved here,
// or "name:port" as configured when an HTTP proxy resolves the name
// (`proxy_resolves`). 1 (context untouched) for a text that is refused or has
// no port part.
uint32_t cauth_ctx_set_gateway(CAuthCtx *ctx, const char *text, bool proxy_resolves = false);
