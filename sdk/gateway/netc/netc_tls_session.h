// One client session of either protocol behind the NETC_SSL_* functions.
// Results follow SSL_read/SSL_write: a count > 0, or 0 / -1 with error(),
// whose values are the SSL_ERROR_* numbers for both protocols.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct NetcTlsSession {
    virtual ~NetcTlsSession() = default;

    // 1 once the handshake is complete; otherwise 0 or -1 with error().
    virtual int handshake() = 0;
    virtual int read(void *buf, size_t size) = 0;
    // After SSL_ERROR_WANT_WRITE call again with the same data.
    virtual int write(const void *data, size_t size) = 0;
    // Seals each piece in records of its own (a piece of at most one
    // record's plain text is exactly one record), then hands all of them to
    // the socket in one write. The sum of the pieces' sizes, or 0 / -1 with
    // error(). After SSL_ERROR_WANT_WRITE call again with the same pieces:
    // they were sealed already, and the call only sends what is still
    // queued. Once used, write() goes the same way.
    virtual int write_records(std::span<const std::span<const uint8_t>> pieces) = 0;
    // For a writer that sends the records itself, outside the lock that
    // keeps the session to one caller at a time, so that a reader is not
    // held up for the length of a send: seals each piece as write_records
    // does and appends every sealed byte not yet sent (those of a read's
    // answer before them) to `out`. From then on the session sends nothing
    // of its own, so that nothing passes the writer's bytes on the wire,
    // until take_output finds nothing more. The sum of the pieces' sizes,
    // or -1 with error(); what was sealed before a failure is in `out` all
    // the same and must be sent.
    virtual int seal_records(std::span<const std::span<const uint8_t>> pieces,
                             std::vector<uint8_t> &out) = 0;
    // After the writer sent `out`: appends what was sealed meanwhile (a
    // read's answer to the peer) and returns true, or, with nothing there,
    // lets the session send its own again and returns false.
    virtual bool take_output(std::vector<uint8_t> &out) = 0;
    // SSL_ERROR_* of the last call and its result.
    virtual int error(int result) const = 0;
    // The host error number of a SSL_ERROR_SYSCALL result.
    virtual int sys_errno() const = 0;
    // Whether the last call failed because the peer ended the connection
    // without a word of TLS: a reset, or the end of the stream (no alert,
    // no close_notify).
    virtual bool peer_ended() const = 0;
    // Decrypted bytes that read() returns without touching the socket.
    virtual size_t pending() const = 0;
    // Bytes already taken from the socket that a read may turn into data.
    virtual bool has_buffered_input() const = 0;
    // From now on a read takes what the socket holds (up to a record's
    // worth) in one system call and keeps the rest for the reads after it,
    // rather than one call for each record's header and one for its body.
    // Only for a reader that drains the session while has_buffered_input()
    // before it waits on the socket again: no readable event announces
    // what the session already holds.
    virtual void read_ahead() = 0;
    // The library's verification result of the peer's chain.
    virtual long verify_result() const = 0;
    // The peer's certificates in the order they came.
    virtual int chain_length() const = 0;
    virtual X509 *chain_at(int index) const = 0;
    // Short description of the last failure for the log (no secret material).
    virtual std::string failure() const = 0;
};

struct SslCtxFree {
    void operator()(SSL_CTX *ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL *ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Standard TLS over an OpenSSL context and session that it takes over.
std::unique_ptr<NetcTlsSession> netc_openssl_session(SslCtxPtr ctx, SslPtr ssl);

// The state folder's extra trust anchors, or "" when there is no such file.
std::string netc_gateway_ca_file();
// True for the host's error numbers of a connection the peer reset.
inline bool netc_errno_ends_stream(int err) {
    return err == ECONNRESET || err == EPIPE || err == ECONNABORTED;
}
// True when `name` is a dotted IPv4 or an IPv6 address text.
bool netc_is_ip_literal(const char *name);
