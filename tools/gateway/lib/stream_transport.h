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
