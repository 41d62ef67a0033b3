// Follow-up requests of a logged-in client: logout, password change, SMS
// code and the host identity exchange. Each request opens a TLS connection of
// its own (CAUTH_Auth_SendToGateway) on its slot of the request table.
//
// The *_Proc entries take the client and read its options; the cauth_*
// functions below them work on a context alone so that they can run without
// the client layer. Everything runs on the CADM task; nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/core/client/wsdk_ids.h"
#include "sdk/gateway/auth/cauth.h"

// Host identity packets and answers.
inline constexpr size_t CAUTH_HOSTID_PACKET_SIZE = 52;
inline constexpr size_t CAUTH_HOSTID_NAME_SIZE = 16;
inline constexpr size_t CAUTH_HOSTID_ID_SIZE = 128;
inline constexpr uint16_t CAUTH_HOSTID_SUBMIT = 1;
inline constexpr uint16_t CAUTH_HOSTID_VERIFY = 2;
inline constexpr uint32_t CAUTH_HOSTID_VERIFY_NEXT = 203;
inline constexpr uint32_t CAUTH_HOSTID_SUBMIT_NEXT = 204;
inline constexpr uint32_t CAUTH_HOSTID_ACCEPTED = 205;
inline constexpr uint32_t CAUTH_HOSTID_REJECTED = 209;
// Packets one exchange may send; a gateway that keeps asking for more is
// treated as a failed step rather than followed for ever.
inline constexpr uint32_t CAUTH_HOSTID_MAX_ROUNDS = 8;

// Seams of the client layer. The reporter (cadm_bizmsg_callback by default)
// takes the results that do not go through a slot callback; the exit sender
// (ctx_send_updatestatus by default) carries business control codes from
// AUTH to CADM; the step poster queues a host identity step (value 1 submit,
// 0 verify) on the CADM task. Null restores the default; an unset step
// poster leaves the caller to run the step (cauth_hostid_run does).
using cauth_direct_report_fn = int32_t (*)(uint32_t client_id, uint32_t module, uint32_t type,
                                           uint32_t code);
using cauth_exit_send_fn = void (*)(wsdk_client *client, uint32_t code);
using cauth_step_post_fn = void (*)(uint32_t client_id, uint32_t value);
void cauth_flow_set_reporter(cauth_direct_report_fn report);
void cauth_flow_set_exit_sender(cauth_exit_send_fn send);
void cauth_flow_set_step_poster(cauth_step_post_fn post);

// ---- Logout ----

// The logout request (GET /logout.html) into `buf` (CAUTH_REQUEST_SIZE bytes,
// cleared first): 0, or 1 when an argument or the user info is missing or the
// request does not fit.
uint32_t CAUTH_Auth_LogOutPack(CAuthCtx *ctx, char *buf, uint32_t *length);
// Builds and sends the logout; the connection is closed once the request is
// written, as no answer is read. Status 7 when sent, 8 otherwise; 0 or 1.
uint32_t cauth_logout_send(CAuthCtx *ctx);
// Request 14: sends the logout when the client has an AUTH context, then in
// every case starts the exit protocol (code 40 to CADM). 0, or 1 when the
// client has no AUTH context (nothing sent) or is missing.
uint32_t CAUTH_Logout_Proc(wsdk_client *client);
// Code 42 from CADM (every module has ended): reports (10, 0xa0000) and
// answers with 44.
void CAUTH_Logout_ExitOk(wsdk_client *client);

// ---- Password change ----

uint32_t CAUTH_ModifyPasswd_RequestPack(CAuthCtx *ctx, char *buf, uint32_t *length);
// Sets the context's result code from the reply text; the policy values the
// reply carries go into the user info.
void CAUTH_ModifyPasswd_ParseResult(CAuthCtx *ctx, const char *text, size_t length);
// Reads the reply of slot 7, closes the slot and reports (4, code). A receive
// error reports (4, 0x40001). 0 when a reply was parsed, 1 otherwise.
int32_t CAUTH_ModifyPasswd_RecvDataMsgCB(uint32_t channel_id, uint32_t events, void *context);
// Stores the two passwords, builds and sends the request on slot 7; the
// passwords are wiped from the context and the request once sent. 0 when it
// is on the wire; 1 after reporting (4, 0x40001).
uint32_t cauth_mpwd_send(CAuthCtx *ctx, const char *old_password, const char *new_password);
// The change the gateway left unanswered until the reply timer fired:
// closes slot 7 and reports (4, 0x40012).
void cauth_mpwd_no_answer(CAuthCtx *ctx);
// Request 16: reads options 10 and 11. No AUTH context: 1, nothing reported.
uint32_t CAUTH_Mpwd_Proc(wsdk_client *client);

