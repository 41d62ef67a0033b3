// HTTP login: the request builders (GET with the credentials in the query,
// POST with a form body), the two reply readers, and the exchange of one
// request over its own TLS connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/gateway/auth/cauth.h"

// Every request is built into a cleared buffer of this size; one that does not
// fit is not built.
inline constexpr size_t CAUTH_REQUEST_SIZE = 1024;
// Input bound of the encoders; longer texts leave the output untouched.
inline constexpr size_t CAUTH_ENCODE_INPUT_MAX = 384;
inline constexpr size_t CAUTH_ENC_USER_SIZE = 1152;
inline constexpr size_t CAUTH_ENC_PASSWORD_SIZE = 384;
// Binary login reply: mark, then the user record image.
inline constexpr uint32_t CAUTH_REPLY_MARK = 0xF0F0F0F0;
inline constexpr size_t CAUTH_BINARY_REPLY_SIZE = 1024;
// The reply must reach past the refusal value (image offset 50) so that no
// field that decides acceptance is taken from the zeroed remainder.
inline constexpr size_t CAUTH_BINARY_REPLY_MIN = 4 + 52;
// Form reply: read into a buffer that always keeps a terminating zero.
inline constexpr size_t CAUTH_FORM_REPLY_SIZE = 1024;
// Whole-reply limit, counted from the send: a request the gateway leaves
// unanswered ends then (the reply timer), and a reply that has begun must be
// complete by then. Each receive has the connection layer's own limit too,
// but that one only runs once the gateway sends something.
inline constexpr uint32_t CAUTH_REPLY_DEADLINE_MS = 20000;

inline constexpr const char *CAUTH_BROWSER_HEADERS =
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/msword, "
    "application/vnd.ms-excel, application/vnd.ms-powerpoint, */*\r\n"
    "Accept-Language: zh-cn\r\nAccept-Encoding: gzip, deflate\r\n"
    "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; NT 5.1; SV1; .NET CLR 2.0.50727)";
inline constexpr const char *CAUTH_FIXED_FIELD = "JRV_Pelk_AaA=1";

// Percent-encode every byte outside A-Z a-z 0-9 - . _ ~ so that no value can
// end a field, the query or the request line. 0 with the encoded text in
// `out`; 1 (out untouched) for a missing argument, an input of 384 bytes or
// more, or an output too small. The GET and POST forms encode alike.
uint32_t CAUTH_CheckClientUrlEncoding(const char *text, char *out, size_t out_size);
uint32_t CAUTH_CheckUrlEncoding(const char *text, char *out, size_t out_size);

// Build the login request into `buf` (CAUTH_REQUEST_SIZE bytes, cleared
// first) and its length: 0; CAUTH_PACK_TOO_LONG when the encoded user name
// and password do not fit the request; 1 for any other failure. Nothing
// usable is left in the buffer on a failure.
inline constexpr uint32_t CAUTH_PACK_TOO_LONG = 2;
uint32_t CAUTH_Auth_RequestPack(CAuthCtx *ctx, char *buf, uint32_t *length);
uint32_t CAUTH_Auth_PlugInRequestPack(CAuthCtx *ctx, char *buf, uint32_t *length);

// Reply handlers over bytes already read. They set the status and result
// code, fill the records, report through the slot's callback and close the
// slot. 0 when handled, 1 when dropped (a record could not be allocated:
// reported as 0x30001 and the slot closed all the same).
uint32_t cauth_binary_reply(CAuthCtx *ctx, const uint8_t *data, int32_t length);
uint32_t cauth_form_reply(CAuthCtx *ctx, const char *text, int32_t length);

// Reads one reply from `sock` until it is complete: the binary record to its
// size, or HTTP headers and the body their Content-Length announces, ending
// early when the peer closes, the buffer is full or the deadline passes.
// Bytes read, or -1 when the first receive failed.
int32_t cauth_read_reply(NetcSocket *sock, uint8_t *buf, size_t size, bool binary);
void cauth_set_reply_deadline_ms(uint32_t ms);  // tests shorten it; 0 restores

// Connection channel callbacks: read the reply of the context's slot and hand
// it to the reply handler.
int32_t CAUTH_Auth_RecvDataMsgCB(uint32_t channel_id, uint32_t events, void *context);
int32_t CAUTH_Auth_PlugInRecvDataMsgCB(uint32_t channel_id, uint32_t events, void *context);

