// The adapter entries: the only door between the packet-tunnel extension and
// the engine. Each entry turns one of the extension's records into client
// options and sends the request that uses them; each result the engine
// reports comes back as a result notification (oc_result.h).
//
// Entries return 0 once the request has been accepted and 1 otherwise; a
// request that is refused or times out also posts that request's failure
// notification, so the extension always learns how a request ended.
#pragma once

#include <cstdint>

#include "sdk/core/records/ssl_records.h"
#include "sdk/core/client/wsdk_client.h"

// The adapter's client, created by the first first connect.
extern wsdk_client *g_client;
// 1 once the client and its callbacks exist.
extern uint32_t g_Ios_CSDK_StartupBiz;
// Non-zero: GM cipher suites for every gateway connection.
extern uint32_t g_uiGmCipherFlag;

// The extension's callback for inbound packets (frame, length).
using ios_sendbuftovnic_fn = void (*)(const uint8_t *frame, uint32_t length);
extern ios_sendbuftovnic_fn g_ios_sendbuftovnic_callback;
// The extension's callback at the end of each burst of inbound packets on
// the calling thread (see cnem_packets_end_fn).
using ios_vnicburstend_fn = void (*)();
extern ios_vnicburstend_fn g_ios_vnicburstend_callback;

// Entries called by the extension.
uint32_t ios_SSL_FirstConn(const SslFirstConnInfo *info);
uint32_t ios_SSL_LinkSelConn(const SslLinkSelConnInfo *info);
uint32_t ios_SSL_LogIn(const SslLogInInfo *info);
uint32_t ios_SSL_StartNem(const SslStartNemInfo *info);
// Always 0: the logout's end arrives as "ssl_login_out" with result 44.
uint32_t ios_SSL_LogOut();
uint32_t Ios_SSL_ModifyPWD(const SslModifyPwdInfo *info);

// Request builders: options, then the request. 0 when the request was
// accepted, 1 for a missing argument, an unusable record or a refused request.
uint32_t SSL_FirstConn(wsdk_client *client, const SslFirstConnInfo *info);
uint32_t SSL_LinkSelConn(wsdk_client *client, const SslLinkSelConnInfo *info);
uint32_t SSL_LogIn(wsdk_client *client, const SslLogInInfo *info);
uint32_t SSL_ModifyPWD(wsdk_client *client, const SslModifyPwdInfo *info);
uint32_t SSL_StartNem(wsdk_client *client, const SslStartNemInfo *info);
uint32_t SSL_LogOut(wsdk_client *client);

// Stores the proxy as client option 1; 1 for a missing argument or a text
// field without its terminator.
uint32_t CSDK_ProxyInfo_Set(const SslProxyInfo *proxy, wsdk_client *client);

// Environment start (mode 6, modules PREF, AUTH and CNEM); 0 or 1.
uint32_t ios_csdk_init();
// The client and its callbacks, once until the extension resets; 0 or 1.
uint32_t Ios_CSDK_StartupBiz(wsdk_client **client);
// The extension's reset after a logout: frees the clients and clears the
// start flag, so that the next first connect starts a new client.
void Ios_CSDK_Reset();

uint32_t get_gmalgorithm();

// Puts the engine's real modules (PREF, AUTH with its follow-up requests) and
// the connection layer's plug-ins (proxy clients, the GM cipher flag, gateway
// connections as socket channels) in place. The extension calls it once at
// start, before the first connect; tests that drive the adapter with
// stand-in modules leave it out.
void ios_engine_wire();
void ios_sendbuftovnic_SetCallBack(ios_sendbuftovnic_fn callback);
void ios_vnicburstend_SetCallBack(ios_vnicburstend_fn callback);

// Message callbacks, run on the administration task.
void CSDK_IOS_MSG_CallBack(wsdk_client *client, uint32_t module, uint32_t type, uint32_t code);
void CSDK_MSG_CallBack(wsdk_client *client, uint32_t module, uint32_t type, uint32_t code);
