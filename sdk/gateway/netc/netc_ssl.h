// TLS and GM-TLS client sessions of gateway connections (socket type 3). One
// process-wide flag chooses the protocol: 0 standard TLS over OpenSSL, 1 the
// national-algorithm variant GM-TLS. Both sit behind the same functions.
//
// Every session verifies the gateway: trust anchors are the system's store
// plus an optional PEM file NETC_GATEWAY_CA_FILE in the state folder, and the
// certificate must name the gateway (the service name, or the gateway address
// when no name is set). Waits follow the direction the library asks for and
// end at a deadline (NetcTimeouts).
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>

#include "sdk/gateway/netc/netc_socket.h"

// Extra trust anchors of the gateway, a PEM file in the state folder.
inline constexpr const char *NETC_GATEWAY_CA_FILE = "gateway-ca.pem";

// Standard TLS: the client signature algorithms offered for client
// authentication, and the suites for TLS 1.2 (strongest first; TLS 1.3 uses
// the library's own suites).
inline constexpr const char *NETC_TLS_CLIENT_SIGALGS = "ECDSA+SHA1:RSA+SHA1";
inline constexpr const char *NETC_TLS_CIPHER_LIST =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "AES256-SHA:AES128-SHA";
// No SSL 3.0 and no session tickets.
inline constexpr uint64_t NETC_SSL_OPTIONS = 0x2004000;
inline constexpr int NETC_SSL_VERIFY_DEPTH = 9;

// The GM-cipher flag's source (the adapter's get_gmalgorithm). Unset: 0.
using netc_gmflag_fn = uint32_t (*)();
void NETC_Set_GmAlgorithmSource(netc_gmflag_fn source);

// Creates the session on the record's connected descriptor and stores it in
// the record: 0, or -1. A failed handshake also closes the descriptor and
// sets it to -1 in the record. The descriptor is left non-blocking: every
// wait of the session functions has its own deadline.
int32_t NETC_SSL_Create(NetcSocket *sock);
// The same with the handshake's deadline `limit_ms` from now (NETC_SSL_Create
// takes the handshake time limit of NetcTimeouts). Both give the handshake
// up when the record's give-up flag (option 16) reads true.
int32_t NETC_SSL_CreateWithin(NetcSocket *sock, uint32_t limit_ms);
// Frees a session (null is ignored). Used by NETC_Socket_Close.
void NETC_SSL_Free(NetcTlsSession *session);
// Bytes read (0 or more), or -1 (state 6).
int32_t NETC_SSL_Recv(NetcSocket *sock, void *buf, uint32_t size);
// `length` once everything is written, or -1.
int32_t NETC_SSL_Send(NetcSocket *sock, const void *data, uint32_t length);
// 0 when the descriptor is writable within the send-side limit, else -1.
int32_t NETC_CONN_WaitWritable(NetcSocket *sock);

// Loads the client certificate and key of `name` into a TLS context: 0 or -1.
int32_t NETC_SSL_SetCert(SSL_CTX *ctx, const char *name);
// Verification mode peer plus fail-if-no-peer-certificate, depth 9.
void NETC_Set_ServiceCertCheck(SSL_CTX *ctx);
// Server name indication for a host name (nothing for an IP address text or
// an empty name).
void NETC_Set_SSL_ServiceName(SSL *ssl, const char *name);

// The process-wide certificate reject code: 0 after NETC_Error_Init, 1 after
// a handshake whose gateway certificate was refused.
// Written by sessions on several threads at once: the last writer wins.
extern std::atomic<int32_t> g_iCert_Error_RejCode;
// Stores `code` when `result` is a verification failure of the gateway's
// certificate: any result but X509_V_OK and the out-of-memory one (host name
// and address mismatch and self-signed certificates included).
void NETC_Set_SSLErrCode(long result, int32_t code);
void NETC_Error_Init();
int32_t NETC_Get_CertError();
// The library's text of a verdict against a certificate ("self-signed
// certificate", "certificate is not yet valid", ...).
const char *NETC_CertVerdictText(int32_t verdict);

// Issuer common name of the last certificate of the peer's chain, converted
// to GBK, into `out`. Nothing is written without a session or a chain.
void NETC_Get_SSL_ServiceCertIssuerName(const NetcTlsSession *session, char *out,
                                        uint32_t out_size);
// Text of the last entry of `name` with `nid`, GBK, into `out`: 0 (also when
// there is no such entry, nothing written), or 1. A text that does not fit
// leaves the first out_size - 1 bytes cleared.
uint32_t NETC_SSL_X509ExtratTextByNID(const X509_NAME *name, int nid, char *out, uint32_t out_size);
// Writes the string's bytes into the memory channel in pieces of at most 80
// bytes: 0, or 1 when a write failed.
uint32_t NETC_SSL_X509_ASN1_STRING_print(BIO *bio, const ASN1_STRING *str);
// Swaps each byte pair (big-endian UCS-2 to host order); an odd last byte stays.
void NETC_ChangeEndianOrder(uint8_t *bytes, uint32_t length);

// Once per process: the library's error strings, ciphers and digests.
void NETC_Ssl_Openssl_Init();
// SIGPIPE ignored for the process (once); also done by NETC_SSL_Create.
void netc_ignore_sigpipe();
// 0: the library locks itself, so there are no tables to set up.
uint32_t SSL_Threadsafe_Setup();