// Binding of a request connection to the event loop, so that its reply
// handler runs when the gateway answers. Unset: nothing is bound and the
// caller reads the reply itself (cauth_login_run). The binder returns the
// channel id, or -1.
using cauth_reply_handler = int32_t (*)(uint32_t channel_id, uint32_t events, void *context);
using cauth_bind_fn = int32_t (*)(NetcSocket *sock, cauth_reply_handler handler, void *context);
void cauth_set_binder(cauth_bind_fn bind);

// The reply timer of a bound request (every slot but the logout's, which
// reads no answer): armed at the send for the reply deadline, stopped when
// the slot is closed (the reply was handled, or the request failed). When
// it fires first, the request ends as unanswered and its connection is
// closed, so that the next request is not left behind one the gateway never
// answers: a login as AUTH_MSGCODE_NO_ANSWER, the host identity step and
// the password change by the flow's own ending (CauthFlowOps::no_answer).
// The arm function returns a timer id (0: none armed) and, when the timer
// fires, calls cauth_reply_timer_fire(token) on the owner task; unset, no
// timer is armed.
using cauth_timer_arm_fn = uint32_t (*)(uint32_t seconds, uintptr_t token);
using cauth_timer_cancel_fn = void (*)(uint32_t timer_id);
void cauth_set_reply_timer(cauth_timer_arm_fn arm, cauth_timer_cancel_fn cancel);
// Stops the reply timer of `slot` (called by cauth_slot_close).
void cauth_reply_timer_stop(uint32_t slot);
// Stops every reply timer of a context that goes (called by CAUTH_CTX_Destroy).
void cauth_reply_timers_forget(const CAuthCtx *ctx);
// The timer's end of an unanswered request (what a firing timer runs; tests
// call it directly): 0 when it ended the request, 1 when the token is stale.
uint32_t cauth_reply_timer_fire(uintptr_t token);

// Opens a TLS connection to the context's gateway, sends the request and
// stores the connection in `slot`: 0, or 1 (nothing left open).
uint32_t CAUTH_Auth_SendToGateway(CAuthCtx *ctx, uint32_t slot, const char *request,
                                  uint32_t length);
// Issuer common name of the gateway's certificate chain, when the context
// checks certificates; `out` is left alone otherwise or on failure.
void CAUTH_Auth_GetServiceCertIssuerName(CAuthCtx *ctx, char *out, uint32_t size);
// Builds and sends the login: 0 when it is on the wire, 1 otherwise (then the
// failure is reported, 0x3000b for a gateway that failed verification).
// The password is wiped from the context and the request once sent.
uint32_t CAUTH_Auth_Master(CAuthCtx *ctx);
// The whole login without an event loop: Master, then the reply handler of
// the login type on the same thread. 0 when a reply was handled.
uint32_t cauth_login_run(CAuthCtx *ctx);

// Start of the host identity step after a login reply that asks for it; the
// step itself runs on the client's task. Unset: the context only records that
// the step is due (status 4, auth type 3).
using cauth_hostid_start_fn = void (*)(uint32_t client_id, uint32_t value);
void cauth_set_hostid_start(cauth_hostid_start_fn start);

// The follow-up requests of a logged-in client (logout, SMS code, password
// change, the host identity step) are served by a library built on this one;
// it installs its entries here before the engine starts. Unset entries leave
// the request unserved (a null reply handler falls back to the binary one).
struct CauthFlowOps {
    uint32_t (*logout)(wsdk_client *client);      // request 14
    uint32_t (*sms)(wsdk_client *client);         // request 15
    uint32_t (*modify_pwd)(wsdk_client *client);  // request 16
    void (*exit_ok)(wsdk_client *client);         // business control 42
    void (*step)(CAuthCtx *ctx, uint32_t value);  // host identity step (kind 7)
    cauth_reply_handler modify_pwd_reply;         // slot 7
    cauth_reply_handler hostid_reply;             // slot 3
    // Host identity step asked for by a login with auth type 3: sends the
    // first packet (value 1 submit); 0, or 1 after the failure was reported.
    uint32_t (*hostid)(CAuthCtx *ctx, uint32_t value);
    // A request of slot 3 or 7 the gateway left unanswered until the reply
    // timer fired: ends it as that request's failure is ended, reports it
    // and closes the slot. Unset: the slot is closed, nothing reported.
    void (*no_answer)(CAuthCtx *ctx, uint32_t slot);
};
// Copies `ops` (null clears them).
void cauth_set_flow_ops(const CauthFlowOps *ops);
const CauthFlowOps &cauth_flow_ops();
