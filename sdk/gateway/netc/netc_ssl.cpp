// TLS and GM-TLS client sessions: creation with the gateway's verification,
// the handshake, receive and send with deadlines, and the reject code.
#include "sdk/gateway/netc/netc_ssl.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "sdk/gateway/netc/certm.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/gateway/netc/netc_tls_gm.h"
#include "sdk/gateway/netc/netc_tls_session.h"
#include "sdk/gateway/netc/netc_wait.h"
#include "platform/compat/vos_sock.h"

std::atomic<int32_t> g_iCert_Error_RejCode{0};

namespace {

std::atomic<netc_gmflag_fn> g_gmflag_source{nullptr};

using Clock = std::chrono::steady_clock;

uint32_t ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
}

// Waits in the direction the library asked for. False at the deadline or when
// the wait failed.
bool wait_for(int fd, int ssl_error, Clock::time_point deadline) {
    int16_t events = ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    uint32_t left = ms_left(deadline);
    return left > 0 && netc_wait_fd(fd, events, left) > 0;
}

Clock::time_point after_ms(uint32_t ms) {
    return Clock::now() + std::chrono::milliseconds(ms);
}

// The name the gateway's certificate must carry: the service name, else the
// address the connection was made to.
std::string expected_name(const NetcSocket *sock) {
    if (sock->szServiceName[0] != '\0') {
        return sock->szServiceName;
    }
    char text[VOS_INET_NTOA_BUFLEN] = {};
    VOS_inet_ntoa(sock->uiGwAddr, text);
    return text;
}

void log_create_failure(const char *reason) {
    DDM_LOG(kNetc, kError, "[%lu][SSL Create failed][reason:%s]", reason);
}

// Trust anchors of the standard path: the system's store and the state
// folder's file. A file that cannot be read is logged; verification then
// rests on the system's store alone.
void load_trust(SSL_CTX *ctx, const std::string &ca_file) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        DDM_LOG(kNetc, kWarn, "[%lu][SSL Create][system trust store not loaded]");
    }
    if (!ca_file.empty() && SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) {
        DDM_LOG(kNetc, kWarn, "[%lu][SSL Create][gateway CA file not loaded]");
    }
    ERR_clear_error();
}

// The certificate must name the gateway: host name or address.
bool require_name(SSL *ssl, const std::string &name) {
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    if (netc_is_ip_literal(name.c_str())) {
        return X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0) == 1;
}

// Standard TLS, steps up to the handshake. Null with the failure logged.
std::unique_ptr<NetcTlsSession> create_openssl(NetcSocket *sock, const std::string &name) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        log_create_failure("creat ctx err");
        return nullptr;
    }
    if (SSL_CTX_set1_client_sigalgs_list(ctx.get(), NETC_TLS_CLIENT_SIGALGS) != 1) {
        log_create_failure("Set Sigalgs List Failed");
        return nullptr;
    }
    DDM_LOG(kNetc, kError, "[%lu][SSL Create][gateway port is %u]",
            static_cast<unsigned>(sock->usGwPort));
    (void)SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    if (sock->szClientCert[0] != '\0') {
        DDM_LOG(kNetc, kInfo, "[%lu][Ssl Create][Need Set certificate]");
        if (NETC_SSL_SetCert(ctx.get(), sock->szClientCert) != 0) {
            DDM_LOG(kNetc, kError, "[%lu][Set certificate In SSL Failed][reason:unknown]");
            return nullptr;
        }
    }
    // The gateway is verified on every connection: the user's password must
    // never go to a server whose identity is unknown.
    load_trust(ctx.get(), netc_gateway_ca_file());
    NETC_Set_ServiceCertCheck(ctx.get());
    if (sock->uiCertCheck != 0) {
        Cert_CheckCA(ctx.get(), sock->szCaIssuer);
    }
    SslPtr ssl(SSL_new(ctx.get()));
    if (!ssl) {
        log_create_failure("creat new ssl err");
        return nullptr;
    }
    if (SSL_set_fd(ssl.get(), sock->iFd) != 1) {
        log_create_failure("Set SSL FD Failed");
        return nullptr;
    }
    // The session takes its suites from the context when it is created, so
    // they are set on the session itself.
    if (SSL_set_cipher_list(ssl.get(), NETC_TLS_CIPHER_LIST) != 1) {
        log_create_failure("set ciphe list Failed");
        return nullptr;
    }
    if (SSL_set_options(ssl.get(), NETC_SSL_OPTIONS) == 0) {
        log_create_failure("Set SSL Optins Failed");
        return nullptr;
    }
    if (!require_name(ssl.get(), name)) {
        log_create_failure("set gateway name failed");
        return nullptr;
    }
    NETC_Set_SSL_ServiceName(ssl.get(), sock->szServiceName);
    return netc_openssl_session(std::move(ctx), std::move(ssl));
}

