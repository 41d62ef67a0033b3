// A secured byte stream over an accepted socket. TLS is the one kind today;
// a GM-TLS server session plugs in as another StreamFactory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tools/gateway/lib/tls_pki.h"

namespace pelk::gw {

enum class ReadStatus { kData, kClosed, kTimeout, kError };

class Stream {
public:
    virtual ~Stream() = default;
    virtual bool handshake(std::string &error) = 0;
    // Reads up to out.size() bytes; waits at most timeout_ms.
    virtual ReadStatus read_some(std::span<uint8_t> out, size_t &got, int timeout_ms) = 0;
    // Writes the bytes as one record (or several when the library must).
    virtual bool write_record(std::span<const uint8_t> data) = 0;
    virtual void close_notify() = 0;
};

class StreamFactory {
public:
    virtual ~StreamFactory() = default;
    virtual std::unique_ptr<Stream> wrap(int fd) = 0;
    virtual const char *name() const = 0;
};

// TLS with OpenSSL over a blocking socket whose send time-out the caller set.
class TlsStreamFactory : public StreamFactory {
public:
    explicit TlsStreamFactory(SslCtxPtr ctx) : ctx_(std::move(ctx)) {}
    std::unique_ptr<Stream> wrap(int fd) override;
    const char *name() const override { return "tls"; }

private:
    SslCtxPtr ctx_;
};

}  // namespace pelk::gw