// ---- SMS code ----

// GET /checkrdsverificationcode.html with the session of the last login.
// 1 when an argument or the user info is missing, the code holds a control
// byte, or the request does not fit.
uint32_t CAUTH_Auth_SMSPack(CAuthCtx *ctx, char *buf, uint32_t *length);
// Stores the code, sets auth type 4, builds and sends the request on slot 4
// (its answer goes to the login reply handlers). 0 when on the wire; 1 after
// reporting (3, 0x30001).
uint32_t cauth_sms_send(CAuthCtx *ctx, const char *code);
// Request 15: reads option 18. No AUTH context: 1, nothing reported.
uint32_t CAUTH_SMS_Proc(wsdk_client *client);

// ---- Host identity ----

// Host name (at most 16 bytes, not terminated when it fills them) and host id
// (empty on this platform) sources: 0, or 1 for a missing buffer.
uint32_t CHID_GetHostPCName(char *buf);
uint32_t CHID_GetHarddiskID(char *buf);
uint32_t CHID_GetHostID(char *buf);
uint32_t CAUTH_HID_GetHostPCName(char *buf);
uint32_t CAUTH_HID_GetHostID(char *buf);

// The 52-byte packet of `kind` (1 submit, 2 verify); sets status 4. 1 when an
// argument or the user info is missing.
uint32_t CAUTH_HID_VerifySubmitIDPack(CAuthCtx *ctx, uint16_t kind, uint8_t *buf, uint32_t *length);
// The answer code of a gateway answer, or 1 for a missing argument, a short
// answer or one without the marks.
uint32_t CAUTH_HID_RecvVerifySubmitPack(CAuthCtx *ctx, const uint8_t *buf, size_t length);
// Reaction to an answer code: 203 and 204 send the next packet, 205 accepts,
// 209 and every other code fail the step (status 6). 0 or 1.
uint32_t CAUTH_HID_ParseVerifySubmitPack(CAuthCtx *ctx, uint32_t code);
// Sends a submit (value 1) or verify (value 0) packet on slot 3. 0, or 1
// after the failure was reported.
uint32_t CAUTH_Auth_HOSTID(CAuthCtx *ctx, uint32_t value);
// A queued step: runs CAUTH_Auth_HOSTID when the context's auth type is 3.
void CAUTH_Run(CAuthCtx *ctx, uint32_t value);
// Handles the answer of slot 3 already read (`length` < 0: receive error).
// 0 when the exchange goes on (the next step was posted) or ended with a
// report; 1 for a missing context.
uint32_t cauth_hostid_answer(CAuthCtx *ctx, const uint8_t *data, int32_t length);
// The packet the gateway left unanswered until the reply timer fired: the
// login fails as no answer (status 3, (3, 0x30012)) and slot 3 is closed.
void cauth_hostid_no_answer(CAuthCtx *ctx);
// Channel callback of slot 3: reads the answer and handles it.
int32_t CAUTH_HID_RecvDataMsgCB(uint32_t channel_id, uint32_t events, void *context);
// The whole exchange without an event loop: submit, then every answer and
// the step it asks for on this thread, until the step ends. Needs an unset
// step poster. 0 when the host was accepted.
uint32_t cauth_hostid_run(CAuthCtx *ctx);

// ---- Engine wiring ----

// Posts the host identity step {7, 3, client id, value} to the CADM task,
// where AUTH runs it (CAUTH_Run). A client id of 0 is only logged.
void CAUTH_StatusAction(uint32_t client_id, uint32_t value);
// Installs AUTH with these follow-up requests into the module table: call
// once before the engine starts (it also installs the login, CAUTH_Module_Install).
void CAUTH_Flow_Install();