// GM-TLS, steps up to the handshake. Null with the failure logged.
std::unique_ptr<NetcTlsSession> create_gm(NetcSocket *sock, const std::string &name) {
    DDM_LOG(kNetc, kInfo, "[%lu][SSL Create][method is GMTLS_client_method]");
    NetcGmSettings settings;
    settings.ca_file = netc_gateway_ca_file();
    settings.host_name = name;
    std::string error;
    NetcGmContext ctx = netc_gm_context(settings, error);
    if (!ctx) {
        log_create_failure("creat ctx err");
        return nullptr;
    }
    DDM_LOG(kNetc, kInfo, "[%lu][SSL Create][sigalgs is ECDSA+SM3]");
    DDM_LOG(kNetc, kError, "[%lu][SSL Create][gateway port is %u]",
            static_cast<unsigned>(sock->usGwPort));
    if (sock->szClientCert[0] != '\0') {
        DDM_LOG(kNetc, kInfo, "[%lu][Ssl Create][Need Set certificate]");
        // The GM-TLS client offers no client authentication: a configured
        // client certificate cannot be honoured, so the session is refused
        // rather than set up without it.
        X509 *cert = nullptr;
        EVP_PKEY *key = nullptr;
        (void)CERTM_GetCertAndKey(sock->szClientCert, &cert, &key);
        X509_free(cert);
        EVP_PKEY_free(key);
        DDM_LOG(kNetc, kError, "[%lu][Set certificate In SSL Failed][reason:unknown]");
        return nullptr;
    }
    if (sock->uiCertCheck != 0) {
        Cert_CheckCA_Store(ctx->store(), sock->szCaIssuer);
    }
    auto session = netc_gm_session(std::move(ctx), sock->iFd);
    if (!session) {
        log_create_failure("creat new ssl err");
    }
    return session;
}

// Runs the handshake to its deadline: 1 on success, else the last result.
// With a give-up flag it also ends when the flag reads true, looked at
// every tenth of a second.
int run_handshake(NetcTlsSession &session, int fd, uint32_t limit_ms,
                  const std::atomic<bool> *give_up) {
    const auto deadline = after_ms(limit_ms);
    for (;;) {
        int rc = session.handshake();
        if (rc == 1) {
            return 1;
        }
        int err = session.error(rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            return rc;
        }
        const int16_t events = err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
        int32_t ready = 0;
        while (ready == 0) {
            if (give_up != nullptr && give_up->load()) {
                DDM_LOG(kNetc, kInfo, "[%lu][SSL Create given up][reason:the tunnel stops]");
                return rc;
            }
            const uint32_t left = ms_left(deadline);
            if (left == 0) {
                DDM_LOG(kNetc, kWarn, "[%lu][SSL Create failed][reason:handshake time out]");
                return rc;
            }
            ready = netc_wait_fd(
                fd, events,
                give_up != nullptr ? std::min(left, static_cast<uint32_t>(kNetcGiveUpCheck.count()))
                                   : left);
        }
        if (ready < 0) {
            return rc;
        }
    }
}

}  // namespace

void NETC_Set_GmAlgorithmSource(netc_gmflag_fn source) {
    g_gmflag_source.store(source, std::memory_order_release);
}

int32_t NETC_SSL_Create(NetcSocket *sock) {
    return NETC_SSL_CreateWithin(sock, NETC_Get_Timeouts().handshake_ms);
}

