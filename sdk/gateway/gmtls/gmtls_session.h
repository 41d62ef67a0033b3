// A GM-TLS connection over a connected, non-blocking socket descriptor, in
// the shape of OpenSSL's SSL_connect/SSL_read/SSL_write: a result of 0 or
// less comes with last_error(), whose values are the SSL_ERROR_* numbers so
// a caller can treat both stacks alike. The descriptor stays the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sdk/gateway/gmtls/gmtls_connection.h"

namespace pelk::gmtls {

enum SessionError : int {
    kErrorNone = 0,        // SSL_ERROR_NONE
    kErrorProtocol = 1,    // SSL_ERROR_SSL: handshake or record failure, alert sent
    kErrorWantRead = 2,    // SSL_ERROR_WANT_READ: wait until the descriptor is readable
    kErrorWantWrite = 3,   // SSL_ERROR_WANT_WRITE: wait until it is writable
    kErrorSyscall = 5,     // SSL_ERROR_SYSCALL: socket error or end of stream; see last_errno()
    kErrorZeroReturn = 6,  // SSL_ERROR_ZERO_RETURN: the peer sent close_notify
};

class Session {
public:
    // nullptr when ctx is missing or fd is negative.
    static std::unique_ptr<Session> create(std::shared_ptr<const Context> ctx, int fd);

    // 1 once the handshake is complete; otherwise 0 or -1 and last_error().
    int handshake();
    // Bytes read (> 0), or 0 / -1 with last_error(). Runs the handshake
    // first when it is not complete. Records of a write that wait for the
    // socket to take them (want-write) do not stop it: they stay queued.
    int read(void *buf, size_t size);
    // `size` once all of data is protected and sent; otherwise -1 with
    // last_error(). After kErrorWantWrite call again with the same data: it
    // was taken already, and the call only sends what is still queued.
    int write(const void *data, size_t size);
    // Protects each piece as records of its own and sends all of them in
    // one send: the sum of the sizes, or -1 with last_error(); after
    // kErrorWantWrite call again with the same pieces, as for write().
    int write_records(std::span<const std::span<const uint8_t>> pieces);
    // For a writer that sends the records itself, outside its lock around
    // this session: protects each piece as write_records does and appends
    // every queued byte to `out`; from then on the session sends nothing
    // itself (a read's answer waits for take_output), so that nothing
    // passes the writer's bytes on the wire. The sum of the sizes, or -1
    // with last_error(); what was protected before a failure is in `out`.
    int seal_records(std::span<const std::span<const uint8_t>> pieces, std::vector<uint8_t> &out);
    // Appends what was queued meanwhile and returns true; with nothing
    // there, lets the session send its own again and returns false.
    bool take_output(std::vector<uint8_t> &out);

    // Server role: sends close_notify once the handshake is done. 1 once it
    // went out; -1 with kErrorWantWrite (call again) or kErrorProtocol (a
    // client, or no established connection), or kErrorSyscall.
    int close_notify();

    // Decrypted bytes that read() returns without touching the socket.
    size_t pending() const { return conn_.pending(); }
    int last_error() const { return error_; }
    int last_errno() const { return errno_; }
    int fd() const { return fd_; }
    const Connection &connection() const { return conn_; }
    long verify_result() const { return conn_.verify_result(); }

private:
    Session(std::shared_ptr<const Context> ctx, int fd) : conn_(std::move(ctx)), fd_(fd) {}
    // Sends queued output; false with error_ set when it cannot all go now.
    bool flush();
    // Reads what the socket has into the connection; false with error_ set.
    bool fill();
    int fail_with(int error, int result);

    Connection conn_;
    int fd_;
    int error_ = kErrorNone;
    int errno_ = 0;
    size_t queued_write_ = 0;  // size of a write() whose records are still queued
    bool held_ = false;        // a writer of seal_records sends the output
    bool close_queued_ = false;
};

}  // namespace pelk::gmtls
