// HTTP CONNECT exchanges with a proxy: the first CONNECT, the Basic
// authenticated CONNECT on a fresh connection, and the socket I/O under them.
#include "sdk/gateway/proxy/proxy_http.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "sdk/core/log/ddm_log.h"
#include "sdk/gateway/proxy/proxy_io.h"
#include "platform/compat/vos_sock.h"

namespace {

// A send that would block is retried this many times in a row, each after
// waiting for the socket to become writable.
constexpr uint32_t kSendRetries = 5;

// Compares whole type values, not a bit. For other types the functions below stop early:
// connecting returns 1, while sending and receiving return 0.
bool is_http_proxy(const NetcSocket *sock) {
    return sock->stProxy.usType == NETC_PROXY_HTTP ||
           sock->stProxy.usType == NETC_PROXY_HTTP_CONNECT;
}

void fail_with(NetcSocket *sock, uint32_t state, int32_t code) {
    sock->uiState = state;
    sock->iErrCode = code;
}

// The host a CONNECT names: the gateway's host name, else its address.
void connect_host(const NetcSocket *sock, char *out, size_t size) {
    // A name that is empty, or too long to fit with its terminator, falls through to the dotted
    // address. The length test also guarantees room for the one extra byte copied below.
    if (sock->szServiceName[0] != '\0' &&
        strnlen(sock->szServiceName, sizeof(sock->szServiceName)) < size) {
        std::memcpy(out, sock->szServiceName, strnlen(sock->szServiceName, size) + 1);
        return;
    }
    struct in_addr a;
    a.s_addr = sock->uiGwAddr;
    if (inet_ntop(AF_INET, &a, out, static_cast<socklen_t>(size)) == nullptr) {
        // An empty host makes NETC_HTTP_GenRequestPacket refuse the request, so this failure
        // surfaces there.
        out[0] = '\0';
    }
}

// One empty field is enough: a user name without a password counts as missing.
bool credentials_missing(const NetcSocket *sock) {
    return sock->stProxy.szUser[0] == '\0' || sock->stProxy.szPassword[0] == '\0';
}

// End of the header block (after its empty line), or 0 while it is not in
// the first `len` bytes.
size_t header_end(const char *buf, size_t len) {
    // Both endings are searched for because "\r\n\r\n" does not contain "\n\n". For "HTTP/1.1 200
    // OK\r\n\r\n" the match is at 15 and the result is 19, the offset just past the empty line.
    std::string_view text(buf, len);
    size_t crlf = text.find("\r\n\r\n");
    size_t lf = text.find("\n\n");
    size_t end = 0;
    if (crlf != std::string_view::npos) {
        end = crlf + 4;
    }
    // The ending that finishes first wins. With "\n\n" at 10 and "\r\n\r\n" at 30 the result is
    // 12, not 34; taking the later one would count bytes that follow the header block as part of
    // it.
    if (lf != std::string_view::npos && (end == 0 || lf + 2 < end)) {
        end = lf + 2;
    }
    return end;
}

// Lets the receive loop record a failure and leave in one statement; the error code is the same
// for each, only the state differs.
int32_t recv_failed(NetcSocket *sock, uint32_t state) {
    fail_with(sock, state, NETC_ERR_RECV);
    return -1;
}

// Sends a built request and reads the reply into `buf`, terminated; the
// reply length, or -1 with the record's error set (the descriptor closed).
int32_t exchange(NetcSocket *sock, proxy_io::Block &buf) {
    // The request is text, so its length is found from the terminator. The block must hold one
    // byte more than NETC_HTTP_BUF_SIZE, as both callers allocate it.
    uint32_t length = static_cast<uint32_t>(strnlen(buf.chars(), NETC_HTTP_BUF_SIZE));
    if (NETC_HTTP_Send(sock, buf.chars(), length) <= 0) {
        // A send that wrote nothing returns 0 without touching the record, so the code is set here
        // for that case as well.
        sock->iErrCode = NETC_ERR_SEND;
        (void)NETC_HTTP_Close(sock);
        return -1;
    }
    DDM_LOG(kProxy, kDebug, "[%lu][http proxy send request message]");
    // The same block receives the reply. Wiping it first removes the Base64 credentials an
    // authenticated request carries, which a short reply would not fully overwrite.
    OPENSSL_cleanse(buf.chars(), buf.size());
    int32_t n = NETC_HTTP_Recv(sock, buf.chars(), NETC_HTTP_BUF_SIZE);
    if (n <= 0) {
        sock->iErrCode = NETC_ERR_RECV;
        (void)NETC_HTTP_Close(sock);
        return -1;
    }
    // The read is limited to 8192 bytes, so the highest index written here is 8192, the last byte
    // of the block.
    buf.chars()[n] = '\0';
    return n;
}

// Replaces the record's descriptor with a new TCP socket connected to the
// proxy.
uint32_t reconnect(NetcSocket *sock) {
    (void)NETC_HTTP_Close(sock);
    int32_t fd = VOS_Socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The old descriptor is already closed and marked so in the record; a failure here leaves no
    // stale number behind.
    if (fd < 0) {
        fail_with(sock, NETC_STATE_CLOSED, NETC_ERR_PROXY_SOCKET);
        return 1;
    }
    sock->iFd = fd;
    if (NETC_HTTP_Connect(sock) != 0) {
        fail_with(sock, NETC_STATE_CLOSED, NETC_ERR_CONNECT);
        return 1;
    }
    return 0;
}

// Base64 of "user:password" into `out`; false when the pair does not fit the
// credential text.
bool encode_credentials(const NetcSocket *sock, char *out, uint32_t out_size) {
    size_t user = strnlen(sock->stProxy.szUser, sizeof(sock->stProxy.szUser));
    size_t pass = strnlen(sock->stProxy.szPassword, sizeof(sock->stProxy.szPassword));
    // The longest pair, 255 + 1 + 255 = 511 bytes, just fits. The text is not terminated, because
    // its length is passed on explicitly.
    if (user + 1 + pass > NETC_HTTP_CRED_TEXT_SIZE) {
        return false;
    }
    char text[NETC_HTTP_CRED_TEXT_SIZE + 1];
    std::memcpy(text, sock->stProxy.szUser, user);
    text[user] = ':';
    std::memcpy(text + user + 1, sock->stProxy.szPassword, pass);
    // 511 bytes encode to 171 * 4 = 684 characters, which with the terminator fill the 685 bytes
    // of NETC_HTTP_CRED_B64_SIZE exactly.
    int32_t n = NETC_HTTP_BasicCode(out, out_size, text, static_cast<uint32_t>(user + 1 + pass));
    // The plain password is wiped from the stack before the result is examined, so this happens on
    // failure too.
    OPENSSL_cleanse(text, sizeof(text));
    return n >= 0;
}

}  // namespace