int32_t NETC_SSL_CreateWithin(NetcSocket *sock, uint32_t limit_ms) {
    if (sock == nullptr) {
        return -1;
    }
    DDM_LOG(kNetc, kInfo, "[%lu][SSL Create][Begin]");
    netc_ignore_sigpipe();
    netc_gmflag_fn source = g_gmflag_source.load(std::memory_order_acquire);
    uint32_t flag = source != nullptr ? source() : 0;
    DDM_LOG(kNetc, kError, "[%lu][SSL Create][gm cipher flag is %u]", flag);
    if (flag > 1) {
        log_create_failure("creat ctx err");
        return -1;
    }
    const std::string name = expected_name(sock);
    std::unique_ptr<NetcTlsSession> session =
        flag == 1 ? create_gm(sock, name) : create_openssl(sock, name);
    if (!session) {
        return -1;
    }
    // Every wait below has a deadline, so the descriptor does not block.
    (void)VOS_SetNonBlocking(sock->iFd);
    int rc = run_handshake(*session, sock->iFd, limit_ms, sock->pGiveUp);
    if (rc == 1) {
        sock->pstTls = session.release();
        DDM_LOG(kNetc, kInfo, "[%lu][SSL Create][Success]");
        return 0;
    }
    long result = session->verify_result();
    if (result != X509_V_OK) {
        NETC_Set_SSLErrCode(result, 1);
        if (result != X509_V_ERR_OUT_OF_MEM) {
            sock->iCertVerdict = static_cast<int32_t>(result);
        }
        DDM_LOG(kNetc, kWarn,
                "[%lu][SSL Create failed][ErrorCode:%d][reason:Verify first error,%s]",
                static_cast<int>(result), X509_verify_cert_error_string(result));
    } else if (session->peer_ended()) {
        // Accepted, then reset or closed before a word of TLS: what a
        // firewall that lets the connect through, or a gateway going down,
        // does. Told apart from a peer that spoke something else.
        sock->iConnErrno = ECONNRESET;
        DDM_LOG(kNetc, kWarn, "[%lu][SSL Create failed][reason:the peer ended the connection]");
    }
    DDM_LOG(kNetc, kWarn,
            "[%lu][SSL Create failed][reason:connect ssl error connectfd, return number is %d]",
            rc);
    session.reset();
    (void)VOS_CloseSocket(sock->iFd);
    sock->iFd = NETC_FD_CLOSED;
    return -1;
}

void NETC_SSL_Free(NetcTlsSession *session) {
    delete session;
}

int32_t NETC_SSL_Recv(NetcSocket *sock, void *buf, uint32_t size) {
    if (sock == nullptr || buf == nullptr || sock->pstTls == nullptr || size > INT32_MAX) {
        return -1;
    }
    NetcTlsSession &session = *sock->pstTls;
    auto *out = static_cast<uint8_t *>(buf);
    uint32_t total = 0;
    const auto deadline = after_ms(NETC_Get_Timeouts().ssl_read_ms);
    while (total < size) {
        int n = session.read(out + total, size - total);
        int err = session.error(n);
        if (err == SSL_ERROR_NONE) {
            total += static_cast<uint32_t>(n);
            if (session.pending() == 0) {
                break;
            }
            continue;
        }
        if (err == SSL_ERROR_WANT_READ ||
            ((err == SSL_ERROR_SYSCALL) && n != 0 &&
             (session.sys_errno() == EAGAIN || session.sys_errno() == EWOULDBLOCK))) {
            if (err == SSL_ERROR_SYSCALL) {
                DDM_LOG(kNetc, kInfo,
                        "[%lu][SSL read failed][reason:nErrCode:%d type:%d ret:%d iErrCode = %d]",
                        err, NETC_Get_CertError(), n, session.sys_errno());
            }
            if (total > 0) {
                break;
            }
            if (wait_for(sock->iFd, SSL_ERROR_WANT_READ, deadline)) {
                continue;
            }
            sock->uiState = NETC_STATE_SSL_READ_FAILED;
            return -1;
        }
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_X509_LOOKUP) {
            break;
        }
        sock->uiState = NETC_STATE_SSL_READ_FAILED;
        return -1;
    }
    return static_cast<int32_t>(total);
}

