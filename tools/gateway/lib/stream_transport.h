// A secured byte stream over an accepted, non-blocking socket: TLS with
// OpenSSL here, GM-TLS in gm_stream.h. Every wait has a deadline, so a peer
// that trickles bytes or stops reading holds a connection only so long.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "tools/gateway/lib/tls_pki.h"

namespace pelk::gw {

enum class ReadStatus { kData, kClosed, kTimeout, kError };

// What a send without waiting came to: all of it left, the rest waits for
// the socket to take more, or the connection is gone (it broke, or the peer
// took nothing for the stream's I/O limit).
enum class SendStatus { kSent, kBlocked, kFailed };

// Limits of one connection's stream.
struct StreamLimits {
    uint32_t handshake_ms = 10000;  // the whole handshake, however the bytes come
    uint32_t io_ms = 10000;         // one write, close_notify included
};

class Stream {
public:
    virtual ~Stream() = default;
    // The server side of the handshake, finished within the handshake limit;
    // false with the reason in `error`.
    virtual bool handshake(std::string &error) = 0;
    // Reads up to out.size() bytes; waits at most timeout_ms. kData with
    // got 0 when a record carried no application data.
    virtual ReadStatus read_some(std::span<uint8_t> out, size_t &got, int timeout_ms) = 0;
    // Writes the bytes as one record (or several when the library must).
    virtual bool write_record(std::span<const uint8_t> data) = 0;
    // Seals each piece as one record of its own (a piece of at most one
    // record's plain text), in order, and hands all of them to the socket in
    // as few sends as it takes, without waiting: the records stay one each on
    // the wire, only the system calls are shared. Call it only when
    // pending_output() is 0; what the socket did not take yet leaves with
    // send_pending(), before anything sealed later.
    virtual SendStatus write_records(std::span<const std::span<const uint8_t>> pieces) = 0;
    // Sends what write_records left, without waiting.
    virtual SendStatus send_pending() = 0;
    // Sealed bytes the socket has not taken yet.
    virtual size_t pending_output() const = 0;
    // Ends the connection in order with close_notify (RFC 5246 section
    // 7.2.1); nothing when the handshake did not finish.
    virtual void close_notify() = 0;
};

class StreamFactory {
public:
    virtual ~StreamFactory() = default;
    virtual std::unique_ptr<Stream> wrap(int fd, const StreamLimits &limits) = 0;
    virtual const char *name() const = 0;
};

// TLS with OpenSSL.
class TlsStreamFactory : public StreamFactory {
public:
    explicit TlsStreamFactory(SslCtxPtr ctx) : ctx_(std::move(ctx)) {}
    std::unique_ptr<Stream> wrap(int fd, const StreamLimits &limits) override;
    const char *name() const override { return "tls"; }

private:
    SslCtxPtr ctx_;
};

using Deadline = std::chrono::steady_clock::time_point;
Deadline deadline_after(uint32_t ms);

// Whether sealed output that waits for the socket still moves: a peer that
// takes nothing for the I/O limit holds the connection no longer.
class OutputStall {
public:
    explicit OutputStall(uint32_t limit_ms) : limit_(limit_ms) {}
    // Bytes left, or a new batch started: the clock starts again.
    void moved() { since_ = std::chrono::steady_clock::now(); }
    bool over() const {
        return std::chrono::steady_clock::now() - since_ > std::chrono::milliseconds(limit_);
    }

private:
    uint32_t limit_;
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

enum class WaitResult { kReady, kTimedOut, kFailed };
// Waits until `fd` is ready for `events` (POLLIN or POLLOUT) or the
// deadline passes. A hang-up or error on the descriptor counts as ready: the
// next read or write reports it.
WaitResult wait_until(int fd, short events, Deadline deadline);

// One non-blocking attempt of a handshake or a close.
enum class Step { kDone, kWantRead, kWantWrite, kFailed };

// Repeats `step` until it is done or failed, waiting in the direction it
// asks for, and gives up at the deadline: kReady once done, kFailed when a
// step or a wait failed, kTimedOut when the time ran out.
WaitResult drive(int fd, Deadline deadline, const std::function<Step()> &step);

}  // namespace pelk::gw