uint32_t NETC_HTTP_Connect_Timeout(NetcSocket *sock) {
    return sock == nullptr ? 1 : NETC_Socket_Connect_Timeout(sock);
}

uint32_t NETC_HTTP_Connect(NetcSocket *sock) {
    if (sock == nullptr || !is_http_proxy(sock)) {
        return 1;
    }
    return NETC_HTTP_Connect_Timeout(sock);
}

uint32_t NETC_HTTP_Close(NetcSocket *sock) {
    // The marker makes repeated calls harmless. Without it a second call could close a number the
    // system has since given to another descriptor.
    if (sock != nullptr && sock->iFd != NETC_FD_CLOSED) {
        (void)VOS_CloseSocket(sock->iFd);
        sock->iFd = NETC_FD_CLOSED;
    }
    return 0;
}

// Loops until all bytes are out but returns only the last send's count: 100 bytes sent as 60 and
// 40 give 40. A caller may test the sign of the result, not compare it with the length; a zero
// length also gives 0.
int32_t NETC_HTTP_Send(NetcSocket *sock, const void *data, uint32_t length) {
    if (sock == nullptr || data == nullptr) {
        return -1;
    }
    if (!is_http_proxy(sock)) {
        return 0;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    uint32_t sent = 0;
    int32_t last = 0;
    uint32_t retries = 0;
    while (sent < length) {
        ssize_t n = VOS_Send(sock->iFd, bytes + sent, length - sent, 0);
        if (n > 0) {
            sent += static_cast<uint32_t>(n);
            last = static_cast<int32_t>(n);
            // Only blocked sends in a row count against the limit; any progress starts the count
            // again.
            retries = 0;
            continue;
        }
        int32_t err = n == 0 ? 0 : VOS_GetSocketError();
        if (n == 0) {
            DDM_LOG(kProxy, kError, "[%lu][http send failed][code:%d]", err);
            return 0;
        }
        // An interrupted call is repeated without using up a retry.
        if (err == EINTR) {
            continue;
        }
        // Five blocked sends in a row may each wait for the socket; the sixth fails. A wait that
        // does not report writable falls through to the failure below at once.
        if ((err == EAGAIN || err == EWOULDBLOCK) && retries < kSendRetries) {
            ++retries;
            DDM_LOG(kProxy, kInfo, "[%lu][http send RECNO][code:%d]", err);
            if (NETC_Socket_Judge_Writable(sock->iFd) == 0) {
                continue;
            }
        }
        fail_with(sock, NETC_STATE_SEND_FAILED, NETC_ERR_SEND);
        DDM_LOG(kProxy, kError, "[%lu][http send failed][code:%d]", err);
        return -1;
    }
    return last;
}

// Each round waits, peeks at what has arrived, looks for the end of the header block, and then
// takes only the bytes up to it. The buffer is not terminated here; exchange does that.
int32_t NETC_HTTP_Recv(NetcSocket *sock, char *buffer, uint32_t size) {
    if (sock == nullptr || buffer == nullptr) {
        return -1;
    }
    if (!is_http_proxy(sock)) {
        return 0;
    }
    // Created once, before the loop, so one time limit covers the whole reply and a proxy sending
    // a few bytes at a time does not renew it.
    proxy_io::Deadline deadline(NETC_Get_Timeouts().recv_ms);
    uint32_t got = 0;
    while (got < size) {
        proxy_io::Wait w = proxy_io::wait_readable(sock->iFd, deadline);
        if (w == proxy_io::Wait::TimedOut) {
            DDM_LOG(kProxy, kError, "[%lu][Http proxy receive failed][reason:time out][code %d]",
                    EAGAIN);
            return recv_failed(sock, NETC_STATE_RECV_FAILED);
        }
        // Look before taking: bytes after the header block belong to the
        // tunnel and must stay in the socket.
        ssize_t n = w == proxy_io::Wait::Ready
                        ? VOS_Recv(sock->iFd, buffer + got, size - got, MSG_PEEK | MSG_DONTWAIT)
                        : -1;
        if (n == 0) {
            if (got > 0) {
                return static_cast<int32_t>(got);  // the proxy ended its reply by closing
            }
            DDM_LOG(kProxy, kError, "[%lu][Http proxy receive failed][code:%d]", 0);
            // Closing before a single byte arrived is a failure, and the state says closed instead
            // of receive failed.
            return recv_failed(sock, NETC_STATE_CLOSED);
        }
        if (n < 0) {
            int32_t err = VOS_GetSocketError();
            // Only errors of the peek itself lead to another round. When the wait failed, n was
            // set to -1 without a read, and retrying on a leftover EINTR could loop on a broken
            // descriptor.
            if (w == proxy_io::Wait::Ready && (err == EINTR || err == EAGAIN)) {
                continue;
            }
            DDM_LOG(kProxy, kError, "[%lu][Http proxy receive failed][code:%d]", err);
            return recv_failed(sock, NETC_STATE_RECV_FAILED);
        }
        size_t seen = got + static_cast<size_t>(n);
        // Searched from the start of the buffer, since the ending can be split between reads: one
        // may stop after "\r\n\r" and the next bring the last "\n".
        size_t end = header_end(buffer, seen);
        // With got = 100, 50 bytes peeked and the block ending at 120, take is 20 and the other 30
        // stay queued. The end always lies beyond got, because an earlier one would already have
        // returned.
        size_t take = end != 0 ? end - got : static_cast<size_t>(n);
        // Removes the bytes just peeked, writing them to the same place. They are already queued,
        // so any other count is treated as a failure.
        ssize_t taken = VOS_Recv(sock->iFd, buffer + got, take, MSG_DONTWAIT);
        if (taken != static_cast<ssize_t>(take)) {
            DDM_LOG(kProxy, kError, "[%lu][Http proxy receive failed][code:%d]",
                    VOS_GetSocketError());
            return recv_failed(sock, NETC_STATE_RECV_FAILED);
        }
        got += static_cast<uint32_t>(take);
        if (end != 0) {
            return static_cast<int32_t>(got);
        }
    }
    // Reached only when the buffer filled up without an end of headers.
    DDM_LOG(kProxy, kError, "[%lu][Http proxy receive failed][reason:reply longer than %u]", size);
    return recv_failed(sock, NETC_STATE_RECV_FAILED);
}

// A return of 0 has two meanings, told apart by iErrCode: NETC_ERR_NONE for an open tunnel,
// NETC_ERR_PROXY_NOT_ACCEPTED for a refusal that was read and classified. The caller must look at
// both.
uint32_t NETC_HTTP_Get_ProxyAuthMethod(NetcSocket *sock, NetcHttpProxyReply *reply) {
    if (sock == nullptr || reply == nullptr) {
        return 1;
    }
    std::memset(reply, 0, sizeof(*reply));
    if (NETC_HTTP_Connect(sock) != 0) {
        fail_with(sock, NETC_STATE_CLOSED, NETC_ERR_CONNECT);
        return 1;
    }
    proxy_io::Block buf(NETC_HTTP_BUF_SIZE + 1);
    if (!buf.ok()) {
        DDM_LOG(kProxy, kError,
                "[%lu][Http proxy send request message failed][reason:malloc error]");
        return 1;
    }
    char host[NETC_SERVICE_NAME_SIZE] = {};
    connect_host(sock, host, sizeof(host));
    if (NETC_HTTP_GenRequestPacket(buf.chars(), NETC_HTTP_BUF_SIZE + 1, host, sock->usGwPort,
                                   nullptr) != 0) {
        sock->iErrCode = NETC_ERR_PROXY_REQUEST;
        (void)NETC_HTTP_Close(sock);
        return 1;
    }
    int32_t n = exchange(sock, buf);
    if (n < 0) {
        return 1;
    }
    DDM_LOG(kProxy, kDebug, "[%lu][http proxy get response message]");
    if (NETC_HTTP_Parse_StartLine(buf.chars(), static_cast<uint32_t>(n), reply) != 0) {
        sock->iErrCode = NETC_ERR_PROXY_STATUS;
        return 1;
    }
    // Headers are parsed only for other statuses; after a 200 the method bits stay zero.
    if (reply->uiStatus == NETC_HTTP_STATUS_OK) {
        DDM_LOG(kProxy, kInfo, "[%lu][http proxy connect succeed]");
        sock->iErrCode = NETC_ERR_NONE;
        return 0;
    }
    if (reply->uiStatus == NETC_HTTP_STATUS_PROXY_AUTH) {
        DDM_LOG(kProxy, kInfo, "[%lu][http proxy need authencate][first connect]");
    }
    (void)NETC_HTTP_Parse_Header(buf.chars(), static_cast<uint32_t>(n), reply);
    // This connection cannot carry a second request. The code set here still lets
    // NETC_ConnectHttpProxy go on to Basic, which opens a connection of its own.
    if (reply->uiClosing == 1 || std::strcmp(reply->szVersion, "1.0") == 0) {
        DDM_LOG(kProxy, kWarn,
                "[%lu][http proxy connect failed][reason:http version is 1.0 or proxy is "
                "closed][Version is %s]",
                reply->szVersion);
        sock->iErrCode = NETC_ERR_PROXY_NOT_ACCEPTED;
        return 1;
    }
    // Credentials matter only if the proxy named a known method; a plain refusal goes on to the
    // code below.
    if (reply->uiMethods != 0 && credentials_missing(sock)) {
        DDM_LOG(kProxy, kError,
                "[%lu][http proxy connect failed][reason:need username and password]");
        sock->iErrCode = NETC_ERR_PROXY_AUTH_NEEDED;
        return 1;
    }
    sock->iErrCode = NETC_ERR_PROXY_NOT_ACCEPTED;
    return 0;
}

// Makes a single attempt in a fixed order: encode, reconnect, build, exchange, judge the status.
// Nothing here repeats a refused login.
uint32_t NETC_ConnectHttpProxy_Basic(NetcSocket *sock) {
    if (sock == nullptr) {
        return 1;
    }
    proxy_io::Block b64(NETC_HTTP_CRED_B64_SIZE);
    if (!b64.ok()) {
        sock->iErrCode = NETC_ERR_PROXY_RESOLVE;
        return 1;
    }
    if (!encode_credentials(sock, b64.chars(), NETC_HTTP_CRED_B64_SIZE)) {
        DDM_LOG(kProxy, kError,
                "[%lu][Http proxy connect failed][reason:username and password too long]");
        sock->iErrCode = NETC_ERR_PROXY_REQUEST;
        return 1;
    }
    // Credentials that cannot be sent are refused before a new connection
    // is opened for them.
    if (reconnect(sock) != 0) {
        return 1;
    }
    proxy_io::Block buf(NETC_HTTP_BUF_SIZE + 1);
    if (!buf.ok()) {
        DDM_LOG(kProxy, kError, "[%lu][Http proxy connect failed][reason:malloc error]");
        return 1;
    }
    char host[NETC_SERVICE_NAME_SIZE] = {};
    connect_host(sock, host, sizeof(host));
    if (NETC_HTTP_GenRequestPacket(buf.chars(), NETC_HTTP_BUF_SIZE + 1, host, sock->usGwPort,
                                   b64.chars()) != 0) {
        sock->iErrCode = NETC_ERR_PROXY_REQUEST;
        return 1;
    }
    // The encoded pair now also sits in the request, and exchange wipes that copy once it is sent.
    OPENSSL_cleanse(b64.chars(), b64.size());
    int32_t n = exchange(sock, buf);
    if (n < 0) {
        return 1;
    }
    DDM_LOG(kProxy, kDebug, "[%lu][http proxy get authenticate message]");
    NetcHttpProxyReply reply{};
    if (NETC_HTTP_Parse_StartLine(buf.chars(), static_cast<uint32_t>(n), &reply) != 0) {
        sock->iErrCode = NETC_ERR_PROXY_STATUS;
        return 1;
    }
    if (reply.uiStatus == NETC_HTTP_STATUS_OK) {
        sock->iErrCode = NETC_ERR_NONE;
        DDM_LOG(kProxy, kInfo, "[%lu][Http proxy basic authenticate succeed ]");
        return 0;
    }
    // A 401 is read like a 407: the credentials were rejected. This gets its own code, so callers
    // can tell a wrong password from a proxy that refuses the tunnel.
    if (reply.uiStatus == NETC_HTTP_STATUS_PROXY_AUTH ||
        reply.uiStatus == NETC_HTTP_STATUS_UNAUTHORIZED) {
        sock->iErrCode = NETC_ERR_PROXY_AUTH_REJECTED;
        DDM_LOG(kProxy, kError,
                "[%lu][Http proxy basic authenticate failed][reason:username or password "
                "not correct]");
        return 1;
    }
    sock->iErrCode = NETC_ERR_PROXY_NOT_ACCEPTED;
    DDM_LOG(kProxy, kError, "[%lu][Http proxy basic authenticate failed][reason:status %u]",
            reply.uiStatus);
    return 1;
}

// Tries without credentials first and lets the error code steer: NETC_ERR_PROXY_NOT_ACCEPTED is
// the one code that may lead to the Basic attempt.
uint32_t NETC_ConnectHttpProxy(NetcSocket *sock) {
    if (sock == nullptr) {
        return 1;
    }
    NetcHttpProxyReply reply{};
    uint32_t result = NETC_HTTP_Get_ProxyAuthMethod(sock, &reply);
    if (sock->iErrCode != NETC_ERR_PROXY_NOT_ACCEPTED) {
        // Success needs both signs, a 0 result and a cleared error code.
        return result == 0 && sock->iErrCode == NETC_ERR_NONE ? 0 : 1;
    }
    // Only a 200 opens the tunnel; a refusal without a Basic challenge is final.
    if ((reply.uiMethods & NETC_HTTP_AUTH_BASIC) == 0) {
        // A proxy offering only NTLM ends here too, as just the Basic bit is tested.
        DDM_LOG(kProxy, kError,
                "[%lu][http proxy connect failed][reason:tunnel refused][status:%u]",
                reply.uiStatus);
        (void)NETC_HTTP_Close(sock);
        sock->uiState = NETC_STATE_CLOSED;
        return 1;
    }
    // An HTTP/1.0 or closing proxy reaches this point before the check of
    // the first exchange; the answer must be the same.
    if (credentials_missing(sock)) {
        DDM_LOG(kProxy, kError,
                "[%lu][http proxy connect failed][reason:need username and password]");
        sock->iErrCode = NETC_ERR_PROXY_AUTH_NEEDED;
        return 1;
    }
    // The first connection is not reused; reconnect closes it before opening the next.
    return NETC_ConnectHttpProxy_Basic(sock);
}