int32_t NETC_SSL_Send(NetcSocket *sock, const void *data, uint32_t length) {
    if (sock == nullptr || data == nullptr || sock->pstTls == nullptr || length > INT32_MAX) {
        return -1;
    }
    NetcTlsSession &session = *sock->pstTls;
    const auto *bytes = static_cast<const uint8_t *>(data);
    uint32_t sent = 0;
    while (sent < length) {
        int n = session.write(bytes + sent, length - sent);
        int err = session.error(n);
        if (err == SSL_ERROR_NONE) {
            sent += static_cast<uint32_t>(n);
            continue;
        }
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_X509_LOOKUP) {
            if (NETC_CONN_WaitWritable(sock) != 0) {
                return -1;
            }
            continue;
        }
        if (err == SSL_ERROR_WANT_READ) {
            if (!wait_for(sock->iFd, SSL_ERROR_WANT_READ,
                          after_ms(NETC_Get_Timeouts().ssl_read_ms))) {
                return -1;
            }
            continue;
        }
        return -1;
    }
    return static_cast<int32_t>(length);
}

int32_t NETC_CONN_WaitWritable(NetcSocket *sock) {
    if (sock == nullptr) {
        return -1;
    }
    return netc_wait_fd(sock->iFd, POLLOUT, NETC_Get_Timeouts().writable_ms) > 0 ? 0 : -1;
}

int32_t NETC_SSL_SetCert(SSL_CTX *ctx, const char *name) {
    if (ctx == nullptr || name == nullptr) {
        DDM_LOG(kNetc, kError, "[%lu][SSL SetCert failed][reason:Invalid Parameter][line:%d]", 256);
        return -1;
    }
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    if (CERTM_GetCertAndKey(name, &cert, &key) == 1) {
        X509_free(cert);
        EVP_PKEY_free(key);
        DDM_LOG(kNetc, kError, "[%lu][SSL SetCert failed][reason:Get certificate Info Failed]");
        return -1;
    }
    std::unique_ptr<X509, decltype(&X509_free)> cert_ref(cert, X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_ref(key, EVP_PKEY_free);
    if (cert == nullptr || key == nullptr) {
        return -1;
    }
    if (SSL_CTX_use_certificate(ctx, cert) != 1) {
        DDM_LOG(kNetc, kError, "[%lu][SSL SetCert failed][reason:Set certificate Failed]");
        return -1;
    }
    if (SSL_CTX_use_PrivateKey(ctx, key) != 1) {
        DDM_LOG(kNetc, kError, "[%lu][SSL SetCert failed][reason:Set RSAPrivateKey Failed]");
        return -1;
    }
    DDM_LOG(kNetc, kInfo, "[%lu][SSL SetCert][Set certificate Success]");
    return 0;
}

void NETC_Set_ServiceCertCheck(SSL_CTX *ctx) {
    if (ctx == nullptr) {
        return;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_verify_depth(ctx, NETC_SSL_VERIFY_DEPTH);
}

void NETC_Set_SSL_ServiceName(SSL *ssl, const char *name) {
    // RFC 6066 section 3: a literal address is never sent as a server name.
    if (ssl == nullptr || name == nullptr || name[0] == '\0' || netc_is_ip_literal(name)) {
        return;
    }
    (void)SSL_set_tlsext_host_name(ssl, name);
}

void NETC_Set_SSLErrCode(long result, int32_t code) {
    // Every verdict against the gateway's certificate rejects it: an
    // untrusted or self-signed certificate (leaf or chain), one out of its
    // validity, revoked, for another name or purpose, or a chain too long.
    // Only a check that could not run for want of memory says nothing about
    // the certificate.
    if (result == X509_V_OK || result == X509_V_ERR_OUT_OF_MEM) {
        return;
    }
    g_iCert_Error_RejCode.store(code);
}

void NETC_Error_Init() {
    g_iCert_Error_RejCode.store(0);
}

const char *NETC_CertVerdictText(int32_t verdict) {
    return X509_verify_cert_error_string(verdict);
}

int32_t NETC_Get_CertError() {
    return g_iCert_Error_RejCode.load();
}
